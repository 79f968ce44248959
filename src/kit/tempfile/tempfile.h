// Temporary files for write-then-rename: a new file with a random name
// made exclusively in the target folder, so a reader of the final name
// never sees a half-written one. Thread-safe.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "base/io.h"

namespace tavmo::tempfile {

struct Temp {
  std::unique_ptr<base::File> File;
  std::filesystem::path Path;
};

// prefix + random text + suffix in dir, opened for writing with perm.
base::Result<Temp> Create(const std::filesystem::path& dir, std::string_view prefix, std::string_view suffix,
                          int perm = 0600);

// A file in dir, open for reading and writing, whose name is gone at once
// (or that never had one): it lives while it is open and its space is
// freed by closing it, whatever happens. Where the system can, it may be
// given a name later (linkat), with the mode of any new file.
base::Result<std::unique_ptr<base::File>> Unnamed(const std::filesystem::path& dir, std::string_view prefix);

// Removes a temporary on every way out unless Keep() was called.
class Remover {
 public:
  explicit Remover(std::filesystem::path path) : path_(std::move(path)) {}
  ~Remover();
  Remover(const Remover&) = delete;
  Remover& operator=(const Remover&) = delete;
  void Keep() { path_.clear(); }

 private:
  std::filesystem::path path_;
};

}  // namespace tavmo::tempfile

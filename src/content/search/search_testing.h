// Test helpers for the search index: a scratch folder removed with
// everything in it, and a node row of storage 1.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/testdir.h"
#include "catalogue/model/files.h"

namespace tavmo::search::searchtest {

struct ScratchDir {
  std::filesystem::path path;
  explicit ScratchDir(std::string_view prefix) : path(base::MakeTestDir(prefix)) {}
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// The node at path (its name is the last segment).
inline model::Node Node(int64_t id, std::string path, std::string type = "file", std::string etag = "") {
  model::Node n;
  n.ID = id;
  n.StorageID = 1;
  n.Path = path;
  n.Name = path.substr(path.rfind('/') + 1);
  n.Type = std::move(type);
  n.Etag = std::move(etag);
  return n;
}

}  // namespace tavmo::search::searchtest

// A read-only file tree held in memory: the browser application the
// executable carries (folders "admin" and "web"), or a small tree a test
// makes.
//
// Names are "/"-separated paths relative to the root. A tree never changes
// after it is made and is safe to read from any thread.
#pragma once

#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tavmo::webapp {

class Tree {
 public:
  using Entries = std::vector<std::pair<std::string, std::string_view>>;
  // The bytes are not copied: they must outlive the tree (static data).
  explicit Tree(Entries files);
  // A tree that owns copies of its files (tests).
  static std::shared_ptr<const Tree> Owning(std::initializer_list<std::pair<std::string, std::string>> files);

  // The file's bytes; none for a missing file, a folder, or a name with an
  // empty, "." or ".." segment.
  std::optional<std::string_view> ReadFile(std::string_view name) const;
  // The names directly inside a folder ("" is the root); empty when the
  // folder does not exist.
  std::vector<std::string> ReadDir(std::string_view dir) const;

 private:
  std::vector<std::string> owned_;
  std::map<std::string, std::string_view, std::less<>> files_;
};

// The browser application compiled into the executable.
std::shared_ptr<const Tree> Embedded();

// One top-level folder of a tree, read by names relative to it.
class SubTree {
 public:
  SubTree(std::shared_ptr<const Tree> root, std::string prefix) : root_(std::move(root)), prefix_(std::move(prefix)) {}
  std::optional<std::string_view> ReadFile(std::string_view name) const;
  // Every file below the folder, by names relative to it, in order.
  std::vector<std::string> Files() const;
  const std::string& prefix() const { return prefix_; }

 private:
  std::shared_ptr<const Tree> root_;
  std::string prefix_;
};

// The view of folder prefix; an error naming the missing build when the
// tree is absent or the folder is empty.
base::Result<SubTree> StripPrefix(const std::shared_ptr<const Tree>& tree, std::string_view prefix);

}  // namespace tavmo::webapp

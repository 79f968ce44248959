#include "httpapi/webapp/tree.h"

#include <algorithm>
#include <set>

#include "base/strings.h"

namespace tavmo::webapp {

namespace {

bool treeNameValid(std::string_view name) {
  if (name.empty()) return false;
  for (std::string_view seg : base::Split(name, "/")) {
    if (seg.empty() || seg == "." || seg == "..") return false;
  }
  return true;
}

}  // namespace

Tree::Tree(Entries files) {
  for (auto& [name, bytes] : files) files_.emplace(std::move(name), bytes);
}

std::shared_ptr<const Tree> Tree::Owning(std::initializer_list<std::pair<std::string, std::string>> files) {
  std::vector<std::string> owned;
  owned.reserve(files.size());
  for (const auto& f : files) owned.push_back(f.second);
  Entries entries;
  size_t i = 0;
  for (const auto& f : files) entries.emplace_back(f.first, owned[i++]);
  auto t = std::make_shared<Tree>(std::move(entries));
  // The views point into the strings' buffers, which moving keeps.
  t->owned_ = std::move(owned);
  return t;
}

std::optional<std::string_view> Tree::ReadFile(std::string_view name) const {
  if (!treeNameValid(name)) return std::nullopt;
  auto it = files_.find(name);
  if (it == files_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> Tree::ReadDir(std::string_view dir) const {
  std::string prefix = dir.empty() ? std::string() : std::string(dir) + "/";
  std::set<std::string> names;
  for (auto it = files_.lower_bound(prefix); it != files_.end() && it->first.starts_with(prefix); ++it) {
    std::string_view rest = std::string_view(it->first).substr(prefix.size());
    names.emplace(rest.substr(0, rest.find('/')));
  }
  return {names.begin(), names.end()};
}

std::optional<std::string_view> SubTree::ReadFile(std::string_view name) const {
  if (!root_) return std::nullopt;
  return root_->ReadFile(prefix_ + "/" + std::string(name));
}

std::vector<std::string> SubTree::Files() const {
  std::vector<std::string> out;
  if (!root_) return out;
  std::vector<std::string> folders{""};
  while (!folders.empty()) {
    std::string dir = std::move(folders.back());
    folders.pop_back();
    for (const std::string& n : root_->ReadDir(prefix_ + (dir.empty() ? "" : "/" + dir))) {
      std::string rel = dir.empty() ? n : dir + "/" + n;
      if (ReadFile(rel)) out.push_back(rel);
      else folders.push_back(rel);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

base::Result<SubTree> StripPrefix(const std::shared_ptr<const Tree>& tree, std::string_view prefix) {
  auto empty = [&] { return base::Errorf("embed/{} is empty (frontend build missing)", prefix); };
  if (!tree) return base::Fail(empty());
  if (tree->ReadDir(prefix).empty()) return base::Fail(empty());
  return SubTree(tree, std::string(prefix));
}

}  // namespace tavmo::webapp

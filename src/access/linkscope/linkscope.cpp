#include "access/linkscope/linkscope.h"

#include "backends/storage/replicated.h"
#include "base/log.h"
#include "base/strings.h"

namespace tavmo::linkscope {

std::string Clean(std::string_view path) {
  std::string cleaned = base::CleanPath("/" + std::string(path));
  return std::string(base::Trim(cleaned, "/"));
}

base::Result<storage::Reach> Of(const base::Context& ctx, storage::Driver* d, std::string_view path) {
  storage::Reach r;
  r.Entry = r.Content = Clean(path);
  if (d == nullptr) return r;
  if (auto* rep = storage::AsReplicated(*d)) d = &rep->Primary();
  auto* follower = storage::As<storage::LinkFollower>(*d);
  if (follower == nullptr) return r;
  auto got = follower->ReachOf(ctx, r.Entry);
  if (!got) {
    base::DefaultLogger().Warn("linkscope: could not tell where a path leads; refusing it",
                               {{"path", r.Entry}, {"err", got.error()}});
  }
  return got;
}

bool InFolder(std::string_view root, std::string_view p) {
  if (root.empty() || root == p) return true;
  return p.size() > root.size() && p.starts_with(root) && p[root.size()] == '/';
}

bool Inside(const storage::Reach& r, std::string_view real_root, bool at_root) {
  if (r.Nowhere) return false;
  return InFolder(real_root, r.Content) && (at_root || InFolder(real_root, r.Entry));
}

bool Within(const base::Context& ctx, storage::Driver* d, std::string_view root, std::string_view path) {
  std::string folder = Clean(root), p = Clean(path);
  if (!InFolder(folder, p)) return false;
  auto r = Of(ctx, d, p);
  if (!r) return false;
  if (!r->Linked) return true;
  if (r->Nowhere) return false;
  std::string real = folder;
  if (!folder.empty()) {
    auto top = Of(ctx, d, folder);
    if (!top || top->Nowhere) return false;
    real = std::move(top->Content);
  }
  return Inside(*r, real, p == folder);
}

}  // namespace tavmo::linkscope

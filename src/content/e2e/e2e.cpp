#include "content/e2e/e2e.h"

#include "base/strings.h"
#include "catalogue/model/files.h"
#include "kit/pathkey/pathkey.h"
#include "kit/syspath/syspath.h"

namespace tavmo::e2e {

bool HasMagic(std::string_view head) {
  return head.starts_with(kBlobMagic) || head.starts_with(kFileMagic) || head.starts_with(kVaultMagic);
}

bool LooksEncryptedFile(std::string_view name) {
  return name.size() > kFileExt.size() && base::ToLower(name.substr(name.size() - kFileExt.size())) == kFileExt;
}

namespace {

// The folder's path cleaned, without outer slashes ("" for the root).
std::string RelFolder(std::string_view p) {
  return std::string(base::Trim(base::CleanPath("/" + std::string(base::Trim(p, "/"))), "/"));
}

bool HoldsKeyFile(const base::Context& ctx, NodeByPathLookup& nodes, int64_t storage_id, const std::string& rel) {
  std::string key = "/" + (rel.empty() ? std::string() : rel + "/") + std::string(syspath::kE2EKeyFile);
  auto n = nodes.GetNodeByPath(ctx, storage_id, pathkey::Hash(storage_id, key));
  return n.has_value() && !n->DeletedAt && n->Type != "dir";
}

}  // namespace

std::optional<std::string> FindRoot(const base::Context& ctx, NodeByPathLookup& nodes, int64_t storage_id,
                                    std::string_view folder) {
  std::string rel = RelFolder(folder);
  for (;;) {
    if (HoldsKeyFile(ctx, nodes, storage_id, rel)) return rel;
    if (rel.empty()) return std::nullopt;
    auto slash = rel.rfind('/');
    rel = slash == std::string::npos ? std::string() : rel.substr(0, slash);
  }
}

bool UnderEncrypted(const base::Context& ctx, NodeByPathLookup& nodes, int64_t storage_id, std::string_view path) {
  std::string rel = RelFolder(path);
  if (rel.empty()) return false;  // the storage root lies in no folder
  auto slash = rel.rfind('/');
  return FindRoot(ctx, nodes, storage_id, slash == std::string::npos ? std::string() : rel.substr(0, slash))
      .has_value();
}

bool FileAt(const base::Context& ctx, NodeByPathLookup& nodes, int64_t storage_id, std::string_view path) {
  std::string rel = RelFolder(path);
  auto slash = rel.rfind('/');
  std::string_view name = slash == std::string::npos ? std::string_view(rel) : std::string_view(rel).substr(slash + 1);
  if (!LooksEncryptedFile(name)) return false;
  auto n = nodes.GetNodeByPath(ctx, storage_id, pathkey::Hash(storage_id, "/" + rel));
  return n.has_value() && !n->DeletedAt && n->Type == "file";
}

}  // namespace tavmo::e2e

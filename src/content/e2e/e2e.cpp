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

std::string NormalizeRel(std::string_view p) {
  return std::string(base::Trim(base::CleanPath("/" + std::string(base::Trim(p, "/"))), "/"));
}

namespace {

std::string RelFolder(std::string_view p) { return NormalizeRel(p); }

// The folder above a normalised path ("" above a top-level name).
std::string ParentRel(const std::string& rel) {
  auto slash = rel.rfind('/');
  return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}

// A key file is a file row; a folder that merely carries the name marks
// nothing.
bool HoldsKeyFile(const base::Context& ctx, NodeByPathLookup& nodes, int64_t storage_id, const std::string& rel) {
  std::string key = "/" + (rel.empty() ? std::string() : rel + "/") + std::string(syspath::kE2EKeyFile);
  auto n = nodes.GetNodeByPath(ctx, storage_id, pathkey::Hash(storage_id, key));
  return n.has_value() && !n->DeletedAt && n->Type != "dir";
}

}  // namespace

bool MarkerAt(const base::Context& ctx, NodeByPathLookup& nodes, int64_t storage_id, std::string_view folder) {
  return HoldsKeyFile(ctx, nodes, storage_id, RelFolder(folder));
}

bool Roots::MarkerAt(const base::Context& ctx, int64_t storage_id, std::string_view folder) {
  if (nodes_ == nullptr) return false;
  std::string rel = RelFolder(folder);
  auto key = std::make_pair(storage_id, rel);
  auto it = marks_.find(key);
  if (it == marks_.end()) it = marks_.emplace(std::move(key), HoldsKeyFile(ctx, *nodes_, storage_id, rel)).first;
  return it->second;
}

std::optional<std::string> Roots::FindRoot(const base::Context& ctx, int64_t storage_id, std::string_view folder) {
  if (nodes_ == nullptr) return std::nullopt;
  std::string rel = RelFolder(folder);
  for (;;) {
    if (MarkerAt(ctx, storage_id, rel)) return rel;
    if (rel.empty()) return std::nullopt;
    rel = ParentRel(rel);
  }
}

std::optional<std::string> Roots::EnclosingRoot(const base::Context& ctx, int64_t storage_id, std::string_view path) {
  std::string rel = RelFolder(path);
  if (rel.empty()) return std::nullopt;  // the storage root lies in no folder
  return FindRoot(ctx, storage_id, ParentRel(rel));
}

std::optional<std::string> FindRoot(const base::Context& ctx, NodeByPathLookup& nodes, int64_t storage_id,
                                    std::string_view folder) {
  std::string rel = RelFolder(folder);
  for (;;) {
    if (HoldsKeyFile(ctx, nodes, storage_id, rel)) return rel;
    if (rel.empty()) return std::nullopt;
    rel = ParentRel(rel);
  }
}

bool UnderEncrypted(const base::Context& ctx, NodeByPathLookup& nodes, int64_t storage_id, std::string_view path) {
  std::string rel = RelFolder(path);
  if (rel.empty()) return false;  // the storage root lies in no folder
  return FindRoot(ctx, nodes, storage_id, ParentRel(rel)).has_value();
}

const TransferGuardError* TransferRefusal(const base::Error& err) { return base::As<TransferGuardError>(err); }

std::string_view TransferTextKey(const base::Error& err) {
  const TransferGuardError* t = TransferRefusal(err);
  if (t == nullptr) return {};
  if (t->Reason == &ErrIntoEncrypted) return "server.e2e.transfer.into";
  if (t->Reason == &ErrOutOfEncrypted) return "server.e2e.transfer.out_of";
  if (t->Reason == &ErrBetweenEncrypted) return "server.e2e.transfer.between";
  if (t->Reason == &ErrNestedEncrypted) return "server.e2e.transfer.nested";
  return {};
}

base::Error TransferRefusedError(std::string source, std::string_view dest, const base::Sentinel& reason) {
  base::Error e = base::Wrap(base::Error(reason), source);
  return e.WithPayload(TransferGuardError{std::move(source), std::string(dest), &reason});
}

base::Status GuardTransfer(const base::Context& ctx, NodeByPathLookup* nodes, int64_t src_storage,
                           const std::vector<std::string>& sources, int64_t dest_storage,
                           std::string_view dest_folder) {
  if (nodes == nullptr) return base::Ok();
  Roots roots(nodes);
  const std::optional<std::string> destRoot = roots.FindRoot(ctx, dest_storage, dest_folder);
  const bool destInside = destRoot.has_value();
  for (const auto& raw : sources) {
    std::string src = RelFolder(raw);
    if (src.empty()) continue;
    if (roots.MarkerAt(ctx, src_storage, src)) {
      // An encrypted folder moves whole, to a plain place only.
      if (destInside) return base::Fail(TransferRefusedError(std::move(src), dest_folder, ErrNestedEncrypted));
      continue;
    }
    auto srcRoot = roots.FindRoot(ctx, src_storage, ParentRel(src));
    if (!srcRoot && !destInside) continue;
    if (!srcRoot) return base::Fail(TransferRefusedError(std::move(src), dest_folder, ErrIntoEncrypted));
    if (!destInside) return base::Fail(TransferRefusedError(std::move(src), dest_folder, ErrOutOfEncrypted));
    if (src_storage != dest_storage || *srcRoot != *destRoot) {
      return base::Fail(TransferRefusedError(std::move(src), dest_folder, ErrBetweenEncrypted));
    }
  }
  return base::Ok();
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

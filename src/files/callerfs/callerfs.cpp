#include "files/callerfs/callerfs.h"

#include "access/acl/acl.h"
#include "base/strings.h"
#include "catalogue/db/store.h"
#include "content/space/space.h"
#include "files/doorperm/doorperm.h"
#include "files/trash/tree.h"
#include "lib/http/content.h"

namespace tavmo::callerfs {

base::Status Prepare(Services& s, std::string_view pkg, int64_t max_spool) {
  if (!s.Store || !s.Resolver || !s.Body) {
    return base::Fail(base::Error(std::string(pkg) + ": Store, Resolver and Body are required"));
  }
  s.E2EPolicy = doorperm::EncryptionPolicy(s.E2EPolicy, s.Store, s.ACL, s.MultiTenant);
  if (!s.Space) s.Space = std::make_shared<space::Service>(s.Resolver, s.Quota, nullptr, base::seconds(5));
  if (!s.Writes) s.Writes = std::make_shared<writepath::WriteGroup>(nullptr, writepath::StoreTx(s.Store));
  if (s.MaxSpool <= 0) s.MaxSpool = max_spool;
  return base::Ok();
}

writepath::Syncer NewSyncer(const Services& s, std::string_view origin) {
  writepath::Syncer out = writepath::New(s.Store, s.Index, s.Thumbs, std::string(origin));
  out.WithResolver(s.Resolver);
  out.TrashService = s.Trash;
  out.Versioning = s.Versioning;
  return out;
}

base::Result<writepath::TrashPut> PutInTrash(const base::Context& ctx, storage::Driver& drv, std::string_view path,
                                             const writepath::NotedMove& noted) {
  auto out = TRY(trash::Put(ctx, drv, path, noted));
  return writepath::TrashPut{out.Key, out.Trashed, out.Missing, out.Files};
}

std::string TrimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

std::string CleanRel(std::string_view path) {
  std::string c = TrimSlashes(base::CleanPath("/" + std::string(path)));
  return c == "." ? std::string() : c;
}

std::pair<std::string, std::string> SplitPath(std::string_view path) {
  std::string clean = CleanRel(path);
  if (clean.empty()) return {};
  size_t slash = clean.find('/');
  if (slash == std::string::npos) return {clean, ""};
  return {clean.substr(0, slash), clean.substr(slash + 1)};
}

std::string JoinRel(std::string_view folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
  return std::string(folder) + "/" + std::string(name);
}

std::string LastSegment(std::string_view rel) {
  size_t slash = rel.rfind('/');
  return std::string(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
}

bool EditorAt(const acl::Set* set, std::string_view rel) {
  return set != nullptr && set->Effective(rel) >= acl::LevelEditor;
}

std::string MimeOf(std::string_view path) {
  std::string name = LastSegment(path);
  size_t dot = name.rfind('.');
  if (dot == std::string::npos) return "application/octet-stream";
  std::string type = http::TypeByExtension(base::ToLower(name.substr(dot)));
  return type.empty() ? "application/octet-stream" : type;
}

}  // namespace tavmo::callerfs

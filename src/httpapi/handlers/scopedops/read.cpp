// What the caller may reach, folder listings, details, reading and the
// catalogue searches of the core.
#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "base/defer.h"
#include "base/log.h"
#include "base/strings.h"
#include "catalogue/db/store.h"
#include "catalogue/listorder/listorder.h"
#include "catalogue/model/apps.h"
#include "content/filebody/filebody.h"
#include "content/search/index.h"
#include "content/search/names.h"
#include "kit/pathkey/pathkey.h"
#include "kit/syspath/syspath.h"
#include "signin/auth/user.h"
#include "signin/confine/confine.h"
#include "httpapi/handlers/fm/content_stream.h"
#include "httpapi/handlers/kit/names.h"
#include "httpapi/handlers/scopedops/internal.h"
#include "files/callerfs/reach.h"

namespace tavmo::handlers::scopedops {

namespace {

constexpr int64_t kInlineReadLimit = 8388608;
constexpr int64_t kSearchLimit = 200;

constexpr std::string_view kRootHintTail =
    " File conversion is a server-side job of the Convert app, when an administrator has installed it: call "
    "file_convert {path, target} (REST: POST /api/ai/convert) - it answers 202 with the operation - and follow it "
    "with op_get {id} (GET /api/ai/ops/{id}). Other apps' actions: app_actions {path} lists what applies to a "
    "file, app_run starts one.";

}  // namespace

aiRootInfo AIOps::RootInfo(const base::Context& ctx) const {
  aiRootInfo out;
  if (auto storages = callerfs::TenantStorages(ctx, *store_)) {
    const model::User* user = auth::UserFrom(ctx);
    for (const auto& st : *storages) {
      if (acl_) {
        auto set = acl_->LoadSet(ctx, user, st);
        if (!set || !*set || (*set)->User() == nullptr) continue;
        if ((*set)->User()->Role != "admin" && st.RBACEnabled && !(*set)->HasGrants()) continue;
      }
      out.storages.push_back(st.Name);
    }
  }
  if (std::optional<confine::Root> root = confine::RootFromToken(ctx); root && !root->Nothing) {
    out.confined = true;
    out.root = root->String();
    out.adapter = root->Adapter;
    out.storages = {root->Adapter};
    out.hint = "You are confined to " + out.root +
               ". Use bare relative paths (e.g. \"sub/file.txt\") - they resolve UNDER this root - or full \"" +
               out.root + "/...\" paths. Anything outside is rejected; an empty path = your root.";
  } else {
    out.hint = "Full access. Address files as \"<adapter>://<path>\" using a storage listed above; an empty path "
               "uses the first storage (" +
               (out.storages.empty() ? std::string() : out.storages.front()) + ").";
  }
  out.hint += kRootHintTail;
  return out;
}

base::Result<std::vector<AIEntry>> AIOps::List(const base::Context& ctx, std::string_view path) const {
  return ListSorted(ctx, path, listorder::KeyName, false);
}

base::Result<std::vector<AIEntry>> AIOps::ListSorted(const base::Context& ctx, std::string_view path,
                                                     std::string_view order, bool descending) const {
  auto [st, rel] = TRY(resolveStorage(ctx, path));
  storage::DriverPtr drv = TRY(resolver_(st.ID));
  auto objects = TRY(drv->List(ctx, rel));
  e2eRoots roots(*this);
  for (const auto& o : objects) {
    if (o.Name == syspath::kE2EKeyFile && o.Kind != storage::KindDir) roots.rootIs(st.ID, rel);
  }
  std::vector<AIEntry> entries;
  for (const auto& o : objects) {
    if (syspath::Unlisted(o.Name)) continue;
    std::string p = o.Path.empty() ? base::JoinPath({rel, o.Name}) : std::string(base::Trim(o.Path, "/"));
    AIEntry e = entryOf(st, p, o.Kind == storage::KindDir);
    e.name = o.Name;
    e.size = o.Size;
    e.mime = o.Mime;
    e.last_modified = aiMillis(o.Mtime);
    roots.apply(ctx, st, e);
    entries.push_back(std::move(e));
  }
  withUnavailable(ctx, st, rel, entries);
  listorder::Order ord;
  static const std::string_view kKeys[] = {listorder::KeyName, listorder::KeyModified, listorder::KeySize,
                                           listorder::KeyType, listorder::KeyWhen};
  for (std::string_view k : kKeys) {
    if (k == order) ord.Key = listorder::Key(k);
  }
  ord.Desc = descending;
  auto fields = [](const AIEntry& e) {
    listorder::Fields f;
    f.Name = e.name;
    f.Path = e.path;
    f.IsDir = e.type == "dir";
    f.Size = e.size;
    f.Modified = e.last_modified;
    return f;
  };
  std::stable_sort(entries.begin(), entries.end(),
                   [&](const AIEntry& a, const AIEntry& b) { return listorder::Less(fields(a), fields(b), ord); });
  return entries;
}

void AIOps::withUnavailable(const base::Context& ctx, const model::Storage& st, std::string_view folder,
                            std::vector<AIEntry>& entries) const {
  db::OptID parent;
  if (!folder.empty()) {
    auto node = store_->GetNodeByPath(ctx, st.ID, pathkey::Hash(st.ID, kit::NormalizeDBPath(folder)));
    if (!node) return;
    parent = node->ID;
  }
  auto children = store_->ListNodesByParent(ctx, st.ID, parent);
  if (!children) return;
  for (const auto& c : *children) {
    if (!c.Unavailable || syspath::IsName(c.Name)) continue;
    std::string rel(base::Trim(c.Path, "/"));
    if (!allow(ctx, st, rel, kit::kLevelViewer)) continue;
    auto same = std::find_if(entries.begin(), entries.end(), [&](const AIEntry& e) { return e.name == c.Name; });
    if (same != entries.end()) {
      same->unavailable = true;
      same->unavailable_reason = c.UnavailableReason;
      continue;
    }
    AIEntry e = entryOf(st, rel, c.Type == model::NodeTypeDir);
    e.name = c.Name;
    e.size = c.Size;
    e.mime = c.Mime;
    e.unavailable = true;
    e.unavailable_reason = c.UnavailableReason;
    entries.push_back(std::move(e));
  }
}

base::Result<AIEntry> AIOps::Info(const base::Context& ctx, std::string_view path) const {
  auto [st, rel] = TRY(resolveStorage(ctx, path));
  if (rel.empty()) return base::Fail(deniedErr("path required", kErrBadRequest));
  storage::DriverPtr drv = TRY(resolver_(st.ID));
  auto obj = TRY(drv->Stat(ctx, rel));
  AIEntry e = entryOf(st, rel, obj.Kind == storage::KindDir);
  e.size = obj.Size;
  e.mime = obj.Mime;
  e.last_modified = aiMillis(obj.Mtime);
  e2eRoots roots(*this);
  roots.apply(ctx, st, e);
  return e;
}

base::Result<AIOps::opened> AIOps::Read(const base::Context& ctx, std::string_view path) const {
  auto [st, rel] = TRY(resolveStorage(ctx, path));
  if (rel.empty()) return base::Fail(deniedErr("path required", kErrBadRequest));
  TRY(can(ctx, st, rel, "files.download"));
  TRY(encryptedRefusal(ctx, st, rel));
  storage::DriverPtr drv = TRY(resolver_(st.ID));
  if (!body_) return base::Fail(base::Error("no file body resolver"));
  auto src = TRY(body_->Resolve(ctx, drv, st.ID, rel, nullptr));
  auto obj = TRY(src.Stat(ctx));
  if (obj.Kind == storage::KindDir) return base::Fail(deniedErr("is a directory", kErrBadRequest));
  opened out;
  out.mime = fm::MimeByExt(base::PathBase(rel));
  if (out.mime.empty()) out.mime = obj.Mime;
  if (out.mime.empty()) out.mime = "application/octet-stream";
  out.size = src.Size() >= 0 ? src.Size() : obj.Size;
  out.body = TRY(src.Open(ctx));
  return out;
}

base::Result<AIOps::bytes> AIOps::ReadBytes(const base::Context& ctx, std::string_view path) const {
  auto r = TRY(Read(ctx, path));
  base::Defer closer{[&] {
    if (r.body) (void)r.body->Close();
  }};
  if (r.size > kInlineReadLimit) {
    return base::Fail(base::Errorf("file too large for inline read ({} bytes > {}); use the download endpoint",
                                   r.size, kInlineReadLimit));
  }
  bytes out;
  out.mime = r.mime;
  char buf[65536];
  while (static_cast<int64_t>(out.data.size()) <= kInlineReadLimit) {
    size_t want = std::min<size_t>(sizeof buf, static_cast<size_t>(kInlineReadLimit + 1 - out.data.size()));
    size_t n = TRY(r.body->Read(buf, want));
    if (n == 0) break;
    out.data.append(buf, n);
  }
  if (static_cast<int64_t>(out.data.size()) > kInlineReadLimit) {
    return base::Fail(
        base::Errorf("file too large for inline read (> {} bytes); use the download endpoint", kInlineReadLimit));
  }
  return out;
}

base::Result<std::vector<AIEntry>> AIOps::Search(const base::Context& ctx, std::string_view path,
                                                 const search::Filter* filter, const model::NameMatch& query) const {
  auto [st, rel] = TRY(resolveStorage(ctx, path));
  auto nodes = TRY(store_->SearchNodes(ctx, st.ID, query, kSearchLimit));
  return visibleEntries(ctx, st, nodes, filter);
}

base::Result<std::vector<AIEntry>> AIOps::Listed(const base::Context& ctx, std::string_view path,
                                                 const std::vector<model::Node>& nodes,
                                                 const search::Filter* filter) const {
  auto [st, rel] = TRY(resolveStorage(ctx, path));
  std::vector<model::Node> own;
  for (const auto& n : nodes) {
    if (n.StorageID == st.ID) own.push_back(n);
  }
  return visibleEntries(ctx, st, own, filter);
}

base::Result<std::vector<AIOps::contentHit>> AIOps::ContentHits(const base::Context& ctx, std::string_view path,
                                                                 std::string_view text,
                                                                 const search::Filter& filter) const {
  auto [st, rel] = TRY(resolveStorage(ctx, path));
  std::vector<contentHit> out;
  auto searcher = std::dynamic_pointer_cast<search::Searcher>(index_);
  if (!searcher || text.empty()) return out;
  auto page = searcher->SearchPage(ctx, text, kSearchLimit, "all", filter);
  if (!page) {
    base::DefaultLogger().Warn("search failed", {{"err", page.error()}});
    return out;
  }
  // The hits by the address their entry gets, to join them again after
  // the visibility checks.
  std::map<std::string, const search::Hit*, std::less<>> by_path;
  std::vector<model::Node> nodes;
  for (const auto& h : page->Hits) {
    auto n = store_->GetNode(ctx, h.NodeID);
    if (!n || n->StorageID != st.ID) continue;
    by_path.emplace(aiAddress(st.Name, base::Trim(n->Path, "/")), &h);
    nodes.push_back(std::move(*n));
  }
  for (auto& e : visibleEntries(ctx, st, nodes, nullptr)) {
    auto it = by_path.find(e.path);
    if (it == by_path.end()) continue;
    out.push_back({std::move(e), it->second->Snippet, it->second->Matched});
  }
  return out;
}

std::vector<AIEntry> AIOps::visibleEntries(const base::Context& ctx, const model::Storage& st,
                                           const std::vector<model::Node>& nodes,
                                           const search::Filter* filter) const {
  std::vector<AIEntry> out;
  std::optional<confine::Root> root = confine::RootFromToken(ctx);
  kit::SetPtr set;
  bool loaded = false;
  e2eRoots roots(*this);
  for (const auto& n : nodes) {
    std::string rel(base::Trim(n.Path, "/"));
    if (n.DeletedAt || syspath::Hidden(rel) || syspath::Unlisted(n.Name)) continue;
    if (filter != nullptr) {
      auto has = [&](const std::vector<int64_t>& ids) { return std::find(ids.begin(), ids.end(), n.ID) != ids.end(); };
      if (has(filter->ExcludeIDs)) continue;
      if (filter->Restrict && !has(filter->IncludeIDs)) continue;
      if (filter->AcceptNode && !filter->AcceptNode(n)) continue;
    }
    if (root && !confine::Within(*root, st.Name, rel)) continue;
    if (acl_) {
      if (!loaded) {
        loaded = true;
        if (auto s = setOn(ctx, st)) set = *s;
      }
      if (!set || !set->CanSee(rel)) continue;
    }
    AIEntry e = entryOf(st, rel, n.Type == model::NodeTypeDir);
    e.name = n.Name;
    e.size = n.Size;
    e.mime = n.Mime;
    e.unavailable = n.Unavailable;
    e.unavailable_reason = n.UnavailableReason;
    if (n.BackendMtime) e.last_modified = aiMillis(*n.BackendMtime);
    roots.apply(ctx, st, e);
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace tavmo::handlers::scopedops

// The door: the file manager's own handlers serve AI clients the features
// they already serve the web client (the operations queue, the trash,
// file versions), handed the request the web client would send, with the
// caller's context, behind the same confinement middleware.
#include <cstdint>
#include <map>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "base/url.h"
#include "catalogue/db/store.h"
#include "content/e2e/e2e.h"
#include "edge/clientip/clientip.h"
#include "lib/http/inprocess.h"
#include "lib/http/request.h"
#include "signin/confine/confine.h"
#include "content/appmanifest/applies.h"
#include "kit/pathkey/pathkey.h"
#include "kit/pluginwire/codec.h"
#include "signin/auth/user.h"
#include "httpapi/handlers/fm/mutations_kit.h"
#include "httpapi/handlers/fm/services.h"
#include "httpapi/handlers/kit/route_guards.h"
#include "httpapi/handlers/kit/write_gate.h"
#include "httpapi/handlers/scopedops/ai_mcp_impl.h"
#include "httpapi/handlers/scopedops/internal.h"

namespace tavmo::handlers::scopedops {

namespace {

// What a door's request keeps of the outer request.
struct doorOrigin {
  std::string host;
  bool tls = false;
  http::Headers header;
};
const base::ValueKey<doorOrigin> kDoorOriginKey{"handlers.door_origin"};

constexpr std::string_view kDoorCopying = "copying";
constexpr std::string_view kDoorOps = "the operations queue";
constexpr std::string_view kDoorTrash = "the trash";
constexpr std::string_view kDoorVersions = "version history";
constexpr std::string_view kDoorApps = "app actions";
constexpr std::string_view kDoorArchiveCreate = "archive creation";
constexpr std::string_view kDoorArchiveExtract = "archive extraction";
constexpr std::string_view kDoorLinks = "the link list";
constexpr std::string_view kDoorFileRequests = "file requests";
constexpr std::string_view kDoorBell = "the notification bell";
constexpr std::string_view kDoorStars = "stars";
constexpr std::string_view kDoorComments = "comments";
constexpr std::string_view kDoorGrants = "item permissions";

std::string withQuery(std::string target, const base::Values& q) {
  return q.empty() ? target : target + "?" + q.Encode();
}

doorAnswer doorJSON(int status, const nlohmann::json& j) { return doorAnswer{status, j.dump()}; }

base::Error doorBad(std::string message) { return deniedErr(std::move(message), kErrBadRequest); }

}  // namespace

doorAnswer doorsOff(std::string_view feature) {
  return doorJSON(503, {{"error", std::string(feature) + " is not available on this server"}});
}

void adminCallOrigin(const base::Context& ctx, aiadmin::Call& call) {
  const doorOrigin* o = base::Value(ctx, kDoorOriginKey);
  if (o == nullptr) return;
  call.host = o->host;
  call.tls = o->tls;
  for (const char* name : {"X-Forwarded-Proto", "X-Forwarded-Host"}) {
    if (o->header.Has(name)) call.header.Set(name, o->header.Get(name));
  }
}

base::Context WithDoorOrigin(const base::Context& ctx, const http::Request& r) {
  doorOrigin o;
  o.host = r.host;
  o.tls = r.tls;
  for (const char* name : {"X-Forwarded-Proto", "X-Forwarded-Host", "Accept-Language"}) {
    if (r.header.Has(name)) o.header.Set(name, r.header.Get(name));
  }
  return base::WithValue(ctx, kDoorOriginKey, std::move(o));
}

doorAnswer AIOps::door(const base::Context& ctx, std::string_view feature, const http::Handler& h, std::string method,
                       std::string target, std::vector<std::pair<std::string, std::string>> params,
                       const nlohmann::json* body, const std::vector<http::Middleware>& guards) const {
  http::InProcessCall call;
  call.method = std::move(method);
  call.target = std::move(target);
  call.params = std::move(params);
  if (body != nullptr) {
    try {
      call.body = body->dump();
    } catch (const std::exception& e) {
      return doorJSON(400, {{"error", std::string("bad request: ") + e.what()}});
    }
  }
  if (const doorOrigin* o = base::Value(ctx, kDoorOriginKey)) {
    call.host = o->host;
    call.tls = o->tls;
    call.header = o->header;
  }
  call.remote_addr = clientip::FromContext(ctx);
  http::Handler run = h;
  for (auto g = guards.rbegin(); g != guards.rend(); ++g) run = (*g)(run);
  http::InProcessAnswer got = http::Serve(kit::WithKeylessDoor(ctx), confine::Middleware(run), call);
  if (got.too_large) {
    return doorJSON(502, {{"error", "the answer of " + std::string(feature) + " is larger than the door takes"}});
  }
  return doorAnswer{got.status, std::move(got.body)};
}

base::Result<doorAnswer> AIOps::Copy(const base::Context& ctx, std::string_view src, std::string_view dst) const {
  if (!doors_ || !doors_->SubmitCopy) return doorsOff(kDoorCopying);
  auto [from, fromRel] = TRY(resolveStorage(ctx, src));
  auto [to, toRel] = TRY(resolveStorage(ctx, dst));
  if (fromRel.empty() || toRel.empty()) return base::Fail(doorBad("src and dst required"));
  TRY(gate(ctx, &from, {kit::GateTarget(fromRel, syspath::VerbKeyless, true)}));
  TRY(gate(ctx, &to, {kit::GateTarget(toRel, syspath::VerbKeyless, true)}));
  TRY(e2e::GuardTransfer(ctx, store_.get(), from.ID, {fromRel}, to.ID, AIParent(toRel)));
  nlohmann::json body{{"source", {aiAddress(from.Name, fromRel)}},
                      {"target", aiAddress(to.Name, AIParent(toRel))},
                      {"name", base::PathBase(toRel)}};
  return door(ctx, kDoorCopying, doors_->SubmitCopy, "POST", "/api/files/copy", {}, &body);
}

base::Result<doorAnswer> AIOps::OpsList(const base::Context& ctx, std::string_view status) const {
  if (!doors_ || !doors_->OpsList) return doorsOff(kDoorOps);
  base::Values q;
  if (!status.empty()) q.Set("status", status);
  return door(ctx, kDoorOps, doors_->OpsList, "GET", "/api/files/ops" + (q.empty() ? "" : "?" + q.Encode()));
}

base::Result<doorAnswer> AIOps::OpGet(const base::Context& ctx, int64_t id) const {
  if (!doors_ || !doors_->OpsStatus) return doorsOff(kDoorOps);
  std::string text = std::to_string(id);
  return door(ctx, kDoorOps, doors_->OpsStatus, "GET", "/api/files/ops/" + text, {{"id", text}});
}

base::Result<doorAnswer> AIOps::OpCancel(const base::Context& ctx, int64_t id) const {
  if (!doors_ || !doors_->OpsCancel) return doorsOff(kDoorOps);
  std::string text = std::to_string(id);
  return door(ctx, kDoorOps, doors_->OpsCancel, "POST", "/api/files/ops/" + text + "/cancel", {{"id", text}});
}

base::Result<doorAnswer> AIOps::TrashList(const base::Context& ctx, std::string_view storage, int64_t limit,
                                          int64_t offset) const {
  if (!doors_ || !doors_->TrashList) return doorsOff(kDoorTrash);
  base::Values q;
  if (!storage.empty()) {
    std::string name(storage);
    if (name.size() > 2 && name.ends_with("://")) name.resize(name.size() - 3);
    auto st = TRY(resolveStorage(ctx, name + "://"));
    q.Set("storage_id", std::to_string(st.storage.ID));
  }
  if (limit > 0) q.Set("limit", std::to_string(limit));
  if (offset > 0) q.Set("offset", std::to_string(offset));
  return door(ctx, kDoorTrash, doors_->TrashList, "GET",
              "/api/files/manager/trash" + (q.empty() ? "" : "?" + q.Encode()));
}

base::Result<doorAnswer> AIOps::TrashRestore(const base::Context& ctx, const std::vector<int64_t>& node_ids) const {
  if (!doors_ || !doors_->TrashRestore) return doorsOff(kDoorTrash);
  if (node_ids.empty()) return base::Fail(doorBad("node_ids required (the ids trash_list answers)"));
  nlohmann::json body{{"node_ids", node_ids}};
  return door(ctx, kDoorTrash, doors_->TrashRestore, "POST", "/api/files/manager/restore?queued=1", {}, &body);
}

base::Result<model::Node> AIOps::versionNode(const base::Context& ctx, std::string_view path, bool gated) const {
  auto [st, rel] = TRY(resolveStorage(ctx, path));
  if (rel.empty()) return base::Fail(doorBad("a storage root has no versions - name a file"));
  if (gated) TRY(gate(ctx, &st, {aiPlainWrite(rel)}));
  auto box = syncer();
  return fm::CatalogueOnDemand(ctx, store_.get(), resolver_, &box->sync, st.ID, rel);
}

base::Result<doorAnswer> AIOps::Versions(const base::Context& ctx, std::string_view path) const {
  if (!doors_ || !doors_->VersionsList) return doorsOff(kDoorVersions);
  model::Node node = TRY(versionNode(ctx, path, false));
  return door(ctx, kDoorVersions, doors_->VersionsList, "GET",
              "/api/files/versions?node_id=" + std::to_string(node.ID));
}

base::Result<doorAnswer> AIOps::VersionRestore(const base::Context& ctx, std::string_view path, int64_t version_id,
                                               bool snapshot_current) const {
  if (!doors_ || !doors_->VersionsRestore) return doorsOff(kDoorVersions);
  if (version_id <= 0) return base::Fail(doorBad("version_id is required (an id file_versions answers)"));
  model::Node node = TRY(versionNode(ctx, path, true));
  nlohmann::json body{{"node_id", node.ID}, {"version_id", version_id}, {"snapshot_current", snapshot_current}};
  return door(ctx, kDoorVersions, doors_->VersionsRestore, "POST", "/api/files/versions/restore", {}, &body);
}

base::Result<doorAnswer> AIOps::Snapshot(const base::Context& ctx, std::string_view path) const {
  if (!doors_ || !doors_->VersionsSnapshot) return doorsOff(kDoorVersions);
  model::Node node = TRY(versionNode(ctx, path, true));
  nlohmann::json body{{"node_id", node.ID}};
  return door(ctx, kDoorVersions, doors_->VersionsSnapshot, "POST", "/api/files/versions/snapshot", {}, &body);
}

base::Result<AIOps::qualifiedPath> AIOps::qualified(const base::Context& ctx, std::string_view path) const {
  auto [st, rel] = TRY(resolveStorage(ctx, path));
  std::string address = aiAddress(st.Name, rel);
  return qualifiedPath{std::move(st), std::move(rel), std::move(address)};
}

base::Result<model::Node> AIOps::doorNode(const base::Context& ctx, std::string_view path,
                                          std::string_view root) const {
  auto [st, rel] = TRY(resolveStorage(ctx, path));
  if (rel.empty()) return base::Fail(doorBad(std::string(root)));
  auto box = syncer();
  return fm::CatalogueOnDemand(ctx, store_.get(), resolver_, &box->sync, st.ID, rel);
}

base::Result<doorAnswer> AIOps::AppActions(const base::Context& ctx, std::string_view path) const {
  if (!doors_ || !doors_->AppActions) return doorsOff(kDoorApps);
  auto q = TRY(qualified(ctx, path));
  if (q.rel.empty()) return base::Fail(doorBad("a storage root is not an input - name a file or folder"));
  TRY(encryptedRefusal(ctx, q.storage, q.rel));
  doorAnswer listed = door(ctx, kDoorApps, doors_->AppActions, "GET", "/api/files/plugins/actions");
  if (listed.status != 200) return listed;
  auto answer = nlohmann::json::parse(listed.body, nullptr, false);
  if (!answer.is_object() || !answer.contains("actions") || !answer["actions"].is_array()) {
    return base::Fail(base::Error("app actions: the actions answer could not be read"));
  }
  if (!resolver_) return base::Fail(base::Error("app actions: no storage resolver"));
  auto drv = TRY(resolver_(q.storage.ID));
  auto obj = TRY(drv->Stat(ctx, q.rel));
  const bool dir = obj.Kind == storage::KindDir;
  // The apps' state on the path; none when it cannot be read.
  std::vector<std::string> rows;
  const std::string hash = pathkey::Hash(q.storage.ID, "/" + q.rel);
  if (auto keys = store_->ListAppPluginStateKeys(ctx, q.storage.ID, {hash}); keys) {
    if (auto it = keys->find(hash); it != keys->end()) rows = it->second;
  }
  const model::User* user = auth::UserFrom(ctx);
  const int64_t uid = user != nullptr ? user->ID : 0;
  nlohmann::json kept = nlohmann::json::array();
  for (const auto& row : answer["actions"]) {
    if (!row.is_object() || !row.contains("applies")) continue;
    auto rule = pluginwire::FromJSON<pluginwire::Applies>(row["applies"], pluginwire::Mode::kLenient);
    if (!rule) continue;
    appmanifest::Item item;
    item.Kind = dir ? "dir" : "file";
    if (!dir) {
      std::string name = base::PathBase(q.rel);
      size_t dot = name.rfind('.');
      item.Ext = dot == std::string::npos || dot == 0 ? "" : base::ToLower(name.substr(dot + 1));
      item.Mime = obj.Mime;
    }
    item.State = appmanifest::PersonalStateKeys(rows, row.value("plugin", ""), uid);
    if (appmanifest::Matches({item}, *rule)) kept.push_back(row);
  }
  return doorJSON(200, {{"path", q.address}, {"actions", std::move(kept)}});
}

base::Result<doorAnswer> AIOps::AppRun(const base::Context& ctx, std::string_view plugin, std::string_view action,
                                       const std::vector<std::string>& paths, const nlohmann::json* params) const {
  if (!doors_ || !doors_->AppRun) return doorsOff(kDoorApps);
  if (plugin.empty() || action.empty()) return base::Fail(doorBad("plugin and action are required"));
  if (paths.empty()) return base::Fail(doorBad("paths are required"));
  std::vector<std::string> qualifiedPaths;
  for (const auto& p : paths) {
    auto q = TRY(qualified(ctx, p));
    if (q.rel.empty()) return base::Fail(doorBad("a storage root is not an input - name a file or folder"));
    TRY(encryptedRefusal(ctx, q.storage, q.rel));
    qualifiedPaths.push_back(q.address);
  }
  nlohmann::json body{{"paths", qualifiedPaths}};
  if (params != nullptr && !params->is_null()) body["params"] = *params;
  std::vector<http::Middleware> guards;
  if (acl_) guards.push_back(kit::RequirePermission(acl_, "plugins.run"));
  std::string target =
      "/api/files/plugins/actions/" + base::PathEscape(plugin) + "/" + base::PathEscape(action) + "/run";
  return door(ctx, kDoorApps, doors_->AppRun, "POST", target,
              {{"plugin", std::string(plugin)}, {"action", std::string(action)}}, &body, guards);
}

base::Result<doorAnswer> AIOps::Convert(const base::Context& ctx, std::string_view path,
                                        std::string_view target) const {
  std::string format(base::TrimSpace(target));
  if (format.starts_with(".")) format.erase(0, 1);
  if (format.empty()) return base::Fail(doorBad("target format is required (e.g. pdf, xlsx, docx)"));
  nlohmann::json params{{"target", format}};
  return AppRun(ctx, "convert", "convert", {std::string(path)}, &params);
}

base::Result<doorAnswer> AIOps::ArchiveCreate(const base::Context& ctx, const aiArchiveCreate& a) const {
  if (!doors_ || !doors_->ArchiveCreate) return doorsOff(kDoorArchiveCreate);
  if (a.sources.empty() || a.dest.empty()) return base::Fail(doorBad("sources and dest are required"));
  auto dest = TRY(qualified(ctx, a.dest));
  if (dest.rel.empty()) return base::Fail(doorBad("dest must name the archive file"));
  TRY(gate(ctx, &dest.storage, {aiPlainWrite(dest.rel)}));
  TRY(plaintextRefusal(ctx, dest.storage, AIParent(dest.rel)));
  std::vector<std::string> sources;
  std::map<int64_t, std::vector<std::string>> byStorage;
  for (const auto& src : a.sources) {
    auto q = TRY(qualified(ctx, src));
    if (q.rel.empty()) return base::Fail(doorBad("source path required (cannot pack a storage root)"));
    sources.push_back(q.address);
    byStorage[q.storage.ID].push_back(q.rel);
  }
  for (const auto& [storage, rels] : byStorage) {
    auto guarded = e2e::GuardTransfer(ctx, store_.get(), storage, rels, dest.storage.ID, AIParent(dest.rel));
    // With consent plain files may go into an encrypted folder's archive.
    if (!guarded && !(plaintextConsented(ctx) && base::Is(guarded.error(), e2e::ErrIntoEncrypted))) {
      return base::Fail(guarded.error());
    }
  }
  nlohmann::json body{{"sources", sources}, {"dest", dest.address}};
  if (!a.format.empty()) body["format"] = a.format;
  if (!a.password.empty()) body["password"] = a.password;
  if (a.encrypt_filenames) body["encrypt_filenames"] = true;
  if (a.compression) body["compression"] = *a.compression;
  return door(ctx, kDoorArchiveCreate, doors_->ArchiveCreate, "POST", "/api/files/archive/create", {}, &body);
}

base::Result<doorAnswer> AIOps::ArchiveExtract(const base::Context& ctx, const aiArchiveExtract& a) const {
  if (!doors_ || !doors_->ArchiveExtract) return doorsOff(kDoorArchiveExtract);
  auto src = TRY(qualified(ctx, a.path));
  if (src.rel.empty()) return base::Fail(doorBad("path must name the archive file"));
  TRY(encryptedRefusal(ctx, src.storage, src.rel));
  std::string destRel = AIParent(src.rel);
  std::string destAddress = aiAddress(src.storage.Name, destRel);
  if (!a.dest.empty()) {
    auto d = TRY(qualified(ctx, a.dest));
    if (d.storage.ID != src.storage.ID) {
      return base::Fail(doorBad("the destination must be on the same storage as the archive"));
    }
    destRel = d.rel;
    destAddress = d.address;
  }
  TRY(plaintextRefusal(ctx, src.storage, destRel));
  nlohmann::json body{{"path", src.address}, {"dest", destAddress}};
  if (!a.members.empty()) body["members"] = a.members;
  if (!a.password.empty()) body["password"] = a.password;
  return door(ctx, kDoorArchiveExtract, doors_->ArchiveExtract, "POST", "/api/files/archive/extract", {}, &body);
}

base::Result<doorAnswer> AIOps::SharesList(const base::Context& ctx, bool active, int64_t limit,
                                           int64_t offset) const {
  if (!doors_ || !doors_->SharesList) return doorsOff(kDoorLinks);
  base::Values q;
  if (active) q.Set("active", "true");
  if (limit > 0) q.Set("limit", std::to_string(limit));
  if (offset > 0) q.Set("offset", std::to_string(offset));
  return door(ctx, kDoorLinks, doors_->SharesList, "GET", withQuery("/api/shares", q));
}

base::Result<doorAnswer> AIOps::FileRequest(const base::Context& ctx, const aiFileRequest& f) const {
  if (!doors_ || !doors_->ShareCreate) return doorsOff(kDoorFileRequests);
  auto q = TRY(qualified(ctx, f.path));
  if (q.rel.empty()) return base::Fail(doorBad("path must name a folder (not a storage root)"));
  nlohmann::json body{{"path", q.address}, {"kind", "drop"}};
  if (f.max_uploads > 0) body["max_uploads"] = f.max_uploads;
  if (!f.drop_settings.empty() && f.drop_settings != "null") {
    // Sent as the JSON value it is, never spliced in as text.
    auto settings = nlohmann::json::parse(f.drop_settings, nullptr, false);
    if (settings.is_discarded()) return base::Fail(doorBad("drop_settings is not JSON"));
    body["drop_settings"] = std::move(settings);
  }
  if (f.expires_in_days > 0) {
    if (f.expires_in_days > INT64_MAX / 86400) return base::Fail(doorBad("expires_in_days is too large"));
    body["expires_in"] = f.expires_in_days * 86400;
  }
  if (f.pin) body["password"] = true;
  return door(ctx, kDoorFileRequests, doors_->ShareCreate, "POST", "/api/files/share", {}, &body);
}

base::Result<doorAnswer> AIOps::NotificationsList(const base::Context& ctx, bool unread, int64_t limit,
                                                  int64_t offset) const {
  if (!doors_ || !doors_->NotificationsList) return doorsOff(kDoorBell);
  base::Values q;
  if (unread) q.Set("unread", "true");
  if (limit > 0) q.Set("limit", std::to_string(limit));
  if (offset > 0) q.Set("offset", std::to_string(offset));
  return door(ctx, kDoorBell, doors_->NotificationsList, "GET", withQuery("/api/notifications", q));
}

base::Result<doorAnswer> AIOps::NotificationRead(const base::Context& ctx, int64_t id, bool all) const {
  if (!doors_ || !doors_->NotificationRead || !doors_->NotificationsReadAll) return doorsOff(kDoorBell);
  if (all) return door(ctx, kDoorBell, doors_->NotificationsReadAll, "POST", "/api/notifications/read-all");
  if (id <= 0) return base::Fail(doorBad("id (a notice's id from notifications_list) or all: true is required"));
  std::string text = std::to_string(id);
  return door(ctx, kDoorBell, doors_->NotificationRead, "POST", "/api/notifications/" + text + "/read", {{"id", text}});
}

base::Result<doorAnswer> AIOps::Star(const base::Context& ctx, std::string_view path, bool starred) const {
  if (!doors_ || !doors_->SetStar) return doorsOff(kDoorStars);
  model::Node node = TRY(doorNode(ctx, path, "a storage root cannot be starred - name a file or folder"));
  nlohmann::json body{{"node_id", node.ID}, {"starred", starred}};
  return door(ctx, kDoorStars, doors_->SetStar, "POST", "/api/files/manager/star", {}, &body);
}

base::Result<doorAnswer> AIOps::Comments(const base::Context& ctx, std::string_view path) const {
  if (!doors_ || !doors_->CommentsList) return doorsOff(kDoorComments);
  model::Node node = TRY(doorNode(ctx, path, "a storage root has no comments - name a file or folder"));
  return door(ctx, kDoorComments, doors_->CommentsList, "GET", "/api/files/comments?node_id=" + std::to_string(node.ID));
}

base::Result<doorAnswer> AIOps::CommentAdd(const base::Context& ctx, std::string_view path,
                                           std::string_view text) const {
  if (!doors_ || !doors_->CommentCreate) return doorsOff(kDoorComments);
  if (base::TrimSpace(text).empty()) return base::Fail(doorBad("text is required"));
  model::Node node = TRY(doorNode(ctx, path, "a storage root has no comments - name a file or folder"));
  nlohmann::json body{{"node_id", node.ID}, {"body", std::string(text)}};
  std::vector<http::Middleware> guards;
  if (acl_) guards.push_back(kit::RequirePermission(acl_, "comments.write"));
  return door(ctx, kDoorComments, doors_->CommentCreate, "POST", "/api/files/comments", {}, &body, guards);
}

base::Result<doorAnswer> AIOps::CommentDelete(const base::Context& ctx, int64_t id) const {
  if (!doors_ || !doors_->CommentDelete) return doorsOff(kDoorComments);
  if (id <= 0) return base::Fail(doorBad("id is required (a comment's id from file_comments)"));
  std::string text = std::to_string(id);
  return door(ctx, kDoorComments, doors_->CommentDelete, "DELETE", "/api/files/comments/" + text, {{"id", text}});
}

base::Result<doorAnswer> AIOps::Permissions(const base::Context& ctx, std::string_view path) const {
  if (!doors_ || !doors_->GrantsList) return doorsOff(kDoorGrants);
  auto q = TRY(qualified(ctx, path));
  if (q.rel.empty()) return base::Fail(doorBad("name a file or folder"));
  base::Values v;
  v.Set("path", q.address);
  return door(ctx, kDoorGrants, doors_->GrantsList, "GET", withQuery("/api/files/permissions", v));
}

base::Result<doorAnswer> AIOps::PermissionUsers(const base::Context& ctx, std::string_view text) const {
  if (!doors_ || !doors_->GrantsSearchUsers) return doorsOff(kDoorGrants);
  base::Values v;
  v.Set("q", text);
  return door(ctx, kDoorGrants, doors_->GrantsSearchUsers, "GET", "/api/files/permissions/users?" + v.Encode());
}

base::Result<doorAnswer> AIOps::PermissionSet(const base::Context& ctx, std::string_view path, int64_t user_id,
                                              int64_t group_id, std::string_view level) const {
  if (!doors_ || !doors_->GrantsCreate) return doorsOff(kDoorGrants);
  if ((user_id > 0) == (group_id > 0)) return base::Fail(doorBad("exactly one of user_id and group_id is required"));
  if (level.empty()) return base::Fail(doorBad("level is required: viewer, editor or owner"));
  auto q = TRY(qualified(ctx, path));
  if (q.rel.empty()) return base::Fail(doorBad("name a file or folder"));
  nlohmann::json body{{"path", q.address}, {"level", std::string(level)}};
  if (user_id > 0) {
    body["user_id"] = user_id;
  } else {
    body["group_id"] = group_id;
  }
  return door(ctx, kDoorGrants, doors_->GrantsCreate, "POST", "/api/files/permissions", {}, &body);
}

base::Result<doorAnswer> AIOps::PermissionRevoke(const base::Context& ctx, int64_t id, bool group) const {
  if (!doors_ || !doors_->GrantsDelete || !doors_->GrantsDeleteGroup) return doorsOff(kDoorGrants);
  if (id <= 0) return base::Fail(doorBad("id is required (a grant's id from file_permissions)"));
  std::string text = std::to_string(id);
  if (group) {
    return door(ctx, kDoorGrants, doors_->GrantsDeleteGroup, "DELETE", "/api/files/permissions/groups/" + text,
                {{"id", text}});
  }
  return door(ctx, kDoorGrants, doors_->GrantsDelete, "DELETE", "/api/files/permissions/" + text, {{"id", text}});
}

}  // namespace tavmo::handlers::scopedops

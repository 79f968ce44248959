// The door: the file manager's own handlers serve AI clients the features
// they already serve the web client (the operations queue, the trash,
// file versions), handed the request the web client would send, with the
// caller's context, behind the same confinement middleware.
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "base/url.h"
#include "edge/clientip/clientip.h"
#include "lib/http/inprocess.h"
#include "lib/http/request.h"
#include "signin/confine/confine.h"
#include "httpapi/handlers/fm/mutations_kit.h"
#include "httpapi/handlers/fm/services.h"
#include "httpapi/handlers/kit/write_gate.h"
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

doorAnswer doorJSON(int status, const nlohmann::json& j) { return doorAnswer{status, j.dump()}; }

base::Error doorBad(std::string message) { return deniedErr(std::move(message), kErrBadRequest); }

}  // namespace

doorAnswer doorsOff(std::string_view feature) {
  return doorJSON(503, {{"error", std::string(feature) + " is not available on this server"}});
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
  TRY(fm::GuardTransfer(ctx, store_.get(), from.ID, {fromRel}, to.ID, AIParent(toRel)));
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

}  // namespace tavmo::handlers::scopedops

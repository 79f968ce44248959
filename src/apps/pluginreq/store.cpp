// Requests made from a trusted store's catalogue: the store, the app and
// the version stand for the source, the store's hashes are frozen, and the
// store's own install review completes them.
#include <nlohmann/json.hpp>

#include "apps/pluginreq/pluginreq.h"
#include "apps/runtime/registry.h"
#include "backends/storageplugin/manager.h"
#include "base/strings.h"
#include "catalogue/db/store.h"

namespace tavmo::pluginreq {

namespace {

// The most pending store requests one person may have.
constexpr int kMaxPendingStoreRequests = 10;

bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }

}  // namespace

base::Result<Service::Created> Service::CreateStore(const base::Context& ctx, std::string_view reason,
                                                    const Actor& actor, const StoreEntry& entry) {
  ExpireDue(ctx);
  const bool storage = entry.Kind == "storage";
  if (storage && !o_.Plugins) {
    return base::Fail(Refuse(503, "plugins_disabled", "plugins_disabled",
                             "storage plugins are disabled on this instance (TAVMO_PLUGINS_DISABLED)"));
  }
  if (!storage && !o_.Apps) {
    return base::Fail(
        Refuse(503, "app_plugins_disabled", "app_plugins_disabled", "app plugins are disabled on this instance"));
  }
  const std::string why = firstChars(base::TrimSpace(reason), kMaxReasonChars);
  if (why.empty()) {
    return base::Fail(Refuse(400, "reason_required", "reason_required",
                             "say why you need the app (`reason`): the administrator who decides reads it"));
  }
  if (blank(entry.Store) || blank(entry.App) || blank(entry.Version)) {
    return base::Fail(Refuse(400, "bad_request", "store_request_fields",
                             "a store request names the store, the app and its version"));
  }
  const std::string kind = storage ? "storage" : "app";
  std::string op = "install";
  int64_t id = 0;
  std::string from;
  std::optional<std::pair<int64_t, std::string>> installed;
  if (storage) {
    auto row = o_.Store->GetPluginByName(ctx, entry.App);
    if (row) {
      installed = {row->ID, row->Version};
    } else if (!db::IsNotFound(row.error())) {
      return base::Fail(row.error());
    }
  } else if (auto app = o_.Apps->ByName(entry.App); app && *app) {
    installed = {(*app)->Row.ID, (*app)->Row.Version};
  }
  if (installed) {
    if (installed->second == entry.Version) {
      return base::Fail(Refuse(409, "already_installed", "already_installed",
                               fmt::format("{} {} is installed already", entry.App, entry.Version),
                               {{"name", entry.App}, {"version", entry.Version}}));
    }
    op = "upgrade";
    id = installed->first;
    from = installed->second;
  }
  Source src;
  src.Store = entry.Store;
  src.StoreApp = entry.App;
  src.StoreVersion = entry.Version;
  const std::string key = sourceKey(kind, op, id, "store", src);
  if (auto found = TRY(pending(ctx, key))) return Created{std::move(*found), false};

  std::lock_guard lock(mu_);
  if (auto found = TRY(pending(ctx, key))) return Created{std::move(*found), false};
  if (actor.UserID) {
    std::vector<model::PluginRequest> mine = TRY(Mine(ctx, *actor.UserID));
    int waiting = 0;
    for (const auto& r : mine) waiting += r.Status == "pending";
    if (waiting >= kMaxPendingStoreRequests) {
      return base::Fail(Refuse(429, "too_many_requests", "too_many_requests",
                               fmt::format("you have {} requests waiting for an administrator; wait for a decision "
                                           "before asking for more",
                                           waiting)));
    }
  }
  std::string frozen;
  if (storage) {
    if (auto it = entry.Builds.find(o_.Plugins->Platform()); it != entry.Builds.end()) frozen = it->second;
  } else {
    frozen = entry.WasmSHA256;
  }
  if (frozen.empty()) frozen = entry.ManifestSHA256;

  nlohmann::ordered_json review;
  review["manifest"] = {{"label", entry.Label}};
  review["store"] = entry.Store;
  if (!entry.Summary.empty()) review["summary"] = entry.Summary;
  if (!entry.Publisher.empty()) review["publisher"] = entry.Publisher;
  if (!entry.Repo.empty()) review["repo"] = entry.Repo;
  review["kind"] = kind;
  review["permissions_declared"] = entry.Permissions;

  model::PluginRequest r;
  r.Kind = kind;
  r.Op = op;
  r.Name = entry.App;
  r.SourceKind = "store";
  r.SourceJSON = SourceJSON(src);
  r.SourceKey = key;
  r.Version = entry.Version;
  r.FromVersion = from;
  r.ReviewJSON = review.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  r.SHA256 = frozen;
  r.ManifestSHA256 = entry.ManifestSHA256;
  r.PermissionsJSON = nlohmann::json(entry.Permissions).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  r.Reason = why;
  r.RequestedBy = actor.UserID;
  r.Requester = actor.Name;
  r.TokenID = actor.TokenID;
  r.TokenLabel = actor.TokenLabel;
  r.ExpiresAt = now() + o_.TTL;
  if (id > 0) r.PluginID = id;
  model::PluginRequest stored = TRY(o_.Store->CreatePluginRequest(ctx, r));
  audit(ctx, "plugin_request.create", stored, actor, {{"store", entry.Store}});
  announce(ctx, stored);
  return Created{std::move(stored), true};
}

base::Result<std::vector<model::PluginRequest>> Service::Mine(const base::Context& ctx, int64_t userID) {
  std::vector<model::PluginRequest> all = TRY(o_.Store->ListPluginRequests(ctx, "", kExpiryPage));
  std::vector<model::PluginRequest> out;
  for (auto& r : all) {
    if (r.SourceKind == "store" && r.RequestedBy == userID) out.push_back(std::move(r));
  }
  return out;
}

base::Result<Service::Completed> Service::CompleteStore(const base::Context& caller, int64_t id, const Actor& actor,
                                                        const nlohmann::json& result) {
  if (!claim(id)) return base::Fail(Refuse(409, "busy", "busy", "this request is being decided right now"));
  claimHold held{this, id};
  auto got = pendingOrRefuse(caller, id);
  if (!got) {
    // Gone or closed meanwhile: nothing to complete, and nothing failed.
    if (const Error* e = AsError(got.error()); e != nullptr && (e->Say == "no_request" || e->Code == "not_pending")) {
      return Completed{e->Request, false};
    }
    return base::Fail(got.error());
  }
  model::PluginRequest r = std::move(*got);
  if (r.SourceKind != "store") {
    Error e;
    e.Status = 400;
    e.Code = "bad_request";
    e.Say = "not_store_request";
    e.Message = "not a request from the store";
    e.Request = r;
    return base::Fail(e.Err());
  }
  const base::Context ctx = base::WithoutCancel(caller);
  r.Status = "approved";
  r.DecidedBy = actor.UserID;
  r.Decider = actor.Name;
  r.DecidedAt = now();
  r.DecisionNote.clear();
  try {
    r.ResultJSON = result.dump();
  } catch (...) {
    r.ResultJSON.clear();
  }
  bool changed = TRY(o_.Store->UpdatePluginRequest(ctx, r, true));
  if (changed) audit(ctx, "plugin_request.approve", r, actor, {{"via", "store_install"}});
  return Completed{std::move(r), changed};
}

Service::StoreSource Service::StoreSourceOf(const model::PluginRequest* r) {
  if (r == nullptr || r->SourceKind != "store") return {};
  Source s = SourceOf(r->SourceJSON);
  StoreSource out{s.Store, s.StoreApp, s.StoreVersion, false};
  out.OK = !s.Store.empty() && !s.StoreApp.empty();
  return out;
}

}  // namespace tavmo::pluginreq

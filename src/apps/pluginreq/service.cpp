// Creating, listing, reading, rejecting and expiring plug-in requests, with
// their audit rows and the administrators' bell.
#include <nlohmann/json.hpp>

#include "apps/pluginreq/pluginreq.h"
#include "apps/runtime/registry.h"
#include "base/strings.h"
#include "catalogue/db/store.h"
#include "content/appmanifest/manifest.h"
#include "content/notify/event.h"

namespace tavmo::pluginreq {

namespace {

std::string cleanText(std::string_view s) { return firstChars(base::TrimSpace(s), kMaxReasonChars); }

bool knownStatus(std::string_view s) {
  return s == "pending" || s == "approved" || s == "rejected" || s == "expired" || s == "superseded";
}

}  // namespace

Service::Service(Options o) : o_(std::move(o)) {
  if (o_.TTL <= base::Duration::zero()) o_.TTL = kDefaultTTL;
  if (!o_.Now) o_.Now = [] { return base::Now(); };
  if (!o_.Log) o_.Log = base::DefaultLogger();
  if (o_.CodeHostWeb.empty()) o_.CodeHostWeb = "https://github.com";
}

Service::~Service() {
  {
    std::lock_guard lock(sweepMu_);
    if (stopSweep_) stopSweep_();
  }
  tasks_.Wait();
}

base::Time Service::now() const { return o_.Now(); }

bool Service::claim(int64_t id) {
  std::lock_guard lock(busyMu_);
  return busy_.insert(id).second;
}

void Service::release(int64_t id) {
  std::lock_guard lock(busyMu_);
  busy_.erase(id);
}

bool Service::isBusy(int64_t id) const {
  std::lock_guard lock(busyMu_);
  return busy_.contains(id);
}

base::Result<std::optional<model::PluginRequest>> Service::pending(const base::Context& ctx, std::string_view key) {
  auto r = o_.Store->PendingPluginRequestBySource(ctx, key);
  if (!r) {
    if (db::IsNotFound(r.error())) return std::optional<model::PluginRequest>();
    return base::Fail(r.error());
  }
  return std::optional<model::PluginRequest>(std::move(*r));
}

base::Result<Service::Created> Service::Create(const base::Context& ctx, const Actor& actor, CreateInput in) {
  ExpireDue(ctx);
  in.Kind = base::ToLower(base::TrimSpace(in.Kind));
  in.Op = base::ToLower(base::TrimSpace(in.Op));
  if (in.Op.empty()) in.Op = "install";
  in.Name = std::string(base::TrimSpace(in.Name));
  in.Reason = cleanText(in.Reason);
  if (in.Op != "install" && in.Op != "upgrade") {
    return base::Fail(Refuse(400, "bad_request", "bad_op", "op must be install or upgrade"));
  }
  if (in.Reason.empty()) {
    return base::Fail(Refuse(400, "reason_required", "reason_required",
                             "say why the plugin is needed (`reason`): the administrator who approves it reads it"));
  }
  plan p;
  if (in.Kind == "app") {
    if (!o_.Apps) {
      return base::Fail(
          Refuse(503, "app_plugins_disabled", "app_plugins_disabled", "app plugins are disabled on this instance"));
    }
    p = TRY(planApp(std::move(in)));
  } else if (in.Kind == "storage") {
    if (!o_.Plugins) {
      return base::Fail(Refuse(503, "plugins_disabled", "plugins_disabled",
                               "storage plugins are disabled on this instance (TAVMO_PLUGINS_DISABLED)"));
    }
    p = TRY(planStorage(ctx, std::move(in)));
  } else {
    return base::Fail(Refuse(400, "bad_request", "bad_kind", "kind must be app or storage"));
  }
  if (auto found = TRY(pending(ctx, p.Key))) return Created{std::move(*found), false};
  model::PluginRequest r = p.In.Kind == "app" ? TRY(resolveApp(ctx, p)) : TRY(resolveStorage(ctx, p));

  std::lock_guard lock(mu_);
  if (auto found = TRY(pending(ctx, p.Key))) return Created{std::move(*found), false};
  r.Reason = p.In.Reason;
  r.RequestedBy = actor.UserID;
  r.Requester = actor.Name;
  r.TokenID = actor.TokenID;
  r.TokenLabel = actor.TokenLabel;
  r.ExpiresAt = now() + o_.TTL;
  r.Status.clear();
  model::PluginRequest stored = TRY(o_.Store->CreatePluginRequest(ctx, r));
  audit(ctx, "plugin_request.create", stored, actor, nlohmann::json::object());
  announce(ctx, stored);
  return Created{std::move(stored), true};
}

base::Result<std::vector<model::PluginRequest>> Service::List(const base::Context& ctx, std::string_view status) {
  ExpireDue(ctx);
  std::string filter;
  if (!status.empty() && status != "all") {
    if (!knownStatus(status)) {
      return base::Fail(Refuse(400, "bad_request", "bad_status",
                               "status must be pending, approved, rejected, expired, superseded or all"));
    }
    filter = std::string(status);
  }
  return o_.Store->ListPluginRequests(ctx, filter, kListMax);
}

base::Result<model::PluginRequest> Service::Get(const base::Context& ctx, int64_t id) {
  ExpireDue(ctx);
  auto r = o_.Store->GetPluginRequest(ctx, id);
  if (!r) {
    if (db::IsNotFound(r.error())) return base::Fail(Refuse(404, "not_found", "no_request", "no such plugin request"));
    return base::Fail(r.error());
  }
  return r;
}

base::Result<model::PluginRequest> Service::pendingOrRefuse(const base::Context& ctx, int64_t id) {
  model::PluginRequest r = TRY(Get(ctx, id));
  if (r.Status != "pending") {
    Error e;
    e.Status = 409;
    e.Code = "not_pending";
    e.Say = "not_pending";
    e.Message = fmt::format("this request is already {}", r.Status);
    e.Request = r;
    return base::Fail(e.Err());
  }
  return r;
}

base::Result<model::PluginRequest> Service::Reject(const base::Context& ctx, int64_t id, const Actor& actor,
                                                   std::string_view note) {
  if (!claim(id)) {
    return base::Fail(Refuse(409, "busy", "busy", "this request is being approved right now"));
  }
  claimHold held{this, id};
  model::PluginRequest r = TRY(pendingOrRefuse(ctx, id));
  r.Status = "rejected";
  r.DecidedBy = actor.UserID;
  r.Decider = actor.Name;
  r.DecidedAt = now();
  r.DecisionNote = cleanText(note);
  bool changed = TRY(o_.Store->UpdatePluginRequest(ctx, r, true));
  if (!changed) {
    Error e;
    e.Status = 409;
    e.Code = "not_pending";
    e.Say = "not_pending";
    e.Message = "this request was closed meanwhile";
    e.Request = r;
    return base::Fail(e.Err());
  }
  audit(ctx, "plugin_request.reject", r, actor, {{"note", r.DecisionNote}});
  return r;
}

int Service::ExpireDue(const base::Context& ctx) {
  auto list = o_.Store->ListPluginRequests(ctx, "pending", kExpiryPage);
  if (!list) {
    log().Warn("pluginreq: could not read the pending requests", {{"err", list.error()}});
    return 0;
  }
  const base::Time t = now();
  int n = 0;
  for (model::PluginRequest& r : *list) {
    if (r.ExpiresAt > t || isBusy(r.ID)) continue;
    r.Status = "expired";
    r.DecidedBy.reset();
    r.Decider.clear();
    r.DecidedAt = r.ExpiresAt;
    r.DecisionNote.clear();
    auto changed = o_.Store->UpdatePluginRequest(ctx, r, true);
    if (!changed) {
      log().Warn("pluginreq: could not expire a request", {{"request", r.ID}, {"err", changed.error()}});
      continue;
    }
    if (!*changed) continue;
    audit(ctx, "plugin_request.expire", r, Actor{}, nlohmann::json::object());
    ++n;
  }
  return n;
}

void Service::StartSweeper(const base::Context& ctx) {
  auto [c, cancel] = base::WithCancel(ctx);
  {
    std::lock_guard lock(sweepMu_);
    if (stopSweep_) stopSweep_();
    stopSweep_ = cancel;
  }
  tasks_.Go("plugin-request-sweeper", [this, c = c] {
    ExpireDue(c);
    while (!c.WaitFor(std::chrono::hours(1))) ExpireDue(c);
  });
}

void Service::audit(const base::Context& ctx, std::string_view action, const model::PluginRequest& r,
                    const Actor& actor, const nlohmann::json& extras) {
  nlohmann::json meta = {{"kind", r.Kind},       {"op", r.Op},
                         {"name", r.Name},       {"version", r.Version},
                         {"sha256", r.SHA256},   {"source_kind", r.SourceKind},
                         {"status", r.Status},   {"target_name", r.Name}};
  if (r.PluginID) meta["plugin_id"] = *r.PluginID;
  if (actor.TokenID) meta["token_id"] = *actor.TokenID;
  if (!actor.TokenLabel.empty()) meta["token_label"] = actor.TokenLabel;
  if (extras.is_object()) {
    for (auto it = extras.begin(); it != extras.end(); ++it) meta[it.key()] = it.value();
  }
  model::AuditEntry e;
  e.UserID = actor.UserID;
  e.Action = std::string(action);
  e.TargetType = "plugin_request";
  e.TargetID = std::to_string(r.ID);
  e.Metadata = meta.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  e.IP = actor.IP;
  e.CreatedAt = now();
  auto [c, cancel] = base::WithTimeout(base::WithoutCancel(ctx), std::chrono::seconds(5));
  auto st = o_.Store->InsertAuditEntry(c, e);
  cancel();
  if (!st) log().Warn("pluginreq: audit row not written", {{"action", action}, {"err", st.error()}});
}

void Service::announce(const base::Context& ctx, const model::PluginRequest& r) {
  if (!o_.Notify) return;
  nlohmann::json meta = {{"plugin", r.Name},           {"plugin_label_en", r.Name}, {"version", r.Version},
                         {"kind", r.Kind},             {"op", r.Op},                {"requester", r.Requester},
                         {"request_id", r.ID},         {"reason", r.Reason}};
  if (r.Kind == "app" && !r.ManifestJSON.empty()) {
    if (auto m = appmanifest::ParseManifest(r.ManifestJSON)) {
      for (const auto& [lang, text] : m->Label) {
        if (!base::TrimSpace(text).empty()) meta["plugin_label_" + lang] = text;
      }
    }
  }
  notify::Event e;
  e.Event = "plugin_requested";
  e.Severity = "info";
  e.Meta = std::move(meta);
  auto sent = o_.Notify->Send(base::WithoutCancel(ctx), e);
  if (!sent) log().Warn("pluginreq: request notice not sent", {{"request", r.ID}, {"err", sent.error()}});
}

}  // namespace tavmo::pluginreq

#include "httpapi/handlers/plugins/plugin_requests.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "apps/runtime/refusal.h"
#include "apps/runtime/registry.h"
#include "backends/storageplugin/manager.h"
#include "base/strings.h"
#include "catalogue/db/store.h"
#include "catalogue/model/accounts.h"
#include "content/appmanifest/manifest.h"
#include "content/appstore/service.h"
#include "content/assoc/assoc.h"
#include "content/assoc/service.h"
#include "edge/srvtext/srvtext.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/app_failure.h"
#include "httpapi/handlers/kit/lang.h"
#include "httpapi/handlers/kit/tenant_gates.h"
#include "httpapi/handlers/plugins/plugins.h"
#include "lib/http/request.h"
#include "signin/auth/token.h"
#include "signin/auth/user.h"

namespace tavmo::handlers::plugins {

using json = nlohmann::json;
using ordered = nlohmann::ordered_json;

namespace {

constexpr std::string_view kSayPrefix = "server.plugin_request.";

std::string sayOf(std::string_view lang, std::string_view word, const srvtext::Vars& vars = {}) {
  return srvtext::Text(lang, std::string(kSayPrefix) + std::string(word), vars);
}

// Raw JSON text as a value; none when blank or not JSON.
std::optional<ordered> rawJSON(std::string_view text) {
  if (base::TrimSpace(text).empty()) return std::nullopt;
  ordered v = ordered::parse(text, nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

std::string timeText(const base::Time& t) { return base::FormatRFC3339(t); }

// A body of at most limit bytes, when one is declared, as a JSON object
// (an empty object without a body); none when it answered 400.
std::optional<json> optionalBody(http::ResponseWriter& w, http::Request& r, size_t limit) {
  if (r.content_length == 0) return json::object();
  auto body = kit::ReadJSONObject(r, limit);
  if (!body) kit::WriteErrorSaid(w, r, 400, "bad_request", "bad_json");
  return body;
}

// A list of placements; none when it is not one.
std::optional<std::vector<assoc::Placement>> placementsOf(const json& v) {
  if (!v.is_array()) return std::nullopt;
  std::vector<assoc::Placement> out;
  try {
    for (const json& p : v) {
      if (!p.is_object()) return std::nullopt;
      out.push_back(ordered::parse(p.dump()).get<assoc::Placement>());
    }
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  return out;
}

}  // namespace

std::optional<int64_t> requestID(http::ResponseWriter& w, const http::Request& r) {
  auto id = pathNumber(r);
  if (!id || *id < 1) {
    kit::WriteErrorSaid(w, r, 400, "bad_request", "bad_id");
    return std::nullopt;
  }
  return id;
}

std::string pluginRequestSaid(std::string_view lang, const pluginreq::Error& e) {
  const std::string key = e.Key(lang);
  if (e.Code.empty() && e.Say.empty()) return "";
  if (srvtext::Unfilled("en", key, std::nullopt) == key) return "";
  return srvtext::Text(lang, key, srvtext::Vars(e.Params.begin(), e.Params.end()));
}

// ---- the record ----

bool PluginRequests::gate(http::ResponseWriter& w, const http::Request& r) const {
  return kit::RequireSupertenant(w, r, "plugins are managed by the platform operator");
}

void PluginRequests::fail(http::ResponseWriter& w, const http::Request& r, const base::Error& err,
                          const std::optional<model::PluginRequest>& req, std::string_view lang) const {
  int status = 0;
  ordered body;
  if (auto a = pluginreq::AnswerOf(err, lang)) {
    status = a->Status;
    body = ordered::parse(a->JSON);
  } else if (runtime::AsInstallError(err) != nullptr) {
    // An app's install or fetch refused: the app administration's own
    // answer (a source that cannot be reached is 502), without the view.
    kit::writeAppFailure(w, r, lang, err);
    return;
  } else if (base::Is(err, storageplugin::ErrRejected)) {
    status = 400;
    body["error"] = "refused";
    body["message"] = sayOf(lang, "plugin_refused", {{"detail", err.message()}});
    body["detail"] = err.message();
  } else if (base::Is(err, storageplugin::ErrBadPluginName)) {
    status = 400;
    body["error"] = "bad_request";
    body["message"] = sayOf(lang, "bad_plugin_name");
    body["detail"] = err.message();
  } else {
    status = installStatus(err);
    body["error"] = "failed";
    body["message"] = sayOf(lang, "install_failed", {{"detail", err.message()}});
    body["detail"] = err.message();
  }
  // The refusal's own record (a decision that came too late) wins over
  // the one looked up before.
  const pluginreq::Error* e = pluginreq::AsError(err);
  if (e != nullptr && e->Request) {
    body["request"] = pluginRequestView(*e->Request, lang, false);
  } else if (req) {
    body["request"] = pluginRequestView(*req, lang, false);
  }
  kit::WriteJSON(w, status, body);
}

// ---- the routes ----

void PluginRequests::List(http::ResponseWriter& w, http::Request& r) const {
  if (!gate(w, r)) return;
  const std::string lang = kit::RequestLang(r);
  std::string status(base::TrimSpace(r.QueryValue("status")));
  if (status.empty()) status = "pending";
  auto all = Svc->List(r.Context(), status);
  if (!all) return fail(w, r, all.error(), std::nullopt, lang);
  ordered out;
  out["requests"] = ordered::array();
  for (const auto& q : *all) out["requests"].push_back(pluginRequestView(q, lang, false));
  out["ttl_days"] = std::chrono::duration_cast<std::chrono::hours>(Svc->TTL()).count() / 24;
  kit::WriteJSON(w, 200, out);
}

void PluginRequests::Create(http::ResponseWriter& w, http::Request& r) const {
  if (!gate(w, r)) return;
  const std::string lang = kit::RequestLang(r);
  auto text = http::ReadBody(r, kMaxJSON);
  if (!text || !json::parse(*text, nullptr, false).is_object()) {
    kit::WriteErrorSaid(w, r, 400, "bad_request", "bad_json");
    return;
  }
  auto in = pluginreq::ParseCreateInput(*text);
  if (!in) return fail(w, r, in.error(), std::nullopt, lang);
  auto made = Svc->Create(r.Context(), actorOf(r), std::move(*in));
  if (!made) return fail(w, r, made.error(), std::nullopt, lang);
  ordered out;
  out["request"] = pluginRequestView(made->Request, lang, false);
  out["created"] = made->Created;
  out["message"] = kRequestWaiting;
  kit::WriteJSON(w, made->Created ? 201 : 200, out);
}

void PluginRequests::Get(http::ResponseWriter& w, http::Request& r) const {
  if (!gate(w, r)) return;
  auto id = requestID(w, r);
  if (!id) return;
  const std::string lang = kit::RequestLang(r);
  auto q = Svc->Get(r.Context(), *id);
  if (!q) return fail(w, r, q.error(), std::nullopt, lang);
  ordered out;
  out["request"] = pluginRequestView(*q, lang, true);
  if (q->Status == "pending") {
    if (auto kinds = fileTypesOf(r.Context(), *q)) out["request"]["file_types"] = std::move(*kinds);
    out["message"] = kRequestWaiting;
  }
  kit::WriteJSON(w, 200, out);
}

void PluginRequests::Approve(http::ResponseWriter& w, http::Request& r) const {
  if (!gate(w, r) || !requireSession(w, r, "approving a plugin request")) return;
  auto id = requestID(w, r);
  if (!id) return;
  auto body = optionalBody(w, r, kMaxJSON);
  if (!body) return;
  const std::string lang = kit::RequestLang(r);
  std::vector<assoc::Placement> placements;
  if (auto a = body->find("associations"); a != body->end() && !a->is_null()) {
    auto list = placementsOf(*a);
    if (!list) {
      kit::WriteErrorSaid(w, r, 400, "bad_request", "bad_json", {}, {"field", std::string("associations")});
      return;
    }
    placements = std::move(*list);
  }
  auto looked = Svc->Get(r.Context(), *id);
  if (looked && looked->SourceKind == "store") return approveFromStore(w, r, *looked, lang);
  // What the installed app handles before an upgrade, so that only what
  // the new version adds is placed.
  std::optional<std::set<std::string>> before;
  if (looked && Apps && looked->Kind == "app" && looked->Op == "upgrade" && looked->PluginID) {
    before = handledBy(looked->PluginID, "").value_or(std::set<std::string>{});
  }
  json extras = json::object();
  if (!placements.empty()) {
    json list = json::array();
    for (const assoc::Placement& p : placements) list.push_back(json::parse(ordered(p).dump()));
    extras["file_types"] = std::move(list);
  }
  auto done = Svc->ApproveWith(r.Context(), *id, actorOf(r), lang, extras);
  if (!done) {
    // After a failed attempt the record holds the failure.
    std::optional<model::PluginRequest> now;
    if (auto q = Svc->Get(r.Context(), *id)) now = *q;
    return fail(w, r, done.error(), now, lang);
  }
  ordered view = pluginRequestView(done->Request, lang, false);
  ordered result = rawJSON(done->Result).value_or(ordered(nullptr));
  if (done->Request.Kind == "app" && Assoc && !placements.empty()) {
    std::string app = done->Request.Name;
    if (result.is_object() && result.contains("name") && result["name"].is_string()) app = result["name"];
    std::set<std::string> added;
    if (before) {
      for (const std::string& k : handledBy(std::nullopt, app).value_or(std::set<std::string>{}))
        if (!before->contains(k)) added.insert(k);
    }
    const auto* user = auth::UserFrom(r.Context());
    std::optional<int64_t> by;
    if (user != nullptr && user->ID >= 1) by = user->ID;
    // The install is done: the placements are carried out when the
    // client goes too.
    std::vector<assoc::PlaceFailure> failed = Assoc->PlaceForAppFailures(
        base::WithoutCancel(r.Context()), app, placements, before ? &added : nullptr, by);
    if (std::vector<std::string> said = kit::placeFailuresSaid(lang, failed); !said.empty()) {
      view["association_errors"] = std::move(said);
    }
  }
  ordered out;
  out["request"] = std::move(view);
  out["plugin"] = std::move(result);
  kit::WriteJSON(w, 200, out);
}

void PluginRequests::approveFromStore(http::ResponseWriter& w, http::Request& r, const model::PluginRequest& q,
                                      std::string_view lang) const {
  if (!Store) {
    kit::WriteErrorSaid(w, r, 503, "app_store_disabled", "app_store_disabled");
    return;
  }
  if (q.Status != "pending") {
    ordered body;
    body["error"] = "not_pending";
    body["message"] = sayOf(lang, "not_pending");
    body["detail"] = "this request is already " + q.Status;
    body["request"] = pluginRequestView(q, lang, false);
    kit::WriteJSON(w, 409, body);
    return;
  }
  const pluginreq::Service::StoreSource src = pluginreq::Service::StoreSourceOf(&q);
  if (!src.OK) {
    ordered body;
    body["error"] = "bad_request";
    body["message"] = sayOf(lang, "request_broken");
    body["detail"] = "the request names no store app";
    kit::WriteJSON(w, 500, body);
    return;
  }
  std::optional<int64_t> user;
  if (const auto* u = auth::UserFrom(r.Context()); u != nullptr && u->ID >= 1) user = u->ID;
  auto link = Store->RequestIntent(r.Context(), src.Store, src.App, src.Version, user);
  if (!link) {
    if (StoreFail) return StoreFail(w, r, link.error());
    kit::WriteErrorSaid(w, r, 500, "internal_error", "internal_error", {}, {"detail", link.error().message()});
    return;
  }
  if (auto kept = Store->RememberRequest(r.Context(), link->Store, link->TokenID, q.ID, link->ExpiresAt); !kept) {
    kit::WriteErrorSaid(w, r, 500, "internal_error", "internal_error", {}, {"detail", kept.error().message()});
    return;
  }
  ordered out;
  out["request"] = pluginRequestView(q, lang, false);
  out["store_intent"] = {{"store", link->Store},
                         {"token", link->Token},
                         {"app", link->App},
                         {"version", link->Version},
                         {"expires_at", timeText(link->ExpiresAt)}};
  kit::WriteJSON(w, 200, out);
}

std::optional<std::set<std::string>> PluginRequests::handledBy(std::optional<int64_t> id, std::string_view name) const {
  if (!Apps) return std::nullopt;
  auto app = id ? Apps->ByID(*id) : Apps->ByName(name);
  if (!app || !*app) return std::nullopt;
  runtime::ManifestHandlerLists h = runtime::ManifestHandlers((*app)->Manifest);
  return assoc::HandledKinds(h.Open, h.Thumbnail);
}

std::optional<ordered> PluginRequests::fileTypesOf(const base::Context& ctx, const model::PluginRequest& q) const {
  if (!Assoc || q.Kind != "app" || base::TrimSpace(q.ManifestJSON).empty()) return std::nullopt;
  auto m = appmanifest::ParseManifest(q.ManifestJSON);
  if (!m) return std::nullopt;
  runtime::ManifestHandlerLists h = runtime::ManifestHandlers(*m);
  if (h.Open.empty() && h.Thumbnail.empty()) return std::nullopt;
  std::vector<assoc::InstallKind> kinds = Assoc->InstallKinds(ctx, h.Open, h.Thumbnail);
  if (q.Op == "upgrade" && q.PluginID) {
    if (auto had = handledBy(q.PluginID, "")) {
      std::erase_if(kinds, [&](const assoc::InstallKind& k) { return had->contains(assoc::HandledKey(k.Capability, k.Ext)); });
    }
  }
  if (kinds.empty()) return std::nullopt;
  ordered out = ordered::array();
  for (const assoc::InstallKind& k : kinds) out.push_back(ordered(k));
  return out;
}

void PluginRequests::Reject(http::ResponseWriter& w, http::Request& r) const {
  if (!gate(w, r) || !requireSession(w, r, "rejecting a plugin request")) return;
  auto id = requestID(w, r);
  if (!id) return;
  auto body = optionalBody(w, r, kMaxRejectJSON);
  if (!body) return;
  std::string reason;
  if (auto it = body->find("reason"); it != body->end() && !it->is_null()) {
    if (!it->is_string()) {
      kit::WriteErrorSaid(w, r, 400, "bad_request", "bad_json");
      return;
    }
    reason = it->get<std::string>();
  }
  const std::string lang = kit::RequestLang(r);
  auto done = Svc->Reject(r.Context(), *id, actorOf(r), reason);
  if (!done) return fail(w, r, done.error(), std::nullopt, lang);
  ordered out;
  out["request"] = pluginRequestView(*done, lang, false);
  kit::WriteJSON(w, 200, out);
}

void Register(routes::HandlerSet& set, const std::shared_ptr<const PluginRequests>& h) {
  set.Set("PluginRequests.List", [h](http::ResponseWriter& w, http::Request& r) { h->List(w, r); });
  set.Set("PluginRequests.Create", [h](http::ResponseWriter& w, http::Request& r) { h->Create(w, r); });
  set.Set("PluginRequests.Get", [h](http::ResponseWriter& w, http::Request& r) { h->Get(w, r); });
  set.Set("PluginRequests.Approve", [h](http::ResponseWriter& w, http::Request& r) { h->Approve(w, r); });
  set.Set("PluginRequests.Reject", [h](http::ResponseWriter& w, http::Request& r) { h->Reject(w, r); });
}

}  // namespace tavmo::handlers::plugins

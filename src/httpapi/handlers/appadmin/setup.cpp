// Setting an app up: its setup screen, the app's own setup step, the
// addresses its routes answer on, finishing the setup, what erasing its
// data would take and erasing it to set it up again.
#include <array>
#include <charconv>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "apps/runtime/runtime.h"
#include "base/strings.h"
#include "httpapi/handlers/appadmin/admin.h"
#include "httpapi/handlers/appadmin/words.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/app_registry.h"
#include "httpapi/handlers/kit/lang.h"
#include "kit/pluginwire/codec.h"
#include "kit/shortlinkrule/shortlinkrule.h"
#include "lib/http/request.h"
#include "signin/auth/user.h"

namespace tavmo::handlers::appadmin {
namespace {

using json = nlohmann::json;
using ordered = nlohmann::ordered_json;

constexpr int64_t kSetupViewBody = 65536;
constexpr int64_t kAddBaseBody = 16384;
constexpr int64_t kBaseChangeBody = 4096;
constexpr int64_t kSetupConfirmBody = 4096;

// The body as a JSON object; none when it cannot be read as one. An empty
// body reads as the empty object.
std::optional<json> setupBody(http::Request& r, int64_t max) {
  auto text = http::ReadBody(r, max);
  if (!text) return std::nullopt;
  if (base::TrimSpace(*text).empty()) return json::object();
  json doc = json::parse(*text, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  return doc;
}

void setupBadJSON(http::ResponseWriter& w, const http::Request& r) {
  kit::WriteErrorSaid(w, r, 400, "bad_json", "bad_json");
}

// The member key of doc when it has type T; fallback when absent; none
// when present with another type.
template <class T>
std::optional<T> member(const json& doc, const char* key, T fallback) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return fallback;
  if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return std::nullopt;
  } else if constexpr (std::is_same_v<T, int64_t>) {
    if (!it->is_number_integer()) return std::nullopt;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return std::nullopt;
  } else {
    if (!it->is_object()) return std::nullopt;
  }
  return it->get<T>();
}

// An optional boolean member: none for absent, an error for another type.
bool optionalBool(const json& doc, const char* key, std::optional<bool>& out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

// The path's {base} as an address id; none when it answered.
std::optional<int64_t> baseID(http::ResponseWriter& w, const http::Request& r) {
  std::string text = r.PathValue("base");
  int64_t id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id, 10);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    kit::WriteErrorSaid(w, r, 400, "bad_id", "bad_id");
    return std::nullopt;
  }
  return id;
}

json workedPlugin(const http::Request& r, const runtime::Registry& reg, int64_t id) {
  auto app = reg.ByID(id);
  if (!app) return nullptr;
  return json::parse(ToJSON(sayStatusFor(r, reg.StatusOf(**app))).dump());
}

}  // namespace

std::string setupCode(const base::Error& err) {
  static const std::array<const base::Sentinel*, 15> order = {
      &shortlinkrule::kErrHostInvalid,  &shortlinkrule::kErrPrefixInvalid, &shortlinkrule::kErrPrefixReserved,
      &shortlinkrule::kErrPrefixRequired, &runtime::kErrRouteBaseTaken,   &runtime::kErrRouteHostTaken,
      &runtime::kErrRouteHostIsTavmo,   &runtime::kErrSetupAppStep,       &runtime::kErrSetupNoBase,
      &runtime::kErrSetupDone,          &runtime::kErrConfirmMismatch,    &runtime::kErrNoSuchRoute,
      &runtime::kErrNoSuchBase,         &runtime::kErrSetupNotNeeded,     &runtime::kErrNoSuchTenant,
  };
  for (const base::Sentinel* s : order) {
    if (base::Is(err, *s)) return std::string(base::TrimSpace(base::Error(*s).message()));
  }
  return "";
}

int setupStatusOf(std::string_view code) {
  if (code == "setup_done" || code == "setup_no_base" || code == "setup_app_step") return 409;
  if (code == "no_such_base" || code == "no_such_route" || code == "setup_not_needed") return 404;
  if (code == "confirm_mismatch") return 400;
  return 0;
}

void AppPluginsAdmin::setupFail(http::ResponseWriter& w, const http::Request& r, const base::Error& err) const {
  std::string code = setupCode(err);
  if (const runtime::RouteBaseError* f = runtime::AsRouteBaseError(err); f != nullptr && !code.empty()) {
    kit::WriteErrorSaid(w, r, 400, code, code, {}, {"field", f->Field});
    return;
  }
  if (int status = setupStatusOf(code); status != 0) {
    kit::WriteErrorSaid(w, r, status, code, code);
    return;
  }
  fail(w, r, err);
}

void AppPluginsAdmin::Setup(http::ResponseWriter& w, http::Request& r) const {
  if (!gate(w, r)) return;
  auto app = plugin(w, r);
  if (!app) return;
  auto status = Registry->SetupStatus(r.Context(), (*app)->Row.ID, kit::RequestLang(r));
  if (!status) return fail(w, r, status.error());
  kit::WriteJSON(w, 200, *status);
}

void AppPluginsAdmin::SetupView(http::ResponseWriter& w, http::Request& r) const {
  if (!gate(w, r)) return;
  auto app = plugin(w, r);
  if (!app) return;
  pluginwire::ViewEventInput in;
  in.Event = "open";
  if (r.method == "POST") {
    auto body = setupBody(r, kSetupViewBody);
    if (!body) return setupBadJSON(w, r);
    auto event = member<std::string>(*body, "event", "");
    auto action = member<std::string>(*body, "action_id", "");
    auto state = member<json>(*body, "state", json::object());
    auto data = member<json>(*body, "data", json::object());
    if (!event || !action || !state || !data) return setupBadJSON(w, r);
    if (!event->empty()) in.Event = *event;
    in.ActionID = *action;
    in.State = std::move(*state);
    in.Data = std::move(*data);
  }
  const base::Context& ctx = r.Context();
  auto got = Registry->SetupView(ctx, (*app)->Row.ID, auth::UserFrom(ctx), kit::RequestLang(r), std::move(in));
  if (!got) {
    const base::Error& err = got.error();
    if (base::Is(err, runtime::kErrSetupNotNeeded)) {
      kit::WriteErrorSaid(w, r, 404, "setup_not_needed", "setup_not_needed");
      return;
    }
    // A failed call of the app's view is answered as any failed app call;
    // anything else (the app gone meanwhile, a store failure) as the
    // registry's failure.
    if (const runtime::CallError* c = runtime::AsCallError(err)) {
      kit::WriteAppCallFailure(w, r, err.WithPayload(kit::CallError{c->Code, c->Message}));
      return;
    }
    return fail(w, r, err);
  }
  ordered out;
  out["surface"] = pluginwire::ToJSON(got->first);
  out["app_done"] = got->second;
  kit::WriteJSON(w, 200, out);
}

void AppPluginsAdmin::AddRouteBase(http::ResponseWriter& w, http::Request& r) const {
  if (!gate(w, r) || !requireSession(w, r, "setting an app's addresses")) return;
  auto app = plugin(w, r);
  if (!app) return;
  auto body = setupBody(r, kAddBaseBody);
  if (!body) return setupBadJSON(w, r);
  auto host = member<std::string>(*body, "host", "");
  auto prefix = member<std::string>(*body, "prefix", "");
  auto tenant = member<int64_t>(*body, "tenant_id", 0);
  auto makeDefault = member<bool>(*body, "default", false);
  if (!host || !prefix || !tenant || !makeDefault) return setupBadJSON(w, r);
  auto b = Registry->AddRouteBase(base::WithoutCancel(r.Context()), (*app)->Row.ID, r.PathValue("route"), *host,
                                  *prefix, *tenant, *makeDefault);
  if (!b) return setupFail(w, r, b.error());
  kit::WriteJSON(w, 201, ordered{{"base", runtime::ToJSON(*b)}});
}

void AppPluginsAdmin::PatchRouteBase(http::ResponseWriter& w, http::Request& r) const {
  if (!gate(w, r) || !requireSession(w, r, "setting an app's addresses")) return;
  auto app = plugin(w, r);
  if (!app) return;
  auto id = baseID(w, r);
  if (!id) return;
  auto body = setupBody(r, kBaseChangeBody);
  if (!body) return setupBadJSON(w, r);
  std::optional<bool> enabled, makeDefault;
  if (!optionalBool(*body, "enabled", enabled) || !optionalBool(*body, "default", makeDefault)) {
    return setupBadJSON(w, r);
  }
  auto b = Registry->PatchRouteBase(base::WithoutCancel(r.Context()), (*app)->Row.ID, *id, enabled, makeDefault);
  if (!b) return setupFail(w, r, b.error());
  kit::WriteJSON(w, 200, ordered{{"base", runtime::ToJSON(*b)}});
}

void AppPluginsAdmin::DeleteRouteBase(http::ResponseWriter& w, http::Request& r) const {
  if (!gate(w, r) || !requireSession(w, r, "setting an app's addresses")) return;
  auto app = plugin(w, r);
  if (!app) return;
  auto id = baseID(w, r);
  if (!id) return;
  if (auto st = Registry->DeleteRouteBase(base::WithoutCancel(r.Context()), (*app)->Row.ID, *id); !st) {
    return setupFail(w, r, st.error());
  }
  w.WriteHeader(204);
}

void AppPluginsAdmin::CompleteSetup(http::ResponseWriter& w, http::Request& r) const {
  if (!gate(w, r) || !requireSession(w, r, "setting an app up")) return;
  auto app = plugin(w, r);
  if (!app) return;
  const int64_t id = (*app)->Row.ID;
  const std::string name = (*app)->Row.Name;
  if (auto st = Registry->CompleteSetup(base::WithoutCancel(r.Context()), id, actorIDOf(r).value_or(0)); !st) {
    return setupFail(w, r, st.error());
  }
  auditApp(r, "app_plugin.setup", name, nullptr);
  kit::WriteJSON(w, 200, json{{"plugin", workedPlugin(r, *Registry, id)}});
}

void AppPluginsAdmin::Erase(http::ResponseWriter& w, http::Request& r) const {
  if (!gate(w, r)) return;
  auto app = plugin(w, r);
  if (!app) return;
  auto facts = Registry->EraseFacts(r.Context(), (*app)->Row.ID, kit::RequestLang(r));
  if (!facts) return fail(w, r, facts.error());
  kit::WriteJSON(w, 200, runtime::ToJSON(*facts));
}

void AppPluginsAdmin::Reconfigure(http::ResponseWriter& w, http::Request& r) const {
  if (!gate(w, r) || !requireSession(w, r, "reconfiguring an app")) return;
  auto app = plugin(w, r);
  if (!app) return;
  const int64_t id = (*app)->Row.ID;
  const std::string name = (*app)->Row.Name;
  auto body = setupBody(r, kSetupConfirmBody);
  if (!body) return setupBadJSON(w, r);
  auto confirm = member<std::string>(*body, "confirm", "");
  if (!confirm) return setupBadJSON(w, r);
  const base::Context ctx = base::WithoutCancel(r.Context());
  // Read before the erasing for the audit row; a failure leaves them empty.
  runtime::EraseAnswer facts;
  if (auto f = Registry->EraseFacts(ctx, id, kit::RequestLang(r))) facts = std::move(*f);
  if (auto st = Registry->Reconfigure(ctx, id, *confirm, actorIDOf(r).value_or(0)); !st) {
    return setupFail(w, r, st.error());
  }
  auditApp(r, "app_plugin.reconfigure", name, &facts);
  kit::WriteJSON(w, 200, json{{"plugin", workedPlugin(r, *Registry, id)}});
}

}  // namespace tavmo::handlers::appadmin

#include "httpapi/handlers/appstoreadmin/appstoreadmin.h"

#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/strings.h"
#include "content/appstore/error.h"
#include "content/appstore/origin.h"
#include "edge/clientip/clientip.h"
#include "httpapi/handlers/appstoreadmin/store_words.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/lang.h"
#include "httpapi/handlers/kit/tenant_gates.h"
#include "lib/http/request.h"
#include "lib/json/json.h"
#include "signin/audit/audit.h"
#include "signin/auth/token.h"
#include "signin/auth/user.h"

namespace tavmo::handlers::appstoreadmin {
namespace {

using ordered = nlohmann::ordered_json;

constexpr int64_t kSmallBody = 65536;
constexpr std::string_view kAppsOff = "app plugins are disabled on this instance (TAVMO_APP_PLUGINS_DISABLED)";

}  // namespace

int storeStatus(std::string_view code) {
  for (const StoreStatus& s : kStoreStatuses)
    if (s.code == code) return s.status;
  return 400;
}

void storeFail(http::ResponseWriter& w, const http::Request& r, const base::Error& err) {
  const appstore::Error* e = appstore::AsStoreError(err);
  if (e == nullptr) {
    kit::WriteErrorSaid(w, r, 500, "internal_error", "internal_error", {}, {"detail", err.message()});
    return;
  }
  const appstore::Error said = storeSaid(kit::RequestLang(r), *e);
  ordered detail = ordered::object();
  for (const auto& [name, text] : said.Detail) {
    ordered value = ordered::parse(text, nullptr, false);
    if (value.is_discarded()) value = text;
    detail[name] = std::move(value);
  }
  ordered body{{"error", said.Code}, {"message", said.Message}};
  if (!detail.empty()) body["detail"] = std::move(detail);
  kit::WriteJSON(w, storeStatus(e->Code), body);
}

bool decodeSmall(http::ResponseWriter& w, http::Request& r, nlohmann::json& into) {
  auto text = http::ReadBody(r, kSmallBody);
  std::optional<nlohmann::json> doc;
  if (text) {
    if (auto parsed = json::Parse(*text)) doc = std::move(*parsed);
  }
  if (!doc || !doc->is_object()) {
    kit::WriteErrorSaid(w, r, 400, "bad_json", "bad_json");
    return false;
  }
  into = std::move(*doc);
  return true;
}

std::string actorName(const http::Request& r) {
  const model::User* u = auth::UserFrom(r.Context());
  if (u == nullptr) return "";
  return u->Email.empty() ? u->DisplayName : u->Email;
}

int64_t actorUserID(const http::Request& r) {
  const model::User* u = auth::UserFrom(r.Context());
  return u == nullptr ? 0 : u->ID;
}

bool AppStore::gate(http::ResponseWriter& w, const http::Request& r, std::string_view what) const {
  if (!kit::RequireSupertenant(w, r, "app plugins are managed by the platform operator")) return false;
  if (!Svc) {
    kit::WriteErrorSaid(w, r, 503, "app_plugins_disabled", "app_plugins_disabled", {},
                        {"detail", DisabledReason.empty() ? std::string(kAppsOff) : DisabledReason});
    return false;
  }
  if (auth::TokenFrom(r.Context()) != nullptr) {
    kit::WriteErrorSaid(w, r, 403, "session_required", "admin_session_required", {}, {"detail", std::string(what)});
    return false;
  }
  return true;
}

base::Result<std::string> AppStore::instance(const http::Request& r) const {
  if (!PublicURL.empty()) {
    auto o = appstore::instanceOrigin(PublicURL, true);
    if (o) return o;
    base::DefaultLogger().Warn("app-store: TAVMO_PUBLIC_URL is not an origin; every store link is refused",
                               {{"public_url", PublicURL}});
    appstore::Error e{"intent_wrong_instance",
                      "this tavmo's TAVMO_PUBLIC_URL (" + PublicURL +
                          ") is not an address a link can be held to; the operator fixes it, until then no store "
                          "link is taken",
                      {{"public_url_invalid", "true"}}};
    return base::Fail(appstore::StoreError(std::move(e)));
  }
  // The forwarded scheme counts only from a proxy this server trusts: any
  // client could claim https otherwise.
  bool https = r.tls || (clientip::PeerTrusted(r) &&
                         base::EqualFold(base::TrimSpace(r.header.Get("X-Forwarded-Proto")), "https"));
  auto o = appstore::instanceOrigin(std::string(https ? "https://" : "http://") + r.host, true);
  return o ? *o : std::string();
}

std::optional<std::string> AppStore::origin(http::ResponseWriter& w, const http::Request& r,
                                            std::string_view address) const {
  auto o = appstore::NormalizeOrigin(address, Svc && Svc->Loopback());
  if (!o) {
    storeFail(w, r, o.error());
    return std::nullopt;
  }
  return std::move(*o);
}

void AppStore::ListStores(http::ResponseWriter& w, http::Request& r) const {
  if (!gate(w, r, "listing the trusted stores")) return;
  auto list = Svc->ListTrust(r.Context());
  if (!list) return storeFail(w, r, list.error());
  kit::WriteJSON(w, 200, nlohmann::json{{"stores", *list}});
}

void AppStore::TrustStore(http::ResponseWriter& w, http::Request& r) const {
  if (!gate(w, r, "trusting a store")) return;
  if (Demo) return kit::WriteErrorSaid(w, r, 403, "demo_refused", "demo_store");
  nlohmann::json body;
  if (!decodeSmall(w, r, body)) return;
  auto store = body.find("store");
  auto lines = body.find("fingerprints");
  bool typed = (store == body.end() || store->is_string() || store->is_null()) &&
               (lines == body.end() || lines->is_null() || lines->is_array());
  std::vector<std::string> fingerprints;
  if (typed && lines != body.end() && lines->is_array()) {
    for (const auto& line : *lines) {
      if (!line.is_string()) {
        typed = false;
        break;
      }
      fingerprints.push_back(line.get<std::string>());
    }
  }
  if (!typed) return kit::WriteErrorSaid(w, r, 400, "bad_json", "bad_json");
  auto o = origin(w, r, store != body.end() && store->is_string() ? store->get<std::string>() : std::string());
  if (!o) return;
  if (fingerprints.empty()) return kit::WriteErrorSaid(w, r, 400, "bad_request", "fingerprints_required");
  audit::SkipAuditRow(r.Context());
  int64_t user = actorUserID(r);
  auto view = Svc->Approve(r.Context(), *o, fingerprints, user > 0 ? std::optional<int64_t>(user) : std::nullopt,
                           actorName(r));
  if (!view) return storeFail(w, r, view.error());
  kit::WriteJSON(w, 200, nlohmann::json(*view));
}

void AppStore::dropFromStore(http::ResponseWriter& w, http::Request& r, std::string_view what,
                             const Removal& remove) const {
  if (!gate(w, r, what)) return;
  auto o = origin(w, r, r.QueryValue("store"));
  if (!o) return;
  audit::SkipAuditRow(r.Context());
  int64_t user = actorUserID(r);
  auto removed = remove(r.Context(), *o, user > 0 ? std::optional<int64_t>(user) : std::nullopt);
  if (!removed) return storeFail(w, r, removed.error());
  if (!*removed) return kit::WriteErrorSaid(w, r, 404, "not_found", "store_nothing_to_remove");
  w.WriteHeader(204);
}

void AppStore::UntrustStore(http::ResponseWriter& w, http::Request& r) const {
  dropFromStore(w, r, "removing a trusted store",
                [svc = Svc](const base::Context& ctx, std::string_view origin, std::optional<int64_t> user) {
                  return svc->Remove(ctx, origin, user);
                });
}

void MountAdmin(routes::HandlerSet& set, const std::shared_ptr<AppStore>& h) {
  set.Set("AppStore.ListStores", [h](http::ResponseWriter& w, http::Request& r) { h->ListStores(w, r); });
  set.Set("AppStore.TrustStore", [h](http::ResponseWriter& w, http::Request& r) { h->TrustStore(w, r); });
  set.Set("AppStore.UntrustStore", [h](http::ResponseWriter& w, http::Request& r) { h->UntrustStore(w, r); });
  set.Set("AppStore.Intent", [h](http::ResponseWriter& w, http::Request& r) { h->Intent(w, r); });
  set.Set("AppStore.Install", [h](http::ResponseWriter& w, http::Request& r) { h->Install(w, r); });
  set.Set("AppStore.Cancel", [h](http::ResponseWriter& w, http::Request& r) { h->Cancel(w, r); });
  set.Set("AppStore.GetView", [h](http::ResponseWriter& w, http::Request& r) { h->GetView(w, r); });
  set.Set("AppStore.PutView", [h](http::ResponseWriter& w, http::Request& r) { h->PutView(w, r); });
  set.Set("AppStore.GetConnection", [h](http::ResponseWriter& w, http::Request& r) { h->GetConnection(w, r); });
  set.Set("AppStore.Connect", [h](http::ResponseWriter& w, http::Request& r) { h->Connect(w, r); });
  set.Set("AppStore.Disconnect", [h](http::ResponseWriter& w, http::Request& r) { h->Disconnect(w, r); });
}

void MountUser(routes::HandlerSet& set, const std::shared_ptr<AppStore>& h) {
  set.Set("AppStore.Status", [h](http::ResponseWriter& w, http::Request& r) { h->Status(w, r); });
  set.Set("AppStore.UserCatalog", [h](http::ResponseWriter& w, http::Request& r) { h->UserCatalog(w, r); });
  set.Set("AppStore.UserMedia", [h](http::ResponseWriter& w, http::Request& r) { h->UserMedia(w, r); });
  set.Set("AppStore.MyRequests", [h](http::ResponseWriter& w, http::Request& r) { h->MyRequests(w, r); });
  set.Set("AppStore.LeaveRequest", [h](http::ResponseWriter& w, http::Request& r) { h->LeaveRequest(w, r); });
}

}  // namespace tavmo::handlers::appstoreadmin

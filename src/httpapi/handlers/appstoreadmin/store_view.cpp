// Who sees the store screen (per tenant in multi-tenant mode) and this
// instance's connections to trusted stores. The store client validates and
// keeps the settings and speaks to the stores; these handlers choose whose
// settings are meant, check that named groups belong there, and shape the
// answers.
#include <charconv>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "catalogue/db/store.h"
#include "httpapi/handlers/appstoreadmin/appstoreadmin.h"
#include "httpapi/handlers/kit/answers.h"
#include "kit/tenant/tenant.h"
#include "lib/http/request.h"
#include "signin/audit/audit.h"

namespace tavmo::handlers::appstoreadmin {
namespace {

using njson = nlohmann::json;

class catalogueGroups final : public StoreGroups {
 public:
  explicit catalogueGroups(std::shared_ptr<db::Store> s) : s_(std::move(s)) {}
  base::Result<model::Group> GetGroup(const base::Context& ctx, int64_t id) override { return s_->GetGroup(ctx, id); }
  base::Result<std::vector<model::GroupMember>> ListUserGroupMemberships(const base::Context& ctx,
                                                                         int64_t user) override {
    return s_->ListUserGroupMemberships(ctx, user);
  }

 private:
  std::shared_ptr<db::Store> s_;
};

// One trusted store as the settings screen lists it.
struct storeRow {
  std::string origin, source;
  bool connected = false;
};
void to_json(njson& j, const storeRow& v) {
  j = njson{{"origin", v.origin}, {"source", v.source}, {"connected", v.connected}};
}

std::optional<int64_t> actorOrNone(const http::Request& r) {
  int64_t id = actorUserID(r);
  return id > 0 ? std::optional<int64_t>(id) : std::nullopt;
}

njson settingsAnswer(const ViewScope& s, const appstore::ViewSettings& v) {
  return njson{{"multi_tenant", s.scoped}, {"tenant", s.tenant}, {"settings", v}};
}

}  // namespace

std::shared_ptr<StoreGroups> CatalogueGroups(std::shared_ptr<db::Store> store) {
  if (!store) return nullptr;
  return std::make_shared<catalogueGroups>(std::move(store));
}

ViewScope viewScope(const http::Request& r) {
  auto scope = tenant::FromContext(r.Context());
  if (!scope) return {false, 0, "default"};
  return {true, scope->ProviderID, "t" + std::to_string(scope->ProviderID)};
}

std::optional<ViewScope> settingsScope(const http::Request& r, std::string_view tenant) {
  ViewScope own = viewScope(r);
  if (!own.scoped) return own;
  std::string_view text = base::TrimSpace(tenant);
  if (text.empty()) return own;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Only the tenant text itself: the trimmed blanks around it are not
  // part of the number, but nothing else is allowed.
  if (ec != std::errc() || end != text.data() + text.size() || n < 1 || text.front() == '+') return std::nullopt;
  if (text != tenant) return std::nullopt;
  return ViewScope{true, n, "t" + std::to_string(n)};
}

void AppStore::GetView(http::ResponseWriter& w, http::Request& r) const {
  if (!gate(w, r, "reading the store screen's settings")) return;
  auto scope = settingsScope(r, r.QueryValue("tenant"));
  if (!scope) return kit::WriteErrorSaid(w, r, 400, "bad_request", "bad_tenant");
  auto stored = Svc->View(r.Context(), scope->key);
  if (!stored) return storeFail(w, r, stored.error());
  appstore::ViewSettings shown;
  if (*stored) {
    shown = std::move(**stored);
  } else {
    shown.Audience = "everyone";
  }
  auto trusted = Svc->ListTrust(r.Context());
  if (!trusted) return storeFail(w, r, trusted.error());
  std::vector<storeRow> rows;
  for (const appstore::TrustView& t : *trusted) {
    rows.push_back({t.Origin, t.Source, Svc->Connected(r.Context(), t.Origin)});
  }
  njson out = settingsAnswer(*scope, shown);
  out["stores"] = rows;
  kit::WriteJSON(w, 200, out);
}

void AppStore::PutView(http::ResponseWriter& w, http::Request& r) const {
  if (!gate(w, r, "changing the store screen's settings")) return;
  njson body;
  if (!decodeSmall(w, r, body)) return;
  std::string tenantText;
  appstore::ViewSettings settings;
  try {
    if (auto t = body.find("tenant"); t != body.end() && !t->is_null()) tenantText = t->get<std::string>();
    if (auto s = body.find("settings"); s != body.end() && !s->is_null()) settings = s->get<appstore::ViewSettings>();
  } catch (const std::exception&) {
    return kit::WriteErrorSaid(w, r, 400, "bad_json", "bad_json");
  }
  auto scope = settingsScope(r, tenantText);
  if (!scope) return kit::WriteErrorSaid(w, r, 400, "bad_request", "bad_tenant");
  for (int64_t id : settings.Groups) {
    bool ours = false;
    if (Groups) {
      auto g = Groups->GetGroup(r.Context(), id);
      // A group of no tenant is the platform's, and counts in every scope.
      ours = g && (!scope->scoped || !g->ProviderID || *g->ProviderID == scope->tenant);
    }
    if (!ours) {
      return kit::WriteErrorSaid(w, r, 400, "bad_request", "bad_group", {{"id", std::to_string(id)}},
                                 {"id", id});
    }
  }
  audit::SkipAuditRow(r.Context());
  auto saved = Svc->SetView(r.Context(), scope->key, actorOrNone(r), actorName(r), std::move(settings));
  if (!saved) return storeFail(w, r, saved.error());
  kit::WriteJSON(w, 200, settingsAnswer(*scope, *saved));
}

void AppStore::GetConnection(http::ResponseWriter& w, http::Request& r) const {
  if (!gate(w, r, "reading a store connection")) return;
  auto o = origin(w, r, r.QueryValue("store"));
  if (!o) return;
  auto view = Svc->Connection(r.Context(), *o);
  if (!view) return storeFail(w, r, view.error());
  kit::WriteJSON(w, 200, njson(*view));
}

void AppStore::Connect(http::ResponseWriter& w, http::Request& r) const {
  if (!gate(w, r, "connecting a store")) return;
  if (Demo) return kit::WriteErrorSaid(w, r, 403, "demo", "demo_store");
  njson body;
  if (!decodeSmall(w, r, body)) return;
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) return std::string();
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto store = text("store");
  auto code = text("code");
  if (!store || !code) return kit::WriteErrorSaid(w, r, 400, "bad_json", "bad_json");
  auto o = origin(w, r, *store);
  if (!o) return;
  auto own = instance(r);
  if (!own) return storeFail(w, r, own.error());
  audit::SkipAuditRow(r.Context());
  auto view = Svc->Connect(r.Context(), *o, *code, *own, actorOrNone(r), actorName(r));
  if (!view) return storeFail(w, r, view.error());
  kit::WriteJSON(w, 200, njson(*view));
}

void AppStore::Disconnect(http::ResponseWriter& w, http::Request& r) const {
  dropFromStore(w, r, "disconnecting a store",
                [svc = Svc](const base::Context& ctx, std::string_view origin, std::optional<int64_t> user) {
                  return svc->Disconnect(ctx, origin, user);
                });
}

}  // namespace tavmo::handlers::appstoreadmin

#include "httpapi/handlers/prefs/prefs.h"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "catalogue/db/store.h"
#include "edge/srvtext/srvtext.h"
#include "lib/http/request.h"
#include "lib/json/json.h"
#include "signin/auth/user.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/raw_members.h"
#include "httpapi/handlers/kit/surface_prefs.h"

namespace tavmo::handlers::prefs {

namespace {

// The signed-in account; nullptr after 401.
const model::User* prefsUser(http::ResponseWriter& w, const http::Request& r) {
  const model::User* u = auth::UserFrom(r.Context());
  if (!u) kit::WriteErrorText(w, 401, "unauthenticated");
  return u;
}

// The surface of the query; nullopt after 400.
std::optional<std::string> prefsSurface(http::ResponseWriter& w, const http::Request& r) {
  std::string s = base::ToLower(base::TrimSpace(r.QueryValue("surface")));
  if (s.empty()) s = "web";
  if (std::find(kit::kPrefsSurfaces.begin(), kit::kPrefsSurfaces.end(), s) == kit::kPrefsSurfaces.end()) {
    kit::WriteJSON(w, 400, nlohmann::ordered_json{{"error", "bad surface"}, {"hint", "surface must be web or desktop"}});
    return std::nullopt;
  }
  return s;
}

// The raw "prefs" of a PUT body read through limit; nullopt after the
// answer. An absent member gives nullopt inside.
std::optional<std::optional<std::string>> prefsBody(http::ResponseWriter& w, http::Request& r, int64_t limit) {
  auto raw = http::ReadBody(r, limit - 1);
  if (!raw) {
    if (base::Is(raw.error(), http::kErrBodyTooLarge))
      kit::WriteErrorText(w, 413, "prefs too large");
    else
      kit::WriteBadJSON(w, r);
    return std::nullopt;
  }
  std::string_view body = base::TrimSpace(*raw);
  if (body == "null") return std::optional<std::string>();
  auto members = kit::rawMembers(body);
  if (!members) {
    kit::WriteBadJSON(w, r);
    return std::nullopt;
  }
  auto it = members->find("prefs");
  if (it == members->end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

void writeRawJSON(http::ResponseWriter& w, std::string body, bool private_answer) {
  w.Header().Set("Content-Type", "application/json");
  if (private_answer) w.Header().Set("Cache-Control", "private, no-store");
  w.WriteHeader(200);
  body += '\n';
  (void)w.Write(body);
}

// The first app whose state passes the limit, from appState then appStateE2e.
std::optional<std::string> appStateTooLarge(const kit::RawMembers& doc) {
  for (const char* key : {"appState", "appStateE2e"}) {
    auto it = doc.find(key);
    if (it == doc.end()) continue;
    auto inner = nlohmann::json::parse(it->second, nullptr, false);
    if (!inner.is_string()) continue;
    auto states = kit::rawMembers(inner.get<std::string>());
    if (!states) continue;
    for (const auto& [app, state] : *states)
      if (kit::compactJSON(state).size() > kAppStateMax) return app;
  }
  return std::nullopt;
}

// Mirrors a changed locale of a stored document into the account and the
// other surface. Only a language the server offers reaches the account.
void mirrorLocale(const base::Context& ctx, db::Store* store, const model::User& user, std::string_view doc) {
  auto m = kit::rawMembers(doc);
  if (!m) return;
  auto locale = kit::PrefsDocLocale(*m);
  if (!locale) return;
  std::string want = base::ToLower(base::TrimSpace(*locale));
  if (want.empty() || want == base::ToLower(user.Locale)) return;
  if (srvtext::Resolve(want).empty()) return;
  (void)store->UpdateUserLocale(ctx, user.ID, want, user.Timezone);
  kit::SyncSurfaceLocales(ctx, store, user.ID, want);
}

}  // namespace

std::string withOpenWith(std::string_view doc, const OpenChoices& choices) {
  auto m = kit::rawMembers(doc);
  if (!m) m = kit::RawMembers{};
  if (choices.empty()) {
    if (!m->contains("openWith")) return std::string(doc);
    m->erase("openWith");
  } else {
    nlohmann::json inner = nlohmann::json::object();
    for (const auto& [k, v] : choices) inner[k] = v;
    (*m)["openWith"] = kit::PrefsQuoted(inner.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  return kit::encodeRawMembers(*m);
}

std::string withoutOpenWith(std::string_view doc) {
  auto m = kit::rawMembers(doc);
  if (!m || !m->contains("openWith")) return std::string(doc);
  m->erase("openWith");
  return kit::encodeRawMembers(*m);
}

void UserPrefs::Get(http::ResponseWriter& w, http::Request& r) {
  const model::User* user = prefsUser(w, r);
  if (!user) return;
  auto surface = prefsSurface(w, r);
  if (!surface) return;
  const base::Context& ctx = r.Context();
  auto stored = Store->GetUserPrefs(ctx, user->ID, *surface);
  if (!stored) {
    kit::WriteErrorText(w, 500, stored.error().message());
    return;
  }
  std::string doc(base::TrimSpace(*stored));
  if (doc.empty()) doc = "{}";
  if (LoadOpenWith) {
    if (auto choices = LoadOpenWith(ctx, user->ID)) doc = withOpenWith(doc, *choices);
  }
  writeRawJSON(w, "{\"surface\":" + kit::PrefsQuoted(*surface) + ",\"prefs\":" + doc + "}", true);
}

void UserPrefs::Put(http::ResponseWriter& w, http::Request& r) {
  const model::User* user = prefsUser(w, r);
  if (!user) return;
  auto surface = prefsSurface(w, r);
  if (!surface) return;
  auto sent = prefsBody(w, r, kPrefsBodyLimit);
  if (!sent) return;
  std::string doc = sent->value_or("");
  if (doc.empty() || doc == "null") doc = "{}";
  if (doc.size() > kPrefsMax) {
    kit::WriteErrorText(w, 413, "prefs too large");
    return;
  }
  auto members = kit::rawMembers(doc);
  if (!members || doc.front() != '{') {
    kit::WriteErrorText(w, 400, "prefs must be an object");
    return;
  }
  if (auto app = appStateTooLarge(*members)) {
    kit::WriteJSON(w, 413, nlohmann::ordered_json{{"error", "app state too large"},
                                             {"code", "APP_STATE_TOO_LARGE"},
                                             {"app", *app},
                                             {"max", kAppStateMax}});
    return;
  }
  doc = withoutOpenWith(doc);
  const base::Context& ctx = r.Context();
  if (auto st = Store->SetUserPrefs(ctx, user->ID, *surface, doc); !st) {
    kit::WriteErrorText(w, 500, st.error().message());
    return;
  }
  mirrorLocale(ctx, Store.get(), *user, doc);
  kit::WriteJSON(w, 200, nlohmann::ordered_json{{"ok", true}, {"surface", *surface}});
}

void ViewPrefs::Get(http::ResponseWriter& w, http::Request& r) {
  const model::User* user = prefsUser(w, r);
  if (!user) return;
  const base::Context& ctx = r.Context();
  auto stored = Store->GetUserViewPrefs(ctx, user->ID);
  if (!stored) {
    kit::WriteErrorText(w, 500, stored.error().message());
    return;
  }
  std::string doc = stored->empty() ? "{}" : *stored;
  std::string def = "null";
  if (auto setting = Store->GetSetting(ctx, "ui.default_folder_view"); setting && !base::TrimSpace(*setting).empty()) {
    if (auto norm = kit::NormaliseFolderViewDefault(*setting); norm && !norm->empty()) def = *norm;
  }
  writeRawJSON(w, "{\"prefs\":" + doc + ",\"instance_default\":" + def + "}", false);
}

void ViewPrefs::Put(http::ResponseWriter& w, http::Request& r) {
  const model::User* user = prefsUser(w, r);
  if (!user) return;
  auto sent = prefsBody(w, r, kViewPrefsBodyLimit);
  if (!sent) return;
  std::string doc = sent->value_or("");
  if (doc.empty() || doc == "null") doc = "{}";
  if (doc.size() > kViewPrefsMax) {
    kit::WriteErrorText(w, 413, "prefs too large");
    return;
  }
  if (!*sent || doc.front() != '{') {
    kit::WriteErrorText(w, 400, "prefs must be an object");
    return;
  }
  if (auto st = Store->SetUserViewPrefs(r.Context(), user->ID, doc); !st) {
    kit::WriteErrorText(w, 500, st.error().message());
    return;
  }
  kit::WriteJSON(w, 200, nlohmann::ordered_json{{"ok", true}});
}

void RegisterPrefs(routes::HandlerSet& set, std::shared_ptr<db::Store> store, OpenWithLoader open_with) {
  auto user = std::make_shared<UserPrefs>();
  user->Store = store;
  user->LoadOpenWith = std::move(open_with);
  auto view = std::make_shared<ViewPrefs>();
  view->Store = std::move(store);
  set.Set("UserPrefs.Get", [user](http::ResponseWriter& w, http::Request& r) { user->Get(w, r); });
  set.Set("UserPrefs.Put", [user](http::ResponseWriter& w, http::Request& r) { user->Put(w, r); });
  set.Set("ViewPrefs.Get", [view](http::ResponseWriter& w, http::Request& r) { view->Get(w, r); });
  set.Set("ViewPrefs.Put", [view](http::ResponseWriter& w, http::Request& r) { view->Put(w, r); });
}

}  // namespace tavmo::handlers::prefs

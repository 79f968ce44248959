#include "httpapi/handlers/prefs/prefs.h"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "edge/srvtext/srvtext.h"
#include "lib/http/request.h"
#include "lib/json/json.h"
#include "signin/auth/user.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/prefs/raw_members.h"

namespace tavmo::handlers::prefs {

namespace {

constexpr std::array<std::string_view, 2> kSurfaces = {"web", "desktop"};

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
  if (std::find(kSurfaces.begin(), kSurfaces.end(), s) == kSurfaces.end()) {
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
      kit::WriteErrorText(w, 400, "bad json");
    return std::nullopt;
  }
  std::string_view body = base::TrimSpace(*raw);
  if (body == "null") return std::optional<std::string>();
  auto members = rawMembers(body);
  if (!members) {
    kit::WriteErrorText(w, 400, "bad json");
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
std::optional<std::string> appStateTooLarge(const RawMembers& doc) {
  for (const char* key : {"appState", "appStateE2e"}) {
    auto it = doc.find(key);
    if (it == doc.end()) continue;
    auto inner = nlohmann::json::parse(it->second, nullptr, false);
    if (!inner.is_string()) continue;
    auto states = rawMembers(inner.get<std::string>());
    if (!states) continue;
    for (const auto& [app, state] : *states)
      if (compactJSON(state).size() > kAppStateMax) return app;
  }
  return std::nullopt;
}

// The locale member when it is text.
std::optional<std::string> docLocale(const RawMembers& doc) {
  auto it = doc.find("locale");
  if (it == doc.end()) return std::nullopt;
  auto v = nlohmann::json::parse(it->second, nullptr, false);
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

std::string prefsQuoted(std::string_view s) { return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

// doc with its locale set to locale, when it has one that differs.
std::optional<std::string> docWithLocale(std::string_view doc, std::string_view locale) {
  auto m = rawMembers(doc);
  if (!m || !m->contains("locale")) return std::nullopt;
  if (auto cur = docLocale(*m); cur && base::EqualFold(base::TrimSpace(*cur), locale)) return std::nullopt;
  (*m)["locale"] = prefsQuoted(locale);
  return encodeRawMembers(*m);
}

// Mirrors a changed locale of a stored document into the account and the
// other surface. Only a language the server offers reaches the account.
void mirrorLocale(const base::Context& ctx, db::Store* store, const model::User& user, std::string_view doc) {
  auto m = rawMembers(doc);
  if (!m) return;
  auto locale = docLocale(*m);
  if (!locale) return;
  std::string want = base::ToLower(base::TrimSpace(*locale));
  if (want.empty() || want == base::ToLower(user.Locale)) return;
  if (srvtext::Resolve(want).empty()) return;
  (void)store->UpdateUserLocale(ctx, user.ID, want, user.Timezone);
  SyncSurfaceLocales(ctx, store, user.ID, want);
}

struct folderViewDefault {
  std::string v, k, d;
  std::vector<std::string> hidden;
};

template <size_t N>
bool oneOf(const std::array<std::string_view, N>& allowed, std::string_view v) {
  return std::find(allowed.begin(), allowed.end(), v) != allowed.end();
}

}  // namespace

std::string withOpenWith(std::string_view doc, const OpenChoices& choices) {
  auto m = rawMembers(doc);
  if (!m) m = RawMembers{};
  if (choices.empty()) {
    if (!m->contains("openWith")) return std::string(doc);
    m->erase("openWith");
  } else {
    nlohmann::json inner = nlohmann::json::object();
    for (const auto& [k, v] : choices) inner[k] = v;
    (*m)["openWith"] = prefsQuoted(inner.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  return encodeRawMembers(*m);
}

std::string withoutOpenWith(std::string_view doc) {
  auto m = rawMembers(doc);
  if (!m || !m->contains("openWith")) return std::string(doc);
  m->erase("openWith");
  return encodeRawMembers(*m);
}

void SyncSurfaceLocales(const base::Context& ctx, db::Store* store, int64_t user_id, std::string_view locale) {
  std::string_view want = base::TrimSpace(locale);
  if (want.empty() || !store) return;
  for (auto surface : kSurfaces) {
    auto doc = store->GetUserPrefs(ctx, user_id, surface);
    if (!doc || base::TrimSpace(*doc).empty()) continue;
    if (auto changed = docWithLocale(*doc, want)) (void)store->SetUserPrefs(ctx, user_id, surface, *changed);
  }
}

base::Result<std::string> normaliseFolderViewDefault(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (t.empty() || t == "null" || t == "{}") return std::string();
  auto parsed = json::Parse(t);
  auto refuse = [](std::string_view why) {
    return base::Fail(base::Errorf("default folder view must be a JSON object: {}", why));
  };
  if (!parsed) return refuse(parsed.error().message());
  if (!parsed->is_object()) return refuse("not an object");
  folderViewDefault f;
  for (auto [key, out] : {std::pair{"v", &f.v}, std::pair{"k", &f.k}, std::pair{"d", &f.d}}) {
    auto it = parsed->find(key);
    if (it == parsed->end() || it->is_null()) continue;
    if (!it->is_string()) return refuse(fmt::format("field {} must be a string", base::Quote(key)));
    *out = it->get<std::string>();
  }
  if (auto it = parsed->find("hidden"); it != parsed->end() && !it->is_null()) {
    if (!it->is_array()) return refuse("field \"hidden\" must be a list of strings");
    for (const auto& c : *it) {
      if (!c.is_string()) return refuse("field \"hidden\" must be a list of strings");
      f.hidden.push_back(c.get<std::string>());
    }
  }
  static constexpr std::array<std::string_view, 3> kViews = {"list", "grid", "gallery"};
  static constexpr std::array<std::string_view, 4> kSorts = {"name", "type", "modified", "size"};
  static constexpr std::array<std::string_view, 2> kDirs = {"asc", "desc"};
  static constexpr std::array<std::string_view, 5> kColumns = {"size", "type", "owner", "location", "modified"};
  if (!f.v.empty() && !oneOf(kViews, f.v))
    return base::Fail(base::Errorf("view {} is not list, grid or gallery", base::Quote(f.v)));
  if (!f.k.empty() && !oneOf(kSorts, f.k))
    return base::Fail(base::Errorf("sort {} is not name, type, modified or size", base::Quote(f.k)));
  if (!f.d.empty() && !oneOf(kDirs, f.d))
    return base::Fail(base::Errorf("direction {} is not asc or desc", base::Quote(f.d)));
  if (f.k.empty()) f.d.clear();
  std::vector<std::string> hidden;
  for (const auto& c : f.hidden) {
    if (!oneOf(kColumns, c)) return base::Fail(base::Errorf("column {} cannot be hidden by default", base::Quote(c)));
    if (std::find(hidden.begin(), hidden.end(), c) == hidden.end()) hidden.push_back(c);
  }
  if (f.v.empty() && f.k.empty() && hidden.empty()) return std::string();
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (!f.v.empty()) out["v"] = f.v;
  if (!f.k.empty()) out["k"] = f.k;
  if (!f.d.empty()) out["d"] = f.d;
  if (!hidden.empty()) out["hidden"] = hidden;
  return out.dump();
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
  writeRawJSON(w, "{\"surface\":" + prefsQuoted(*surface) + ",\"prefs\":" + doc + "}", true);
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
  auto members = rawMembers(doc);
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
    if (auto norm = normaliseFolderViewDefault(*setting); norm && !norm->empty()) def = *norm;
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

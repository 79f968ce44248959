#include "httpapi/handlers/appearance/appearance.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "catalogue/db/store.h"
#include "lib/http/request.h"
#include "httpapi/handlers/appearance/css.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/image_ref.h"
#include "httpapi/handlers/kit/lang.h"
#include "httpapi/handlers/kit/tenant_gates.h"
#include "httpapi/webapp/accent.h"

namespace tavmo::handlers::appearance {

namespace {

constexpr std::string_view kThemesDetail =
    "themes are instance-wide: a theme written here would paint every tenant's users, so only the platform operator "
    "may change them";
// A theme document is a few dozen short tokens; this leaves ample room.
constexpr int64_t kThemeBodyLimit = 256 * 1024;

size_t brandingCodePoints(std::string_view s) {
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

nlohmann::ordered_json themeDocument(const model::CustomTheme& t) {
  return nlohmann::ordered_json{{"tavmo_theme", webapp::kThemeFormat},
                                {"key", t.Key},
                                {"name", t.Name},
                                {"light", t.TokensLight.value_or(webapp::TokenMap{})},
                                {"dark", t.TokensDark.value_or(webapp::TokenMap{})}};
}

// The body of a theme PUT as a theme document, or none when it is not one
// (members of the wrong type included).
std::optional<nlohmann::ordered_json> themeBody(std::string_view raw) {
  nlohmann::json j = nlohmann::json::parse(raw, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  if (auto it = j.find("tavmo_theme"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer()) return std::nullopt;
    doc["tavmo_theme"] = it->get<int64_t>();
  } else {
    doc["tavmo_theme"] = 0;
  }
  for (const char* k : {"key", "name"}) {
    auto it = j.find(k);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    doc[k] = it->get<std::string>();
  }
  for (const char* k : {"light", "dark"}) {
    auto it = j.find(k);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_object()) return std::nullopt;
    nlohmann::ordered_json m = nlohmann::ordered_json::object();
    for (const auto& [name, v] : it->items()) {
      if (!v.is_string()) return std::nullopt;
      m[name] = v.get<std::string>();
    }
    doc[k] = std::move(m);
  }
  return doc;
}

}  // namespace

base::Status ValidateBrandingSetting(std::string_view key, std::string_view value) {
  if (value.empty()) return base::Ok();
  size_t dot = key.rfind('.');
  std::string_view field = dot == std::string_view::npos ? key : key.substr(dot + 1);
  std::string_view v = base::TrimSpace(value);
  if (field == "name" || field == "footer_text") {
    if (value.size() > 400) return base::Fail("branding text fields are capped at 400 bytes");
  } else if (field == "accent") {
    if (!webapp::ValidAccent(v)) return base::Fail("branding.accent must be a #rgb or #rrggbb hex color");
  } else if (field == "logo_url") {
    return kit::validateImageRef("branding.logo_url", value, kLogoDataLimit);
  } else if (field == "sso_label") {
    if (brandingCodePoints(v) > 60)
      return base::Fail(base::Errorf("branding.sso_label is capped at {} characters (it is a button label)", 60));
  } else if (field == "hide_powered_by") {
    std::string b = base::ToLower(v);
    static const std::string_view words[] = {"0", "1", "no", "on", "off", "yes", "true", "false"};
    if (std::find(std::begin(words), std::end(words), b) == std::end(words))
      return base::Fail("branding.hide_powered_by must be a boolean");
  }
  return base::Ok();
}

void Branding::Get(http::ResponseWriter& w, http::Request& r) {
  webapp::BrandingConfig b = Source ? Source->ForRequest(r) : webapp::BrandingConfig{};
  kit::WritePublicJSON(w, &r,
                       nlohmann::ordered_json{{"name", b.Name},
                                              {"logo_url", b.LogoURL},
                                              {"accent", b.Accent},
                                              {"footer_text", b.FooterText},
                                              {"hide_powered_by", b.HidePoweredBy},
                                              {"sso_label", b.SSOLabel}});
}

void Appearance::Get(http::ResponseWriter& w, http::Request& r) {
  auto p = Source ? Source->Payload(r.Context()) : std::make_shared<const webapp::AppearancePayload>();
  std::optional<encoded> hit;
  {
    std::lock_guard lock(mu_);
    if (last_.of == p) hit = last_;
  }
  if (hit) return kit::WritePublicBody(w, &r, hit->body, hit->etag);
  nlohmann::ordered_json themes = nlohmann::ordered_json::array();
  for (const auto& t : p->Themes)
    themes.push_back({{"id", t.ID}, {"name", t.Name}, {"light", t.Light}, {"dark", t.Dark}});
  std::string body =
      kit::EncodeJSON(nlohmann::ordered_json{{"themes", std::move(themes)}, {"default_theme_id", p->DefaultThemeID}}) +
      "\n";
  std::string etag = kit::PublicETag(body);
  {
    std::lock_guard lock(mu_);
    last_ = encoded{p, body, etag};
  }
  kit::WritePublicBody(w, &r, body, etag);
}

void Themes::List(http::ResponseWriter& w, http::Request& r) {
  if (!kit::RequireSupertenant(w, r, kThemesDetail)) return;
  auto themes = Store->ListCustomThemes(r.Context());
  if (!themes) return kit::WriteErrorText(w, 500, themes.error().message());
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& t : *themes) list.push_back(themeDocument(t));
  kit::WriteJSON(w, 200, nlohmann::ordered_json{{"themes", std::move(list)}});
}

void Themes::Put(http::ResponseWriter& w, http::Request& r) {
  if (!kit::RequireSupertenant(w, r, kThemesDetail)) return;
  auto raw = http::ReadBody(r, kThemeBodyLimit);
  if (!raw) {
    if (base::Is(raw.error(), http::kErrBodyTooLarge)) return kit::WriteErrorText(w, 413, "theme document too large");
    return kit::WriteBadJSON(w, r);
  }
  auto doc = themeBody(*raw);
  if (!doc) return kit::WriteBadJSON(w, r);
  if (std::string key(base::TrimSpace(r.PathValue("key"))); !key.empty()) (*doc)["key"] = key;
  if ((*doc)["tavmo_theme"].get<int64_t>() == 0) (*doc)["tavmo_theme"] = webapp::kThemeFormat;
  auto theme = webapp::ImportTheme(doc->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  if (!theme) return kit::WriteErrorText(w, 400, theme.error().message());
  if (auto st = Store->UpsertCustomTheme(r.Context(), *theme); !st)
    return kit::WriteErrorText(w, 500, st.error().message());
  if (Source) Source->Invalidate();
  kit::WriteJSON(w, 200, themeDocument(*theme));
}

void Themes::Delete(http::ResponseWriter& w, http::Request& r) {
  if (!kit::RequireSupertenant(w, r, kThemesDetail)) return;
  std::string key(base::TrimSpace(r.PathValue("key")));
  auto removed = Store->DeleteCustomTheme(r.Context(), key);
  if (!removed) return kit::WriteErrorText(w, 500, removed.error().message());
  if (!*removed) return kit::WriteErrorText(w, 404, "no such theme");
  // A default that named this theme falls back to the built-in one; a
  // failure here leaves a default that resolves to it anyway.
  if (auto settings = Store->ListSettings(r.Context())) {
    if (auto it = settings->find("ui.default_theme"); it != settings->end() && it->second == "custom:" + key)
      (void)Store->UpsertSetting(r.Context(), "ui.default_theme", "default");
  }
  if (Source) Source->Invalidate();
  kit::WriteJSON(w, 200, nlohmann::ordered_json{{"ok", true}});
}

void CustomCSS::Get(http::ResponseWriter& w, http::Request& r) {
  w.Header().Set("Cache-Control", "no-store");
  auto settings = Store ? Store->ListSettings(r.Context()) : base::Result<db::StringMap>(base::Fail("no store"));
  if (!settings) return kit::WriteJSON(w, 200, nlohmann::ordered_json{{"css", ""}, {"enabled", false}});
  bool enabled = false;
  if (auto it = settings->find("ui.custom_css_enabled"); it != settings->end())
    enabled = webapp::BrandingBool(it->second);
  kit::WriteJSON(w, 200, nlohmann::ordered_json{{"css", CustomCSSFromSettings(*settings)}, {"enabled", enabled}});
}

std::string CustomCSSFromSettings(const std::map<std::string, std::string>& settings) {
  auto on = settings.find("ui.custom_css_enabled");
  if (on == settings.end() || !webapp::BrandingBool(on->second)) return {};
  auto css = settings.find("ui.custom_css");
  if (css == settings.end()) return {};
  auto r = SanitizeCSS(base::TrimSpace(css->second), true);
  return r ? r->Render() : std::string();
}

void RegisterAppearance(routes::HandlerSet& set, std::shared_ptr<db::Store> store,
                        std::shared_ptr<webapp::SettingsBrandingSource> branding,
                        std::shared_ptr<webapp::AppearanceSource> appearance) {
  auto b = std::make_shared<Branding>();
  b->Source = std::move(branding);
  auto a = std::make_shared<Appearance>();
  a->Source = appearance;
  auto t = std::make_shared<Themes>();
  t->Store = store;
  t->Source = std::move(appearance);
  auto c = std::make_shared<CustomCSS>();
  c->Store = std::move(store);
  set.Set("Branding.Get", [b](http::ResponseWriter& w, http::Request& r) { b->Get(w, r); });
  set.Set("Appearance.Get", [a](http::ResponseWriter& w, http::Request& r) { a->Get(w, r); });
  set.Set("Themes.List", [t](http::ResponseWriter& w, http::Request& r) { t->List(w, r); });
  set.Set("Themes.Put", [t](http::ResponseWriter& w, http::Request& r) { t->Put(w, r); });
  set.Set("Themes.Delete", [t](http::ResponseWriter& w, http::Request& r) { t->Delete(w, r); });
  set.Set("CustomCSS.Get", [c](http::ResponseWriter& w, http::Request& r) { c->Get(w, r); });
}

}  // namespace tavmo::handlers::appearance

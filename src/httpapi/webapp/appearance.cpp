#include "httpapi/webapp/appearance.h"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "catalogue/db/store.h"

namespace tavmo::webapp {

namespace {

constexpr auto kAppearanceTTL = std::chrono::seconds(15);

const std::vector<std::string_view> kOptionalColourTokens = {
    "--fe-bg-hover", "--fe-bg-selected", "--fe-border-soft", "--fe-border-strong",
    "--fe-text-on-primary", "--fe-danger-hover", "--fe-keep-ok"};
const std::vector<std::string_view> kPublicPageColourTokens = {
    "--fe-ppage-ground-1", "--fe-ppage-ground-2", "--fe-ppage-card", "--fe-login-ground", "--fe-login-card"};
const std::vector<std::string_view> kLengthTokens = {"--fe-radius", "--fe-radius-sm", "--fe-radius-md",
                                                     "--fe-radius-lg"};
const std::vector<std::string_view> kFontTokens = {"--fe-font"};

// The public-page variable and the tokens it is taken from, in order.
struct pxSource {
  std::string_view var;
  std::vector<std::string_view> from;
};
const std::vector<pxSource> kPxTokenSources = {
    {"--px-bg1", {"--fe-ppage-ground-1", "--fe-bg"}},
    {"--px-bg2", {"--fe-ppage-ground-2", "--fe-bg-elev"}},
    {"--px-card", {"--fe-ppage-card", "--fe-bg-elev"}},
    {"--px-fg", {"--fe-text"}},
    {"--px-muted", {"--fe-text-muted"}},
    {"--px-line", {"--fe-border"}},
    {"--px-accent", {"--fe-primary"}},
    {"--px-accent-hover", {"--fe-primary-hover"}},
    {"--px-accent-soft", {"--fe-primary-soft"}},
    {"--px-ok", {"--fe-ok"}},
    {"--px-err", {"--fe-danger"}},
};

enum class tokenKind { none, colour, length, font };

bool themeListHas(const std::vector<std::string_view>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

tokenKind themeTokenKind(std::string_view name) {
  if (themeListHas(kRequiredColourTokens, name) || themeListHas(kOptionalColourTokens, name) ||
      themeListHas(kPublicPageColourTokens, name))
    return tokenKind::colour;
  if (themeListHas(kLengthTokens, name)) return tokenKind::length;
  if (themeListHas(kFontTokens, name)) return tokenKind::font;
  return tokenKind::none;
}

bool themeIsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool themeIsDigit(char c) { return c >= '0' && c <= '9'; }

size_t themeCodePoints(std::string_view s) {
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

bool themeKeyValid(std::string_view k) {
  if (k.empty() || k.size() > 40) return false;
  auto ok = [](char c) { return (c >= 'a' && c <= 'z') || themeIsDigit(c); };
  if (!ok(k[0])) return false;
  return std::all_of(k.begin() + 1, k.end(), [&](char c) { return ok(c) || c == '-'; });
}

// A text map from a JSON value; none when it is null or absent, an error
// when it is not an object of texts.
base::Result<std::optional<TokenMap>> themeMapFrom(const nlohmann::json& doc, const char* name) {
  auto it = doc.find(name);
  if (it == doc.end() || it->is_null()) return std::optional<TokenMap>();
  if (!it->is_object()) return base::Fail("not a map");
  TokenMap out;
  for (const auto& [k, v] : it->items()) {
    if (!v.is_string()) return base::Fail("not a text");
    out[k] = v.get<std::string>();
  }
  return std::optional<TokenMap>(std::move(out));
}

}  // namespace

const std::vector<std::string_view> kBuiltinThemeIDs = {"default", "night",    "forest", "amber",
                                                        "lilac",   "contrast", "gray",   "terminal"};
const std::vector<std::string_view> kRequiredColourTokens = {
    "--fe-bg",      "--fe-bg-elev",    "--fe-text",         "--fe-text-muted", "--fe-border",  "--fe-primary",
    "--fe-primary-hover", "--fe-primary-soft", "--fe-primary-ink", "--fe-danger", "--fe-warning", "--fe-ok"};

bool ThemeColour(std::string_view v) {
  v = base::TrimSpace(v);
  if (v.empty() || v[0] != '#') return false;
  size_t n = v.size() - 1;
  if (n != 3 && n != 4 && n != 6 && n != 8) return false;
  return std::all_of(v.begin() + 1, v.end(), themeIsHex);
}

bool ThemeLength(std::string_view v) {
  v = base::TrimSpace(v);
  if (v == "0") return true;
  if (!v.ends_with("px")) return false;
  v.remove_suffix(2);
  size_t i = 0;
  while (i < v.size() && themeIsDigit(v[i])) ++i;
  if (i < 1 || i > 2) return false;
  if (i == v.size()) return true;
  return v.size() == i + 2 && v[i] == '.' && themeIsDigit(v[i + 1]);
}

bool ThemeFont(std::string_view v) {
  v = base::TrimSpace(v);
  if (v.empty() || v.size() > 200) return false;
  return std::all_of(v.begin(), v.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || themeIsDigit(c) || c == ' ' || c == ',' || c == '.' ||
           c == '_' || c == '"' || c == '\'' || c == '-';
  });
}

base::Status ValidateThemeTokens(std::string_view variant, const std::optional<TokenMap>& tokens) {
  if (!tokens || tokens->empty()) return base::Fail(base::Errorf("theme {} variant has no tokens", variant));
  for (const auto& [name, value] : *tokens) {
    switch (themeTokenKind(name)) {
      case tokenKind::none:
        return base::Fail(base::Errorf("theme {} variant: {} is not a themeable token", variant, base::Quote(name)));
      case tokenKind::colour:
        if (!ThemeColour(value))
          return base::Fail(base::Errorf("theme {} variant: {} must be a hex colour like #2f6ceb", variant, name));
        break;
      case tokenKind::length:
        if (!ThemeLength(value))
          return base::Fail(base::Errorf("theme {} variant: {} must be a px length like 8px", variant, name));
        break;
      case tokenKind::font:
        if (!ThemeFont(value))
          return base::Fail(base::Errorf("theme {} variant: {} must be a plain font stack", variant, name));
        break;
    }
  }
  for (std::string_view req : kRequiredColourTokens) {
    auto it = tokens->find(std::string(req));
    if (it == tokens->end() || base::TrimSpace(it->second).empty())
      return base::Fail(base::Errorf("theme {} variant is missing {}", variant, req));
  }
  return base::Ok();
}

base::Status ValidateCustomTheme(model::CustomTheme* theme) {
  if (theme == nullptr) return base::Fail("theme is empty");
  theme->Key = base::ToLower(base::TrimSpace(theme->Key));
  if (!themeKeyValid(theme->Key)) return base::Fail("theme key must be 1-40 characters of a-z, 0-9 and -");
  theme->Name = std::string(base::TrimSpace(theme->Name));
  if (theme->Name.empty()) return base::Fail("theme name is required");
  if (themeCodePoints(theme->Name) > 60) return base::Fail(base::Errorf("theme name is capped at {} characters", 60));
  TRY(ValidateThemeTokens("light", theme->TokensLight));
  TRY(ValidateThemeTokens("dark", theme->TokensDark));
  return base::Ok();
}

base::Result<model::CustomTheme> ImportTheme(std::string_view doc) {
  const std::string notJSON = "this file is not a tavmo theme (it is not valid JSON)";
  nlohmann::json j = nlohmann::json::parse(doc, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return base::Fail(notJSON);
  int64_t format = 0;
  if (auto it = j.find("tavmo_theme"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer()) return base::Fail(notJSON);
    format = it->get<int64_t>();
  }
  if (format != kThemeFormat)
    return base::Fail(base::Errorf("this file says it is theme format {}; this tavmo reads format {}", format,
                                   kThemeFormat));
  model::CustomTheme t;
  for (auto [name, field] : {std::pair{"key", &t.Key}, std::pair{"name", &t.Name}}) {
    auto it = j.find(name);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return base::Fail(notJSON);
    *field = it->get<std::string>();
  }
  auto light = themeMapFrom(j, "light");
  auto dark = themeMapFrom(j, "dark");
  if (!light || !dark) return base::Fail(notJSON);
  t.TokensLight = std::move(*light);
  t.TokensDark = std::move(*dark);
  TRY(ValidateCustomTheme(&t));
  return t;
}

std::string ResolveThemeID(std::string_view stored, const std::vector<model::CustomTheme>& themes) {
  std::string_view v = base::TrimSpace(stored);
  if (v.empty()) return "default";
  if (themeListHas(kBuiltinThemeIDs, v)) return std::string(v);
  if (v.starts_with("custom:")) {
    std::string_view key = v.substr(7);
    for (const auto& t : themes)
      if (t.Key == key) return std::string(v);
  }
  return "default";
}

AppearanceSource::AppearanceSource(std::shared_ptr<db::Store> store, Clock now)
    : store_(std::move(store)),
      now_(now ? std::move(now) : Clock([] { return std::chrono::steady_clock::now(); })) {}

std::shared_ptr<const AppearancePayload> AppearanceSource::Payload(const base::Context& ctx) {
  if (!store_) return std::make_shared<const AppearancePayload>();
  {
    std::lock_guard lock(mu_);
    if (cached_ && now_() < expires_) return cached_;
  }
  auto themes = store_->ListCustomThemes(ctx);
  if (!themes) return std::make_shared<const AppearancePayload>();
  auto p = std::make_shared<AppearancePayload>();
  for (const auto& t : *themes)
    p->Themes.push_back(
        ThemeWire{"custom:" + t.Key, t.Name, t.TokensLight.value_or(TokenMap{}), t.TokensDark.value_or(TokenMap{})});
  if (auto settings = store_->ListSettings(ctx)) {
    auto it = settings->find("ui.default_theme");
    p->DefaultThemeID = ResolveThemeID(it == settings->end() ? std::string_view() : it->second, *themes);
  }
  std::shared_ptr<const AppearancePayload> done = std::move(p);
  std::lock_guard lock(mu_);
  cached_ = done;
  expires_ = now_() + kAppearanceTTL;
  return done;
}

void AppearanceSource::Invalidate() {
  std::lock_guard lock(mu_);
  cached_.reset();
}

std::optional<TokenMap> AppearanceSource::DefaultTokens(const base::Context& ctx, bool dark) {
  auto p = Payload(ctx);
  for (const auto& t : p->Themes)
    if (t.ID == p->DefaultThemeID) return dark ? t.Dark : t.Light;
  return std::nullopt;
}

std::string PxDecls(const std::optional<TokenMap>& tokens) {
  if (!tokens || tokens->empty()) return {};
  std::string out;
  for (const auto& row : kPxTokenSources) {
    for (std::string_view from : row.from) {
      auto it = tokens->find(std::string(from));
      if (it == tokens->end() || !ThemeColour(it->second)) continue;
      out += std::string(row.var) + ":" + std::string(base::TrimSpace(it->second)) + ";";
      break;
    }
  }
  if (auto it = tokens->find("--fe-font"); it != tokens->end() && ThemeFont(it->second))
    out += "--px-font:" + std::string(base::TrimSpace(it->second)) + ";";
  return out;
}

std::string PublicThemeCSS(const std::optional<TokenMap>& light, const std::optional<TokenMap>& dark) {
  std::string l = PxDecls(light), d = PxDecls(dark);
  if (l.empty() && d.empty()) return {};
  std::string out = "<style>";
  if (!l.empty()) out += ":root{" + l + "}";
  if (!d.empty()) out += "@media (prefers-color-scheme: dark){:root{" + d + "}}";
  return out + "</style>";
}

}  // namespace tavmo::webapp

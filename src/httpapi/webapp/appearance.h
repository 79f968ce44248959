// Themes of the web application: the vocabulary of CSS tokens a theme may
// set and their value rules, the theme exchange document (format 1), the
// default theme of the installation ("ui.default_theme") and the cached
// appearance payload the web application reads at start, and the default
// theme turned into the variables of the server-rendered public pages.
//
// AppearanceSource is safe for concurrent use: its lock guards only the
// cached payload, which is never changed once built, and is not held
// while the catalogue is read.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "catalogue/db/store_fwd.h"
#include "catalogue/model/accounts.h"

namespace tavmo::webapp {

using TokenMap = std::map<std::string, std::string>;

// The format of theme documents this build reads and writes.
inline constexpr int kThemeFormat = 1;

// The ids of the themes the web application carries, in its order.
extern const std::vector<std::string_view> kBuiltinThemeIDs;
// Every variant must set each of these colours.
extern const std::vector<std::string_view> kRequiredColourTokens;

// The value rules, on the trimmed value.
bool ThemeColour(std::string_view v);   // "#" and 3, 4, 6 or 8 hex digits
bool ThemeLength(std::string_view v);   // "0", or 1-2 digits, one optional decimal, "px"
bool ThemeFont(std::string_view v);     // 1-200 of letters, digits, space and ,._"'-

// One variant ("light" or "dark"): every token themeable and well formed,
// every required colour present.
base::Status ValidateThemeTokens(std::string_view variant, const std::optional<TokenMap>& tokens);
// Key trimmed and lower-cased, name trimmed (both written back), then both
// variants.
base::Status ValidateCustomTheme(model::CustomTheme* theme);
// A checked theme from the bytes of an exchange document.
base::Result<model::CustomTheme> ImportTheme(std::string_view doc);
// The stored default theme text resolved against the custom themes: a
// built-in id, "custom:<key>" of an existing theme, else "default".
std::string ResolveThemeID(std::string_view stored, const std::vector<model::CustomTheme>& themes);

struct ThemeWire {
  std::string ID;  // "custom:<key>"
  std::string Name;
  TokenMap Light;
  TokenMap Dark;
};

struct AppearancePayload {
  std::vector<ThemeWire> Themes;
  std::string DefaultThemeID = "default";
};

class AppearanceSource {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit AppearanceSource(std::shared_ptr<db::Store> store, Clock now = nullptr);

  // The payload, computed at most every 15 seconds; never fails (a failed
  // read gives no themes and "default", not cached).
  std::shared_ptr<const AppearancePayload> Payload(const base::Context& ctx);
  void Invalidate();
  // The default theme's light or dark map; none for a built-in default.
  std::optional<TokenMap> DefaultTokens(const base::Context& ctx, bool dark);

 private:
  std::shared_ptr<db::Store> store_;
  Clock now_;
  std::mutex mu_;
  std::shared_ptr<const AppearancePayload> cached_;
  std::chrono::steady_clock::time_point expires_;
};

// The public pages' variable declarations of one token map.
std::string PxDecls(const std::optional<TokenMap>& tokens);
// <style> of the light map on :root and the dark map for a dark colour
// scheme; empty when neither gives a declaration.
std::string PublicThemeCSS(const std::optional<TokenMap>& light, const std::optional<TokenMap>& dark);

}  // namespace tavmo::webapp

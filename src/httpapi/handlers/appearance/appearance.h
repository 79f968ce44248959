// How the product looks: the public branding record (GET /api/branding),
// the appearance payload of custom themes and the default theme (GET
// /api/appearance), the administrators' theme endpoints (/api/admin/themes)
// and the operator stylesheet a signed-in browser puts into its pages (GET
// /api/me/custom-css). Also the rule every branding setting is written
// under, for the settings API.
//
// The handler records are built once with the router and only read
// afterwards; requests may run on many threads at once.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "catalogue/db/store_fwd.h"
#include "httpapi/routes/handler_set.h"
#include "httpapi/webapp/appearance.h"
#include "httpapi/webapp/branding_source.h"
#include "lib/http/handler.h"

namespace tavmo::handlers::appearance {

// The largest logo a branding setting may carry as a data: address.
inline constexpr size_t kLogoDataLimit = 262144;

// Checks one branding value before it is stored; an empty value clears
// the setting and always passes. The field is the part of the key after
// its last ".", so a tenant's key follows the platform's rule.
base::Status ValidateBrandingSetting(std::string_view key, std::string_view value);

// The rendered stylesheet when "ui.custom_css_enabled" is on and the
// stylesheet is accepted; empty otherwise.
std::string CustomCSSFromSettings(const std::map<std::string, std::string>& settings);

class Branding {
 public:
  std::shared_ptr<webapp::SettingsBrandingSource> Source;
  void Get(http::ResponseWriter& w, http::Request& r);
};

class Appearance {
 public:
  std::shared_ptr<webapp::AppearanceSource> Source;
  void Get(http::ResponseWriter& w, http::Request& r);

 private:
  // The answer of the last payload, encoded once for as long as the
  // source keeps that payload.
  struct encoded {
    std::shared_ptr<const webapp::AppearancePayload> of;
    std::string body, etag;
  };
  std::mutex mu_;
  encoded last_;
};

class Themes {
 public:
  std::shared_ptr<db::Store> Store;
  std::shared_ptr<webapp::AppearanceSource> Source;
  void List(http::ResponseWriter& w, http::Request& r);
  void Put(http::ResponseWriter& w, http::Request& r);
  void Delete(http::ResponseWriter& w, http::Request& r);
};

class CustomCSS {
 public:
  std::shared_ptr<db::Store> Store;
  void Get(http::ResponseWriter& w, http::Request& r);
};

// Registers "Branding.Get", "Appearance.Get", "Themes.List", "Themes.Put",
// "Themes.Delete" and "CustomCSS.Get".
void RegisterAppearance(routes::HandlerSet& set, std::shared_ptr<db::Store> store,
                        std::shared_ptr<webapp::SettingsBrandingSource> branding,
                        std::shared_ptr<webapp::AppearanceSource> appearance);

}  // namespace tavmo::handlers::appearance

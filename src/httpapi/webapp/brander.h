// Per-request branding of the web application's shell documents: the
// start page's title, theme colour and icon links, the manifest's names,
// colour and icons, the service worker's precache revisions, and the brand
// icon files under "brand-icons/".
//
// A ShellBrander is immutable after it is made; its icon cache locks
// itself, so it serves any number of requests at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "httpapi/brandicon/brandicon.h"
#include "lib/http/handler.h"

namespace tavmo::webapp {

// How the product presents itself to a visitor.
struct BrandingConfig {
  std::string Name;
  std::string LogoURL;
  // "#rgb" or "#rrggbb" (the settings refuse anything else).
  std::string Accent;
  std::string FooterText;
  bool HidePoweredBy = false;
  std::string SSOLabel;
};

// Where branding comes from: the appearance settings, per host or tenant.
class BrandingSource {
 public:
  virtual ~BrandingSource() = default;
  // The branding of a shell page: the tenant of a public link page in the
  // request's context, else the request's host.
  virtual BrandingConfig ForShell(const http::Request& r) = 0;
  // The branding of a tenant (absent or not positive: the platform's).
  virtual BrandingConfig ForProvider(const base::Context& ctx, std::optional<int64_t> tenant_id) = 0;
  // The public pages' style block of the default theme; empty when the
  // default is a built-in theme.
  virtual std::string PublicThemeCSS(const base::Context& ctx) { return {}; }
};

// The brand of one request.
struct ShellBrand {
  std::string name;
  std::string colour;
  std::shared_ptr<const brandicon::Logo> logo;
  bool empty() const { return name.empty() && colour.empty() && !logo; }
  // 12 lower-case hex characters; changes with name, colour or logo.
  std::string Fingerprint() const;
};

class ShellBrander {
 public:
  ShellBrander(std::shared_ptr<BrandingSource> source, std::string base_path,
               std::shared_ptr<brandicon::Cache> icons);

  ShellBrand BrandFor(const http::Request& r) const;
  ShellBrand BrandOf(const BrandingConfig& cfg) const;

  std::string Index(std::string_view page, const http::Request& r) const;
  std::string Manifest(std::string_view manifest, const http::Request& r) const;
  std::string ServiceWorker(std::string_view sw, const http::Request& r) const;
  // Serves one icon file named by the part after "brand-icons/".
  void ServeIcon(http::ResponseWriter& w, http::Request& r, std::string_view name) const;
  // The Web Push icon of a tenant's branding, relative to the manifest;
  // empty when there is none.
  std::string PushIcon(std::string_view stored_manifest, const BrandingConfig& cfg) const;

  // The start page and manifest with one brand applied.
  std::string IndexFor(std::string_view page, const ShellBrand& brand) const;
  std::string ServiceWorkerFor(std::string_view sw, const ShellBrand& brand) const;

 private:
  std::shared_ptr<BrandingSource> source_;
  std::string base_;
  std::shared_ptr<brandicon::Cache> icons_;
};

// The manifest with name, colour and logo applied; unchanged when none is
// given or the document is not a JSON object.
std::string BrandedManifest(std::string_view manifest, const ShellBrand& brand);
// The first PNG icon of purpose "any" in a manifest, or empty.
std::string FirstPNGIcon(std::string_view manifest);

}  // namespace tavmo::webapp

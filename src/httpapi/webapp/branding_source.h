// The branding the appearance settings give a visitor: the platform's
// "branding.*" settings with, in multi-tenant mode, the tenant's
// "tenant.<id>.branding.*" keys laid over them. Results are cached for 15
// seconds per host or per tenant; Invalidate forgets them after a write.
//
// Safe for concurrent use; the lock guards only the cache and is never
// held while the catalogue is read.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/db/store_fwd.h"
#include "catalogue/model/sharing.h"
#include "httpapi/webapp/appearance.h"
#include "httpapi/webapp/brander.h"
#include "httpapi/webapp/public_shell.h"

namespace tavmo::webapp {

// The brand a mail or page template is drawn with.
struct TemplateBrandRecord {
  std::string Name;
  std::string LogoURL;
  std::string FooterText;
  bool HidePoweredBy = false;
  std::string Accent;       // "#rrggbb" (a short form doubled, case kept)
  std::string AccentHover;  // lower case
  std::string OnAccent;
  std::string ThemeCSS;     // style blocks of the default theme and the accent
  std::string SiteURL;      // filled by the renderer
};

class SettingsBrandingSource final : public BrandingSource {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  SettingsBrandingSource(std::shared_ptr<db::Store> store, bool multi_tenant, Clock now = nullptr);

  BrandingConfig For(const base::Context& ctx, std::string_view host);
  BrandingConfig ForRequest(const http::Request& r);
  BrandingConfig ForShell(const http::Request& r) override;
  BrandingConfig ForProvider(const base::Context& ctx, std::optional<int64_t> tenant_id) override;
  void Invalidate();
  // The default theme's public-page block when an appearance source is
  // attached.
  std::string PublicThemeCSS(const base::Context& ctx) override;
  void AttachAppearance(std::shared_ptr<AppearanceSource> appearance);
  std::shared_ptr<AppearanceSource> Appearance() const;
  TemplateBrandRecord TemplateBrand(const base::Context& ctx, const TemplateTarget& target);

 private:
  struct Entry {
    BrandingConfig cfg;
    std::chrono::steady_clock::time_point expires;
  };
  std::optional<BrandingConfig> cached(const std::string& key);
  void store(const std::string& key, const BrandingConfig& cfg);

  std::shared_ptr<db::Store> store_;
  bool multi_tenant_;
  Clock now_;
  mutable std::mutex mu_;
  std::map<std::string, Entry> cache_;
  std::shared_ptr<AppearanceSource> appearance_;
};

// Lower-case, port and IPv6 brackets removed.
std::string NormalizeBrandingHost(std::string_view host);
// The record with the settings under prefix laid over it.
void OverlayBranding(BrandingConfig& cfg, const std::map<std::string, std::string>& settings, const std::string& prefix);
// "1", "on", "yes" and "true" in any case.
bool BrandingBool(std::string_view s);

// The fields of a branding record, as setting names and JSON keys.
extern const std::vector<std::string_view> kBrandingFields;
// "branding.*", or "tenant.*" holding ".branding.".
bool IsBrandingSettingKey(std::string_view key);
// A tenant administrator's write of "branding.<field>" goes to
// "tenant.<id>.branding.<field>"; any other key or caller keeps the key.
std::string TenantBrandingKey(const base::Context& ctx, std::string_view key);
// For a tenant's caller: its own branding under the platform keys, and no
// tenant's branding key at all. Unchanged for anyone else.
void OverlayTenantBrandingSettings(const base::Context& ctx, std::map<std::string, std::string>& settings);
// The tenant whose branding a mail or page about a share uses: the
// share's, else the caller's tenant, else 0 (the platform).
int64_t MailTenant(const base::Context& ctx, const model::Share* share);

}  // namespace tavmo::webapp

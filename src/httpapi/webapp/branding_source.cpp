#include "httpapi/webapp/branding_source.h"

#include <algorithm>
#include <utility>

#include <re2/re2.h>

#include "base/strings.h"
#include "catalogue/db/store.h"
#include "catalogue/model/accounts.h"
#include "httpapi/webapp/accent.h"
#include "httpapi/webapp/public_shell.h"
#include "kit/tenant/tenant.h"

namespace tavmo::webapp {

namespace {

constexpr auto kBrandingTTL = std::chrono::seconds(15);

// The accent of mails and pages whose branding sets none.
constexpr std::string_view kDefaultTemplateAccent = "#2f6ceb";

std::string tenantPrefix(int64_t id) { return "tenant." + std::to_string(id) + ".branding."; }

// The id of the request's tenant when it is a tenant's (not the
// platform's own); 0 otherwise.
int64_t brandingConfinedTenant(const base::Context& ctx) {
  auto scope = tenant::FromContext(ctx);
  if (!scope || scope->IsSupertenant || scope->ProviderID <= 0) return 0;
  return scope->ProviderID;
}

}  // namespace

std::string NormalizeBrandingHost(std::string_view host) {
  std::string h = base::ToLower(base::TrimSpace(host));
  if (h.find(':') != std::string::npos && h.find(']') == std::string::npos) h.resize(h.rfind(':'));
  if (!h.empty() && h.back() == ']') h.pop_back();
  if (!h.empty() && h.front() == '[') h.erase(0, 1);
  return h;
}

bool BrandingBool(std::string_view s) {
  std::string v = base::ToLower(base::TrimSpace(s));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

void OverlayBranding(BrandingConfig& cfg, const std::map<std::string, std::string>& settings, const std::string& prefix) {
  static const RE2 accent("^#(?:[0-9a-fA-F]{3}|[0-9a-fA-F]{6})$");
  auto get = [&](const char* field) -> std::string {
    auto it = settings.find(prefix + field);
    return it == settings.end() ? std::string() : std::string(base::TrimSpace(it->second));
  };
  for (auto [field, member] : {std::pair{"name", &BrandingConfig::Name}, std::pair{"logo_url", &BrandingConfig::LogoURL},
                               std::pair{"footer_text", &BrandingConfig::FooterText},
                               std::pair{"sso_label", &BrandingConfig::SSOLabel}}) {
    if (std::string v = get(field); !v.empty()) cfg.*member = v;
  }
  if (std::string v = get("accent"); RE2::FullMatch(v, accent)) cfg.Accent = v;
  if (std::string v = get("hide_powered_by"); !v.empty()) cfg.HidePoweredBy = BrandingBool(v);
}

SettingsBrandingSource::SettingsBrandingSource(std::shared_ptr<db::Store> store, bool multi_tenant, Clock now)
    : store_(std::move(store)),
      multi_tenant_(multi_tenant),
      now_(now ? std::move(now) : Clock([] { return std::chrono::steady_clock::now(); })) {}

std::optional<BrandingConfig> SettingsBrandingSource::cached(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = cache_.find(key);
  if (it == cache_.end() || now_() >= it->second.expires) return std::nullopt;
  return it->second.cfg;
}

void SettingsBrandingSource::store(const std::string& key, const BrandingConfig& cfg) {
  std::lock_guard lock(mu_);
  cache_[key] = Entry{cfg, now_() + kBrandingTTL};
}

BrandingConfig SettingsBrandingSource::For(const base::Context& ctx, std::string_view host) {
  if (!store_) return {};
  std::string h = NormalizeBrandingHost(host);
  std::string key = multi_tenant_ ? h : std::string();
  if (auto c = cached(key)) return *c;
  auto settings = store_->ListSettings(ctx);
  if (!settings) return {};
  BrandingConfig cfg;
  OverlayBranding(cfg, *settings, "branding.");
  if (multi_tenant_ && !h.empty()) {
    if (auto p = store_->GetProviderByHost(ctx, h); p && *p && !(*p)->IsSupertenant)
      OverlayBranding(cfg, *settings, tenantPrefix((*p)->ID));
  }
  store(key, cfg);
  return cfg;
}

BrandingConfig SettingsBrandingSource::ForRequest(const http::Request& r) { return For(r.Context(), r.host); }

BrandingConfig SettingsBrandingSource::ForProvider(const base::Context& ctx, std::optional<int64_t> tenant_id) {
  if (!store_) return {};
  int64_t id = multi_tenant_ && tenant_id && *tenant_id > 0 ? *tenant_id : 0;
  std::string key = std::string(1, '\0') + "provider:" + std::to_string(id);
  if (auto c = cached(key)) return *c;
  auto settings = store_->ListSettings(ctx);
  if (!settings) return {};
  BrandingConfig cfg;
  OverlayBranding(cfg, *settings, "branding.");
  if (id > 0) {
    if (auto p = store_->GetProvider(ctx, id); p && !p->IsSupertenant) OverlayBranding(cfg, *settings, tenantPrefix(p->ID));
  }
  store(key, cfg);
  return cfg;
}

BrandingConfig SettingsBrandingSource::ForShell(const http::Request& r) {
  if (auto page = ShellPageFrom(r.Context()); page && !page->Target.ByHost)
    return ForProvider(r.Context(), page->Target.TenantID);
  return ForRequest(r);
}

void SettingsBrandingSource::Invalidate() {
  std::lock_guard lock(mu_);
  cache_.clear();
}

void SettingsBrandingSource::AttachAppearance(std::shared_ptr<AppearanceSource> appearance) {
  std::lock_guard lock(mu_);
  appearance_ = std::move(appearance);
}

std::shared_ptr<AppearanceSource> SettingsBrandingSource::Appearance() const {
  std::lock_guard lock(mu_);
  return appearance_;
}

std::string SettingsBrandingSource::PublicThemeCSS(const base::Context& ctx) {
  auto a = Appearance();
  if (!a) return {};
  return webapp::PublicThemeCSS(a->DefaultTokens(ctx, false), a->DefaultTokens(ctx, true));
}

TemplateBrandRecord SettingsBrandingSource::TemplateBrand(const base::Context& ctx, const TemplateTarget& target) {
  BrandingConfig cfg = target.ByHost ? For(ctx, target.Host) : ForProvider(ctx, target.TenantID);
  std::string accent = ValidAccent(cfg.Accent) ? cfg.Accent : std::string(kDefaultTemplateAccent);
  TemplateBrandRecord b;
  b.Name = cfg.Name;
  b.LogoURL = cfg.LogoURL;
  b.FooterText = cfg.FooterText;
  b.HidePoweredBy = cfg.HidePoweredBy;
  b.Accent = ExpandHex(accent);
  b.AccentHover = BrandingDarken(b.Accent, 0.85);
  b.OnAccent = AccentOnText(b.Accent);
  b.ThemeCSS = PublicThemeCSS(ctx) + AccentHead(cfg.Accent);
  return b;
}

const std::vector<std::string_view> kBrandingFields = {"name",        "logo_url",        "accent",
                                                       "footer_text", "hide_powered_by", "sso_label"};

bool IsBrandingSettingKey(std::string_view key) {
  return key.starts_with("branding.") || (key.starts_with("tenant.") && key.find(".branding.") != std::string::npos);
}

std::string TenantBrandingKey(const base::Context& ctx, std::string_view key) {
  if (!key.starts_with("branding.")) return std::string(key);
  if (int64_t id = brandingConfinedTenant(ctx); id > 0) return "tenant." + std::to_string(id) + "." + std::string(key);
  return std::string(key);
}

void OverlayTenantBrandingSettings(const base::Context& ctx, std::map<std::string, std::string>& settings) {
  int64_t id = brandingConfinedTenant(ctx);
  if (id <= 0) return;
  std::string own = tenantPrefix(id);
  for (std::string_view field : kBrandingFields) {
    auto it = settings.find(own + std::string(field));
    if (it != settings.end() && !base::TrimSpace(it->second).empty())
      settings["branding." + std::string(field)] = it->second;
  }
  std::erase_if(settings, [](const auto& kv) {
    return kv.first.starts_with("tenant.") && kv.first.find(".branding.") != std::string::npos;
  });
}

int64_t MailTenant(const base::Context& ctx, const model::Share* share) {
  if (share != nullptr && share->TenantID > 0) return share->TenantID;
  return std::max<int64_t>(brandingConfinedTenant(ctx), 0);
}

}  // namespace tavmo::webapp

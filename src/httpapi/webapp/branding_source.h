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

#include "catalogue/db/store.h"
#include "httpapi/webapp/brander.h"

namespace tavmo::webapp {

class SettingsBrandingSource final : public BrandingSource {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  SettingsBrandingSource(std::shared_ptr<db::Store> store, bool multi_tenant, Clock now = nullptr);

  BrandingConfig For(const base::Context& ctx, std::string_view host);
  BrandingConfig ForRequest(const http::Request& r);
  BrandingConfig ForShell(const http::Request& r) override;
  BrandingConfig ForProvider(const base::Context& ctx, std::optional<int64_t> tenant_id) override;
  void Invalidate();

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
  std::mutex mu_;
  std::map<std::string, Entry> cache_;
};

// Lower-case, port and IPv6 brackets removed.
std::string NormalizeBrandingHost(std::string_view host);
// The record with the settings under prefix laid over it.
void OverlayBranding(BrandingConfig& cfg, const std::map<std::string, std::string>& settings, const std::string& prefix);
// "1", "on", "yes" and "true" in any case.
bool BrandingBool(std::string_view s);

}  // namespace tavmo::webapp

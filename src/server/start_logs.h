// What the server reports at start about the tools and services previews
// and the office editor depend on, and the small adapters New joins other
// services with (quota metrics, Web Push settings, staged uploads of purged
// nodes).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "edge/config/config.h"
#include "catalogue/db/areas/users.h"
#include "catalogue/db/store_fwd.h"
#include "content/enginebin/enginebin.h"
#include "content/quotastore/quotastore.h"
#include "content/thumb/thumbnailer.h"
#include "content/webpush/webpush.h"
#include "kit/secretbox/secretbox.h"
#include "backends/staging/staging.h"

namespace tavmo::server {

// The preview kinds whose tools were found.
using ThumbCapabilities = thumb::Capabilities;
// Whether a HEIC image decodes, and what the probe said.
struct HEICProbe {
  bool Decodes = false;
  std::string Message;
};
// The capabilities of the host engines found (ffmpeg for video and audio,
// Ghostscript or pdftoppm for PDF, ImageMagick for HEIF, rsvg-convert).
ThumbCapabilities thumbCapabilitiesOf(const enginebin::Set& engines);
// Those of this host's engines (probed once per process).
ThumbCapabilities thumbCapabilities();
// Logs the seven flags and the HEIC probe's answer, then what is missing.
void logThumbCapabilities(const base::Logger& log, const ThumbCapabilities& caps, const HEICProbe& heic);

// The office back ends the server has; an absent one is empty.
struct OfficeBackends {
  // The document server's address while the ONLYOFFICE service is enabled.
  std::optional<std::string> OnlyOffice;
  // An app's office engine: its state ("absent" when none is installed),
  // app and version.
  struct Engine {
    std::string State, App, Version;
  };
  std::optional<Engine> AppEngine;
};
void logOfficeThumbs(const base::Logger& log, const OfficeBackends& b);
// Where the ONLYOFFICE editor's script runs; nothing while it is not enabled.
void logOfficeEditorOrigin(const base::Logger& log, bool onlyoffice_enabled, std::string_view frame_origin,
                           std::string_view app_ui_origin);

// On a multi-tenant install signing in through LDAP or a proxy header:
// warns about non-administrator accounts homed in the platform's own tenant.
void auditSupertenantAccounts(const base::Context& ctx, const base::Logger& log, db::Store* store, bool multi_tenant,
                              const std::vector<std::string>& drivers);

// Web Push settings.
struct PushSettings {
  secretbox::Box Box;
  std::string Subject;
  webpush::Policy Endpoints;
};
// None when push is off or the secret key is unusable (logged).
std::optional<PushSettings> pushConfig(const config::Config& cfg, const base::Logger& log);
std::string pushSubject(std::string_view configured, std::string_view public_url);
// The built-in push services, then the configured domains; "*" admits any.
webpush::Policy pushPolicy(std::string_view configured);

// Usage changes of the quota-accounting store as metrics.
class quotaMetrics final : public quotastore::UsageMetrics {
 public:
  void QuotaUsageDelta(int64_t account, int64_t delta) override;
};
// Sets the usage gauge to the sum of every account's usage; left as it is
// when the accounts cannot be listed.
void setQuotaUsageGauge(const base::Context& ctx, db::UsersStore* users);

// Drops the staged data and the row of a purged node's staged upload,
// unless its transfer is still committing.
void releaseStagingFor(const base::Context& ctx, const base::Logger& log, db::Store* store, staging::Area* area,
                       int64_t node_id);

}  // namespace tavmo::server

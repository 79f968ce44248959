// Seeding of the catalogue from the configuration: at start the legacy
// settings, the site-name upgrade, the default storage and the one-time
// move of the storage certificate switch onto each connection; on demand
// the settings reseed, which makes the configuration win.
//
// At start a stored value wins and only missing values are written; no
// problem here fails the start, every one is a log line. Runs on the
// starting thread. The reseed may run against a catalogue a running
// server uses; that server sees the values the next time it reads them.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "edge/config/config.h"
#include "catalogue/db/store_fwd.h"
#include "content/search/settings.h"
#include "httpapi/handlers/thumbrepair/thumbrepair.h"
#include "edge/dbsetting/dbsetting.h"
#include "kit/secretbox/secretbox.h"

namespace tavmo::server {

inline constexpr std::string_view kTLSSeededSetting = "storage.tls_skip_verify_seeded";

// Runs upgradeSiteName, seedLegacySettings (all keys, no force) and
// seedDefaultStorage.
void seedFromEnv(const base::Context& ctx, db::Store& store, const config::Config& cfg, const secretbox::Box& box);
// Writes the configured legacy settings that are missing (all of them
// with force); keys limits them when not empty. The keys written.
std::vector<std::string> seedLegacySettings(const base::Context& ctx, db::Store& store,
                                            const std::vector<std::string>& keys, bool force,
                                            const config::Config& cfg);
// TAVMO_SHARE_MAX_TTL in whole days (rounded up), or "".
std::string shareMaxTTLDaysSeed(std::string_view text);
void upgradeSiteName(const base::Context& ctx, db::Store& store);
// The storage of TAVMO_DEFAULT_STORAGE_* while none exists; its
// credentials are sealed with box when it has a key.
void seedDefaultStorage(const base::Context& ctx, db::Store& store, const config::Config& cfg,
                        const secretbox::Box& box = {});

// Moves the global certificate switch onto the storages and replication
// targets once; the switch in force for the rest of this start.
bool seedStorageTLS(const base::Context& ctx, db::Store& store, bool skip_verify);
struct TLSRewrite {
  std::string JSON;
  bool Changed = false;
};
// The configuration with insecure_skip_tls_verify set, for drivers that
// have the field (and whose required field is on).
base::Result<TLSRewrite> withSkipTLSVerify(std::string_view driver, std::string_view config_json);

// The 22 typed settings seeded from their environment variables, in order.
const dbsetting::Seeders& TypedSettingSeeds();
// The search settings among them.
search::SettingSpecs SearchSettingSpecs();
// The thumbnail settings among them.
handlers::thumbrepair::SettingSpecs ThumbSettingSpecs();
// The nine legacy setting keys, in order.
const std::vector<std::string>& LegacySettingKeys();

// Writes the login guard's trusted-proxy setting from the configured list;
// whether it wrote. Filled by the login guard.
using TrustedProxyReseed =
    std::function<base::Result<bool>(const base::Context&, dbsetting::Store*, std::string_view configured)>;

struct ReseedResult {
  std::vector<std::string> Keys;  // written, in byte order
  base::Status Err;
};
// Overwrites stored settings with what the configuration and environment
// say: the named settings (instance, typed, legacy and the trusted
// proxies), all of them with all, and the external-service rows with all or
// external (reported as "external:<name>"). An unknown name, or no name and
// no flag, writes nothing. proxies may be empty while no login guard is
// built: naming login.trusted_proxies then fails, all skips it with a
// warning.
ReseedResult ReseedFromConfig(const base::Context& ctx, db::Store& store, const std::vector<std::string>& names,
                              bool all, bool external, const config::Config& cfg, const secretbox::Box& box,
                              const TrustedProxyReseed& proxies);

}  // namespace tavmo::server

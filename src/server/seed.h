// Start-time seeding of the catalogue from the configuration: legacy
// settings, the site-name upgrade, the default storage and the one-time
// move of the storage certificate switch onto each connection.
//
// At start a stored value wins and only missing values are written; no
// problem here fails the start, every one is a log line. Runs on the
// starting thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "db/store.h"

namespace tavmo::server {

inline constexpr std::string_view kTLSSeededSetting = "storage.tls_skip_verify_seeded";

// Runs upgradeSiteName, seedLegacySettings (all keys, no force) and
// seedDefaultStorage.
void seedFromEnv(const base::Context& ctx, db::Store& store, const config::Config& cfg);
// Writes the configured legacy settings that are missing (all of them
// with force); keys limits them when not empty. The keys written.
std::vector<std::string> seedLegacySettings(const base::Context& ctx, db::Store& store,
                                            const std::vector<std::string>& keys, bool force,
                                            const config::Config& cfg);
// TAVMO_SHARE_MAX_TTL in whole days (rounded up), or "".
std::string shareMaxTTLDaysSeed(std::string_view text);
void upgradeSiteName(const base::Context& ctx, db::Store& store);
void seedDefaultStorage(const base::Context& ctx, db::Store& store, const config::Config& cfg);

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

}  // namespace tavmo::server

// What the storage administration handlers share inside their package: the
// masked record and the answers built on it, the configuration checks,
// the interval advice and the filesystem note.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "backends/storage/storage.h"
#include "base/context.h"
#include "base/error.h"
#include "catalogue/db/store_fwd.h"
#include "catalogue/model/files.h"
#include "content/syncadvice/syncadvice.h"
#include "kit/netfs/netfs.h"
#include "lib/http/handler.h"

namespace tavmo::sync {
class Worker;
}

namespace tavmo::handlers::storagesadmin {

// The record with every non-blank credential of its config read "***".
nlohmann::ordered_json storageShown(const model::Storage& st);

// Whether the driver may be followed lazily ("local" only).
bool lazyAllowed(std::string_view driver);
// "lazy" for a driver that may be followed lazily, else "poll".
std::string defaultSyncMode(std::string_view driver);
// "lazy" for a storage in poll mode (or none) whose driver allows it.
std::string syncSuggestion(const model::Storage& st);

// The config as a JSON object (an empty config is an empty object); a
// config that is not one gives the JSON reader's error.
base::Result<storage::Config> configOf(const model::Storage& st);
// The key of the driver's root-folder field ("" when it has none).
std::string rootFieldKey(std::string_view driver);

base::Status validateStorageRootPath(const model::Storage& st);
base::Status validateScanExclusions(const model::Storage& st);
// Only in lazy mode.
base::Status validateLazySettings(const model::Storage& st);

// The folder of a "local" storage ("path", else "root"), made absolute;
// none for another driver or without a folder.
std::optional<std::string> localRootOf(const model::Storage& st);
// Whether a folder is dataDir, lies inside it or holds it (links of
// existing folders resolved).
bool touchesDataFolder(std::string_view folder, std::string_view dataDir);

// The filesystem note of a "local" storage whose folder lies on a network
// filesystem (probed within 2 seconds); none otherwise.
std::optional<netfs::Info> storageFS(const model::Storage& st);

// The advice for a mode and interval, of a saved storage (its last
// measured scan) or of none; fails when the last run cannot be read.
base::Result<syncadvice::Advice> adviceFor(const base::Context& ctx, db::Store& store, const sync::Worker* worker,
                                           const model::Storage* st, std::string_view mode, int64_t interval_s);
// The masked record with "interval_advice" (left out when the advice
// cannot be worked out).
nlohmann::ordered_json savedAnswer(const base::Context& ctx, db::Store& store, const sync::Worker* worker,
                                   const model::Storage& st);

// The body's bytes (at most 1 MiB); none after answering 400 "bad json".
std::optional<std::string> readStorageBody(http::ResponseWriter& w, http::Request& r);
// What a tenant's administrator may not make the server reach: no storage
// on its own disk, no configuration naming its files, no address the
// guard refuses (checked before anything is dialled). True to go on;
// unconfined callers always go on.
bool tenantMayReach(http::ResponseWriter& w, const http::Request& r, std::string_view driver,
                    const storage::Config& cfg, const storage::DialGuard& guard);

// 500 {"error": the store error's text}.
void writeStoreFailure(http::ResponseWriter& w, const base::Error& err);

}  // namespace tavmo::handlers::storagesadmin

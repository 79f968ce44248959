// Watch agents: programs running where a storage's disk is, reporting the
// folders that changed there. Agents post their reports with a watch key
// of the storage ("tvw_..." shown once; only its hash is kept, as an API
// token record of source "watch"); the reported folders go through a
// batching inbox to the sync worker. Administrators list a storage's keys
// with the agents seen since the start and the setup instructions, make
// keys and revoke them.
//
// The agent register, the inbox and the limiters live in memory and start
// empty at each start, with a new instance id. Requests may run on many
// threads at once; each piece guards its own state.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "catalogue/db/store_fwd.h"
#include "content/watchin/watchin.h"
#include "httpapi/handlers/kit/ip_limiter.h"
#include "httpapi/routes/handler_set.h"
#include "httpapi/tenanturl/tenanturl.h"
#include "lib/http/handler.h"

namespace tavmo::handlers::storagesadmin {

inline constexpr int kWatchMaxKeys = 20;
inline constexpr size_t kWatchKeyNameMax = 100;  // characters
inline constexpr int64_t kWatchReportMax = 1 << 20;
inline constexpr int64_t kWatchNameBodyMax = 16384;
inline constexpr std::string_view kWatchRelease = "0.1.0";
inline constexpr std::string_view kWatchKeyPrefix = "tvw_";
// Where the agent's release files and container image are published.
inline constexpr std::string_view kWatchDownloads = "https://downloads.tavmo.dev/tavmo-watch/0.1.0/";
inline constexpr std::string_view kWatchImage = "ghcr.io/tavmo/tavmo-watch:0.1.0";
inline constexpr std::string_view kWatchLaunchLabel = "dev.tavmo.watch";
// Shown instead of a server address that is not a plain http(s) origin.
inline constexpr std::string_view kWatchServerPlaceholder = "https://YOUR-SERVER";

// The address when it is a plain origin (http or https, a host name or
// address and an optional port, nothing after), else the placeholder.
std::string watchServerAddress(std::string_view address);

// The setup instructions: server, storage_id, release, image and the
// linux, macos, windows and docker scripts, with the key written in
// (none: a placeholder the administrator replaces). Every value put into
// a script is quoted for the place it stands in.
nlohmann::ordered_json watchSetupFor(std::string_view server, int64_t storage_id, std::string_view key);

class StorageWatch {
 public:
  // rescanner: the sync worker's entry points for reported changes.
  StorageWatch(std::shared_ptr<db::Store> store, std::shared_ptr<watchin::Rescanner> rescanner,
               std::function<bool(const base::Error&)> storage_gone);

  // The server addresses of setup instructions.
  void AttachTenants(std::shared_ptr<const tenanturl::Resolver> tenants);

  // POST /api/storages/{id}/watch/events: a report, the key its credential.
  void Events(http::ResponseWriter& w, http::Request& r);
  // GET /api/admin/storages/{id}/watch.
  void Status(http::ResponseWriter& w, http::Request& r);
  // POST /api/admin/storages/{id}/watch/keys {"name"}.
  void CreateKey(http::ResponseWriter& w, http::Request& r);
  // DELETE /api/admin/storages/{id}/watch/keys/{key}.
  void DeleteKey(http::ResponseWriter& w, http::Request& r);

 private:
  std::optional<model::Storage> storageFor(http::ResponseWriter& w, const http::Request& r) const;
  base::Result<std::vector<model::APIToken>> keysOf(const base::Context& ctx, int64_t storage_id) const;
  nlohmann::ordered_json keyView(const base::Context& ctx, const model::APIToken& t) const;
  bool ownerMayReport(http::ResponseWriter& w, const http::Request& r, const model::APIToken& key,
                      int64_t storage_id, std::string& storage_name) const;
  std::string serverFor(const http::Request& r) const;

  std::shared_ptr<db::Store> store_;
  watchin::Inbox inbox_;
  watchin::Agents agents_;
  kit::IPLimiter per_address_;
  kit::IPLimiter per_key_;
  std::shared_ptr<const tenanturl::Resolver> tenants_;
  std::string instance_;
};

// Registers "StorageWatch.Events", ".Status", ".CreateKey", ".DeleteKey".
void RegisterStorageWatch(routes::HandlerSet& set, std::shared_ptr<StorageWatch> h);

}  // namespace tavmo::handlers::storagesadmin

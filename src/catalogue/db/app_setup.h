// The catalogue's records for app plug-ins and the app store client:
//   AppSetupSQL: one setup record per app (table app_plugin_setup), and the
//     count and erasure of what a removed app leaves behind (its per-file
//     state, locks and schedule);
//   AppStoreSQL: the app store client's key-value state (app_store_state);
//   PluginRequestSQL: plug-in install requests waiting for an
//     administrator (plugin_requests).
//
// Dialect-neutral: each catalogue store embeds them with the shared handle,
// the placeholder hook and the time binding. Stateless and safe for
// concurrent use; statements run on Conn and join a carried transaction.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "catalogue/db/nodes_under.h"
#include "catalogue/db/store_types.h"
#include "lib/sql/sql.h"
#include "catalogue/model/apps.h"

namespace tavmo::db {

using TimeBinder = std::function<sql::Value(std::optional<base::Time>)>;

class AppSetupSQL {
 public:
  sql::DB Pool;
  PlaceholderHook Placeholders;  // absent: "?" marks kept
  // The engine's upsert form of an "INSERT ... ON CONFLICT" statement
  // (absent: kept as written).
  std::function<std::string(std::string_view)> Upsert;

  // The record text, or none when the app has no row.
  base::Result<std::optional<std::string>> GetAppSetup(const base::Context& ctx, std::string_view app) const;
  // Creates or replaces the app's record.
  base::Status PutAppSetup(const base::Context& ctx, std::string_view app, std::string_view record) const;
  base::Status DeleteAppSetup(const base::Context& ctx, std::string_view app) const;
  base::Result<StringMap> ListAppSetups(const base::Context& ctx) const;
  // Rows of per-file state and locks the plug-in still has.
  base::Result<KeptCounts> AppPluginKept(const base::Context& ctx, int64_t plugin_id) const;
  // Deletes the plug-in's state, locks and schedule; one unit only inside
  // the caller's transaction.
  base::Status EraseAppPluginKept(const base::Context& ctx, int64_t plugin_id) const;

 private:
  std::string q(std::string_view stmt) const;
};

class AppStoreSQL {
 public:
  sql::DB Pool;
  PlaceholderHook Placeholders;
  TimeBinder Time;  // absent: CatalogueTime

  base::Result<std::optional<std::string>> GetAppStoreState(const base::Context& ctx, std::string_view key) const;
  base::Status PutAppStoreState(const base::Context& ctx, std::string_view key, std::string_view value) const;
  // True when a row went.
  base::Result<bool> DeleteAppStoreState(const base::Context& ctx, std::string_view key) const;
  // Keys starting with prefix (byte for byte; "" keeps all).
  base::Result<StringMap> ListAppStoreState(const base::Context& ctx, std::string_view prefix) const;

 private:
  std::string q(std::string_view stmt) const;
  sql::Value t(std::optional<base::Time> v) const;
  base::Result<int64_t> update(const base::Context& ctx, std::string_view key, std::string_view value) const;
};

class PluginRequestSQL {
 public:
  sql::DB Pool;
  PlaceholderHook Placeholders;
  TimeBinder Time;  // absent: CatalogueTime

  // Stores the request (a key is made when it has none) and reads it back.
  base::Result<model::PluginRequest> CreatePluginRequest(const base::Context& ctx,
                                                         const model::PluginRequest* r) const;
  // The no-rows error when missing.
  base::Result<model::PluginRequest> GetPluginRequest(const base::Context& ctx, int64_t id) const;
  // Newest first; status "" is any; limit outside 1-500 is 500.
  base::Result<std::vector<model::PluginRequest>> ListPluginRequests(const base::Context& ctx, std::string_view status,
                                                                     int64_t limit) const;
  // The newest pending request of the source; the no-rows error when none.
  base::Result<model::PluginRequest> PendingPluginRequestBySource(const base::Context& ctx,
                                                                  std::string_view source_key) const;
  // Writes the decision; with only_pending, only over a pending request.
  // True when a row changed.
  base::Result<bool> UpdatePluginRequest(const base::Context& ctx, const model::PluginRequest* r,
                                         bool only_pending) const;

 private:
  std::string q(std::string_view stmt) const;
  sql::Value t(std::optional<base::Time> v) const;
  base::Result<model::PluginRequest> one(const base::Context& ctx, std::string_view where,
                                         const sql::Value& arg) const;
};

}  // namespace tavmo::db

// Helpers the plug-in row operations of the store share.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/strings.h"
#include "catalogue/db/tx.h"
#include "lib/sql/sql.h"
#include "catalogue/model/apps.h"

namespace tavmo::db::sqlstore {

// Runs work in a transaction of the operation's own: refused inside a
// carried transaction, committed when the work succeeds, rolled back on
// every other way out.
inline base::Status PluginOwnTx(const base::Context& ctx, const sql::DB& db,
                                const std::function<base::Status(const sql::Tx&)>& work) {
  sql::Tx tx = TRY(BeginOwnTx(ctx, db));
  base::Status st = work(tx);
  if (st) st = tx.Commit();
  if (!st) {
    if (!tx.Done()) (void)tx.Rollback();
    return base::Fail(st.error());
  }
  return base::Ok();
}

// The text, or def when it is blank after trimming.
inline std::string PluginDocOr(std::string_view text, std::string_view def) {
  return std::string(base::TrimSpace(text).empty() ? def : text);
}

inline constexpr std::string_view kAppPluginJobColumns =
    "id, op_id, plugin_id, plugin_name, action_id, storage_id, paths_json, params_json, actor_id, locale, label,"
    " status, message, outputs_json, error, created_at, finished_at";
// Reads a row of kAppPluginJobColumns.
base::Result<model::AppPluginJob> ScanAppPluginJob(sql::RowScanner& row);

}  // namespace tavmo::db::sqlstore

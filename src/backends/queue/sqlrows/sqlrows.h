// The statements the SQL job queue drivers share over table ops_queue: one
// op row into an Op, one op by id, a page of ops, the count of each status,
// and the recovery of running ops. Statements are written with "?" marks, which every engine of
// lib/sql takes. `who` prefixes errors ("queue/sqlite: list").
#pragma once

#include <functional>

#include <string>
#include <string_view>
#include <vector>

#include "backends/queue/driver.h"
#include "base/context.h"
#include "base/error.h"
#include "lib/sql/sql.h"

namespace tavmo::queue::sqlrows {

// The columns ScanOp reads, the payload read through payload (its text).
std::string Columns(std::string_view payload);
// Reads a row of Columns into op; a payload that is no JSON object reads
// as an empty object.
base::Status ScanOp(sql::RowScanner& row, Op& op);
// The op with this id; kErrNotFound when there is none.
base::Result<Op> GetOp(const base::Context& ctx, const sql::DB& db, std::string_view columns, const std::string& id);
// The ops of a status (every op when empty), newest first (ties broken by
// order_tail, e.g. ", rowid DESC"), with the total; limit and offset
// clamped by ClampPage.
base::Result<Page> ListOps(const base::Context& ctx, const sql::DB& db, std::string_view columns,
                           std::string_view status, int limit, int offset, std::string_view order_tail,
                           std::string_view who);
// The counts of pending, running, failed and cancelled ops (Done24h left
// to the caller, whose engine says "a day ago").
base::Status CountStatuses(const base::Context& ctx, const sql::DB& db, Stats& s, std::string_view who);
// The running ops cond selects (args bound to its marks): the spent ones
// fail as interrupted, finished at now_expr, the others go back to
// pending; both are released from their claim. Counts both.
// " AND status = 'running' AND claimed_by = ?" with the lease's server id
// appended to args, so that a server finishes only an op it still holds;
// "" without a server id.
std::string ClaimGuard(const LeaseSettings& lease, std::vector<sql::Value>& args);
// Extends the lease of the running ops the lease's server claimed.
base::Status RenewClaims(const base::Context& ctx, const sql::DB& db, const LeaseSettings& lease, std::string_view who);
Recovered RecoverRunning(const base::Context& ctx, const sql::DB& db, std::string_view cond,
                         const std::vector<sql::Value>& args, std::string_view now_expr, std::string_view who);

// Runs insert, a queueing of ops, on db: inside ctx's catalogue
// transaction when it carries one for db (the queue shares the
// catalogue's database), where the ops commit with the rows they were
// queued for, in a savepoint of their own so that a refused insert leaves
// the rest of that transaction as it was; alone otherwise.
base::Result<std::string> InsertJoining(const base::Context& ctx, const sql::DB& db,
                                        const std::function<base::Result<std::string>(const base::Context&)>& insert);

}  // namespace tavmo::queue::sqlrows

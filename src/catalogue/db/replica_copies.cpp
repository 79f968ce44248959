#include "catalogue/db/replica_copies.h"

#include <fmt/format.h>

#include "catalogue/db/tx.h"

namespace tavmo::db {
namespace {

constexpr std::string_view kReplicaCopySelect =
    "SELECT storage_id, target_id, phase, walk_cursor, counted, total_files, copied_files, present_files,"
    " excluded_files, failed_files, copied_bytes, last_error, started_unix, updated_unix, finished_unix,"
    " lease_owner, lease_until, revision FROM replica_initial_copies";

constexpr std::string_view kReplicaLinkSelect =
    "SELECT storage_id, target_id, folder, folder_key, created_unix FROM replica_links";

base::Result<model::ReplicaInitialCopy> scanReplicaCopy(sql::RowScanner& row) {
  model::ReplicaInitialCopy c;
  int64_t counted = 0;
  TRY(row.Scan(c.StorageID, c.TargetID, c.Phase, c.Cursor, counted, c.Total, c.Copied, c.Present, c.Excluded, c.Failed,
               c.CopiedBytes, c.LastError, c.StartedUnix, c.UpdatedUnix, c.FinishedUnix, c.LeaseOwner, c.LeaseUntil,
               c.Revision));
  c.Counted = counted != 0;
  return c;
}

base::Result<model::ReplicaLink> scanReplicaLink(sql::RowScanner& row) {
  model::ReplicaLink l;
  TRY(row.Scan(l.StorageID, l.TargetID, l.Folder, l.FolderKey, l.CreatedUnix));
  return l;
}

}  // namespace

std::string ReplicaInitialCopySQL::q(std::string_view stmt) const {
  return Placeholders ? Placeholders(stmt) : std::string(stmt);
}

base::Result<std::optional<model::ReplicaInitialCopy>> ReplicaInitialCopySQL::GetReplicaInitialCopy(
    const base::Context& ctx, int64_t storage_id) const {
  return queryRow<model::ReplicaInitialCopy>(ctx, Pool, scanReplicaCopy, "get replica initial copy",
                                             q(fmt::format("{} WHERE storage_id=?", kReplicaCopySelect)), storage_id);
}

base::Result<std::vector<model::ReplicaInitialCopy>> ReplicaInitialCopySQL::ListReplicaInitialCopies(
    const base::Context& ctx) const {
  return queryRows<model::ReplicaInitialCopy>(ctx, Pool, scanReplicaCopy, "list replica initial copies",
                                              q(fmt::format("{} ORDER BY storage_id", kReplicaCopySelect)));
}

base::Result<StartedCopy> ReplicaInitialCopySQL::StartReplicaInitialCopy(const base::Context& ctx, int64_t storage_id,
                                                                         int64_t target_id, int64_t now_unix,
                                                                         bool restart) const {
  auto existing = TRY(GetReplicaInitialCopy(ctx, storage_id));
  if (existing && existing->TargetID == target_id && !restart) return StartedCopy{*existing, false};
  model::ReplicaInitialCopy fresh;
  fresh.StorageID = storage_id;
  fresh.TargetID = target_id;
  fresh.Phase = "pending";
  fresh.StartedUnix = now_unix;
  fresh.UpdatedUnix = now_unix;
  if (existing) {
    auto res = Conn(ctx, Pool).Exec(
        ctx,
        q("UPDATE replica_initial_copies SET target_id=?, phase='pending', walk_cursor='', counted=0,"
          " total_files=0, copied_files=0, present_files=0, excluded_files=0, failed_files=0, copied_bytes=0,"
          " last_error='', started_unix=?, updated_unix=?, finished_unix=0, lease_owner='', lease_until=0,"
          " revision=revision+1 WHERE storage_id=?"),
        target_id, now_unix, now_unix, storage_id);
    if (!res) return base::Fail(base::Wrap(res.error(), "restart replica initial copy"));
    fresh.Revision = existing->Revision + 1;
    return StartedCopy{fresh, true};
  }
  auto res = Conn(ctx, Pool).Exec(ctx,
                                  q("INSERT INTO replica_initial_copies (storage_id, target_id, phase, started_unix,"
                                    " updated_unix) VALUES (?, ?, ?, ?, ?)"),
                                  storage_id, target_id, fresh.Phase, now_unix, now_unix);
  if (!res) {
    // A concurrent first start may have won the key.
    auto now = GetReplicaInitialCopy(ctx, storage_id);
    if (now && *now) return StartedCopy{**now, false};
    return base::Fail(base::Wrap(res.error(), "insert replica initial copy"));
  }
  return StartedCopy{fresh, true};
}

base::Result<bool> ReplicaInitialCopySQL::ClaimReplicaInitialCopy(const base::Context& ctx, int64_t storage_id,
                                                                  int64_t target_id, std::string_view owner,
                                                                  int64_t now_unix, int64_t lease_until_unix) const {
  if (owner.empty()) return base::Fail("replica initial copy: claim without an owner");
  auto res = Conn(ctx, Pool).Exec(
      ctx,
      q("UPDATE replica_initial_copies SET lease_owner=?, lease_until=?, revision=revision+1"
        " WHERE storage_id=? AND target_id=? AND phase<>'done' AND (lease_owner='' OR lease_until<?)"),
      owner, lease_until_unix, storage_id, target_id, now_unix);
  if (!res) return base::Fail(base::Wrap(res.error(), "claim replica initial copy"));
  return TRY(res->RowsAffected()) == 1;
}

base::Result<bool> ReplicaInitialCopySQL::SaveReplicaInitialCopy(const base::Context& ctx,
                                                                 const model::ReplicaInitialCopy* copy,
                                                                 std::string_view owner) const {
  if (copy == nullptr) return base::Fail("replica initial copy: nothing to save");
  const auto& c = *copy;
  auto res = Conn(ctx, Pool).Exec(
      ctx,
      q("UPDATE replica_initial_copies SET phase=?, walk_cursor=?, counted=?, total_files=?, copied_files=?,"
        " present_files=?, excluded_files=?, failed_files=?, copied_bytes=?, last_error=?, updated_unix=?,"
        " finished_unix=?, lease_owner=?, lease_until=?, revision=revision+1"
        " WHERE storage_id=? AND target_id=? AND lease_owner=?"),
      c.Phase, c.Cursor, int64_t{c.Counted ? 1 : 0}, c.Total, c.Copied, c.Present, c.Excluded, c.Failed, c.CopiedBytes,
      c.LastError, c.UpdatedUnix, c.FinishedUnix, c.LeaseOwner, c.LeaseUntil, c.StorageID, c.TargetID, owner);
  if (!res) return base::Fail(base::Wrap(res.error(), "save replica initial copy"));
  return TRY(res->RowsAffected()) == 1;
}

base::Status ReplicaInitialCopySQL::DeleteReplicaInitialCopy(const base::Context& ctx, int64_t storage_id) const {
  auto res = Conn(ctx, Pool).Exec(ctx, q("DELETE FROM replica_initial_copies WHERE storage_id=?"), storage_id);
  if (!res) return base::Fail(base::Wrap(res.error(), "delete replica initial copy"));
  return base::Ok();
}

std::string ReplicaLinkSQL::q(std::string_view stmt) const {
  return Placeholders ? Placeholders(stmt) : std::string(stmt);
}

base::Result<std::optional<model::ReplicaLink>> ReplicaLinkSQL::GetReplicaLink(const base::Context& ctx,
                                                                               int64_t storage_id) const {
  return queryRow<model::ReplicaLink>(ctx, Pool, scanReplicaLink, "get replica link",
                                      q(fmt::format("{} WHERE storage_id=?", kReplicaLinkSelect)), storage_id);
}

base::Result<std::vector<model::ReplicaLink>> ReplicaLinkSQL::ListReplicaLinks(const base::Context& ctx) const {
  return queryRows<model::ReplicaLink>(ctx, Pool, scanReplicaLink, "list replica links",
                                       q(fmt::format("{} ORDER BY storage_id", kReplicaLinkSelect)));
}

base::Status ReplicaLinkSQL::PutReplicaLink(const base::Context& ctx, const model::ReplicaLink* link) const {
  if (link == nullptr || link->StorageID == 0 || link->Folder.empty())
    return base::Fail("replica link: storage and folder required");
  const auto& l = *link;
  return RunInTx(ctx, Pool, [&](const base::Context& tx) -> base::Status {
    auto del = Conn(tx, Pool).Exec(tx, q("DELETE FROM replica_links WHERE storage_id=?"), l.StorageID);
    if (!del) return base::Fail(base::Wrap(del.error(), "put replica link"));
    auto ins = Conn(tx, Pool).Exec(
        tx,
        q("INSERT INTO replica_links (storage_id, target_id, folder, folder_key, created_unix) VALUES (?, ?, ?, ?, ?)"),
        l.StorageID, l.TargetID, l.Folder, l.FolderKey, l.CreatedUnix);
    if (!ins) return base::Fail(base::Wrap(ins.error(), "put replica link"));
    return base::Ok();
  });
}

base::Status ReplicaLinkSQL::DeleteReplicaLink(const base::Context& ctx, int64_t storage_id) const {
  auto res = Conn(ctx, Pool).Exec(ctx, q("DELETE FROM replica_links WHERE storage_id=?"), storage_id);
  if (!res) return base::Fail(base::Wrap(res.error(), "delete replica link"));
  return base::Ok();
}

}  // namespace tavmo::db

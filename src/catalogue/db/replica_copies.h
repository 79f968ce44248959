// Replica initial copies (one record per storage, run in slices under a
// lease that exactly one worker holds at a time) and replica links (the
// target and folder a storage was first linked with). Tables
// replica_initial_copies and replica_links.
//
// Both components are dialect-neutral: each catalogue store embeds them
// with the shared handle and, for PostgreSQL, the placeholder hook. Times
// are Unix seconds chosen by the caller. Mutual exclusion rests on
// conditional updates and their affected-row counts, never on memory, so
// several processes may share one catalogue. Statements run on Conn and
// join a transaction carried in the context.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "catalogue/db/nodes_under.h"
#include "catalogue/db/store_records.h"
#include "lib/sql/sql.h"
#include "catalogue/model/apps.h"

namespace tavmo::db {

class ReplicaInitialCopySQL {
 public:
  sql::DB Pool;
  PlaceholderHook Placeholders;  // absent: "?" marks kept

  base::Result<std::optional<model::ReplicaInitialCopy>> GetReplicaInitialCopy(const base::Context& ctx,
                                                                               int64_t storage_id) const;
  // Every record, by storage id.
  base::Result<std::vector<model::ReplicaInitialCopy>> ListReplicaInitialCopies(const base::Context& ctx) const;
  // Creates the storage's record, or resets it for another target or when
  // restart is set. A record for the same target is returned unchanged
  // (Started false), as is one a concurrent first start inserted.
  base::Result<StartedCopy> StartReplicaInitialCopy(const base::Context& ctx, int64_t storage_id, int64_t target_id,
                                                    int64_t now_unix, bool restart) const;
  // Takes the lease when it is free (no owner, or its end before now) and
  // the copy is for target_id and not done; true when this call took it.
  base::Result<bool> ClaimReplicaInitialCopy(const base::Context& ctx, int64_t storage_id, int64_t target_id,
                                             std::string_view owner, int64_t now_unix, int64_t lease_until_unix) const;
  // Writes the record's progress and lease while owner holds the lease;
  // false when it no longer does.
  base::Result<bool> SaveReplicaInitialCopy(const base::Context& ctx, const model::ReplicaInitialCopy* copy,
                                            std::string_view owner) const;
  base::Status DeleteReplicaInitialCopy(const base::Context& ctx, int64_t storage_id) const;

 private:
  std::string q(std::string_view stmt) const;
};

class ReplicaLinkSQL {
 public:
  sql::DB Pool;
  PlaceholderHook Placeholders;

  base::Result<std::optional<model::ReplicaLink>> GetReplicaLink(const base::Context& ctx, int64_t storage_id) const;
  // Every link, by storage id.
  base::Result<std::vector<model::ReplicaLink>> ListReplicaLinks(const base::Context& ctx) const;
  // Replaces the storage's link as a whole; a folder key another storage
  // uses on the same target fails and keeps the previous link.
  base::Status PutReplicaLink(const base::Context& ctx, const model::ReplicaLink* link) const;
  base::Status DeleteReplicaLink(const base::Context& ctx, int64_t storage_id) const;

 private:
  std::string q(std::string_view stmt) const;
};

}  // namespace tavmo::db

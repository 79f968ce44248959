// The catalogue side of notification digests and Web Push: per-user digest
// marks and due times, digest policies per scope, the reads of
// notifications a digest needs, Web Push subscriptions (one per browser
// endpoint) and the installation's VAPID key pair.
//
// Marks move by compare-and-set, so of several workers that read one mark
// exactly one advances it. Dialect-neutral: each store embeds them with
// its handle and hooks. Stateless besides their fields and safe for
// concurrent use; statements run on Conn and join a carried transaction.
// Authentication secrets and the private key must arrive sealed.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "catalogue/db/nodes_under.h"
#include "catalogue/db/store_types.h"
#include "lib/sql/sql.h"
#include "catalogue/model/sharing.h"

namespace tavmo::db {

class DigestSQL {
 public:
  sql::DB Pool;
  PlaceholderHook Placeholders;                                // absent: "?" marks kept
  std::function<sql::Value(std::optional<base::Time>)> Time;  // absent: CatalogueTime

  // The user's mark and due time; none without a state row.
  base::Result<std::optional<DigestMark>> DigestState(const base::Context& ctx, int64_t user_id) const;
  // The user's through id, making the row (through the newest id) if missing.
  base::Result<int64_t> EnsureDigestState(const base::Context& ctx, int64_t user_id) const;
  // Moves the due time earlier only, unless replace.
  base::Status SetDigestDue(const base::Context& ctx, int64_t user_id, base::Time due, bool replace) const;
  // Clears a due time at or before due.
  base::Status ClearDigestDue(const base::Context& ctx, int64_t user_id, base::Time due) const;
  // Users due at now, earliest first; limit in [1, 500], else 100.
  base::Result<IDs> DueDigests(const base::Context& ctx, base::Time now, int64_t limit) const;
  // Sets the mark to to (and clears the due time) only while it is from.
  base::Result<bool> AdvanceDigest(const base::Context& ctx, int64_t user_id, int64_t from, int64_t to,
                                   base::Time at) const;
  base::Result<int64_t> NewestNotificationID(const base::Context& ctx) const;
  // Creation time of the user's oldest own row after after_id of one of
  // the events; none for no events or no row.
  base::Result<std::optional<base::Time>> OldestQuietOwn(const base::Context& ctx, int64_t user_id,
                                                         int64_t after_id, const Strings& events) const;
  base::Status MarkOwnNotificationsRead(const base::Context& ctx, int64_t user_id, const IDs& ids) const;
  base::Result<std::optional<model::DigestPolicy>> GetDigestPolicy(const base::Context& ctx, int64_t scope) const;
  base::Status SaveDigestPolicy(const base::Context& ctx, const model::DigestPolicy* policy) const;

 private:
  std::string q(std::string_view stmt) const;
  sql::Value t(std::optional<base::Time> v) const;
};

class PushSQL {
 public:
  sql::DB Pool;
  PlaceholderHook Placeholders;  // absent: "?" marks kept

  base::Result<model::PushSubscription> SavePushSubscription(const base::Context& ctx,
                                                             const model::PushSubscription* sub) const;
  base::Result<std::vector<model::PushSubscription>> ListPushSubscriptions(const base::Context& ctx,
                                                                           int64_t user_id) const;
  base::Result<IDs> ListPushSubscribers(const base::Context& ctx) const;
  base::Result<int64_t> CountPushSubscriptions(const base::Context& ctx) const;
  base::Result<bool> DeletePushSubscription(const base::Context& ctx, int64_t user_id, int64_t id) const;
  base::Result<bool> DeletePushSubscriptionByHash(const base::Context& ctx, int64_t user_id,
                                                  std::string_view hash) const;
  base::Status DropPushSubscription(const base::Context& ctx, int64_t id) const;
  base::Result<bool> AdvancePushMark(const base::Context& ctx, int64_t id, int64_t from, int64_t to) const;
  // The failure count after recording; 0 for a dropped subscription.
  base::Result<int64_t> RecordPushResult(const base::Context& ctx, int64_t id, bool ok) const;
  base::Result<std::optional<model::PushVAPIDKey>> GetPushVAPIDKey(const base::Context& ctx) const;
  base::Status CreatePushVAPIDKey(const base::Context& ctx, const model::PushVAPIDKey& key) const;
  // Forgets every subscription and replaces the key; the count forgotten.
  // Callers run it inside one transaction.
  base::Result<int64_t> ReplacePushVAPIDKey(const base::Context& ctx, const model::PushVAPIDKey& key) const;

 private:
  std::string q(std::string_view stmt) const;
  base::Result<std::optional<model::PushSubscription>> pushByHash(const base::Context& ctx,
                                                                  std::string_view hash) const;
  base::Result<bool> deleteOwn(const base::Context& ctx, int64_t user_id, std::string_view column,
                               const sql::Value& key) const;
};

}  // namespace tavmo::db

// Digests and Web Push, answered by the shared components.
#include "catalogue/db/sqlstore/store.h"
#include "catalogue/db/notify_digest.h"
#include "catalogue/db/store_codecs.h"

namespace tavmo::db::sqlstore {
namespace {

// SQLite and MySQL both take "?" marks and the catalogue time text.
DigestSQL digestSQL(const Store& s) { return DigestSQL{s.db(), {}, &CatalogueTime}; }
PushSQL pushSQL(const Store& s) { return PushSQL{s.db(), {}}; }

}  // namespace

base::Result<std::optional<DigestMark>> Store::DigestState(const base::Context& ctx, int64_t user_id) {
  return digestSQL(*this).DigestState(ctx, user_id);
}
base::Result<int64_t> Store::EnsureDigestState(const base::Context& ctx, int64_t user_id) {
  return digestSQL(*this).EnsureDigestState(ctx, user_id);
}
base::Result<void> Store::SetDigestDue(const base::Context& ctx, int64_t user_id, Time due, bool replace) {
  return digestSQL(*this).SetDigestDue(ctx, user_id, due, replace);
}
base::Result<void> Store::ClearDigestDue(const base::Context& ctx, int64_t user_id, Time due) {
  return digestSQL(*this).ClearDigestDue(ctx, user_id, due);
}
base::Result<IDs> Store::DueDigests(const base::Context& ctx, Time now, int64_t limit) {
  return digestSQL(*this).DueDigests(ctx, now, limit);
}
base::Result<bool> Store::AdvanceDigest(const base::Context& ctx, int64_t user_id, int64_t expected_through,
                                        int64_t new_through, Time at) {
  return digestSQL(*this).AdvanceDigest(ctx, user_id, expected_through, new_through, at);
}
base::Result<int64_t> Store::NewestNotificationID(const base::Context& ctx) {
  return digestSQL(*this).NewestNotificationID(ctx);
}
base::Result<OptTime> Store::OldestQuietOwn(const base::Context& ctx, int64_t user_id, int64_t after_id,
                                            const Strings& events) {
  return digestSQL(*this).OldestQuietOwn(ctx, user_id, after_id, events);
}
base::Result<void> Store::MarkOwnNotificationsRead(const base::Context& ctx, int64_t user_id, const IDs& ids) {
  return digestSQL(*this).MarkOwnNotificationsRead(ctx, user_id, ids);
}
base::Result<std::optional<model::DigestPolicy>> Store::GetDigestPolicy(const base::Context& ctx, int64_t scope) {
  return digestSQL(*this).GetDigestPolicy(ctx, scope);
}
base::Result<void> Store::SaveDigestPolicy(const base::Context& ctx, const model::DigestPolicy& policy) {
  return digestSQL(*this).SaveDigestPolicy(ctx, &policy);
}

base::Result<model::PushSubscription> Store::SavePushSubscription(const base::Context& ctx,
                                                                  const model::PushSubscription& subscription) {
  return pushSQL(*this).SavePushSubscription(ctx, &subscription);
}
base::Result<std::vector<model::PushSubscription>> Store::ListPushSubscriptions(const base::Context& ctx,
                                                                                int64_t user_id) {
  return pushSQL(*this).ListPushSubscriptions(ctx, user_id);
}
base::Result<IDs> Store::ListPushSubscribers(const base::Context& ctx) { return pushSQL(*this).ListPushSubscribers(ctx); }
base::Result<int64_t> Store::CountPushSubscriptions(const base::Context& ctx) {
  return pushSQL(*this).CountPushSubscriptions(ctx);
}
base::Result<bool> Store::DeletePushSubscription(const base::Context& ctx, int64_t user_id, int64_t subscription_id) {
  return pushSQL(*this).DeletePushSubscription(ctx, user_id, subscription_id);
}
base::Result<bool> Store::DeletePushSubscriptionByHash(const base::Context& ctx, int64_t user_id,
                                                       std::string_view endpoint_hash) {
  return pushSQL(*this).DeletePushSubscriptionByHash(ctx, user_id, endpoint_hash);
}
base::Result<void> Store::DropPushSubscription(const base::Context& ctx, int64_t subscription_id) {
  return pushSQL(*this).DropPushSubscription(ctx, subscription_id);
}
base::Result<bool> Store::AdvancePushMark(const base::Context& ctx, int64_t subscription_id, int64_t expected_through,
                                          int64_t new_through) {
  return pushSQL(*this).AdvancePushMark(ctx, subscription_id, expected_through, new_through);
}
base::Result<int64_t> Store::RecordPushResult(const base::Context& ctx, int64_t subscription_id, bool ok) {
  return pushSQL(*this).RecordPushResult(ctx, subscription_id, ok);
}
base::Result<std::optional<model::PushVAPIDKey>> Store::GetPushVAPIDKey(const base::Context& ctx) {
  return pushSQL(*this).GetPushVAPIDKey(ctx);
}
base::Result<void> Store::CreatePushVAPIDKey(const base::Context& ctx, const model::PushVAPIDKey& key) {
  return pushSQL(*this).CreatePushVAPIDKey(ctx, key);
}
base::Result<int64_t> Store::ReplacePushVAPIDKey(const base::Context& ctx, const model::PushVAPIDKey& key) {
  return pushSQL(*this).ReplacePushVAPIDKey(ctx, key);
}

}  // namespace tavmo::db::sqlstore

#include "catalogue/db/notify_digest.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "base/strings.h"
#include "catalogue/db/sealed_secrets.h"
#include "catalogue/db/store_codecs.h"
#include "catalogue/db/tx.h"
#include "lib/json/json.h"

namespace tavmo::db {
namespace {

constexpr size_t kOwnReadChunk = 400;

// n question marks joined by commas.
std::string placeholders(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += i ? ",?" : "?";
  return out;
}

// Urgent events as stored: absent for NULL, blank or anything but a list
// of texts; JSON null or [] is an empty list that is present.
std::optional<std::vector<std::string>> decodeUrgent(const std::optional<std::string>& raw) {
  if (!raw || base::TrimSpace(*raw).empty()) return std::nullopt;
  auto j = nlohmann::json::parse(*raw, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  if (j.is_null()) return std::vector<std::string>{};
  if (!j.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : j) {
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.get<std::string>());
  }
  return out;
}

constexpr std::string_view kPushColumns =
    "id, user_id, endpoint, endpoint_hash, p256dh, auth_secret, label, through_id, failures, created_at, last_ok_at";

base::Result<model::PushSubscription> scanPush(sql::RowScanner& row) {
  model::PushSubscription p;
  TRY(row.Scan(p.ID, p.UserID, p.Endpoint, p.EndpointHash, p.P256dh, p.Auth, p.Label, p.ThroughID, p.Failures,
               p.CreatedAt, p.LastOKAt));
  return p;
}

}  // namespace

// ---- digests -------------------------------------------------------------------

std::string DigestSQL::q(std::string_view stmt) const {
  return Placeholders ? Placeholders(stmt) : std::string(stmt);
}
sql::Value DigestSQL::t(std::optional<base::Time> v) const { return Time ? Time(v) : CatalogueTime(v); }

base::Result<std::optional<DigestMark>> DigestSQL::DigestState(const base::Context& ctx, int64_t user_id) const {
  DigestMark m;
  auto st = Conn(ctx, Pool)
                .QueryRow(ctx, q("SELECT through_id, due_at FROM notify_digest_state WHERE user_id=?"), user_id)
                .Scan(m.ThroughID, m.DueAt);
  if (!st) {
    if (base::Is(st.error(), sql::kErrNoRows)) return std::optional<DigestMark>();
    return base::Fail(base::Wrap(st.error(), "digest state"));
  }
  return std::optional<DigestMark>(m);
}

base::Result<int64_t> DigestSQL::EnsureDigestState(const base::Context& ctx, int64_t user_id) const {
  if (auto m = TRY(DigestState(ctx, user_id))) return m->ThroughID;
  int64_t newest = TRY(NewestNotificationID(ctx));
  auto ins = Conn(ctx, Pool).Exec(
      ctx, q("INSERT INTO notify_digest_state (user_id, through_id, updated_at) VALUES (?, ?, ?)"), user_id, newest,
      t(base::Now()));
  if (ins) return newest;
  // Another writer may have made the row first.
  if (auto m = TRY(DigestState(ctx, user_id))) return m->ThroughID;
  return base::Fail(base::Wrap(ins.error(), "digest state"));
}

base::Status DigestSQL::SetDigestDue(const base::Context& ctx, int64_t user_id, base::Time due, bool replace) const {
  auto res = replace ? Conn(ctx, Pool).Exec(ctx, q("UPDATE notify_digest_state SET due_at=? WHERE user_id=?"),
                                            t(due), user_id)
                     : Conn(ctx, Pool).Exec(ctx,
                                            q("UPDATE notify_digest_state SET due_at=? WHERE user_id=?"
                                              " AND (due_at IS NULL OR due_at>?)"),
                                            t(due), user_id, t(due));
  if (!res) return base::Fail(base::Wrap(res.error(), "digest due"));
  return base::Ok();
}

base::Status DigestSQL::ClearDigestDue(const base::Context& ctx, int64_t user_id, base::Time due) const {
  auto res = Conn(ctx, Pool).Exec(
      ctx, q("UPDATE notify_digest_state SET due_at=NULL WHERE user_id=? AND due_at IS NOT NULL AND due_at<=?"),
      user_id, t(due));
  if (!res) return base::Fail(base::Wrap(res.error(), "digest clear due"));
  return base::Ok();
}

base::Result<IDs> DigestSQL::DueDigests(const base::Context& ctx, base::Time now, int64_t limit) const {
  if (limit < 1 || limit > 500) limit = 100;
  auto rows = Conn(ctx, Pool).Query(ctx,
                                    q("SELECT user_id FROM notify_digest_state WHERE due_at IS NOT NULL AND due_at<=?"
                                      " ORDER BY due_at, user_id LIMIT ?"),
                                    t(now), limit);
  if (!rows) return base::Fail(base::Wrap(rows.error(), "due digests"));
  return CollectIDs(std::move(rows));
}

base::Result<bool> DigestSQL::AdvanceDigest(const base::Context& ctx, int64_t user_id, int64_t from, int64_t to,
                                            base::Time at) const {
  auto res = Conn(ctx, Pool).Exec(ctx,
                                  q("UPDATE notify_digest_state SET through_id=?, due_at=NULL, updated_at=?"
                                    " WHERE user_id=? AND through_id=?"),
                                  to, t(at), user_id, from);
  if (!res) return base::Fail(base::Wrap(res.error(), "digest advance"));
  return Claimed(res);
}

base::Result<int64_t> DigestSQL::NewestNotificationID(const base::Context& ctx) const {
  int64_t id = 0;
  auto st = Conn(ctx, Pool).QueryRow(ctx, q("SELECT COALESCE(MAX(id), 0) FROM notifications")).Scan(id);
  if (!st) return base::Fail(base::Wrap(st.error(), "newest notification"));
  return id;
}

base::Result<std::optional<base::Time>> DigestSQL::OldestQuietOwn(const base::Context& ctx, int64_t user_id,
                                                                  int64_t after_id, const Strings& events) const {
  if (events.empty()) return std::optional<base::Time>();
  std::vector<sql::Value> args{sql::Value(user_id), sql::Value(after_id)};
  for (const auto& e : events) args.emplace_back(e);
  base::Time at{};
  auto st = Conn(ctx, Pool)
                .QueryRow(ctx,
                          q("SELECT created_at FROM notifications WHERE user_id=? AND id>? AND event IN (" +
                            placeholders(events.size()) + ") ORDER BY id LIMIT 1"),
                          args)
                .Scan(at);
  if (!st) {
    if (base::Is(st.error(), sql::kErrNoRows)) return std::optional<base::Time>();
    return base::Fail(base::Wrap(st.error(), "oldest quiet"));
  }
  return std::optional<base::Time>(at);
}

base::Status DigestSQL::MarkOwnNotificationsRead(const base::Context& ctx, int64_t user_id, const IDs& ids) const {
  for (size_t at = 0; at < ids.size(); at += kOwnReadChunk) {
    size_t end = std::min(ids.size(), at + kOwnReadChunk);
    std::vector<sql::Value> args(ids.begin() + at, ids.begin() + end);
    args.emplace_back(user_id);
    auto res = Conn(ctx, Pool).Exec(ctx,
                                    q("UPDATE notifications SET read_at=CURRENT_TIMESTAMP WHERE id IN (" +
                                      placeholders(end - at) + ") AND user_id=? AND read_at IS NULL"),
                                    args);
    if (!res) return base::Fail(base::Wrap(res.error(), "mark own read"));
  }
  return base::Ok();
}

base::Result<std::optional<model::DigestPolicy>> DigestSQL::GetDigestPolicy(const base::Context& ctx,
                                                                            int64_t scope) const {
  model::DigestPolicy p;
  p.Scope = scope;
  std::optional<std::string> urgent;
  auto st = Conn(ctx, Pool)
                .QueryRow(ctx,
                          q("SELECT window_minutes, urgent_events, updated_at FROM notify_digest_policy"
                            " WHERE scope_id=?"),
                          scope)
                .Scan(p.WindowMinutes, urgent, p.UpdatedAt);
  if (!st) {
    if (base::Is(st.error(), sql::kErrNoRows)) return std::optional<model::DigestPolicy>();
    return base::Fail(base::Wrap(st.error(), "digest policy"));
  }
  p.Urgent = decodeUrgent(urgent);
  return std::optional<model::DigestPolicy>(std::move(p));
}

base::Status DigestSQL::SaveDigestPolicy(const base::Context& ctx, const model::DigestPolicy* p) const {
  if (!p) return base::Fail("digest policy: nil");
  std::optional<std::string> urgent;
  if (p->Urgent) urgent = json::Dump(nlohmann::json(*p->Urgent));
  base::Time now = base::Now();
  return RunInTx(ctx, Pool, [&](const base::Context& tctx) -> base::Status {
    auto del = Conn(tctx, Pool).Exec(tctx, q("DELETE FROM notify_digest_policy WHERE scope_id=?"), p->Scope);
    if (!del) return base::Fail(base::Wrap(del.error(), "digest policy"));
    auto ins = Conn(tctx, Pool).Exec(
        tctx,
        q("INSERT INTO notify_digest_policy (scope_id, window_minutes, urgent_events, updated_at) VALUES (?, ?, ?, ?)"),
        p->Scope, p->WindowMinutes, urgent, t(now));
    if (!ins) return base::Fail(base::Wrap(ins.error(), "digest policy"));
    return base::Ok();
  });
}

// ---- Web Push -------------------------------------------------------------------

std::string PushSQL::q(std::string_view stmt) const {
  return Placeholders ? Placeholders(stmt) : std::string(stmt);
}

base::Result<std::optional<model::PushSubscription>> PushSQL::pushByHash(const base::Context& ctx,
                                                                         std::string_view hash) const {
  sql::Row row = Conn(ctx, Pool).QueryRow(
      ctx, q("SELECT " + std::string(kPushColumns) + " FROM push_subscriptions WHERE endpoint_hash=?"), hash);
  auto got = RowOrNone(scanPush(row));
  if (!got) return base::Fail(base::Wrap(got.error(), "push subscription"));
  return got;
}

base::Result<model::PushSubscription> PushSQL::SavePushSubscription(const base::Context& ctx,
                                                                    const model::PushSubscription* s) const {
  if (!s || s->UserID == 0 || s->Endpoint.empty() || s->EndpointHash.empty())
    return base::Fail("push subscription: missing user, endpoint or hash");
  TRY(RequireSealed("push subscription: auth secret", s->Auth));
  auto existing = TRY(pushByHash(ctx, s->EndpointHash));
  if (existing && existing->UserID == s->UserID) {
    auto res = Conn(ctx, Pool).Exec(
        ctx, q("UPDATE push_subscriptions SET endpoint=?, p256dh=?, auth_secret=?, label=?, failures=0 WHERE id=?"),
        s->Endpoint, s->P256dh, s->Auth, s->Label, existing->ID);
    if (!res) return base::Fail(base::Wrap(res.error(), "update push subscription"));
  } else {
    if (existing) {
      // The device changed hands.
      auto del = Conn(ctx, Pool).Exec(ctx, q("DELETE FROM push_subscriptions WHERE id=?"), existing->ID);
      if (!del) return base::Fail(base::Wrap(del.error(), "drop the device's earlier subscription"));
    }
    auto ins = Conn(ctx, Pool).Exec(ctx,
                                    q("INSERT INTO push_subscriptions (user_id, endpoint, endpoint_hash, p256dh,"
                                      " auth_secret, label, through_id) VALUES (?, ?, ?, ?, ?, ?, ?)"),
                                    s->UserID, s->Endpoint, s->EndpointHash, s->P256dh, s->Auth, s->Label,
                                    s->ThroughID);
    if (!ins) return base::Fail(base::Wrap(ins.error(), "insert push subscription"));
  }
  auto saved = TRY(pushByHash(ctx, s->EndpointHash));
  if (!saved) return base::Fail("push subscription: not found after saving it");
  return *saved;
}

base::Result<std::vector<model::PushSubscription>> PushSQL::ListPushSubscriptions(const base::Context& ctx,
                                                                                  int64_t user_id) const {
  auto rows = Conn(ctx, Pool).Query(
      ctx, q("SELECT " + std::string(kPushColumns) + " FROM push_subscriptions WHERE user_id=? ORDER BY id"),
      user_id);
  if (!rows) return base::Fail(base::Wrap(rows.error(), "list push subscriptions"));
  return CollectScanned<model::PushSubscription>(std::move(rows), &scanPush);
}

base::Result<IDs> PushSQL::ListPushSubscribers(const base::Context& ctx) const {
  auto rows = Conn(ctx, Pool).Query(ctx, q("SELECT DISTINCT user_id FROM push_subscriptions ORDER BY user_id"));
  if (!rows) return base::Fail(base::Wrap(rows.error(), "list push subscribers"));
  return CollectIDs(std::move(rows));
}

base::Result<int64_t> PushSQL::CountPushSubscriptions(const base::Context& ctx) const {
  int64_t n = 0;
  auto st = Conn(ctx, Pool).QueryRow(ctx, q("SELECT COUNT(*) FROM push_subscriptions")).Scan(n);
  if (!st) return base::Fail(base::Wrap(st.error(), "count push subscriptions"));
  return n;
}

base::Result<bool> PushSQL::deleteOwn(const base::Context& ctx, int64_t user_id, std::string_view column,
                                      const sql::Value& key) const {
  int64_t id = 0;
  std::vector<sql::Value> args{sql::Value(user_id), key};
  auto st = Conn(ctx, Pool)
                .QueryRow(ctx, q("SELECT id FROM push_subscriptions WHERE user_id=? AND " + std::string(column) + "=?"),
                          args)
                .Scan(id);
  if (!st) {
    if (base::Is(st.error(), sql::kErrNoRows)) return false;
    return base::Fail(base::Wrap(st.error(), "find push subscription"));
  }
  auto dropped = DropPushSubscription(ctx, id);
  if (!dropped) return base::Fail(dropped.error());
  return true;
}

base::Result<bool> PushSQL::DeletePushSubscription(const base::Context& ctx, int64_t user_id, int64_t id) const {
  return deleteOwn(ctx, user_id, "id", sql::Value(id));
}

base::Result<bool> PushSQL::DeletePushSubscriptionByHash(const base::Context& ctx, int64_t user_id,
                                                         std::string_view hash) const {
  return deleteOwn(ctx, user_id, "endpoint_hash", sql::Value(std::string(hash)));
}

base::Status PushSQL::DropPushSubscription(const base::Context& ctx, int64_t id) const {
  auto res = Conn(ctx, Pool).Exec(ctx, q("DELETE FROM push_subscriptions WHERE id=?"), id);
  if (!res) return base::Fail(base::Wrap(res.error(), "drop push subscription"));
  return base::Ok();
}

base::Result<bool> PushSQL::AdvancePushMark(const base::Context& ctx, int64_t id, int64_t from, int64_t to) const {
  auto res =
      Conn(ctx, Pool).Exec(ctx, q("UPDATE push_subscriptions SET through_id=? WHERE id=? AND through_id=?"), to, id, from);
  if (!res) return base::Fail(base::Wrap(res.error(), "advance push mark"));
  return Claimed(res);
}

base::Result<int64_t> PushSQL::RecordPushResult(const base::Context& ctx, int64_t id, bool ok) const {
  auto res = ok ? Conn(ctx, Pool).Exec(
                      ctx, q("UPDATE push_subscriptions SET failures=0, last_ok_at=CURRENT_TIMESTAMP WHERE id=?"), id)
                : Conn(ctx, Pool).Exec(ctx, q("UPDATE push_subscriptions SET failures=failures+1 WHERE id=?"), id);
  if (!res) return base::Fail(base::Wrap(res.error(), "record push result"));
  int64_t failures = 0;
  auto st = Conn(ctx, Pool).QueryRow(ctx, q("SELECT failures FROM push_subscriptions WHERE id=?"), id).Scan(failures);
  if (!st) {
    if (base::Is(st.error(), sql::kErrNoRows)) return int64_t{0};
    return base::Fail(base::Wrap(st.error(), "read push failures"));
  }
  return failures;
}

base::Result<std::optional<model::PushVAPIDKey>> PushSQL::GetPushVAPIDKey(const base::Context& ctx) const {
  model::PushVAPIDKey k;
  auto st = Conn(ctx, Pool)
                .QueryRow(ctx, q("SELECT public_key, private_key, created_at FROM push_vapid_keys WHERE id=1"))
                .Scan(k.PublicKey, k.PrivateSealed, k.CreatedAt);
  if (!st) {
    if (base::Is(st.error(), sql::kErrNoRows)) return std::optional<model::PushVAPIDKey>();
    return base::Fail(base::Wrap(st.error(), "push key"));
  }
  return std::optional<model::PushVAPIDKey>(std::move(k));
}

base::Status PushSQL::CreatePushVAPIDKey(const base::Context& ctx, const model::PushVAPIDKey& key) const {
  TRY(RequireSealed("create push key: private key", key.PrivateSealed));
  auto res = Conn(ctx, Pool).Exec(
      ctx, q("INSERT INTO push_vapid_keys (id, public_key, private_key, created_at) VALUES (1, ?, ?, CURRENT_TIMESTAMP)"),
      key.PublicKey, key.PrivateSealed);
  if (!res) return base::Fail(base::Wrap(res.error(), "create push key"));
  return base::Ok();
}

base::Result<int64_t> PushSQL::ReplacePushVAPIDKey(const base::Context& ctx, const model::PushVAPIDKey& key) const {
  TRY(RequireSealed("create push key: private key", key.PrivateSealed));
  int64_t n = TRY(CountPushSubscriptions(ctx));
  auto forget = Conn(ctx, Pool).Exec(ctx, q("DELETE FROM push_subscriptions"));
  if (!forget) return base::Fail(base::Wrap(forget.error(), "forget push subscriptions"));
  auto drop = Conn(ctx, Pool).Exec(ctx, q("DELETE FROM push_vapid_keys WHERE id=1"));
  if (!drop) return base::Fail(base::Wrap(drop.error(), "drop push key"));
  TRY(CreatePushVAPIDKey(ctx, key));
  return n;
}

}  // namespace tavmo::db

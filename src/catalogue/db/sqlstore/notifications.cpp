// The bell: notification rows addressed to one user or broadcast, their
// visibility and read state per reader, webhook delivery status, webhook
// targets and per-user notification settings.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "base/strings.h"
#include "catalogue/db/sqlstore/rows.h"
#include "catalogue/db/sqlstore/dialect.h"
#include "catalogue/db/sqlstore/store.h"
#include "catalogue/db/sealed_secrets.h"
#include "catalogue/db/store_codecs.h"

namespace tavmo::db::sqlstore {
namespace {

constexpr size_t kBroadcastChunk = 400;

// A user id that is given must name a user: the all-users forms are asked
// for by giving none.
base::Status requireUser(const OptID& user_id) {
  if (user_id && *user_id <= 0) return base::Fail("sqlite: notification user id must be positive");
  return base::Ok();
}

constexpr std::string_view kNotificationColumns =
    "n.id, n.event, n.severity, n.title, n.body, n.meta_json, n.user_id, n.read_at, n.webhook_status,"
    " COALESCE(n.webhook_error, ''), n.created_at";

base::Status scanNotificationInto(sql::RowScanner& row, model::Notification& n, std::optional<base::Time>* mark) {
  std::string meta;
  if (mark) {
    TRY(row.Scan(n.ID, n.Event, n.Severity, n.Title, n.Body, meta, n.UserID, n.ReadAt, n.WebhookStatus,
                 n.WebhookError, n.CreatedAt, *mark));
  } else {
    TRY(row.Scan(n.ID, n.Event, n.Severity, n.Title, n.Body, meta, n.UserID, n.ReadAt, n.WebhookStatus,
                 n.WebhookError, n.CreatedAt));
  }
  n.MetaJSON = meta.empty() ? std::string("{}") : std::move(meta);
  return base::Ok();
}

// n question marks joined by commas; "" for 0.
std::string qmarks(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += i ? ",?" : "?";
  return out;
}

struct clause {
  std::string text;
  std::vector<sql::Value> args;
};

void addStrings(std::vector<sql::Value>& args, const Strings& list) {
  for (const auto& s : list) args.emplace_back(s);
}

// Which rows of the user's bell are visible; through is the reader's mark
// that hides broadcasts at or below it (0: none hidden).
clause bellClause(int64_t user, const model::BroadcastFilter& f, int64_t through) {
  if (f.OwnOnly) return {"n.user_id=?", {sql::Value(user)}};
  clause b{"n.user_id IS NULL", {}};
  if (through > 0) {
    b.text += " AND n.id>?";
    b.args.emplace_back(through);
  }
  if (!f.Only.empty()) {
    b.text += " AND n.event IN (" + qmarks(f.Only.size()) + ")";
    addStrings(b.args, f.Only);
  } else if (!f.Except.empty()) {
    b.text += " AND n.event NOT IN (" + qmarks(f.Except.size()) + ")";
    addStrings(b.args, f.Except);
  }
  if (f.BroadcastsOnly) return {"(" + b.text + ")", std::move(b.args)};
  clause out{"(n.user_id=? OR (" + b.text + "))", {sql::Value(user)}};
  out.args.insert(out.args.end(), b.args.begin(), b.args.end());
  return out;
}

clause readStateClause(int64_t reader, bool has_user, int64_t through) {
  clause c{"n.read_at IS NULL", {}};
  if (reader > 0) c.text += " AND nr.read_at IS NULL";
  if (reader > 0 && !has_user && through > 0) {
    c.text += " AND (n.user_id IS NOT NULL OR n.id>?)";
    c.args.emplace_back(through);
  }
  return c;
}

std::optional<clause> mutedEventsClause(const Strings& muted) {
  if (muted.empty()) return std::nullopt;
  clause c{"n.event NOT IN (" + qmarks(muted.size()) + ")", {}};
  addStrings(c.args, muted);
  return c;
}

std::optional<clause> hiddenBodiesClause(const Strings& patterns) {
  if (patterns.empty()) return std::nullopt;
  std::vector<std::string> tests(patterns.size(), "COALESCE(n.body, '') NOT LIKE ?");
  std::string all = "(" + base::Join(tests, " AND ") + ")";
  // When every pattern starts with a mark that no case or accent folding
  // changes (the reserved folders start with "." or "/."), a body that
  // starts with none of them matches no pattern: one comparison instead
  // of a LIKE per pattern for nearly every row.
  std::set<std::string> firsts;
  for (const auto& p : patterns) {
    unsigned char c = p.empty() ? 0 : static_cast<unsigned char>(p[0]);
    if (c == 0 || c == '%' || c == '_' || c == '\\' || c >= 0x80 || std::isalnum(c)) {
      firsts.clear();
      break;
    }
    firsts.insert(std::string(1, static_cast<char>(c)));
  }
  clause c{"", {}};
  if (firsts.empty()) {
    c.text = all;
  } else {
    c.text = "(SUBSTR(COALESCE(n.body, ''), 1, 1) NOT IN (" + qmarks(firsts.size()) + ") OR " + all + ")";
    addStrings(c.args, std::vector<std::string>(firsts.begin(), firsts.end()));
  }
  addStrings(c.args, patterns);
  return c;
}

std::optional<clause> quietClause(bool has_user, const model::BroadcastFilter& f, bool unread) {
  if (!has_user || !f.Digest || f.Digest->Quiet.empty() || !(f.Digest->Only || unread)) return std::nullopt;
  const model::DigestFilter& d = *f.Digest;
  std::string held = "n.id>? AND n.event IN (" + qmarks(d.Quiet.size()) + ")";
  clause c{"", {sql::Value(d.After)}};
  addStrings(c.args, d.Quiet);
  if (!d.Only) {
    c.text = "NOT (" + held + ")";
  } else {
    c.text = "(" + held + ")";
    if (d.UpTo > 0) {
      c.text = "(" + held + " AND n.id<=?)";
      c.args.emplace_back(d.UpTo);
    }
  }
  return c;
}

struct bellQuery {
  std::string from;  // FROM ... [WHERE ...]
  std::vector<sql::Value> args;
};

bellQuery buildBell(int64_t reader, std::vector<clause> conds) {
  bellQuery q;
  q.from = "FROM notifications n";
  if (reader > 0) {
    q.from += " LEFT JOIN notification_reads nr ON nr.notification_id=n.id AND nr.user_id=?";
    q.args.emplace_back(reader);
  }
  std::vector<std::string> texts;
  for (auto& c : conds) {
    texts.push_back(c.text);
    q.args.insert(q.args.end(), c.args.begin(), c.args.end());
  }
  if (!texts.empty()) q.from += " WHERE " + base::Join(texts, " AND ");
  return q;
}

struct readThrough {
  int64_t through = 0;
  std::optional<base::Time> at;
};

base::Result<readThrough> readThroughOf(const base::Context& ctx, const sql::DB& db, int64_t reader) {
  readThrough rt;
  if (reader <= 0) return rt;
  base::Time at{};
  auto st = Conn(ctx, db)
                .QueryRow(ctx, "SELECT through_id, read_at FROM notification_read_through WHERE user_id=?", reader)
                .Scan(rt.through, at);
  if (!st) {
    if (base::Is(st.error(), sql::kErrNoRows)) return readThrough{};
    return base::Fail(base::Wrap(st.error(), "sqlite: read-through"));
  }
  rt.at = at;
  return rt;
}

constexpr std::string_view kWebhookColumns =
    "id, name, url, secret, events, enabled, created_at, last_status, last_error, last_delivery_at, lang";

base::Result<model::WebhookTarget> scanWebhookTarget(sql::RowScanner& row) {
  model::WebhookTarget t;
  int64_t enabled = 0;
  TRY(row.Scan(t.ID, t.Name, t.URL, t.Secret, t.Events, enabled, t.CreatedAt, t.LastStatus, t.LastError,
               t.LastDeliveryAt, t.Lang));
  t.Enabled = enabled != 0;
  return t;
}

// The stored value for a write of urgent overrides: NULL keeps what is
// stored, "" clears it ("null" or "{}" given), else the text.
sql::Value urgentOverridesValue(const model::RawJSON& raw) {
  std::string_view t = base::TrimSpace(raw.text);
  if (t.empty()) return sql::Value();
  if (t == "null" || t == "{}") return sql::Value(std::string());
  return sql::Value(std::string(t));
}

}  // namespace

// ---- rows -----------------------------------------------------------------------

base::Result<int64_t> Store::InsertNotification(const base::Context& ctx, const model::NotificationInput& in) {
  if (in.Event.empty() || in.Severity.empty() || in.Title.empty())
    return base::Fail("sqlite: notification missing event/severity/title");
  if (in.UserID && *in.UserID <= 0) return base::Fail("sqlite: notification user id must be positive");
  auto res = InsertID(
      ctx, *this,
      "INSERT INTO notifications (event, severity, title, body, meta_json, user_id, webhook_status, webhook_error)"
      " VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      in.Event, in.Severity, in.Title, in.Body, in.MetaJSON.empty() ? std::string("{}") : in.MetaJSON.text,
      in.UserID, in.WebhookStatus.empty() ? std::string("pending") : in.WebhookStatus, in.WebhookError);
  if (!res) return base::Fail(base::Wrap(res.error(), "sqlite: insert notification"));
  return *res;
}

base::Result<model::Notification> Store::GetNotification(const base::Context& ctx, int64_t id) {
  model::Notification n;
  sql::Row row =
      Conn(ctx, db_).QueryRow(ctx, fmt::format("SELECT {} FROM notifications n WHERE n.id=?", kNotificationColumns), id);
  TRY(scanNotificationInto(row, n, nullptr));
  return n;
}

base::Result<Page<model::Notification>> Store::ListNotifications(const base::Context& ctx, OptID user_id,
                                                                 bool unread_only, const Strings& muted,
                                                                 const Strings& hidden_body,
                                                                 const model::BroadcastFilter& filter, int64_t limit,
                                                                 int64_t offset) {
  TRY(requireUser(user_id));
  const int64_t reader = filter.ReaderID;
  readThrough rt = TRY(readThroughOf(ctx, db_, reader));
  std::vector<clause> conds;
  if (user_id) conds.push_back(bellClause(*user_id, filter, unread_only ? rt.through : 0));
  if (unread_only) conds.push_back(readStateClause(reader, user_id.has_value(), rt.through));
  if (auto c = mutedEventsClause(muted)) conds.push_back(std::move(*c));
  if (auto c = hiddenBodiesClause(hidden_body)) conds.push_back(std::move(*c));
  if (auto c = quietClause(user_id.has_value(), filter, unread_only)) conds.push_back(std::move(*c));
  if (filter.AfterRow > 0) {
    conds.push_back({"(n.created_at, n.id) < (SELECT c.created_at, c.id FROM notifications c WHERE c.id=?)",
                     {sql::Value(filter.AfterRow)}});
  }
  bellQuery q = buildBell(reader, std::move(conds));

  Page<model::Notification> page;
  if (filter.NoTotal) {
    page.Total = -1;
  } else {
    auto st = Conn(ctx, db_).QueryRow(ctx, "SELECT COUNT(*) " + q.from, q.args).Scan(page.Total);
    if (!st) return base::Fail(base::Wrap(st.error(), "sqlite: count notifications"));
  }
  if (limit < 1 || limit > 500) limit = 50;
  std::vector<sql::Value> args = q.args;
  args.emplace_back(limit);
  args.emplace_back(std::max<int64_t>(offset, 0));
  auto rows = Conn(ctx, db_).Query(
      ctx,
      fmt::format("SELECT {}, {} {} ORDER BY n.created_at DESC, n.id DESC LIMIT ? OFFSET ?", kNotificationColumns,
                  reader > 0 ? "nr.read_at" : "NULL", q.from),
      args);
  if (!rows) return base::Fail(base::Wrap(rows.error(), "sqlite: list notifications"));
  while (rows->Next()) {
    model::Notification n;
    std::optional<base::Time> mark;
    auto scanned = scanNotificationInto(*rows, n, &mark);
    if (!scanned) {
      rows->Close();
      return base::Fail(scanned.error());
    }
    if (mark) n.ReadAt = mark;
    if (!n.UserID && !n.ReadAt && rt.through > 0 && n.ID <= rt.through) n.ReadAt = rt.at;
    page.Items.push_back(std::move(n));
  }
  TRY(rows->Err());
  return page;
}

base::Result<int64_t> Store::UnreadNotificationCount(const base::Context& ctx, OptID user_id, const Strings& muted,
                                                     const Strings& hidden_body,
                                                     const model::BroadcastFilter& filter) {
  TRY(requireUser(user_id));
  const int64_t reader = filter.ReaderID;
  readThrough rt = TRY(readThroughOf(ctx, db_, reader));
  std::vector<clause> conds;
  conds.push_back(readStateClause(reader, user_id.has_value(), rt.through));
  if (user_id) conds.push_back(bellClause(*user_id, filter, rt.through));
  if (auto c = mutedEventsClause(muted)) conds.push_back(std::move(*c));
  if (auto c = hiddenBodiesClause(hidden_body)) conds.push_back(std::move(*c));
  if (auto c = quietClause(user_id.has_value(), filter, true)) conds.push_back(std::move(*c));
  bellQuery q = buildBell(reader, std::move(conds));
  int64_t n = 0;
  TRY(Conn(ctx, db_).QueryRow(ctx, "SELECT COUNT(*) " + q.from, q.args).Scan(n));
  return n;
}

// ---- read state -------------------------------------------------------------------

base::Result<void> Store::MarkNotificationRead(const base::Context& ctx, int64_t id, OptID user_id) {
  TRY(requireUser(user_id));
  if (!user_id) {
    auto res = Conn(ctx, db_).Exec(
        ctx, "UPDATE notifications SET read_at=CURRENT_TIMESTAMP WHERE id=? AND read_at IS NULL", id);
    if (!res) return base::Fail(base::Wrap(res.error(), "sqlite: mark notif read"));
    return base::Ok();
  }
  auto res = Conn(ctx, db_).Exec(
      ctx, "UPDATE notifications SET read_at=CURRENT_TIMESTAMP WHERE id=? AND read_at IS NULL AND user_id=?", id,
      *user_id);
  if (!res) return base::Fail(base::Wrap(res.error(), "sqlite: mark notif read"));
  // A broadcast the user reads is read for that user alone.
  return MarkBroadcastsRead(ctx, *user_id, IDs{id});
}

base::Result<void> Store::MarkAllNotificationsRead(const base::Context& ctx, OptID user_id) {
  TRY(requireUser(user_id));
  if (!user_id) {
    TRY(Conn(ctx, db_).Exec(ctx, "UPDATE notifications SET read_at=CURRENT_TIMESTAMP WHERE read_at IS NULL"));
  } else {
    TRY(Conn(ctx, db_).Exec(
        ctx, "UPDATE notifications SET read_at=CURRENT_TIMESTAMP WHERE read_at IS NULL AND user_id=?", *user_id));
  }
  return base::Ok();
}

base::Result<void> Store::MarkBroadcastsRead(const base::Context& ctx, int64_t reader_id, const IDs& ids) {
  if (reader_id <= 0) return base::Ok();
  for (size_t at = 0; at < ids.size(); at += kBroadcastChunk) {
    IDs chunk(ids.begin() + at, ids.begin() + std::min(ids.size(), at + kBroadcastChunk));
    std::vector<sql::Value> args(chunk.begin(), chunk.end());
    auto rows = Conn(ctx, db_).Query(
        ctx,
        "SELECT id FROM notifications WHERE user_id IS NULL AND read_at IS NULL AND id IN (" +
            qmarks(chunk.size()) + ")",
        args);
    if (!rows) return base::Fail(base::Wrap(rows.error(), "sqlite: find broadcasts"));
    IDs found = TRY(CollectIDs(std::move(rows)));
    if (found.empty()) continue;
    std::string values;
    std::vector<sql::Value> marks;
    for (int64_t id : found) {
      values += values.empty() ? "(?, ?)" : ", (?, ?)";
      marks.emplace_back(id);
      marks.emplace_back(reader_id);
    }
    auto res = Conn(ctx, db_).Exec(
        ctx,
        Upsert("INSERT INTO notification_reads (notification_id, user_id) VALUES " + values +
               " ON CONFLICT(notification_id, user_id) DO UPDATE SET notification_id=excluded.notification_id"),
        marks);
    if (!res) return base::Fail(base::Wrap(res.error(), "sqlite: mark broadcasts read"));
  }
  return base::Ok();
}

base::Result<void> Store::MarkAllBroadcastsRead(const base::Context& ctx, int64_t reader_id) {
  if (reader_id <= 0) return base::Ok();
  int64_t newest = 0;
  auto st = Conn(ctx, db_).QueryRow(ctx, "SELECT COALESCE(MAX(id), 0) FROM notifications").Scan(newest);
  if (!st) return base::Fail(base::Wrap(st.error(), "sqlite: newest notification"));
  if (newest == 0) return base::Ok();
  // read_at is set before through_id: MySQL assigns left to right, so both
  // tests see the stored mark.
  auto res = Conn(ctx, db_).Exec(
      ctx,
      Upsert("INSERT INTO notification_read_through (user_id, through_id, read_at) VALUES (?, ?, CURRENT_TIMESTAMP)"
             " ON CONFLICT(user_id) DO UPDATE SET"
             " read_at=CASE WHEN excluded.through_id>notification_read_through.through_id THEN excluded.read_at"
             " ELSE notification_read_through.read_at END,"
             " through_id=CASE WHEN excluded.through_id>notification_read_through.through_id THEN excluded.through_id"
             " ELSE notification_read_through.through_id END"),
      reader_id, newest);
  if (!res) return base::Fail(base::Wrap(res.error(), "sqlite: mark all broadcasts read"));
  auto del = Conn(ctx, db_).Exec(ctx, "DELETE FROM notification_reads WHERE user_id=? AND notification_id<=?",
                                 reader_id, newest);
  if (!del) return base::Fail(base::Wrap(del.error(), "sqlite: drop overtaken marks"));
  return base::Ok();
}

base::Result<void> Store::UpdateWebhookStatus(const base::Context& ctx, int64_t id, std::string_view status,
                                              std::string_view error) {
  auto res = Conn(ctx, db_).Exec(ctx, "UPDATE notifications SET webhook_status=?, webhook_error=? WHERE id=?", status,
                                 error, id);
  if (!res) return base::Fail(base::Wrap(res.error(), "sqlite: update webhook status"));
  return base::Ok();
}

// ---- webhook targets ------------------------------------------------------------------

base::Result<model::WebhookTarget> Store::CreateWebhookTarget(const base::Context& ctx,
                                                              const model::WebhookTarget& t) {
  if (t.Name.empty() || t.URL.empty()) return base::Fail("sqlite: webhook target missing name/url");
  TRY(RequireSealed("sqlite: webhook signing secret", t.Secret));
  auto res = InsertID(ctx, *this, "INSERT INTO webhook_targets (name, url, secret, events, enabled, lang, created_at)"
                                 " VALUES (?, ?, ?, ?, ?, ?, CURRENT_TIMESTAMP)",
                                 t.Name, t.URL, t.Secret, t.Events, int64_t{t.Enabled ? 1 : 0}, t.Lang);
  if (!res) return base::Fail(base::Wrap(res.error(), "sqlite: insert webhook target"));
  return GetWebhookTarget(ctx, *res);
}

base::Result<model::WebhookTarget> Store::GetWebhookTarget(const base::Context& ctx, int64_t id) {
  sql::Row row =
      Conn(ctx, db_).QueryRow(ctx, fmt::format("SELECT {} FROM webhook_targets WHERE id=?", kWebhookColumns), id);
  return scanWebhookTarget(row);
}

base::Result<std::vector<model::WebhookTarget>> Store::ListWebhookTargets(const base::Context& ctx) {
  auto rows = Conn(ctx, db_).Query(ctx, fmt::format("SELECT {} FROM webhook_targets ORDER BY id", kWebhookColumns));
  if (!rows) return base::Fail(base::Wrap(rows.error(), "sqlite: list webhook targets"));
  return CollectRows(*rows, &scanWebhookTarget);
}

base::Result<void> Store::UpdateWebhookTarget(const base::Context& ctx, const model::WebhookTarget& t) {
  if (t.ID == 0 || t.Name.empty() || t.URL.empty()) return base::Fail("sqlite: webhook target missing id/name/url");
  TRY(RequireSealed("sqlite: webhook signing secret", t.Secret));
  auto res = Conn(ctx, db_).Exec(ctx,
                                 "UPDATE webhook_targets SET name=?, url=?, secret=?, events=?, enabled=?, lang=?"
                                 " WHERE id=?",
                                 t.Name, t.URL, t.Secret, t.Events, int64_t{t.Enabled ? 1 : 0}, t.Lang, t.ID);
  if (!res) return base::Fail(base::Wrap(res.error(), "sqlite: update webhook target"));
  // MySQL counts only rows whose values changed: a row that is there but
  // kept its values is updated too.
  if (TRY(res->RowsAffected()) > 0) return base::Ok();
  int64_t one = 0;
  TRY(Conn(ctx, db_).QueryRow(ctx, "SELECT 1 FROM webhook_targets WHERE id=?", t.ID).Scan(one));
  return base::Ok();
}

base::Result<void> Store::DeleteWebhookTarget(const base::Context& ctx, int64_t id) {
  auto res = Conn(ctx, db_).Exec(ctx, "DELETE FROM webhook_targets WHERE id=?", id);
  if (!res) return base::Fail(base::Wrap(res.error(), "sqlite: delete webhook target"));
  if (TRY(res->RowsAffected()) == 0) return base::Fail(sql::kErrNoRows);
  return base::Ok();
}

base::Result<void> Store::UpdateWebhookTargetDelivery(const base::Context& ctx, int64_t id, int64_t status,
                                                      std::string_view error, Time at) {
  std::optional<std::string> err;
  if (!error.empty()) err = std::string(error);
  auto res = Conn(ctx, db_).Exec(
      ctx, "UPDATE webhook_targets SET last_status=?, last_error=?, last_delivery_at=? WHERE id=?", status, err, at, id);
  if (!res) return base::Fail(base::Wrap(res.error(), "sqlite: update webhook target delivery"));
  return base::Ok();
}

// ---- settings ----------------------------------------------------------------------------

base::Result<model::NotificationSettings> Store::GetNotificationSettings(const base::Context& ctx, int64_t user_id) {
  model::NotificationSettings s;
  s.UserID = user_id;
  int64_t enabled = 1;
  std::string muted, urgent;
  auto st = Conn(ctx, db_)
                .QueryRow(ctx,
                          "SELECT user_id, in_app_enabled, muted_events, COALESCE(urgent_overrides, '')"
                          " FROM notification_settings WHERE user_id=?",
                          user_id)
                .Scan(s.UserID, enabled, muted, urgent);
  if (!st) {
    if (!base::Is(st.error(), sql::kErrNoRows)) return base::Fail(base::Wrap(st.error(), "sqlite: get notif settings"));
    s.UserID = user_id;
    s.InAppEnabled = true;
    s.MutedEventsRaw = "[]";
    return s;
  }
  s.InAppEnabled = enabled != 0;
  s.MutedEventsRaw = muted.empty() ? std::string("[]") : std::move(muted);
  s.UrgentOverridesRaw = std::move(urgent);
  return s;
}

base::Result<void> Store::UpsertNotificationSettings(const base::Context& ctx, const model::NotificationSettings& s) {
  if (s.UserID <= 0) return base::Fail("sqlite: invalid notif settings");
  auto res = Conn(ctx, db_).Exec(
      ctx,
      Upsert("INSERT INTO notification_settings (user_id, in_app_enabled, muted_events, urgent_overrides, updated_at)"
             " VALUES (?, ?, ?, ?, CURRENT_TIMESTAMP) ON CONFLICT(user_id) DO UPDATE SET"
             " in_app_enabled=excluded.in_app_enabled, muted_events=excluded.muted_events,"
             " urgent_overrides=CASE WHEN excluded.urgent_overrides IS NULL THEN notification_settings.urgent_overrides"
             " WHEN excluded.urgent_overrides='' THEN NULL ELSE excluded.urgent_overrides END,"
             " updated_at=excluded.updated_at"),
      s.UserID, int64_t{s.InAppEnabled ? 1 : 0}, s.MutedEventsRaw.empty() ? std::string("[]") : s.MutedEventsRaw.text,
      urgentOverridesValue(s.UrgentOverridesRaw));
  if (!res) return base::Fail(base::Wrap(res.error(), "sqlite: upsert notif settings"));
  return base::Ok();
}

}  // namespace tavmo::db::sqlstore

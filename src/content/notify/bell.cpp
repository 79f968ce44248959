// The reading side of the notification service: bells, the history, unread
// counts, read marks and each person's settings.
#include <algorithm>
#include <set>

#include "base/strings.h"
#include "catalogue/db/not_found.h"
#include "catalogue/db/store.h"
#include "catalogue/model/json.h"
#include "content/notify/digests.h"
#include "content/notify/service.h"
#include "kit/syspath/syspath.h"

namespace tavmo::notify {

namespace {

const std::vector<std::string> kFileEvents = {"file.uploaded", "file.updated", "file.moved", "file.trashed",
                                              "file.deleted"};
const std::vector<std::string> kOperatorHiddenEvents = {"e2e.request_created"};
const std::vector<std::string> kEveryoneEvents = {"admin_test", "plugin.notice"};
const std::vector<std::string> kTenantAdminEvents = {
    "file.infected",   "file.upload_failed",   "plugin.notice",       "drop.received", "e2e.escrow_used",
    "e2e.password_changed", "e2e.request_created", "share.created", "comment.added"};
const std::vector<std::string> kMemberEvents = {"file.infected", "file.upload_failed", "admin_test", "plugin.notice"};

constexpr int64_t kWalkPage = 500;
constexpr int64_t kWalkLimit = 5000;

bool In(const std::vector<std::string>& list, std::string_view event) {
  return std::find(list.begin(), list.end(), event) != list.end();
}

bool NewerThan(const model::Notification& a, const model::Notification& b) {
  return a.CreatedAt > b.CreatedAt || (a.CreatedAt == b.CreatedAt && a.ID > b.ID);
}

std::vector<model::Notification> MergeNewestFirst(std::vector<model::Notification> a, std::vector<model::Notification> b) {
  std::vector<model::Notification> out;
  out.reserve(a.size() + b.size());
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (NewerThan(a[i], b[j])) {
      out.push_back(std::move(a[i++]));
    } else {
      out.push_back(std::move(b[j++]));
    }
  }
  for (; i < a.size(); ++i) out.push_back(std::move(a[i]));
  for (; j < b.size(); ++j) out.push_back(std::move(b[j]));
  return out;
}

int64_t Window(int64_t limit, int64_t offset) { return (limit >= 1 && limit <= 500 ? limit : 50) + std::max<int64_t>(offset, 0); }

db::Page<model::Notification> Slice(std::vector<model::Notification> merged, int64_t offset, int64_t want, int64_t total) {
  db::Page<model::Notification> out;
  out.Total = total;
  size_t from = size_t(std::max<int64_t>(offset, 0));
  size_t to = std::min(merged.size(), size_t(want));
  for (size_t i = from; i < to; ++i) out.Items.push_back(std::move(merged[i]));
  return out;
}

}  // namespace

// The LIKE patterns that hide rows whose body names a reserved folder.
const std::vector<std::string>& ReservedPathPatterns() {
  static const std::vector<std::string> patterns = [] {
    std::vector<std::string> out;
    for (std::string_view n : {syspath::kTrash, syspath::kVersions, syspath::kThumbs, syspath::kOpenWith, syspath::kDrafts}) {
      std::string name(n);
      out.push_back(name);
      out.push_back(name + "/%");
      out.push_back("/" + name);
      out.push_back("/" + name + "/%");
    }
    return out;
  }();
  return patterns;
}

model::BroadcastFilter BellFilter(Bell b) {
  model::BroadcastFilter f;
  switch (b) {
    case Bell::Admin: f.Except = kFileEvents; break;
    case Bell::TenantAdmin: f.Only = kTenantAdminEvents; break;
    case Bell::Member: f.Only = kMemberEvents; break;
    case Bell::Operator:
      f.Except = kFileEvents;
      f.Except.insert(f.Except.end(), kOperatorHiddenEvents.begin(), kOperatorHiddenEvents.end());
      break;
  }
  return f;
}

void to_json(nlohmann::json& j, const PersonDigestView& v) {
  j = nlohmann::json{{"window_minutes", v.WindowMinutes}, {"urgent_events", v.UrgentEvents},
                     {"default_urgent", v.DefaultUrgent}, {"events", v.Events}, {"admin_events", v.AdminEvents}};
}

bool Unconfined(Bell b) { return b == Bell::Admin || b == Bell::Operator; }

bool Admits(Bell b, std::string_view event) {
  switch (b) {
    case Bell::Admin: return !In(kFileEvents, event);
    case Bell::TenantAdmin: return In(kTenantAdminEvents, event);
    case Bell::Member: return !In(AdminEvents(), event) && In(kMemberEvents, event);
    case Bell::Operator: return !In(kFileEvents, event) && !In(kOperatorHiddenEvents, event);
  }
  return false;
}

bool NamesAFile(std::string_view meta) {
  if (meta.empty()) return false;
  auto j = nlohmann::json::parse(meta, nullptr, false);
  if (!j.is_object() || !j.contains("node") || !j["node"].is_object()) return false;
  const auto& n = j["node"];
  auto full = [&](const char* k) { return n.contains(k) && n[k].is_string() && !n[k].get<std::string>().empty(); };
  return full("path") || full("name");
}

std::string BroadcastAudience(const model::Notification& row) {
  if (row.UserID) return {};
  if (In(kFileEvents, row.Event)) return "nobody";
  if (!Admits(Bell::Member, row.Event)) return "admins";
  if (In(kEveryoneEvents, row.Event) && !NamesAFile(row.MetaJSON.text)) return "everyone";
  return "viewers";
}

namespace {

// Whether p may name one of tavmo's own folders: each of their names (and
// ".keepdir") holds one of these, so a path without any is never one.
bool mayBeReserved(std::string_view p) {
  for (std::string_view name : {syspath::kTrash, syspath::kVersions, syspath::kThumbs, syspath::kOpenWith,
                                syspath::kDrafts, std::string_view(".keepdir")})
    if (p.find(name) != std::string_view::npos) return true;
  return false;
}

bool reservedString(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return false;
  const auto& p = it->get_ref<const std::string&>();
  return mayBeReserved(p) && (syspath::Hidden(p) || syspath::OpenWithOriginal(p).has_value());
}

// Whether the person view could change or drop a row of this meta: a
// "trash_path" to remove, a node, target, "from" or "to" naming one of
// tavmo's own folders.
bool personViewTouches(const nlohmann::json& meta) {
  if (meta.contains("trash_path")) return true;
  if (auto n = meta.find("node"); n != meta.end() && n->is_object() && reservedString(*n, "path")) return true;
  if (auto t = meta.find("target"); t != meta.end() && t->is_object() && reservedString(*t, "path")) return true;
  return reservedString(meta, "from") || reservedString(meta, "to");
}

std::optional<model::NotificationTarget> targetOf(const nlohmann::json& meta) {
  auto it = meta.find("target");
  if (it == meta.end() || !it->is_object()) return std::nullopt;
  try {
    auto t = it->get<model::NotificationTarget>();
    if (t.Kind.empty() || t.Kind == "none") return std::nullopt;
    return t;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

// Cleans a row read back in place (false: it must not be shown); with
// hydrate its target is read from the meta too.
bool sanitizeRowInPlace(model::Notification& row, const base::Logger& log, bool hydrate) {
  if (row.MetaJSON.text.empty()) {
    if (hydrate) row.HydrateTarget();
    return true;
  }
  auto meta = nlohmann::json::parse(row.MetaJSON.text, nullptr, false);
  if (!meta.is_object()) {
    if (hydrate) row.HydrateTarget();
    return true;
  }
  // Most rows are about ordinary files: the view leaves them as they are,
  // and a meta written by the service needs no writing again (one holding
  // markup characters as they stand is written again, escaped).
  if (!personViewTouches(meta) && row.MetaJSON.text.find_first_of("<>&") == std::string::npos) {
    if (hydrate) row.Target = targetOf(meta);
    return true;
  }
  Event e;
  e.Event = row.Event;
  e.Body = row.Body;
  if (meta.contains("node") && meta["node"].is_object()) {
    const auto& n = meta["node"];
    NodeRef ref;
    if (n.contains("storage_id") && n["storage_id"].is_number_integer()) ref.StorageID = n["storage_id"].get<int64_t>();
    if (n.contains("path") && n["path"].is_string()) ref.Path = n["path"].get<std::string>();
    if (n.contains("name") && n["name"].is_string()) ref.Name = n["name"].get<std::string>();
    if (n.contains("size") && n["size"].is_number_integer()) ref.Size = n["size"].get<int64_t>();
    e.Node = ref;
  }
  if (meta.contains("share") && meta["share"].is_object()) e.Share = meta["share"];
  if (meta.contains("actor") && meta["actor"].is_object()) {
    const auto& a = meta["actor"];
    ActorRef ref;
    if (a.contains("id") && a["id"].is_number_integer()) ref.ID = a["id"].get<int64_t>();
    if (a.contains("email") && a["email"].is_string()) ref.Email = a["email"].get<std::string>();
    e.Actor = ref;
  }
  if (meta.contains("target") && meta["target"].is_object()) {
    try {
      e.Target = meta["target"].get<model::NotificationTarget>();
    } catch (const nlohmann::json::exception&) {
      e.Target.reset();
    }
  }
  for (const char* key : {"node", "share", "actor", "target"}) meta.erase(key);
  e.Meta = std::move(meta);
  auto viewed = PersonView(std::move(e));
  if (!viewed) {
    log.Debug("notify: hiding a row about tavmo's own directories", {{"id", row.ID}, {"event", row.Event}});
    return false;
  }
  if (viewed->Meta->is_object()) viewed->Meta->erase("trash_path");
  row.MetaJSON = EncodeJSON(StoredMeta(*viewed));
  row.Body = viewed->Body;
  if (hydrate) row.HydrateTarget();
  return true;
}

}  // namespace

std::optional<model::Notification> SanitizeRow(const model::Notification& row, const base::Logger& log) {
  model::Notification out = row;
  if (!sanitizeRowInPlace(out, log, false)) return std::nullopt;
  return out;
}

Notifications::BellPrefs Notifications::bellPrefs(const base::Context& ctx, std::optional<int64_t> user, Bell bell) const {
  BellPrefs p;
  if (!user) return p;
  if (bell == Bell::Member) p.muted = AdminEvents();
  auto settings = o_.Store->GetNotificationSettings(ctx, *user);
  if (!settings) {
    if (!db::IsNotFound(settings.error()))
      o_.Log.Warn("notify: read notification settings", {{"user_id", *user}, {"err", settings.error()}});
    return p;
  }
  for (auto& m : settings->MutedList()) p.muted.push_back(std::move(m));
  p.on = settings->InAppEnabled;
  return p;
}

base::Result<Notifications::ReadPage> Notifications::read(const base::Context& ctx, std::optional<int64_t> user,
                                                          bool unread_only, const std::vector<std::string>& muted,
                                                          int64_t limit, int64_t offset,
                                                          const model::BroadcastFilter& filter) const {
  auto page = o_.Store->ListNotifications(ctx, user, unread_only, muted, ReservedPathPatterns(), filter, limit, offset);
  if (!page) return base::Fail(page.error());
  ReadPage out;
  out.raw = page->Items.size();
  if (!page->Items.empty()) out.last = page->Items.back().ID;
  out.page.Total = page->Total;
  out.page.Items.reserve(page->Items.size());
  for (auto& row : page->Items) {
    if (!sanitizeRowInPlace(row, o_.Log, true)) {
      if (out.page.Total > 0) --out.page.Total;
      continue;
    }
    if (user && filter.Digest && !row.ReadAt && filter.Digest->IsQuiet(row)) row.ReadAt = row.CreatedAt;
    out.page.Items.push_back(std::move(row));
  }
  if (!user) {
    nameOwners(ctx, out.page.Items);
    for (auto& row : out.page.Items) {
      row.Audience = BroadcastAudience(row);
      row.AdminsOnly = row.Audience == "admins";
    }
  }
  return out;
}

void Notifications::nameOwners(const base::Context& ctx, std::vector<model::Notification>& rows) const {
  std::vector<int64_t> ids;
  for (const auto& r : rows)
    if (r.UserID && std::find(ids.begin(), ids.end(), *r.UserID) == ids.end()) ids.push_back(*r.UserID);
  if (ids.empty()) return;
  auto names = o_.Store->GetUserDisplayNames(ctx, ids);
  if (!names) return;
  for (auto& r : rows) {
    if (!r.UserID) continue;
    auto it = names->find(*r.UserID);
    r.UserName = it == names->end() ? std::string() : it->second;
  }
}

base::Result<db::Page<model::Notification>> Notifications::History(const base::Context& ctx, int64_t reader,
                                                                   bool unread_only, int64_t limit, int64_t offset) {
  model::BroadcastFilter f;
  f.ReaderID = reader;
  auto r = read(ctx, std::nullopt, unread_only, {}, limit, offset, f);
  if (!r) return base::Fail(r.error());
  return std::move(r->page);
}

base::Result<db::Page<model::Notification>> Notifications::List(const base::Context& ctx, std::optional<int64_t> user,
                                                                Bell bell, bool unread_only, int64_t limit,
                                                                int64_t offset) {
  if (!user) return History(ctx, 0, unread_only, limit, offset);
  model::BroadcastFilter f = BellFilter(bell);
  f.ReaderID = *user;
  f.Digest = quietFilter(ctx, *user, bell, {}, true);
  BellPrefs prefs = bellPrefs(ctx, user, bell);
  if (!prefs.on) return db::Page<model::Notification>{};
  auto r = read(ctx, user, unread_only, prefs.muted, limit, offset, f);
  if (!r) return base::Fail(r.error());
  return std::move(r->page);
}

base::Result<std::vector<model::Notification>> Notifications::walk(const base::Context& ctx, int64_t user,
                                                                   bool unread_only,
                                                                   const std::vector<std::string>& muted,
                                                                   const RowFilter& keep,
                                                                   const model::BroadcastFilter& filter) const {
  std::vector<model::Notification> kept;
  // Each page starts after the last row of the one before (rows made
  // meanwhile neither shift the pages nor come twice); a short page ends
  // the walk, so the pages need no total.
  model::BroadcastFilter pages = filter;
  pages.NoTotal = true;
  for (int64_t seen = 0; seen < kWalkLimit;) {
    auto r = read(ctx, user, unread_only, muted, kWalkPage, 0, pages);
    if (!r) return base::Fail(r.error());
    for (auto& row : r->page.Items)
      if (keep(row)) kept.push_back(std::move(row));
    seen += kWalkPage;
    if (int64_t(r->raw) < kWalkPage) break;
    pages.AfterRow = r->last;
  }
  return kept;
}

base::Result<db::Page<model::Notification>> Notifications::ListVisible(const base::Context& ctx, int64_t user, Bell bell,
                                                                       bool unread_only, int64_t limit, int64_t offset,
                                                                       const RowFilter& broadcasts,
                                                                       const RowFilter& own) {
  if (!broadcasts) return List(ctx, user, bell, unread_only, limit, offset);
  model::BroadcastFilter f = BellFilter(bell);
  f.ReaderID = user;
  f.Digest = quietFilter(ctx, user, bell, broadcasts, !own);
  BellPrefs prefs = bellPrefs(ctx, user, bell);
  if (!prefs.on) return db::Page<model::Notification>{};
  model::BroadcastFilter onlyBroadcasts = f;
  onlyBroadcasts.BroadcastsOnly = true;
  auto kept = walk(ctx, user, unread_only, prefs.muted, broadcasts, onlyBroadcasts);
  if (!kept) return base::Fail(kept.error());
  int64_t want = Window(limit, offset);
  model::BroadcastFilter ownOnly = f;
  ownOnly.OwnOnly = true;
  if (own) {
    auto mine = walk(ctx, user, unread_only, prefs.muted, own, ownOnly);
    if (!mine) return base::Fail(mine.error());
    auto merged = MergeNewestFirst(std::move(*mine), std::move(*kept));
    int64_t total = int64_t(merged.size());
    return Slice(std::move(merged), offset, want, total);
  }
  std::vector<model::Notification> mine;
  int64_t personalTotal = 0;
  for (int64_t pageOffset = 0;; pageOffset += kWalkPage) {
    int64_t ask = std::max<int64_t>(1, std::min(want - pageOffset, kWalkPage));
    auto r = read(ctx, user, unread_only, prefs.muted, ask, pageOffset, ownOnly);
    if (!r) return base::Fail(r.error());
    if (pageOffset == 0) personalTotal = r->page.Total;
    for (auto& row : r->page.Items) mine.push_back(std::move(row));
    if (int64_t(mine.size()) >= want || int64_t(r->raw) < ask || pageOffset + kWalkPage >= r->page.Total) break;
  }
  int64_t total = int64_t(kept->size()) + personalTotal;
  return Slice(MergeNewestFirst(std::move(mine), std::move(*kept)), offset, want, total);
}

base::Result<int64_t> Notifications::UnreadCount(const base::Context& ctx, std::optional<int64_t> user, Bell bell) {
  model::BroadcastFilter f;
  if (user) {
    f = BellFilter(bell);
    f.ReaderID = *user;
    f.Digest = quietFilter(ctx, *user, bell, {}, true);
  }
  BellPrefs prefs = bellPrefs(ctx, user, bell);
  if (!prefs.on) return 0;
  return o_.Store->UnreadNotificationCount(ctx, user, prefs.muted, ReservedPathPatterns(), f);
}

base::Status Notifications::MarkRead(const base::Context& ctx, int64_t row, std::optional<int64_t> user) {
  return o_.Store->MarkNotificationRead(ctx, row, user);
}

base::Status Notifications::MarkAllRead(const base::Context& ctx, std::optional<int64_t> user) {
  return o_.Store->MarkAllNotificationsRead(ctx, user);
}

base::Status Notifications::MarkBroadcastsRead(const base::Context& ctx, int64_t user, const std::vector<int64_t>& rows) {
  return o_.Store->MarkBroadcastsRead(ctx, user, rows);
}

base::Status Notifications::MarkAllBroadcastsRead(const base::Context& ctx, int64_t user) {
  return o_.Store->MarkAllBroadcastsRead(ctx, user);
}

base::Result<std::optional<model::NotificationSettings>> Notifications::GetSettings(const base::Context& ctx,
                                                                                   int64_t user) {
  auto s = o_.Store->GetNotificationSettings(ctx, user);
  if (!s) {
    if (db::IsNotFound(s.error())) return std::optional<model::NotificationSettings>();
    return base::Fail(s.error());
  }
  return std::optional<model::NotificationSettings>(std::move(*s));
}

base::Status Notifications::UpsertSettings(const base::Context& ctx, const model::NotificationSettings& settings) {
  return o_.Store->UpsertNotificationSettings(ctx, settings);
}

}  // namespace tavmo::notify

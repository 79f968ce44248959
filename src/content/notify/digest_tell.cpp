// Telling digests: settling a person's held rows when their window has
// passed (or at once when forced), the transaction that moves the person's
// digest point, the digest event with its folder groups, the digest mail,
// and the loop that visits every person whose digest is due.
#include <algorithm>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/defer.h"
#include "base/strings.h"
#include "catalogue/db/not_found.h"
#include "catalogue/db/store.h"
#include "catalogue/model/accounts.h"
#include "content/notify/compose.h"
#include "content/notify/service.h"
#include "edge/srvtext/srvtext.h"

namespace tavmo::notify {

namespace {

constexpr int64_t kDigestMostRows = 2000;
constexpr int64_t kDigestPage = 500;
constexpr size_t kDigestMostGroups = 20;
constexpr int64_t kDigestDuePerPass = 100;

inline const base::Sentinel kErrDigestTold{"notify: digest already told"};

int SeverityRank(std::string_view s) {
  if (s == "warning") return 1;
  if (s == "error") return 2;
  if (s == "critical") return 3;
  return 0;
}

bool AmongAdminParts(std::string_view e) {
  const auto& admin = AdminEvents();
  return std::find(admin.begin(), admin.end(), e) != admin.end() || e == "tenant_domain_suspended" ||
         e == "tenant_domain_restored";
}

// What places a stored row: its node, target, encryption root and mail
// hints.
struct placeMeta {
  int64_t nodeStorage = 0;
  std::string nodePath;
  std::string targetKind, targetStorage, targetPath;
  std::string e2eRoot;
  bool mail = false;
  std::string link;
};

std::optional<placeMeta> PlaceMetaOf(const model::Notification& row) {
  auto j = nlohmann::json::parse(row.MetaJSON.text.empty() ? std::string_view("{}") : std::string_view(row.MetaJSON.text),
                                 nullptr, false);
  if (!j.is_object()) return std::nullopt;
  placeMeta m;
  auto text = [](const nlohmann::json& o, const char* k) {
    return o.contains(k) && o[k].is_string() ? o[k].get<std::string>() : std::string();
  };
  if (j.contains("node") && j["node"].is_object()) {
    const auto& n = j["node"];
    if (n.contains("storage_id") && n["storage_id"].is_number_integer()) m.nodeStorage = n["storage_id"].get<int64_t>();
    m.nodePath = text(n, "path");
  }
  if (j.contains("target") && j["target"].is_object()) {
    const auto& t = j["target"];
    m.targetKind = text(t, "kind");
    m.targetStorage = text(t, "storage");
    m.targetPath = text(t, "path");
  }
  m.e2eRoot = text(j, "e2e_root");
  if (j.contains("mail") && j["mail"].is_object()) {
    m.mail = true;
    m.link = text(j["mail"], "link");
  }
  return m;
}

// The folder part of a path inside a storage ("" for the root).
std::string digestParentOf(std::string_view p) {
  std::string s(p);
  std::replace(s.begin(), s.end(), '\\', '/');
  std::string t(base::Trim(s, "/"));
  size_t slash = t.rfind('/');
  if (slash == std::string::npos) return "";
  std::string dir = t.substr(0, slash);
  if (dir == "." || dir == "/") return "";
  return dir;
}

// Whether a folder of a storage lies below an encryption root written
// "storage://path"; the root folder itself does not.
bool digestBelowRoot(std::string_view root, std::string_view storage, std::string_view folder) {
  size_t sep = root.find("://");
  if (sep == std::string_view::npos || root.substr(0, sep) != storage) return false;
  std::string rootPath(base::Trim(root.substr(sep + 3), "/"));
  std::string f(base::Trim(folder, "/"));
  if (rootPath.empty()) return !f.empty();
  return f.starts_with(rootPath + "/");
}

std::string digestPartKey(std::string_view event) {
  if (AmongAdminParts(event)) return "admin";
  const auto& known = KnownEvents();
  if (event == "admin_test" || std::find(known.begin(), known.end(), event) == known.end()) return "other";
  std::string k(event);
  std::replace(k.begin(), k.end(), '.', '_');
  return k;
}

// The parts of a count map: known events in their order, then the others
// by name, each under its part key, counts of one key added up.
nlohmann::json digestPartsOf(const std::map<std::string, int64_t>& counts) {
  std::vector<std::string> order;
  for (const auto& e : KnownEvents())
    if (auto it = counts.find(e); it != counts.end() && it->second > 0) order.push_back(e);
  const auto& known = KnownEvents();
  for (const auto& [e, n] : counts)
    if (std::find(known.begin(), known.end(), e) == known.end()) order.push_back(e);
  std::vector<std::pair<std::string, int64_t>> parts;
  for (const auto& e : order) {
    std::string key = digestPartKey(e);
    auto it = std::find_if(parts.begin(), parts.end(), [&](const auto& p) { return p.first == key; });
    if (it == parts.end()) {
      parts.emplace_back(key, counts.at(e));
    } else {
      it->second += counts.at(e);
    }
  }
  nlohmann::json out = nlohmann::json::array();
  for (const auto& [k, n] : parts) out.push_back({{"key", k}, {"count", n}});
  return out;
}

struct digestGroup {
  std::string storage, path, name, e2eRoot;
  bool encrypted = false;
  int64_t count = 0;
  std::map<std::string, int64_t> counts;
  size_t first = 0;
};

struct digestFoldersOf {
  std::vector<digestGroup> groups;
  std::map<std::string, int64_t> other;
  int64_t moreFolders = 0, moreCount = 0;
};

nlohmann::json GroupJSON(const digestGroup& g) {
  nlohmann::json j = nlohmann::json::object();
  if (!g.storage.empty()) j["storage"] = g.storage;
  j["path"] = g.path;
  if (!g.name.empty()) j["name"] = g.name;
  if (g.encrypted) j["encrypted"] = true;
  if (!g.e2eRoot.empty()) j["e2e_root"] = g.e2eRoot;
  j["count"] = g.count;
  nlohmann::json counts = nlohmann::json::object();
  for (const auto& [e, n] : g.counts) counts[e] = n;
  j["counts"] = std::move(counts);
  j["parts"] = digestPartsOf(g.counts);
  return j;
}

// Groups the told rows by the folder they are about.
digestFoldersOf DigestFolders(const std::vector<model::Notification>& rows,
                                     const std::function<std::string(int64_t)>& storageName) {
  digestFoldersOf out;
  std::map<int64_t, std::string> names;
  std::map<std::string, size_t> index;
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    auto m = PlaceMetaOf(row);
    std::optional<std::pair<std::string, std::string>> at;  // storage, folder
    if (m) {
      if (!m->targetStorage.empty() && m->targetKind == "dir") {
        at = {m->targetStorage, std::string(base::Trim(m->targetPath, "/"))};
      } else if (!m->targetStorage.empty() && (m->targetKind == "file" || m->targetKind == "trash")) {
        at = {m->targetStorage, digestParentOf(m->targetPath)};
      } else if (m->nodeStorage != 0 && !base::Trim(m->nodePath, "/").empty()) {
        auto it = names.find(m->nodeStorage);
        if (it == names.end()) it = names.emplace(m->nodeStorage, storageName(m->nodeStorage)).first;
        if (!it->second.empty()) at = {it->second, digestParentOf(m->nodePath)};
      }
    }
    if (!at) {
      ++out.other[row.Event];
      continue;
    }
    std::string key = at->first + std::string(1, '\0') + at->second;
    auto it = index.find(key);
    if (it == index.end()) {
      digestGroup g;
      g.storage = at->first;
      g.path = at->second;
      size_t slash = g.path.rfind('/');
      g.name = g.path.empty() ? g.storage : (slash == std::string::npos ? g.path : g.path.substr(slash + 1));
      g.first = i;
      if (!m->e2eRoot.empty() && digestBelowRoot(m->e2eRoot, g.storage, g.path)) {
        g.encrypted = true;
        g.e2eRoot = m->e2eRoot;
        g.name.clear();
      }
      it = index.emplace(key, out.groups.size()).first;
      out.groups.push_back(std::move(g));
    }
    digestGroup& g = out.groups[it->second];
    ++g.count;
    ++g.counts[row.Event];
  }
  std::stable_sort(out.groups.begin(), out.groups.end(), [](const digestGroup& a, const digestGroup& b) {
    return a.count > b.count || (a.count == b.count && a.first < b.first);
  });
  if (out.groups.size() > kDigestMostGroups) {
    for (size_t i = kDigestMostGroups; i < out.groups.size(); ++i) {
      ++out.moreFolders;
      out.moreCount += out.groups[i].count;
    }
    out.groups.resize(kDigestMostGroups);
  }
  return out;
}

}  // namespace

Event Notifications::digestEvent(const base::Context& ctx, int64_t user, const std::vector<model::Notification>& rows,
                                 base::Time at) const {
  Event e;
  e.Event = "notification.digest";
  e.Severity = "info";
  for (const auto& r : rows)
    if (SeverityRank(r.Severity) > SeverityRank(e.Severity)) e.Severity = r.Severity;
  digestFoldersOf f = DigestFolders(rows, [&](int64_t id) { return storageName(ctx, id); });
  nlohmann::json meta = nlohmann::json::object();
  meta["count"] = int64_t(rows.size());
  nlohmann::json groups = nlohmann::json::array();
  for (const auto& g : f.groups) groups.push_back(GroupJSON(g));
  meta["groups"] = std::move(groups);
  if (!rows.empty()) {
    meta["window_start"] = base::FormatRFC3339(rows.front().CreatedAt);
    meta["window_end"] = base::FormatRFC3339(rows.back().CreatedAt);
  }
  meta["recipient"] = {{"id", user}};
  if (!f.other.empty()) {
    nlohmann::json other = nlohmann::json::object();
    for (const auto& [ev, n] : f.other) other[ev] = n;
    meta["other"] = std::move(other);
    meta["other_parts"] = digestPartsOf(f.other);
  }
  if (f.moreFolders > 0) {
    meta["more_folders"] = f.moreFolders;
    meta["more_count"] = f.moreCount;
  }
  if (rows.size() == 1) {
    const auto& r = rows.front();
    auto rowMeta = nlohmann::json::parse(r.MetaJSON.text.empty() ? std::string_view("{}") : std::string_view(r.MetaJSON.text),
                                         nullptr, false);
    meta["item"] = {{"id", r.ID},
                    {"event", r.Event},
                    {"title", r.Title},
                    {"body", r.Body},
                    {"meta", rowMeta.is_discarded() ? nlohmann::json::object() : rowMeta}};
  }
  model::NotificationTarget t;
  t.Kind = "none";
  if (rows.size() == 1 && rows.front().Target) {
    t = *rows.front().Target;
  } else if (f.groups.size() == 1 && f.other.empty() && f.moreFolders == 0 && !f.groups.front().encrypted) {
    t.Kind = "dir";
    t.Storage = f.groups.front().storage;
    t.Path = f.groups.front().path;
  }
  e.Target = std::move(t);
  e.Meta = std::move(meta);
  e.TS = at;
  e.At = at;
  e.UserID = user;
  Said said = SayEvent(srvtext::Pick({}), e);
  e.Title = said.Title;
  e.Body = said.Body;
  return e;
}

base::Result<bool> Notifications::SettleDigest(const base::Context& ctx, int64_t user, const ReaderView& view,
                                               bool force) {
  if (!digest_ || !o_.Store) return false;
  personDigest p = person(ctx, user);
  auto state = TRY(o_.Store->DigestState(ctx, user));
  base::Time now = clock();
  if (!state) {
    if (!p.quiet.empty()) TRY(o_.Store->EnsureDigestState(ctx, user));
    return false;
  }
  const int64_t point = state->ThroughID;
  const std::optional<base::Time> due = state->DueAt;
  if (!force) {
    if (!p.quiet.empty() && due && *due > now) return false;
    if (p.quiet.empty()) {
      if (due) (void)o_.Store->ClearDigestDue(ctx, user, now);
      return false;
    }
  }
  model::BroadcastFilter f = BellFilter(view.bell);
  f.ReaderID = user;
  model::DigestFilter held;
  held.After = point;
  held.Quiet = p.quiet;
  held.Only = true;
  f.Digest = held;
  const std::vector<std::string> muted = mutedOf(ctx, user);
  auto page = [&](int64_t limit, int64_t offset) {
    return o_.Store->ListNotifications(ctx, user, false, muted, ReservedPathPatterns(), f, limit, offset);
  };
  int64_t count = 0;
  if (!p.quiet.empty()) count = TRY(page(1, 0)).Total;
  if (count == 0) {
    if (force) {
      if (auto newest = o_.Store->NewestNotificationID(ctx); newest && point < *newest)
        (void)o_.Store->AdvanceDigest(ctx, user, point, *newest, now);
    } else if (due) {
      (void)o_.Store->ClearDigestDue(ctx, user, now);
    }
    return false;
  }
  const int64_t newest = TRY(o_.Store->NewestNotificationID(ctx));
  f.Digest->UpTo = newest;
  count = TRY(page(1, 0)).Total;
  if (count == 0) return false;
  auto oldest = TRY(page(1, count - 1));
  if (oldest.Items.empty()) return false;
  base::Time closeAt = oldest.Items.front().CreatedAt + p.window;
  if (!force && closeAt > now) {
    TRY(o_.Store->SetDigestDue(ctx, user, closeAt, due && *due < closeAt));
    return false;
  }
  std::vector<model::Notification> read;
  for (int64_t offset = count > kDigestMostRows ? count - kDigestMostRows : 0; offset < count; offset += kDigestPage) {
    auto rows = TRY(page(kDigestPage, offset));
    const size_t got = rows.Items.size();
    for (auto& r : rows.Items) read.push_back(std::move(r));
    if (int64_t(got) < kDigestPage) break;
  }
  int64_t upTo = newest;
  if (count > kDigestMostRows) {
    upTo = 0;
    for (const auto& r : read) upTo = std::max(upTo, r.ID);
  }
  std::vector<model::Notification> kept;
  for (const auto& r : read) {
    auto clean = SanitizeRow(r, o_.Log);
    if (!clean) continue;
    if (!clean->UserID && view.keep && !view.keep(*clean)) continue;
    clean->HydrateTarget();
    kept.push_back(std::move(*clean));
  }
  std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });
  bool told = TRY(tell(ctx, user, p, point, upTo, std::move(kept), now));
  // The rest of a backlog is due at once.
  if (count > kDigestMostRows) (void)o_.Store->SetDigestDue(ctx, user, now, false);
  return told;
}

base::Result<bool> Notifications::tell(const base::Context& ctx, int64_t user, const personDigest& p, int64_t point,
                                       int64_t upTo, std::vector<model::Notification> rows, base::Time now) {
  auto settings = o_.Store->GetNotificationSettings(ctx, user);
  const bool inAppOff = settings && !settings->InAppEnabled;
  std::optional<Prepared> prepared;
  if (!rows.empty() && !inAppOff) {
    auto pr = TRY(Prepare(ctx, digestEvent(ctx, user, rows, now)));
    prepared = std::move(pr);
  }
  std::vector<int64_t> own, broadcasts;
  for (const auto& r : rows) (r.UserID ? own : broadcasts).push_back(r.ID);
  // A digest is told whole or not at all: once its rows are marked read
  // its mail is owed, so a stop begun meanwhile waits for it, and one
  // begun before leaves the rows for the next start.
  if (!beginDelivery()) return false;
  bool held = true;
  base::Defer release([&] {
    if (held) endDelivery();
  });
  int64_t digestRow = 0;
  auto st = o_.Store->WithTx(ctx, [&](const base::Context& tx) -> base::Status {
    bool moved = TRY(o_.Store->AdvanceDigest(tx, user, point, upTo, now));
    if (!moved) return base::Fail(base::Error(kErrDigestTold));
    if (prepared) {
      model::NotificationInput in;
      in.Event = prepared->event.Event;
      in.Severity = prepared->event.Severity;
      in.Title = prepared->event.Title;
      in.Body = prepared->event.Body;
      in.MetaJSON = prepared->meta;
      in.UserID = user;
      digestRow = TRY(o_.Store->InsertNotification(tx, in));
    }
    if (!own.empty()) TRY(o_.Store->MarkOwnNotificationsRead(tx, user, own));
    if (!broadcasts.empty()) TRY(o_.Store->MarkBroadcastsRead(tx, user, broadcasts));
    return base::Ok();
  });
  if (!st) {
    // Another task told this digest first.
    if (base::Is(st.error(), kErrDigestTold)) return false;
    return base::Fail(st.error());
  }
  if (digestRow != 0) {
    dispatch(digestRow, prepared->event);
    wakePush(user);
  }
  if (!rows.empty()) held = !mailDigest(ctx, user, rows, p);
  // Rows that came after upTo get a window of their own.
  if (auto next = o_.Store->OldestQuietOwn(ctx, user, upTo, p.quiet); next && *next)
    (void)o_.Store->SetDigestDue(ctx, user, **next + p.window, false);
  return digestRow != 0;
}

bool Notifications::mailDigest(const base::Context& ctx, int64_t user, const std::vector<model::Notification>& rows,
                               const personDigest& p) {
  if (!o_.Mail) return false;
  bool wanted = false;
  std::string link;
  for (const auto& r : rows) {
    auto m = PlaceMetaOf(r);
    if (!m || !m->mail) continue;
    wanted = true;
    if (link.empty()) link = m->link;
  }
  if (!wanted) return false;
  auto person = o_.Store->GetUser(ctx, user);
  if (!person) return false;
  std::string to(base::TrimSpace(person->Email));
  if (to.empty()) return false;
  std::string lang = PersonLang(&*person);
  Said said = SayEvent(lang, digestEvent(ctx, user, rows, clock()));
  MailContent content;
  content.Digest = true;
  content.Title = said.Title;
  content.Lines = said.Lines;
  content.Link = link;
  content.Minutes = std::chrono::duration_cast<std::chrono::minutes>(p.window).count();
  content.TenantID = person->ProviderID.value_or(0);
  std::thread([self = shared_from_this(), bg = base::WithoutCancel(ctx), lang, to, content, user] {
    if (auto st = self->o_.Mail(bg, lang, to, content); !st)
      self->o_.Log.Debug("notify: digest email not sent", {{"user_id", user}, {"err", st.error()}});
    self->endDelivery();
  }).detach();
  return true;
}

base::Result<int64_t> Notifications::FlushDueDigests(const base::Context& ctx) {
  if (!digest_ || !o_.Store) return 0;
  auto due = TRY(o_.Store->DueDigests(ctx, clock(), kDigestDuePerPass));
  int64_t told = 0;
  for (int64_t user : due) {
    if (stopCh_.Notified()) break;
    auto t = SettleDigest(ctx, user, viewOf(ctx, user), false);
    if (!t) {
      o_.Log.Warn("notify: digest not told", {{"user_id", user}, {"err", t.error()}});
      continue;
    }
    if (*t) ++told;
  }
  return told;
}

}  // namespace tavmo::notify

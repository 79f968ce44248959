// Editing sessions and their base versions: whether a presented key
// belongs to a node, the version each session started from (kept in the
// catalogue's office_sessions table, with a local cache in front), the
// verdict on a save, a person's answer when the file changed under the
// session, conflict copies, and the hourly sweep of records whose session
// never ended.
#include <nlohmann/json.hpp>

#include <openssl/crypto.h>

#include "base/log.h"
#include "base/strings.h"
#include "backends/storage/storage.h"
#include "catalogue/db/store.h"
#include "catalogue/model/files.h"
#include "catalogue/model/sharing.h"
#include "content/officesave/beside.h"
#include "content/onlyoffice/service.h"
#include "content/onlyoffice/trust.h"
#include "kit/memcache/memcache.h"
#include "lib/http/content.h"

namespace tavmo::onlyoffice {

namespace {

constexpr int64_t kSessionRecordLife = 48 * 3600;
constexpr auto kBaseCacheLife = std::chrono::minutes(10);
constexpr int kBaseCacheEntries = 4096;
constexpr int64_t kSweepEveryNs = int64_t{3600} * 1'000'000'000;

base::Logger sessionLog() { return base::DefaultLogger(); }

sessionBase sessionFromRow(const model::OfficeSession& r) {
  sessionBase b;
  b.nodeID = r.NodeID;
  b.size = r.Size;
  b.mtimeNs = r.MtimeNs;
  b.etag = r.Etag;
  b.unknown = r.Unknown;
  b.drop = r.Dropped;
  return b;
}

sessionBase baseFromObject(int64_t node, const storage::Object& o) {
  sessionBase b;
  b.nodeID = node;
  b.size = o.Size;
  b.mtimeNs = mtimeNs(o.Mtime);
  b.etag = o.Etag;
  return b;
}

bool sameVersion(const sessionBase& b, const storage::Object& o) {
  if (b.unknown || o.Size != b.size) return false;
  if (!b.etag.empty() && !o.Etag.empty()) return b.etag == o.Etag;
  return mtimeNs(o.Mtime) == b.mtimeNs;
}

bool sealsEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The records behind the base cache.
class sessionRows final : public memcache::Backing<std::string, sessionBase> {
 public:
  sessionRows(std::shared_ptr<db::Store> store, std::function<base::Time()> clock)
      : store_(std::move(store)), clock_(std::move(clock)) {}

  base::Result<sessionBase> Add(const base::Context& ctx, const std::string& key, const sessionBase& b) override {
    model::OfficeSession r = row(key, b);
    model::OfficeSession in_force = TRY(store_->AddOfficeSession(ctx, r, clock_()));
    return sessionFromRow(in_force);
  }
  base::Result<std::optional<sessionBase>> Load(const base::Context& ctx, const std::string& key) override {
    auto r = TRY(store_->GetOfficeSession(ctx, key));
    if (!r || base::UnixSeconds(clock_()) >= r->ExpiresUnix) return std::optional<sessionBase>{};
    return std::optional<sessionBase>{sessionFromRow(*r)};
  }
  base::Status Remove(const base::Context& ctx, const std::string& key) override {
    return store_->DeleteOfficeSession(ctx, key);
  }
  base::Status Store(const base::Context& ctx, const std::string& key, const sessionBase& b) override {
    model::OfficeSession r = row(key, b);
    return store_->PutOfficeSession(ctx, r);
  }

 private:
  model::OfficeSession row(const std::string& key, const sessionBase& b) const {
    model::OfficeSession r;
    r.DocKey = key;
    r.NodeID = b.nodeID;
    r.Size = b.size;
    r.MtimeNs = b.mtimeNs;
    r.Etag = b.etag;
    r.Unknown = b.unknown;
    r.Dropped = b.drop;
    r.ExpiresUnix = base::UnixSeconds(clock_()) + kSessionRecordLife;
    return r;
  }

  std::shared_ptr<db::Store> store_;
  std::function<base::Time()> clock_;
};

}  // namespace

bool operator==(const sessionBase& a, const sessionBase& b) {
  return a.nodeID == b.nodeID && a.size == b.size && a.mtimeNs == b.mtimeNs && a.etag == b.etag &&
         a.unknown == b.unknown && a.drop == b.drop;
}

struct Service::SessionBases {
  memcache::Through<std::string, sessionBase> through;
};

Service::SessionBases& Service::bases() const {
  std::call_once(basesOnce_, [this] {
    auto clock = [this] { return now(); };
    auto cache = memcache::Cache<std::string, sessionBase>::New(kBaseCacheEntries, kBaseCacheLife, clock);
    std::shared_ptr<memcache::Backing<std::string, sessionBase>> back;
    if (Store) back = std::make_shared<sessionRows>(Store, clock);
    basesV_ = std::make_shared<SessionBases>();
    basesV_->through = memcache::Through<std::string, sessionBase>::NewThrough(std::move(cache), std::move(back));
  });
  return *basesV_;
}

std::optional<sessionBase> Service::cachedBase(const base::Context& ctx, std::string_view key) const {
  if (key.empty()) return std::nullopt;
  auto got = bases().through.Get(ctx, std::string(key));
  if (!got) {
    sessionLog().Warn("onlyoffice: could not read a session record", {{"err", got.error()}});
    return std::nullopt;
  }
  return *got;
}

std::optional<sessionBase> Service::freshBase(const base::Context& ctx, std::string_view key) const {
  if (key.empty()) return std::nullopt;
  auto got = bases().through.Fresh(ctx, std::string(key));
  if (!got) {
    sessionLog().Warn("onlyoffice: could not read a session record; deciding on this instance's copy",
                      {{"err", got.error()}});
    return bases().through.Cache().Get(std::string(key));
  }
  return *got;
}

base::Status Service::putBase(const base::Context& ctx, std::string_view key, const sessionBase& b) const {
  if (key.empty()) return base::Ok();
  auto st = bases().through.Set(ctx, std::string(key), b);
  if (!st) sessionLog().Warn("onlyoffice: could not write a session record", {{"err", st.error()}});
  return st;
}

void Service::forgetBase(const base::Context& ctx, std::string_view key) const {
  if (key.empty()) return;
  if (auto st = bases().through.Delete(ctx, std::string(key)); !st) {
    sessionLog().Warn("onlyoffice: could not remove a session record; the sweep will", {{"err", st.error()}});
  }
}

bool Service::KeyBelongsTo(const base::Context& ctx, std::string_view key, const model::Node* node) const {
  key = base::TrimSpace(key);
  if (key.empty() || node == nullptr) return false;
  if (size_t dash = key.find('-'); dash != std::string_view::npos && dash > 0) {
    const std::string secret = settings(ctx).Secret;
    if (!secret.empty()) {
      std::string want = keySeal(node->ID, key.substr(0, dash), secret);
      if (sealsEqual(want, key.substr(dash + 1))) return true;
    }
  }
  auto b = freshBase(ctx, key);
  return b && b->nodeID == node->ID;
}

void Service::noteBase(const base::Context& ctx, std::string_view key, const model::Node& node) const {
  if (key.empty() || node.ID <= 0 || !StorageResolver) return;
  if (cachedBase(ctx, key)) return;
  auto d = StorageResolver(node.StorageID);
  if (!d || !*d) return;
  auto obj = (*d)->Stat(ctx, node.Path);
  if (!obj) return;
  auto added = bases().through.Add(ctx, std::string(key), baseFromObject(node.ID, *obj));
  if (!added) sessionLog().Warn("onlyoffice: could not record a session's version", {{"err", added.error()}});
}

void Service::advanceBase(const base::Context& ctx, std::string_view key, const model::Node& node,
                          const storage::Object& written) const {
  auto b = cachedBase(ctx, key);
  if (!b || b->nodeID != node.ID) return;
  (void)putBase(ctx, key, baseFromObject(node.ID, written));
}

bool Service::dropped(const base::Context& ctx, std::string_view key, const model::Node& node) const {
  auto b = freshBase(ctx, key);
  return b && b->nodeID == node.ID && b->drop;
}

sessionVerdict Service::verdict(const base::Context& ctx, storage::Driver& d, const model::Node& node,
                                std::string_view key) const {
  auto b = freshBase(ctx, key);
  if (!b || b->nodeID != node.ID) return verdictSame;
  if (b->drop) return verdictDropped;
  if (b->unknown) return verdictChanged;
  auto obj = d.Stat(ctx, node.Path);
  if (!obj) return verdictSame;
  return sameVersion(*b, *obj) ? verdictSame : verdictChanged;
}

void Service::sessionOver(const base::Context& ctx, const nlohmann::json& answer, const CallbackPayload& p) const {
  std::string key(base::TrimSpace(p.Key));
  if (p.Status == 4) {
    forgetBase(ctx, key);
  } else if (p.Status == 2) {
    auto e = answer.find("error");
    if (e != answer.end() && e->is_number_integer() && e->get<int64_t>() == 0) forgetBase(ctx, key);
  }
}

void Service::PruneSessions(const base::Context& ctx) {
  const int64_t last = prunedAt_.load();
  const int64_t t = base::UnixNanos(now());
  if (last != 0 && t - last < kSweepEveryNs) return;
  int64_t expected = last;
  if (!prunedAt_.compare_exchange_strong(expected, t)) return;
  bases().through.Cache().Expire();
  if (!Store) return;
  auto rows = Store->PruneOfficeSessions(ctx, now());
  if (!rows) {
    sessionLog().Warn("onlyoffice: could not sweep the session records", {{"err", rows.error()}});
  } else if (*rows > 0) {
    sessionLog().Info("onlyoffice: swept session records whose session never ended", {{"rows", *rows}});
  }
}

Service::SessionFlags Service::SessionState(const base::Context& ctx, const model::Node& node,
                                            std::string_view key) const {
  key = base::TrimSpace(key);
  if (!KeyBelongsTo(ctx, key, &node)) return {};
  if (auto b = freshBase(ctx, key); b && b->nodeID == node.ID) {
    if (b->drop) return {true, true};
    if (!StorageResolver) return {false, true};
    auto d = StorageResolver(node.StorageID);
    if (!d || !*d) return {false, true};
    return {verdict(ctx, **d, node, key) == verdictChanged, true};
  }
  if (key != keyFor(node)) {
    sessionBase unknown;
    unknown.nodeID = node.ID;
    unknown.unknown = true;
    if (auto added = bases().through.Add(ctx, std::string(key), unknown); !added) {
      sessionLog().Warn("onlyoffice: could not record a session's version", {{"err", added.error()}});
    }
    return {true, false};
  }
  return {};
}

base::Status Service::RebaseSession(const base::Context& ctx, const model::Node& node, std::string_view key) const {
  key = base::TrimSpace(key);
  if (key.empty() || !StorageResolver) return base::Fail(std::string("onlyoffice: no session"));
  if (!KeyBelongsTo(ctx, key, &node)) return base::Fail(std::string("onlyoffice: the session is not this document's"));
  auto d = StorageResolver(node.StorageID);
  if (!d) return base::Fail(d.error());
  if (!*d) return base::Fail(std::string("onlyoffice: no driver for the storage"));
  auto obj = (*d)->Stat(ctx, node.Path);
  if (!obj) return base::Fail(obj.error());
  return putBase(ctx, key, baseFromObject(node.ID, *obj));
}

base::Status Service::DropSession(const base::Context& ctx, const model::Node& node, std::string_view key) const {
  key = base::TrimSpace(key);
  if (!KeyBelongsTo(ctx, key, &node)) return base::Fail(std::string("onlyoffice: the session is not this document's"));
  sessionBase b;
  if (auto fresh = freshBase(ctx, key); fresh && fresh->nodeID == node.ID) {
    b = *fresh;
  } else {
    b.nodeID = node.ID;
    b.unknown = true;
  }
  b.drop = true;
  return putBase(ctx, key, b);
}

bool Service::MayAnswer(const base::Context& ctx, const model::Node* node, std::string_view key, int64_t user_id,
                        std::string_view editor_token) const {
  key = base::TrimSpace(key);
  if (node == nullptr || key.empty() || user_id <= 0 || !KeyBelongsTo(ctx, key, node)) return false;
  if (openersOf(key).Users.contains(user_id)) return true;
  return editorTokenNames(ctx, editor_token, key, user_id);
}

void Service::NoteAnswer(const base::Context& ctx, const model::Node* node, int64_t user_id,
                         std::string_view answer) const {
  if (node == nullptr) return;
  sessionLog().Info("onlyoffice session: answered", {{"storage", node->StorageID},
                                                     {"path", node->Path},
                                                     {"user", user_id},
                                                     {"answer", std::string(answer)}});
  if (!Store) return;
  officesave::Audit(ctx, Store, "file.office_session_answered", {user_id}, node->ID,
                    nlohmann::json{{"target_name", node->Path},
                                   {"storage_id", node->StorageID},
                                   {"answer", std::string(answer)}});
}

}  // namespace tavmo::onlyoffice

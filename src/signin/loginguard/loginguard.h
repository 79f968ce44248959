// The login guard: throttling and lockout of password sign-ins.
//
// One Guard exists per process. Every password check (web sign-in, file
// protocols) calls Check before verifying the credentials and Failed or
// Succeeded afterwards. Failures are counted per client address (scope
// "ip"; IPv6 clients per /64) and per account (scope "account", under the
// account's canonical subject); a counter that reaches its limit inside the
// window locks for an escalating time. Attempts that passed Check and have
// not reported back yet count against the limit, so a burst of parallel
// guesses cannot overrun it (those stay per process). With a store the
// counters live in the catalogue: each failure is counted on the row by a
// conditional write and each check reads the rows, so several servers on
// one catalogue count and lock as one; memory keeps counting while the
// catalogue cannot be reached and writes its counters later. All methods
// are safe for concurrent use.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "edge/clientip/clientip.h"
#include "edge/clientip/published.h"
#include "edge/dbsetting/dbsetting.h"
#include "catalogue/db/change_watch.h"
#include "catalogue/model/accounts.h"
#include "catalogue/model/apps.h"

namespace tavmo::db {
class Store;
}

namespace tavmo::loginguard {

// What the guard needs of the catalogue.
class Store : public dbsetting::Store {
 public:
  virtual base::Status SaveLoginThrottle(const base::Context& ctx, const model::LoginThrottle& t) = 0;
  virtual base::Result<std::optional<model::LoginThrottle>> GetLoginThrottle(const base::Context& ctx,
                                                                             std::string_view scope,
                                                                             std::string_view subject) = 0;
  // Writes next only while the stored row is still the one seen (none:
  // while there is no row); false when another writer came first.
  virtual base::Result<bool> SwapLoginThrottle(const base::Context& ctx,
                                               const std::optional<model::LoginThrottle>& seen,
                                               const model::LoginThrottle& next) = 0;
  virtual base::Result<bool> DeleteLoginThrottle(const base::Context& ctx, std::string_view scope,
                                                 std::string_view subject) = 0;
  virtual base::Result<std::vector<model::LoginThrottle>> ListLoginThrottles(const base::Context& ctx,
                                                                             std::string_view scope,
                                                                             std::optional<base::Time> locked_after,
                                                                             int64_t limit) = 0;
  virtual base::Result<std::vector<model::LoginThrottle>> LoadLoginThrottles(const base::Context& ctx,
                                                                             base::Time since, int64_t limit) = 0;
  virtual base::Result<int64_t> PruneLoginThrottles(const base::Context& ctx, base::Time before) = 0;
  virtual base::Status InsertAuditEntry(const base::Context& ctx, const model::AuditEntry& e) = 0;
  // The catalogue's change counters for a read beginning now (the
  // LoginThrottles one moves with every row written or removed, by any
  // server); none when the store cannot tell, and every row is read.
  virtual std::optional<db::ChangeCounts> Changes(const base::Context& ctx) { return std::nullopt; }
};

// The catalogue store as the guard's store.
std::shared_ptr<Store> CatalogueStore(std::shared_ptr<db::Store> s);

// One sign-in attempt.
struct Attempt {
  std::string Identifier;  // what was typed as the account name
  std::string Realm;       // counter realm, may be empty
  std::string IP;          // client address, already resolved behind proxies
  std::string Protocol;    // "web", or the file protocol's name
};

struct Verdict {
  bool Blocked = false;
  std::string Scope;  // of the lock that blocks
  base::Duration RetryAfter{};
  bool Allowlisted = false;
  bool Disabled = false;
  std::string Message(std::string_view locale) const;
};

struct Outcome {
  bool Locked = false;
  std::string Scope;
  int64_t Remaining = 0;
  int64_t Limit = 0;
  base::Duration RetryAfter{};
  bool Unlimited = false;
  std::string Message(std::string_view locale) const;
};

// The values the guard works with.
struct Config {
  bool Enabled = true;
  int64_t AccountMax = 5;
  int64_t IPMax = 10;
  base::Duration Window = base::seconds(600);
  base::Duration LockBase = base::seconds(60);
  base::Duration LockMax = base::seconds(900);
  clientip::SetPtr Allow;  // absent: no address is allow-listed
};

// The eight sign-in security settings, in order, and their field names.
const std::vector<std::string>& SettingKeys();
const std::map<std::string, std::string>& SettingFields();

// The specs of the settings: the numbers in the order account_max_fails,
// ip_max_fails, window_seconds, lock_base_seconds, lock_max_seconds, and
// the two lists.
std::vector<const dbsetting::IntSpec*> NumberSpecs();
const dbsetting::StringSpec& AllowlistSpec();
const dbsetting::StringSpec& ProxiesSpec();

Config LoadConfig(const base::Context& ctx, dbsetting::Getter* reader);
// Addresses and CIDR networks split at blanks, commas and semicolons.
base::Result<clientip::SetPtr> ParseAllowlist(std::string_view text);
bool SameProxyList(std::string_view a, std::string_view b);
std::string ProxyConfigSource();
base::Result<bool> SeedTrustedProxies(const base::Context& ctx, dbsetting::Store* store, std::string_view configured);
base::Result<bool> ReseedTrustedProxies(const base::Context& ctx, dbsetting::Store* store,
                                        std::string_view configured);

std::string SubjectIn(std::string_view realm, std::string_view identifier);
std::string Subject(std::string_view identifier);
// The ip counter's subject: the trimmed address, "(unknown)" when empty,
// the /64 network for an IPv6 address.
std::string IPSubject(std::string_view ip);

// The sentence for a locked attempt, and a wait as text.
std::string LockedText(std::string_view locale, std::string_view scope, base::Duration wait);
std::string WaitText(std::string_view locale, base::Duration wait);

// Account subjects exempt from the account limit.
// An error with subjects still gives them when no earlier answer exists.
struct ExemptAnswer {
  std::vector<std::string> Subjects;
  std::optional<base::Error> Err;
};
using ExemptFunc = std::function<ExemptAnswer(const base::Context&)>;
// The demo account's subjects (e-mail, name, username, derived login name).
ExemptFunc DemoAccount(std::string name, std::shared_ptr<db::Store> store, std::string email_token);

class Guard {
 public:
  std::shared_ptr<loginguard::Store> Store;  // may be empty: memory only
  std::function<base::Time()> Now;
  int64_t MaxCounters = 0;       // 0 or less: 100,000
  base::Duration Every{};        // 0 or less: 60 s
  std::function<void(const base::Context&)> OnTick;
  // How long an attempt waits for those being verified to report when,
  // counted with them, it would pass a limit (0 or less: 10 s). Correct
  // credentials sent at once are thus let in one group after another,
  // never refused for being many.
  base::Duration InflightWait{};
  // The login name of the account an identifier names (its e-mail
  // address, whatever name was typed), none when it names none; empty:
  // identifiers are counted as typed.
  std::function<std::optional<std::string>(const base::Context&, std::string_view identifier)> AccountName;

  Guard() = default;
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

  // The identifier an attempt is counted under: the account's own login
  // name when the identifier names an account, so that every name of one
  // account counts against one lock; else the identifier as typed. The
  // realm of the sign-in is read from ctx by AccountName.
  std::string Account(const base::Context& ctx, std::string_view identifier) const;

  Verdict Check(const base::Context& ctx, const Attempt& a);
  Outcome Failed(const base::Context& ctx, const Attempt& a, std::string_view reason);
  void Succeeded(const base::Context& ctx, const Attempt& a);
  // Gives back an attempt's place taken by Check when neither Failed nor
  // Succeeded follows (the check was abandoned).
  void Release(const Attempt& a);
  base::Result<bool> Unlock(const base::Context& ctx, std::string_view scope, std::string_view subject);
  int64_t UnlockAll(const base::Context& ctx);
  std::vector<model::LoginThrottle> List(const base::Context& ctx, std::string_view scope,
                                         std::optional<base::Time> locked_beyond, int64_t limit);

  Config GetConfig(const base::Context& ctx);
  // A setting reader over the stored texts of the current snapshot.
  std::shared_ptr<dbsetting::Getter> Stored(const base::Context& ctx);
  base::Status SaveSetting(const base::Context& ctx, std::string_view key, std::string_view value);
  void Invalidate();
  std::function<clientip::SetPtr()> TrustedProxySource(std::string_view configured);
  void ExemptAccounts(ExemptFunc f);

  base::Status Load(const base::Context& ctx);
  void Sweep(const base::Context& ctx);
  void Run(const base::Context& ctx);
  void Tick(const base::Context& ctx);

  // Counters held in memory (for tests and the benchmark).
  size_t Len();

 private:
  using Key = std::pair<std::string, std::string>;  // scope, subject
  struct KeyHash {
    size_t operator()(const Key& k) const noexcept;
  };
  struct Event {
    std::string action;
    Attempt a;
    std::unique_ptr<nlohmann::ordered_json> meta;  // the audit row's metadata; null: none
  };
  struct Snapshot {
    std::map<std::string, std::string> stored;
    Config cfg;
    clientip::SetPtr proxies;
    bool hasProxies = false;
  };
  struct Exemption {
    ExemptFunc resolve;
    std::mutex mu;
    std::atomic<std::shared_ptr<const std::set<std::string>>> set;
  };

  base::Time now() const;
  void ensureLoaded(const base::Context& ctx);
  base::Status load(const base::Context& ctx);
  base::Status loadCounters(const base::Context& ctx);
  base::Status reloadSettings(const base::Context& ctx);
  std::shared_ptr<const Snapshot> buildSnapshot(std::map<std::string, std::string> t) const;
  bool accountExempt(const base::Context& ctx, const Attempt& a);
  void refreshExempt(const base::Context& ctx, bool force);

  bool bump(const Key& k, int64_t limit, const Attempt& a, base::Time now, std::vector<Event>& events,
            model::LoginThrottle& copy);
  static model::LoginThrottle fresh(const Key& k, base::Time now);
  // The one counting rule: one more failure on c; true when it locks.
  bool count(model::LoginThrottle& c, int64_t limit, const Attempt& a, base::Time now, std::vector<Event>& events);
  // One failure counted on the catalogue's row by a conditional write,
  // retried when another writer came first; none when the catalogue
  // cannot be reached.
  std::optional<bool> bumpShared(const base::Context& ctx, const Key& k, int64_t limit, const Attempt& a,
                                 base::Time now, std::vector<Event>& events, model::LoginThrottle& copy);
  // Memory takes the catalogue's rows of the keys (other servers' counts
  // and locks), but for counters not written yet.
  void refresh(const base::Context& ctx, const std::vector<Key>& keys);
  // Writes the end of a lock that ran out by t to the catalogue: true when
  // this call wrote it, false when another writer had ended, lifted or
  // renewed it, none when the catalogue cannot be reached.
  std::optional<bool> endShared(const base::Context& ctx, const Key& k, base::Time t);
  std::optional<Event> expiredLock(model::LoginThrottle& c, base::Time now);
  void makeRoom(base::Time now);
  bool idle(const model::LoginThrottle& c, base::Time now) const;
  void audit(const base::Context& ctx, const Event& e);
  void persist(const base::Context& ctx, const std::vector<Key>& keys);
  void flush(const base::Context& ctx);
  void flushLocked(const base::Context& ctx);
  bool writeLocked(const base::Context& ctx, const std::vector<Key>& keys);
  void releaseLocked(const Key& k);
  // Notes a change of k's counter made here (refresh then keeps memory).
  void touchedLocked(const Key& k);
  int64_t inflightLocked(const Key& k, base::Time now);

  std::mutex loadMu_;
  std::atomic<bool> loaded_{false};
  // Read on every request (the trusted-proxy source): no lock, no shared write.
  clientip::Published<Snapshot> settings_;
  std::mutex setMu_;
  std::mutex mu_;
  std::unordered_map<Key, model::LoginThrottle, KeyHash> counters_;
  std::unordered_map<Key, bool, KeyHash> pending_;
  bool needLoad_ = false;
  // Start times of attempts that passed Check and have not reported back.
  std::unordered_map<Key, std::deque<base::Time>, KeyHash> inflight_;
  // Rung (under mu_) whenever an attempt gives its place back.
  std::condition_variable reported_;
  // Held (before mu_) from reading a counter's row to taking the swapped
  // row into memory, per stripe of keys: failures of one key land in
  // memory in the order they landed in the catalogue, so a slower report
  // never puts back a count that a later one (a lock, say) replaced.
  std::array<std::mutex, 64> tallyOrder_;
  // Changes made here, counted per stripe of keys: a catalogue row read
  // while its key's stripe moved is older than memory and is not taken.
  std::array<uint64_t, 1024> writes_{};
  // Per key, the change counter read before its row was last read and
  // whether there was a row: while the counter stays there and memory
  // still holds (or lacks) the key as the row did, the row is not read
  // again.
  struct readMark {
    int64_t counter = 0;
    bool present = false;
  };
  std::unordered_map<Key, readMark, KeyHash> readAt_;
  std::mutex dbMu_;
  std::atomic<std::shared_ptr<Exemption>> exempt_;
};

}  // namespace tavmo::loginguard

// The sign-in reads of one request: a session's or an API token's account
// together with the account's tenant and permission overrides, in one
// statement, so the sign-in middleware, its block checks and the request's
// permission load cost one round on the connection.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/noblock.h"
#include "base/spin.h"
#include "base/strings.h"
#include "catalogue/db/sqlstore/rows.h"
#include "catalogue/db/sqlstore/signin_reads.h"
#include "catalogue/db/sqlstore/store.h"
#include "catalogue/db/store_codecs.h"
#include "catalogue/db/store_records.h"
#include "catalogue/db/tx.h"

namespace tavmo::db::sqlstore {
namespace {

// The items of a column list, split at its top-level commas.
std::vector<std::string_view> signinColumnItems(std::string_view list) {
  std::vector<std::string_view> out;
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i <= list.size(); ++i) {
    if (i == list.size() || (list[i] == ',' && depth == 0)) {
      out.push_back(base::TrimSpace(list.substr(start, i - start)));
      start = i + 1;
    } else if (list[i] == '(') {
      ++depth;
    } else if (list[i] == ')') {
      --depth;
    }
  }
  return out;
}

// A column list of one table with every column read through alias:
// "id, COALESCE(x, '')" becomes "u.id, COALESCE(u.x, '')".
std::string signinQualified(std::string_view list, std::string_view alias) {
  constexpr std::string_view kCoalesce = "COALESCE(";
  std::string out;
  for (std::string_view item : signinColumnItems(list)) {
    if (!out.empty()) out += ", ";
    if (item.starts_with(kCoalesce)) {
      out.append(kCoalesce).append(alias).append(".").append(item.substr(kCoalesce.size()));
    } else {
      out.append(alias).append(".").append(item);
    }
  }
  return out;
}

// Reads a window of values scanned earlier, as if it were a row of its own.
class signinWindow final : public sql::RowScanner {
 public:
  explicit signinWindow(std::span<const sql::Value> values) : values_(values) {}
  base::Status ScanDests(std::span<const sql::Dest> dests) override {
    if (dests.size() != values_.size())
      return base::Fail(base::Errorf("sql: expected {} destination arguments in Scan, not {}", values_.size(),
                                     dests.size()));
    for (size_t i = 0; i < dests.size(); ++i) {
      sql::Value v = values_[i];  // the window may be read again
      TRY(dests[i].assign(dests[i].ptr, v));
    }
    return base::Ok();
  }

 private:
  std::span<const sql::Value> values_;
};

// Every column of the row as a value; the no-rows error when there is none.
base::Result<std::vector<sql::Value>> signinValues(sql::Row row, size_t columns) {
  std::vector<sql::Value> values(columns);
  std::vector<sql::Dest> dests;
  dests.reserve(columns);
  for (auto& v : values) dests.push_back(sql::MakeDest(v));
  TRY(row.ScanDests(dests));
  return values;
}

// The tenant columns that follow the account's: its id, enabled and
// platform flags, all NULL without a tenant row.
constexpr std::string_view kTenantColumns = "p.id, p.enabled, p.is_supertenant";
constexpr size_t kTenantColumnCount = 3;

base::Result<std::optional<AccountTenant>> scanTenant(std::span<const sql::Value> values) {
  std::optional<int64_t> id;
  std::optional<bool> enabled, platform;
  signinWindow w(values);
  TRY(w.Scan(id, enabled, platform));
  if (!id) return std::optional<AccountTenant>();
  return std::optional<AccountTenant>(AccountTenant{*id, enabled.value_or(false), platform.value_or(false)});
}

// The last column: the account's overrides document, NULL without a row.
base::Result<StringMap> scanOverrides(std::span<const sql::Value> values) {
  std::optional<std::string> overrides;
  signinWindow w(values.last(1));
  TRY(w.Scan(overrides));
  if (!overrides) return StringMap();
  return DecodePermOverrides(*overrides);
}

// Sign-in reads run together hold up to this many keys.
constexpr size_t kBatchMax = 8;
constexpr size_t kBatchShapes = 4;

// One kind of sign-in read as concurrent requests share it: the statement
// for 1, 2, 4 and 8 keys, each row starting with the key it was read by,
// and the row's width.
struct signinBatchShape {
  std::string queries[kBatchShapes];
  size_t width = 0;
};

struct signinShapes {
  std::string session_query;
  std::string token_query;
  size_t user_columns;
  size_t token_columns;
  signinBatchShape session_batch;
  signinBatchShape token_batch;
};

// "(?, ?, …)" with n marks.
std::string signinMarks(size_t n) {
  std::string marks = "(?";
  for (size_t k = 1; k < n; ++k) marks += ", ?";
  return marks + ")";
}

const signinShapes& shapes() {
  static const signinShapes s = [] {
    signinShapes out;
    out.user_columns = signinColumnItems(kUserColumns).size();
    out.token_columns = signinColumnItems(kAPITokenColumns).size();
    std::string user = signinQualified(kUserColumns, "u");
    const std::string account = ", " + user + ", " + std::string(kTenantColumns) + ", up.overrides_json";
    const std::string joins =
        " JOIN users u ON u.id=s.user_id"
        " LEFT JOIN providers p ON p.id=u.provider_id"
        " LEFT JOIN user_permissions up ON up.user_id=u.id";
    const std::string token_cols = signinQualified(kAPITokenColumns, "t");
    const std::string token_joins =
        " JOIN users u ON u.id=t.user_id"
        " LEFT JOIN providers p ON p.id=u.provider_id"
        " LEFT JOIN user_permissions up ON up.user_id=u.id";
    out.session_query = "SELECT s.expires_at" + account + " FROM sessions s" + joins +
                        " WHERE s.token=? AND s.expires_at>CURRENT_TIMESTAMP";
    out.token_query = "SELECT " + token_cols + account + " FROM api_tokens t" + token_joins + " WHERE t.token_hash=?";
    for (size_t i = 0, n = 1; i < kBatchShapes; ++i, n *= 2) {
      out.session_batch.queries[i] = "SELECT s.token, s.expires_at" + account + " FROM sessions s" + joins +
                                     " WHERE s.token IN " +
                                     signinMarks(n) + " AND s.expires_at>CURRENT_TIMESTAMP";
      out.token_batch.queries[i] = "SELECT t.token_hash, " + token_cols + account + " FROM api_tokens t" +
                                   token_joins + " WHERE t.token_hash IN " + signinMarks(n);
    }
    out.session_batch.width = 2 + out.user_columns + kTenantColumnCount + 1;
    out.token_batch.width = 1 + out.token_columns + out.user_columns + kTenantColumnCount + 1;
    return out;
  }();
  return s;
}

using signinRow = std::shared_ptr<const std::vector<sql::Value>>;

// What the batchers of one store share: the test hook and the count of
// answers taken from kept rows.
struct signinCounters {
  std::atomic<const std::function<void()>*> after_statement{nullptr};
  std::atomic<uint64_t> shared{0};
};

// Rows of recent statements kept for at most this many keys.
constexpr size_t kKeptMax = 32;

// The wall-clock second, on the clock SQLite reads for CURRENT_TIMESTAMP.
int64_t wallSecond() {
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()).time_since_epoch().count();
}

// Sign-in reads of requests that arrive together, run as one round on one
// connection: a request that finds the rounds it may run at once all
// running queues its key; one that leads takes every queued key (up to
// kBatchMax keys that need a statement) and hands each request its row,
// matched to its key byte for byte. SQLite runs one round at a time; a
// server's pool runs as many as it keeps idle connections, so the reads of
// a burst of requests neither open connections nor wait in line for one
// round trip after another.
//
// On SQLite the rows of the last statements are kept per key, with the connection
// and the data version they were read at and the wall-clock second their
// statement began in. A round answers the requests whose key has a kept
// row with one read begun after they all queued (PRAGMA data_version on
// the same connection): when the version is unchanged, nothing was
// committed (by this process or another) since the rows' statement began
// its read, and when the second is unchanged too, CURRENT_TIMESTAMP (one
// second resolution) judges expiry as it did for them. Any other request,
// or every one once the version moved (all kept rows are dropped then),
// the connection behind the pin is another one (its counter is not
// comparable) or the second changed, takes a statement, whose rows are
// kept. So every request sees every write committed before it arrived (a
// block, a logout). After each round the lead passes to a waiter
// that still spins, or the leader goes on for a few rounds, then hands it
// to the oldest waiter. Waiters spin while rounds run their usual time,
// else sleep on a futex; a waiter whose request context ends while it is
// still queued leaves the queue with the context's error. A request always
// takes a statement begun after it queued (or a kept row proved current
// after that): its key is read by a later round than any running when it
// came.
class signinBatcher {
 public:
  // At most leaders statements run at once; keeps: rows are kept and
  // proved current by the data version (one leader only).
  signinBatcher(const signinBatchShape& shape, signinCounters& counters, size_t leaders, bool keeps)
      : shape_(shape), counters_(counters), max_leaders_(keeps ? 1 : std::max<size_t>(leaders, 1)), keeps_(keeps) {}

  size_t Rounds() const { return max_leaders_; }

  size_t Queued() {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

  base::Result<signinRow> Read(const base::Context& ctx, const sql::DB& db, std::string_view key) {
    member self{key, &db};
    {
      std::lock_guard lock(mu_);
      if (leaders_ == max_leaders_) {
        queue_.push_back(&self);
      } else {
        ++leaders_;
        busy_since_.store(nowNs(), std::memory_order_relaxed);
        self.state.store(kLead, std::memory_order_relaxed);
      }
    }
    if (self.state.load(std::memory_order_acquire) != kLead && !await(ctx, self)) return base::Fail(ctx.Err().error());
    if (self.state.load(std::memory_order_acquire) == kLead) lead(ctx, self);
    return std::move(self.result);
  }

 private:
  static constexpr int kQueued = 0, kSleeping = 1, kLead = 2, kDone = 3;
  static constexpr int kRounds = 3;
  // A waiter spins at most this long, and gives up sooner when the round
  // in flight has run longer than three times the usual round's duration
  // plus this slack.
  static constexpr auto kSpinAtMost = std::chrono::microseconds(200);
  static constexpr int64_t kSpinSlackNs = 5000;
  // Waiters sleep at once while rounds usually take longer than this (a
  // server's round trip): a spin would take the CPU the server needs.
  static constexpr int64_t kSpinRoundsUnderNs = 50000;
  // A sleeping waiter looks at its request context this often.
  static constexpr long kSleepStepNs = 10'000'000;

  static int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  struct member {
    std::string_view key;
    const sql::DB* db;
    std::atomic<int> state{kQueued};
    bool answered = false;
    base::Result<signinRow> result{base::Fail(sql::kErrNoRows)};
  };

  // Sleeps while a holds expected, at most kSleepStep (the sleeper then
  // looks at its context).
  static void futexWait(std::atomic<int>& a, int expected) {
    struct timespec step {
      0, kSleepStepNs
    };
    ::syscall(SYS_futex, reinterpret_cast<int*>(&a), FUTEX_WAIT_PRIVATE, expected, &step, nullptr, 0);
  }
  // Only the address is used: the member may be gone once state changed.
  static void futexWake(std::atomic<int>* a) {
    ::syscall(SYS_futex, reinterpret_cast<int*>(a), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }
  // Sets m's state; the member is woken when it sleeps. m is not touched
  // afterwards.
  static void settle(member* m, int state) {
    std::atomic<int>* a = &m->state;
    if (a->exchange(state, std::memory_order_acq_rel) == kSleeping) futexWake(a);
  }

  // Spins while the round in flight runs about as long as rounds usually
  // do (the answer is near), and sleeps once it runs long (its leader was
  // likely pre-empted: the spin would take the CPU it needs). False when
  // ctx ended while m was still queued: m has left the queue. A member a
  // leader took already is waited for (its answer is near).
  bool await(const base::Context& ctx, member& m) {
    if (round_ns_.load(std::memory_order_relaxed) < kSpinRoundsUnderNs)
      base::SpinFor(
        kSpinAtMost, [&] { return m.state.load(std::memory_order_acquire) != kQueued; },
        [&] {
          return ctx.Done() || nowNs() - busy_since_.load(std::memory_order_relaxed) >
                                   3 * round_ns_.load(std::memory_order_relaxed) + kSpinSlackNs;
        });
    int expected = kQueued;
    if (!m.state.compare_exchange_strong(expected, kSleeping, std::memory_order_acq_rel)) return true;
    while (m.state.load(std::memory_order_acquire) == kSleeping) {
      if (ctx.Done() && leave(m)) return false;
      futexWait(m.state, kSleeping);
    }
    return true;
  }

  // Takes m out of the queue if it is still there (no leader took it).
  bool leave(member& m) {
    std::lock_guard lock(mu_);
    auto it = std::find(queue_.begin(), queue_.end(), &m);
    if (it == queue_.end()) return false;
    queue_.erase(it);
    return true;
  }

  // The kept row of key, or nullptr.
  const signinRow* keptRow(std::string_view key) const {
    for (const auto& [k, row] : kept_.rows)
      if (k == key) return &row;
    return nullptr;
  }
  bool keptFor(const member* m) const { return keeps_ && keptRow(m->key) != nullptr; }
  // The leader alone reads and changes the kept rows.
  void dropKept() {
    kept_.rows.clear();
    kept_.next = 0;
    kept_.conn = 0;
  }
  // Keeps a statement's rows: beside the kept ones when those were read on
  // the same connection at the same version in the same second, else in
  // their place.
  void keep(uint64_t conn, uint64_t version, int64_t second,
            const std::vector<std::pair<std::string, signinRow>>& found) {
    if (kept_.conn != conn || kept_.version != version || kept_.second != second) {
      dropKept();
      kept_.conn = conn;
      kept_.version = version;
      kept_.second = second;
    }
    for (const auto& [key, row] : found) {
      auto it = std::find_if(kept_.rows.begin(), kept_.rows.end(), [&](const auto& kr) { return kr.first == key; });
      if (it != kept_.rows.end()) {
        it->second = row;
      } else if (kept_.rows.size() < kKeptMax) {
        kept_.rows.emplace_back(key, row);
      } else {
        kept_.rows[kept_.next] = {key, row};
        kept_.next = (kept_.next + 1) % kKeptMax;
      }
    }
  }

  // The batch's distinct keys not answered yet (a batch has at most
  // kBatchMax keys that need a statement), into out when given.
  static size_t distinctKeys(const std::vector<member*>& batch, std::string_view* out) {
    std::string_view seen[kBatchMax];
    size_t n = 0;
    for (const member* m : batch)
      if (!m->answered && n < kBatchMax && std::find(seen, seen + n, m->key) == seen + n) seen[n++] = m->key;
    if (out != nullptr) std::copy(seen, seen + n, out);
    return n;
  }

  void lead(const base::Context& ctx, member& self) {
    std::vector<member*> batch{&self};
    const sql::DB& db = *self.db;
    for (int round = 1;; ++round) {
      {
        std::lock_guard lock(mu_);
        // Every request for a key with a kept row, and up to kBatchMax
        // other distinct keys, with every request for them.
        std::string_view seen[kBatchMax];
        size_t keys = 0;
        auto fresh = [&](std::string_view key) {
          if (std::find(seen, seen + keys, key) != seen + keys) return true;
          if (keys == kBatchMax) return false;
          seen[keys++] = key;
          return true;
        };
        for (const member* m : batch)
          if (!keptFor(m)) fresh(m->key);
        for (auto it = queue_.begin(); it != queue_.end();) {
          if (*(*it)->db == db && (keptFor(*it) || fresh((*it)->key))) {
            batch.push_back(*it);
            it = queue_.erase(it);
          } else {
            ++it;
          }
        }
      }
      if (!batch.empty()) run(ctx, db, batch);
      // The lead passes on before the batch's answers are handed out (a
      // sleeper's wake-up costs a system call): to a waiter that still
      // spins if there is one, else this leader goes on for a few rounds,
      // then passes it to the oldest waiter.
      member* next = nullptr;
      bool more = false;
      {
        std::lock_guard lock(mu_);
        if (queue_.empty()) {
          --leaders_;
        } else {
          // A waiter on another catalogue at the front leads next, so it
          // is never passed over.
          auto pick = queue_.end();
          if (!(*queue_.front()->db == db)) pick = queue_.begin();
          for (auto it = queue_.begin(); pick == queue_.end() && it != queue_.end(); ++it)
            if ((*it)->state.load(std::memory_order_relaxed) == kQueued) pick = it;
          if (pick == queue_.end() && round >= kRounds) pick = queue_.begin();
          if (pick != queue_.end()) {
            next = *pick;
            queue_.erase(pick);
          } else {
            more = true;
          }
        }
      }
      if (next != nullptr) settle(next, kLead);
      for (member* m : batch)
        if (m != &self) settle(m, kDone);
      batch.clear();
      if (!more) return;
    }
  }

  // Whether a read begun now on conn finds the data version still at
  // version.
  bool unchanged(const base::Context& ctx, sql::Conn& conn, uint64_t version) {
    auto now = conn.ReadDataVersion(ctx);
    return now && *now == version;
  }

  // One round for the batch on one pinned connection: the requests whose
  // key has a kept row take it when one check proves it current; the
  // others take one statement for their distinct keys (requests of one
  // session often come together), whose rows are kept. Each member's
  // answer is set.
  void run(const base::Context& ctx, const sql::DB& db, std::vector<member*>& batch) {
    const int64_t start = nowNs();
    busy_since_.store(start, std::memory_order_relaxed);
    // Another request's read is not ended by this one's cancellation.
    base::Context quiet = base::WithoutCancel(ctx);
    auto pinned = db.Pin(quiet);
    if (!pinned) {
      for (member* m : batch) m->result = base::Fail(pinned.error());
      return;
    }
    sql::Conn& conn = *pinned;
    // Rows read on another connection or in another second prove nothing
    // now.
    if (keeps_ && (kept_.conn != conn.Serial() || kept_.second != wallSecond())) dropKept();
    if (keeps_ && std::any_of(batch.begin(), batch.end(), [&](const member* m) { return keptFor(m); })) {
      if (unchanged(quiet, conn, kept_.version)) {
        uint64_t shared = 0;
        for (member* m : batch) {
          if (const signinRow* row = keptRow(m->key)) {
            m->result = *row;
            m->answered = true;
            ++shared;
          }
        }
        counters_.shared.fetch_add(shared, std::memory_order_relaxed);
      } else {
        dropKept();
      }
    }
    // Each statement answers at least one key.
    while (std::any_of(batch.begin(), batch.end(), [](const member* m) { return !m->answered; }))
      statement(quiet, db, conn, batch);
    const int64_t avg = round_ns_.load(std::memory_order_relaxed);
    round_ns_.store(avg + (nowNs() - start - avg) / 8, std::memory_order_relaxed);
  }

  // One statement for the distinct keys of the members not answered yet
  // (up to kBatchMax), which answers theirs.
  void statement(const base::Context& ctx, const sql::DB& db, sql::Conn& conn, std::vector<member*>& batch) {
    std::string_view distinct[kBatchMax];
    const size_t n = distinctKeys(batch, distinct);
    size_t slot = 0;
    while ((size_t{1} << slot) < n) ++slot;
    const size_t width = shape_.width;
    std::vector<sql::Value> keys;
    keys.reserve(size_t{1} << slot);
    for (size_t i = 0; i < n; ++i) keys.emplace_back(std::string(distinct[i]));
    while (keys.size() < (size_t{1} << slot)) keys.push_back(keys.front());

    std::vector<std::pair<std::string, signinRow>> found;
    base::Status status = base::Ok();
    // Before the statement's read begins: its CURRENT_TIMESTAMP is this
    // second or a later one.
    const int64_t second = wallSecond();
    auto rows = conn.Query(ctx, shape_.queries[slot], keys);
    if (!rows) {
      status = base::Fail(rows.error());
    } else {
      while (rows->Next()) {
        std::vector<sql::Value> values(width);
        std::vector<sql::Dest> dests;
        dests.reserve(width);
        for (auto& v : values) dests.push_back(sql::MakeDest(v));
        if (auto st = rows->ScanDests(dests); !st) {
          status = st;
          break;
        }
        std::string key = values.front().kind() == sql::Value::Kind::kText ? values.front().as_text() : std::string();
        found.emplace_back(std::move(key), std::make_shared<const std::vector<sql::Value>>(std::move(values)));
      }
      if (status) status = rows->Err();
      rows->Close();
    }
    if (status && keeps_) {
      // As of the statement's read.
      if (auto v = conn.DataVersion()) keep(conn.Serial(), *v, second, found);
    }
    for (member* m : batch) {
      if (m->answered || std::find(distinct, distinct + n, m->key) == distinct + n) continue;
      m->answered = true;
      if (!status) {
        m->result = base::Fail(status.error());
      } else {
        m->result = base::Fail(sql::kErrNoRows);
        for (const auto& [key, row] : found)
          if (key == m->key) m->result = row;
      }
    }
    if (const auto* hook = counters_.after_statement.load(std::memory_order_acquire)) (*hook)();
  }

  const signinBatchShape& shape_;
  signinCounters& counters_;
  // When the round in flight (or the lead) began, and a moving average of
  // round durations, read by spinning waiters.
  std::atomic<int64_t> busy_since_{0};
  std::atomic<int64_t> round_ns_{20000};
  std::mutex mu_;
  const size_t max_leaders_;
  const bool keeps_;
  size_t leaders_ = 0;  // statements running or about to
  std::vector<member*> queue_;
  // The kept rows and what proves them current: read on the connection
  // with this serial (0: none kept), at this data version, by statements
  // begun in this wall-clock second. Read and changed by the leader alone.
  struct {
    uint64_t conn = 0;
    uint64_t version = 0;
    int64_t second = 0;
    std::vector<std::pair<std::string, signinRow>> rows;
    size_t next = 0;  // the slot replaced next once full
  } kept_;
};

// The session part of a session read's row (after the key): its end, then
// the account.
base::Result<SessionAccount> sessionAccountOf(std::span<const sql::Value> all, size_t user_columns) {
  SessionAccount out;
  signinWindow expires(all.first(1));
  TRY(expires.Scan(out.Expires));
  signinWindow user(all.subspan(1, user_columns));
  out.User = TRY(ScanUser(user));
  out.Tenant = TRY(scanTenant(all.subspan(1 + user_columns, kTenantColumnCount)));
  if (auto overrides = scanOverrides(all)) out.Overrides = std::move(*overrides);
  return out;
}

// The token part and the owner's of a token read's row (after the key).
base::Result<TokenAccount> tokenAccountOf(std::span<const sql::Value> all, const signinShapes& q,
                                          std::string_view token_hash) {
  TokenAccount out;
  signinWindow token(all.first(q.token_columns));
  out.Token = TRY(ExactMatch(ScanAPIToken(token), &model::APIToken::TokenHash, token_hash));
  signinWindow user(all.subspan(q.token_columns, q.user_columns));
  out.User = TRY(ScanUser(user));
  out.Tenant = TRY(scanTenant(all.subspan(q.token_columns + q.user_columns, kTenantColumnCount)));
  out.Overrides = TRY(scanOverrides(all));
  return out;
}

// Requests arriving together share one read, except that a carried
// transaction's reads stay in it, and a caller holding a connection must
// not wait for another one's read (the store makes no batchers on MySQL).
bool signinBatched(const base::Context& ctx, const sql::DB& db) {
  return CarriedTx(ctx, db) == nullptr && !db.HeldHere();
}

}  // namespace

class SigninReads {
 public:
  SigninReads(size_t leaders, bool keeps)
      : session(shapes().session_batch, counters, leaders, keeps), token(shapes().token_batch, counters, leaders, keeps) {}
  signinCounters counters;
  signinBatcher session;
  signinBatcher token;
};

std::shared_ptr<SigninReads> newSigninReads(const sql::DB& db, Engine engine) {
  // SQLite keeps rows proved current by its data version; a server has no
  // such counter, and its rounds may run on as many connections as its
  // pool keeps idle.
  const bool sqlite = engine == Engine::kSQLite;
  return std::make_shared<SigninReads>(sqlite ? 1 : static_cast<size_t>(std::max(db.Stats().max_idle, 1)), sqlite);
}

namespace signin_testing {
void SetAfterStatement(Store& store, const std::function<void()>* hook) {
  store.signinReads()->counters.after_statement.store(hook);
}
size_t SessionRounds(Store& store) { return store.signinReads()->session.Rounds(); }
size_t QueuedSessionReads(Store& store) { return store.signinReads()->session.Queued(); }
uint64_t SharedAnswers(Store& store) { return store.signinReads()->counters.shared.load(); }
}  // namespace signin_testing

base::Result<SharedSessionAccount> Store::GetSessionAccount(const base::Context& ctx, std::string_view token) {
  // Before a batch is joined: its leader runs the others' reads too.
  base::AboutToBlock();
  const signinShapes& q = shapes();
  if (signin_ && signinBatched(ctx, db_)) {
    signinRow row = TRY(signin_->session.Read(ctx, db_, token));
    return std::make_shared<const SessionAccount>(
        TRY(sessionAccountOf(std::span<const sql::Value>(*row).subspan(1), q.user_columns)));
  }
  auto values = TRY(signinValues(Conn(ctx, db_).QueryRow(ctx, q.session_query, token),
                                 1 + q.user_columns + kTenantColumnCount + 1));
  return std::make_shared<const SessionAccount>(TRY(sessionAccountOf(values, q.user_columns)));
}

base::Result<SharedTokenAccount> Store::GetAPITokenAccount(const base::Context& ctx, std::string_view token_hash) {
  base::AboutToBlock();
  const signinShapes& q = shapes();
  if (signin_ && signinBatched(ctx, db_)) {
    signinRow row = TRY(signin_->token.Read(ctx, db_, token_hash));
    return std::make_shared<const TokenAccount>(
        TRY(tokenAccountOf(std::span<const sql::Value>(*row).subspan(1), q, token_hash)));
  }
  auto values = TRY(signinValues(Conn(ctx, db_).QueryRow(ctx, q.token_query, token_hash),
                                 q.token_columns + q.user_columns + kTenantColumnCount + 1));
  return std::make_shared<const TokenAccount>(TRY(tokenAccountOf(values, q, token_hash)));
}

}  // namespace tavmo::db::sqlstore

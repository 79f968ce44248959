#include "lib/sql/sql.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "base/defer.h"
#include "base/noblock.h"
#include "base/registry.h"
#include "base/spin.h"
#include "lib/sql/mysql.h"
#include "lib/sql/postgres.h"
#include "lib/sql/sqlite.h"

namespace tavmo::sql {

// ---- ExecResult --------------------------------------------------------------

base::Result<int64_t> ExecResult::RowsAffected() const {
  if (!rows_affected) return base::Fail("sql: the driver does not report affected rows");
  return *rows_affected;
}

base::Result<int64_t> ExecResult::LastInsertId() const {
  if (!last_insert_id) return base::Fail("sql: the driver does not report the last insert id");
  return *last_insert_id;
}

// ---- registry ----------------------------------------------------------------

namespace {
const base::ValueKey<base::Duration> kStatementTimeoutKey{"sql.statement_timeout"};
std::atomic<int64_t> g_default_timeout_ns{
    std::chrono::duration_cast<std::chrono::nanoseconds>(kDefaultStatementTimeout).count()};
}  // namespace

base::Context WithStatementTimeout(const base::Context& ctx, base::Duration timeout) {
  return base::WithValue(ctx, kStatementTimeoutKey, std::max(timeout, base::Duration::zero()));
}

base::Duration StatementTimeout(const base::Context& ctx) {
  if (const base::Duration* d = base::Value(ctx, kStatementTimeoutKey)) return *d;
  return DefaultStatementTimeout();
}

void SetDefaultStatementTimeout(base::Duration timeout) {
  g_default_timeout_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::max(timeout, base::Duration::zero()))
                             .count();
}

base::Duration DefaultStatementTimeout() {
  return std::chrono::duration_cast<base::Duration>(std::chrono::nanoseconds(g_default_timeout_ns.load()));
}

namespace driver {
namespace {
base::Registry<std::shared_ptr<Driver>>& drivers() {
  static auto* r = new base::Registry<std::shared_ptr<Driver>>("sql");
  return *r;
}
}  // namespace

base::Status Register(std::string name, std::shared_ptr<Driver> drv) {
  if (!drv) return base::Fail(base::Errorf("sql: register driver {}: no driver", name));
  if (!drivers().TryAdd(name, std::move(drv))) {
    return base::Fail(base::Errorf("sql: register driver {}: registered twice", name));
  }
  return base::Ok();
}

std::shared_ptr<Driver> Lookup(std::string_view name) { return drivers().Find(name).value_or(nullptr); }

std::vector<std::string> Drivers() { return drivers().Names(); }
}  // namespace driver

// ---- pool --------------------------------------------------------------------

namespace detail {

using Clock = std::chrono::steady_clock;
// Waiters spin only while connections are held for less than this on average.
constexpr auto kSpinBelow = std::chrono::nanoseconds(std::chrono::microseconds(30));

struct PooledConn {
  std::unique_ptr<driver::Conn> conn;
  Clock::time_point created;
  Clock::time_point returned;
  Clock::time_point taken;
  uint64_t serial = 0;  // see Conn::Serial
  bool probe = false;   // taken to see whether a lost server is back
};

// While a server is lost (a connection to it could not be made for want
// of an answer), callers fail at once with what was seen rather than each
// waiting out a connection attempt; one caller at a time, once a second,
// tries it again, through an idle connection or a new one.
constexpr auto kLostRetryEvery = std::chrono::seconds(1);
// A try whose connection is held longer than this no longer stops others.
constexpr auto kLostProbeFor = std::chrono::seconds(30);

// Serials of the connections the process opens, from 1.
std::atomic<uint64_t> nextSerial{0};

struct DBImpl : std::enable_shared_from_this<DBImpl> {
  std::string driver_name;
  std::string dsn;
  std::shared_ptr<driver::Driver> drv;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<PooledConn> idle;  // most recently returned at the back
  int open = 0;
  int max_open = 0;
  int max_idle = 2;
  Clock::duration max_lifetime{0};
  Clock::duration max_idle_time{0};
  bool closed = false;
  int64_t wait_count = 0;
  // Idle connections, readable without the mutex by the waiter that spins.
  std::atomic<int> idle_n{0};
  // How long connections are held, a moving average in nanoseconds.
  int64_t hold_ns = 0;
  // Waiters asleep on cv.
  int sleepers = 0;
  // Connections handed out, by the thread that took them (a few threads).
  std::vector<std::pair<std::thread::id, int>> held;
  // What held says, for HeldHere without the mutex: 0 while nobody holds a
  // connection, HeldTag of the one thread while a single thread does,
  // kHeldBySeveral otherwise (an odd tag never equals it). Set with held.
  static constexpr uint64_t kHeldBySeveral = 2;
  std::atomic<uint64_t> held_word{0};
  // See DB::SetReaders; set before the handle is shared.
  std::shared_ptr<DBImpl> readers;
  // The server was lost (see kLostRetryEvery): what was seen, when, and
  // when the try under way began.
  std::optional<base::Error> lost;
  Clock::time_point lost_at{};
  std::optional<Clock::time_point> probing;
  void Lose(base::Error why, Clock::time_point now) {
    lost = std::move(why);
    lost_at = now;
    probing.reset();
  }
  void Found() {
    lost.reset();
    probing.reset();
  }
  static uint64_t HeldTag(std::thread::id t) { return std::hash<std::thread::id>()(t) | 1; }
  void PublishHeld() {
    uint64_t w = held.empty() ? 0 : held.size() == 1 ? HeldTag(held.front().first) : kHeldBySeveral;
    held_word.store(w, std::memory_order_release);
  }
  int Held(std::thread::id t) const {
    for (const auto& [id, n] : held)
      if (id == t) return n;
    return 0;
  }
  void Hold(std::thread::id t) {
    for (auto& [id, n] : held) {
      if (id == t) {
        ++n;
        return;
      }
    }
    held.emplace_back(t, 1);
    PublishHeld();
  }
  void Unhold(std::thread::id t) {
    for (auto it = held.begin(); it != held.end(); ++it) {
      if (it->first != t) continue;
      if (--it->second <= 0) {
        *it = held.back();
        held.pop_back();
        PublishHeld();
      }
      return;
    }
  }

  bool Expired(const PooledConn& c, Clock::time_point now) const {
    if (max_lifetime > Clock::duration::zero() && now - c.created >= max_lifetime) return true;
    if (max_idle_time > Clock::duration::zero() && now - c.returned >= max_idle_time) return true;
    return false;
  }

  // Takes a connection: an idle one, a new one, or the next one returned.
  base::Result<PooledConn> Acquire(const base::Context& ctx);
  // With mu unlocked: spins until a connection is idle or kSpinFor has
  // passed, and returns with mu locked.
  void SpinFor(const base::Context& ctx, std::unique_lock<std::mutex>& lock);
  void Release(PooledConn c, std::thread::id owner);
};

base::Result<PooledConn> DBImpl::Acquire(const base::Context& ctx) {
  TRY(ctx.Err());
  std::unique_lock lock(mu);
  std::optional<base::CancelRegistration> reg;
  // Every way out drops the wake-up callback, so failed waits on a
  // long-lived context leave nothing behind.
  base::Defer drop_reg{[&] {
    if (reg) reg->Unregister();
  }};
  bool counted_wait = false;
  bool may_spin = true;
  const auto self = std::this_thread::get_id();
  for (;;) {
    if (closed) return base::Fail(kErrDBClosed);
    if (ctx.Done()) {
      // A wake-up this waiter took is passed on.
      if (!idle.empty() && sleepers > 0) cv.notify_one();
      lock.unlock();
      if (reg) reg->Unregister();
      return base::Fail(ctx.Err().error());
    }
    auto now = Clock::now();
    const bool probe = lost.has_value();
    if (probe && (now - lost_at < kLostRetryEvery || (probing && now - *probing < kLostProbeFor))) {
      base::Error why = lost->AlsoIs(kErrUnreachable);
      lock.unlock();
      return base::Fail(why);
    }
    while (!idle.empty()) {
      PooledConn c = std::move(idle.back());
      idle.pop_back();
      idle_n.store(static_cast<int>(idle.size()), std::memory_order_release);
      if (Expired(c, now) || !c.conn->Healthy()) {
        --open;
        lock.unlock();
        c.conn.reset();
        lock.lock();
        continue;
      }
      Hold(self);
      if (probe) probing = now;
      lock.unlock();
      if (reg) reg->Unregister();
      c.taken = now;
      c.probe = probe;
      return c;
    }
    if (closed) continue;
    if (max_open <= 0 || open < max_open) {
      ++open;
      Hold(self);
      if (probe) probing = now;
      lock.unlock();
      if (reg) reg->Unregister();
      auto conn = drv->Open(ctx, dsn);
      auto t = Clock::now();
      if (!conn) {
        std::lock_guard relock(mu);
        --open;
        Unhold(self);
        if (base::Is(conn.error(), kErrUnreachable)) Lose(conn.error(), t);
        else if (probe) probing.reset();
        cv.notify_all();
        return base::Fail(conn.error());
      }
      if (probe) {
        std::lock_guard relock(mu);
        Found();
      }
      return PooledConn{std::move(*conn), t, t, t, nextSerial.fetch_add(1, std::memory_order_relaxed) + 1};
    }
    // Every connection is out. If this thread holds them all, nobody will
    // give one back while it waits.
    if (Held(self) >= open) return base::Fail(kErrConnHeld);
    if (!counted_wait) {
      ++wait_count;
      counted_wait = true;
    }
    // While connections are held for a few microseconds (short reads), a
    // waiter first spins for the next one returned, since a sleep and a
    // wake-up cost more than that, and sleeps only when the wait is longer.
    // Longer holds (writes, waits on other processes' locks) sleep at once.
    if (may_spin && hold_ns < kSpinBelow.count()) {
      may_spin = false;
      lock.unlock();
      SpinFor(ctx, lock);
      continue;
    }
    if (!reg && ctx.cancel_state() != nullptr) {
      lock.unlock();
      std::weak_ptr<DBImpl> weak = weak_from_this();
      reg = ctx.OnCancel([weak] {
        if (auto db = weak.lock()) {
          std::lock_guard l(db->mu);
          db->cv.notify_all();
        }
      });
      lock.lock();
      continue;
    }
    ++sleepers;
    cv.wait(lock);
    --sleepers;
    may_spin = true;
  }
}

void DBImpl::SpinFor(const base::Context& ctx, std::unique_lock<std::mutex>& lock) {
  constexpr auto kSpinFor = std::chrono::microseconds(50);
  if (!base::SpinFor(
          kSpinFor, [&] { return idle_n.load(std::memory_order_acquire) > 0 && lock.try_lock(); },
          [&] { return ctx.Done(); }))
    lock.lock();
}

void DBImpl::Release(PooledConn c, std::thread::id owner) {
  std::unique_lock lock(mu);
  Unhold(owner);
  c.returned = Clock::now();
  hold_ns += (std::chrono::duration_cast<std::chrono::nanoseconds>(c.returned - c.taken).count() - hold_ns) / 8;
  // A try of a lost server through a connection it had: given up again,
  // or the server is back.
  if (c.probe && lost) {
    if (c.conn->Lost()) Lose(base::Error("sql: the database left a statement unanswered"), c.returned);
    else Found();
  }
  // The idle connections go to the server that just left this one
  // unanswered: none is tried for a statement of its own, the next
  // statement connects anew (and learns at once whether the server is
  // there).
  if (c.conn->Lost() && !idle.empty()) {
    std::deque<PooledConn> stale;
    stale.swap(idle);
    open -= static_cast<int>(stale.size());
    idle_n.store(0, std::memory_order_release);
    cv.notify_all();
    lock.unlock();
    stale.clear();
    lock.lock();
  }
  if (closed || !c.conn->Healthy() || Expired(c, c.returned) || static_cast<int>(idle.size()) >= max_idle) {
    --open;
    cv.notify_all();
    lock.unlock();
    c.conn.reset();
    return;
  }
  idle.push_back(std::move(c));
  idle_n.store(static_cast<int>(idle.size()), std::memory_order_release);
  // Spinning waiters take it without a wake-up.
  if (sleepers > 0) cv.notify_one();
}

// One connection taken from the pool; goes back when the last holder (the
// statement, the rows or the transaction) lets go.
struct Lease {
  std::shared_ptr<DBImpl> db;
  PooledConn c;
  std::thread::id owner = std::this_thread::get_id();

  Lease(std::shared_ptr<DBImpl> d, PooledConn pc) : db(std::move(d)), c(std::move(pc)) {}
  Lease(const Lease&) = delete;
  ~Lease() {
    if (c.conn) db->Release(std::move(c), owner);
  }
  driver::Conn& conn() { return *c.conn; }
};

struct TxImpl {
  std::shared_ptr<Lease> lease;
  std::mutex mu;
  bool done = false;

  ~TxImpl() {
    if (!done && lease) (void)lease->conn().Rollback();
  }
};

struct RowsState {
  std::unique_ptr<driver::Rows> rows;
  std::shared_ptr<Lease> lease;
  std::optional<base::Error> err;
  bool on_row = false;
  bool closed = false;
  std::vector<Value> scratch;

  void Close() {
    if (closed) return;
    closed = true;
    on_row = false;
    if (rows) rows->Close();
    rows.reset();
    lease.reset();
  }
};

}  // namespace detail

// ---- Rows / Row --------------------------------------------------------------

namespace {
const std::vector<std::string> kNoColumns;
}

Rows::Rows() = default;
Rows::Rows(Rows&&) noexcept = default;
Rows& Rows::operator=(Rows&& other) noexcept {
  if (this != &other) {
    Close();
    s_ = std::move(other.s_);
  }
  return *this;
}
Rows::~Rows() { Close(); }

Rows::Rows(std::unique_ptr<driver::Rows> rows, std::shared_ptr<detail::Lease> lease)
    : s_(std::make_unique<detail::RowsState>()) {
  s_->rows = std::move(rows);
  s_->lease = std::move(lease);
}

bool Rows::Next() {
  if (!s_ || s_->closed) return false;
  auto r = s_->rows->Next();
  if (!r) {
    s_->err = r.error();
    s_->Close();
    return false;
  }
  if (!*r) {
    s_->Close();
    return false;
  }
  s_->on_row = true;
  return true;
}

base::Status Rows::Err() const {
  if (s_ && s_->err) return base::Fail(*s_->err);
  return base::Ok();
}

const std::vector<std::string>& Rows::Columns() const {
  if (!s_ || !s_->rows) return kNoColumns;
  return s_->rows->Columns();
}

std::optional<size_t> Rows::Size() const {
  if (!s_ || !s_->rows) return std::nullopt;
  return s_->rows->Size();
}

void Rows::Close() {
  if (s_) s_->Close();
}

base::Status Rows::ScanDests(std::span<const Dest> dests) {
  if (!s_ || !s_->on_row) {
    if (s_ && s_->closed) return base::Fail("sql: Rows are closed");
    return base::Fail("sql: Scan called without calling Next");
  }
  const auto& cols = s_->rows->Columns();
  if (dests.size() != cols.size())
    return base::Fail(base::Errorf("sql: expected {} destination arguments in Scan, not {}", cols.size(), dests.size()));
  if (s_->scratch.size() < 1) s_->scratch.resize(1);
  Value& v = s_->scratch[0];
  for (size_t i = 0; i < dests.size(); ++i) {
    // A raw column destination takes the value as the driver reads it.
    if (dests[i].assign == &detail::Assign<Value>) {
      TRY(s_->rows->Column(i, *static_cast<Value*>(dests[i].ptr)));
      continue;
    }
    TRY(s_->rows->Column(i, v));
    if (auto st = dests[i].assign(dests[i].ptr, v); !st)
      return base::Fail(base::Wrapf(st.error(), "sql: Scan error on column index {}, name \"{}\"", i, cols[i]));
  }
  return base::Ok();
}

base::Status Row::ScanDests(std::span<const Dest> dests) {
  if (err_) return base::Fail(*err_);
  if (!rows_.Next()) {
    TRY(rows_.Err());
    return base::Fail(kErrNoRows);
  }
  auto st = rows_.ScanDests(dests);
  rows_.Close();
  return st;
}

base::Status Row::Err() const {
  if (err_) return base::Fail(*err_);
  return base::Ok();
}

Row Querier::QueryRow(const base::Context& ctx, std::string_view query, std::span<const Value> args) const {
  auto rows = DoQuery(ctx, query, args);
  if (!rows) return Row(rows.error());
  return Row(std::move(*rows));
}

// ---- DB ----------------------------------------------------------------------

DB::DB() = default;

base::Result<DB> Open(std::string_view driver_name, std::string_view dsn) {
  sqlite::Register();
  mysql::Register();
  postgres::Register();
  auto drv = driver::Lookup(driver_name);
  if (!drv) return base::Fail(base::Errorf("sql: unknown driver \"{}\"", driver_name));
  TRY(drv->CheckDSN(dsn));
  auto impl = std::make_shared<detail::DBImpl>();
  impl->driver_name = std::string(driver_name);
  impl->dsn = std::string(dsn);
  impl->drv = std::move(drv);
  return DB(std::move(impl));
}

namespace {
base::Result<std::shared_ptr<detail::Lease>> Take(const std::shared_ptr<detail::DBImpl>& impl,
                                                  const base::Context& ctx) {
  if (!impl) return base::Fail(kErrDBClosed);
  auto c = TRY(impl->Acquire(ctx));
  return std::make_shared<detail::Lease>(impl, std::move(c));
}
}  // namespace

base::Result<ExecResult> DB::DoExec(const base::Context& ctx, std::string_view query,
                                    std::span<const Value> args) const {
  base::AboutToBlock();
  auto lease = TRY(Take(impl_, ctx));
  return lease->conn().Exec(ctx, query, args);
}

namespace {
// Whether a statement's text begins with SELECT or WITH (after blanks and
// comments): a read, unless the engine says otherwise.
bool readerStatement(std::string_view q) {
  size_t i = 0;
  while (i < q.size()) {
    const char c = q[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
    } else if (c == '-' && i + 1 < q.size() && q[i + 1] == '-') {
      while (i < q.size() && q[i] != '\n') ++i;
    } else if (c == '/' && i + 1 < q.size() && q[i + 1] == '*') {
      const size_t end = q.find("*/", i + 2);
      if (end == std::string_view::npos) return false;
      i = end + 2;
    } else {
      break;
    }
  }
  auto word = [&](std::string_view w) {
    if (q.size() - i < w.size()) return false;
    for (size_t k = 0; k < w.size(); ++k)
      if ((q[i + k] | 0x20) != w[k]) return false;
    const size_t after = i + w.size();
    return after == q.size() || !((q[after] | 0x20) >= 'a' && (q[after] | 0x20) <= 'z');
  };
  return word("select") || word("with");
}
}  // namespace

base::Result<Rows> DB::DoQuery(const base::Context& ctx, std::string_view query, std::span<const Value> args) const {
  base::AboutToBlock();
  if (impl_ && impl_->readers && readerStatement(query)) {
    auto rows = DB(impl_->readers).DoQuery(ctx, query, args);
    if (rows || !(base::Is(rows.error(), kErrNotReadOnly) || base::Is(rows.error(), kErrConnHeld))) return rows;
  }
  auto lease = TRY(Take(impl_, ctx));
  auto rows = TRY(lease->conn().Query(ctx, query, args));
  return Rows(std::move(rows), std::move(lease));
}

base::Result<Tx> DB::Begin(const base::Context& ctx, const TxOptions& opts) const {
  base::AboutToBlock();
  auto lease = TRY(Take(impl_, ctx));
  TRY(lease->conn().Begin(ctx, opts));
  auto tx = std::make_shared<detail::TxImpl>();
  tx->lease = std::move(lease);
  return Tx(std::move(tx));
}

base::Result<Conn> DB::Pin(const base::Context& ctx) const {
  base::AboutToBlock();
  return Conn(TRY(Take(impl_, ctx)));
}

base::Status DB::Ping(const base::Context& ctx) const {
  base::AboutToBlock();
  auto lease = TRY(Take(impl_, ctx));
  return lease->conn().Ping(ctx);
}

base::Status DB::Close() const {
  if (!impl_) return base::Ok();
  if (impl_->readers) (void)DB(impl_->readers).Close();
  std::deque<detail::PooledConn> drop;
  {
    std::lock_guard lock(impl_->mu);
    impl_->closed = true;
    impl_->open -= static_cast<int>(impl_->idle.size());
    drop.swap(impl_->idle);
    impl_->idle_n.store(0, std::memory_order_release);
    impl_->cv.notify_all();
  }
  return base::Ok();
}

void DB::SetMaxOpenConns(int n) const {
  if (!impl_) return;
  std::lock_guard lock(impl_->mu);
  impl_->max_open = n;
  impl_->cv.notify_all();
}

void DB::SetMaxIdleConns(int n) const {
  if (!impl_) return;
  std::deque<detail::PooledConn> drop;
  {
    std::lock_guard lock(impl_->mu);
    impl_->max_idle = std::max(n, 0);
    while (static_cast<int>(impl_->idle.size()) > impl_->max_idle) {
      drop.push_back(std::move(impl_->idle.front()));
      impl_->idle.pop_front();
      impl_->idle_n.store(static_cast<int>(impl_->idle.size()), std::memory_order_release);
      --impl_->open;
    }
    impl_->cv.notify_all();
  }
}

void DB::SetConnMaxLifetime(base::Duration d) const {
  if (!impl_) return;
  std::lock_guard lock(impl_->mu);
  impl_->max_lifetime = std::chrono::duration_cast<detail::Clock::duration>(d);
}

void DB::SetConnMaxIdleTime(base::Duration d) const {
  if (!impl_) return;
  std::lock_guard lock(impl_->mu);
  impl_->max_idle_time = std::chrono::duration_cast<detail::Clock::duration>(d);
}

DBStats DB::Stats() const {
  DBStats s;
  if (!impl_) return s;
  std::lock_guard lock(impl_->mu);
  s.max_open = impl_->max_open;
  s.max_idle = impl_->max_idle;
  s.open = impl_->open;
  s.idle = static_cast<int>(impl_->idle.size());
  s.in_use = s.open - s.idle;
  s.wait_count = impl_->wait_count;
  return s;
}

bool DB::HeldHere() const {
  if (!impl_) return false;
  const auto self = std::this_thread::get_id();
  // Only this thread adds itself to held, so a word read after its own
  // last change tells it the truth about itself.
  const uint64_t w = impl_->held_word.load(std::memory_order_acquire);
  if (w != detail::DBImpl::kHeldBySeveral) return w != 0 && w == detail::DBImpl::HeldTag(self);
  std::lock_guard lock(impl_->mu);
  return impl_->Held(self) > 0;
}

void DB::SetReaders(DB readers) const {
  if (impl_) impl_->readers = std::move(readers.impl_);
}

DB DB::Readers() const { return impl_ && impl_->readers ? DB(impl_->readers) : DB(); }

const std::string& DB::DriverName() const {
  static const std::string kNone;
  return impl_ ? impl_->driver_name : kNone;
}

const std::string& DB::ConnectionString() const {
  static const std::string kNone;
  return impl_ ? impl_->dsn : kNone;
}

// ---- Conn --------------------------------------------------------------------

base::Result<ExecResult> Conn::DoExec(const base::Context& ctx, std::string_view query,
                                      std::span<const Value> args) const {
  base::AboutToBlock();
  if (!lease_) return base::Fail(kErrDBClosed);
  TRY(ctx.Err());
  return lease_->conn().Exec(ctx, query, args);
}

base::Result<Rows> Conn::DoQuery(const base::Context& ctx, std::string_view query, std::span<const Value> args) const {
  base::AboutToBlock();
  if (!lease_) return base::Fail(kErrDBClosed);
  TRY(ctx.Err());
  auto rows = TRY(lease_->conn().Query(ctx, query, args));
  return Rows(std::move(rows), lease_);
}

base::Result<uint64_t> Conn::DataVersion() const {
  if (!lease_) return base::Fail(kErrDBClosed);
  return lease_->conn().DataVersion();
}

base::Result<uint64_t> Conn::ReadDataVersion(const base::Context& ctx) const {
  if (!lease_) return base::Fail(kErrDBClosed);
  TRY(ctx.Err());
  return lease_->conn().ReadDataVersion(ctx);
}

uint64_t Conn::Serial() const { return lease_ ? lease_->c.serial : 0; }

void Conn::Close() { lease_.reset(); }

// ---- Tx ----------------------------------------------------------------------

base::Result<ExecResult> Tx::DoExec(const base::Context& ctx, std::string_view query,
                                    std::span<const Value> args) const {
  base::AboutToBlock();
  if (!impl_) return base::Fail(kErrTxDone);
  TRY(ctx.Err());
  std::lock_guard lock(impl_->mu);
  if (impl_->done) return base::Fail(kErrTxDone);
  return impl_->lease->conn().Exec(ctx, query, args);
}

base::Result<Rows> Tx::DoQuery(const base::Context& ctx, std::string_view query, std::span<const Value> args) const {
  base::AboutToBlock();
  if (!impl_) return base::Fail(kErrTxDone);
  TRY(ctx.Err());
  std::lock_guard lock(impl_->mu);
  if (impl_->done) return base::Fail(kErrTxDone);
  auto rows = TRY(impl_->lease->conn().Query(ctx, query, args));
  return Rows(std::move(rows), impl_->lease);
}

base::Status Tx::Commit() const {
  if (!impl_) return base::Fail(kErrTxDone);
  std::shared_ptr<detail::Lease> lease;
  std::lock_guard lock(impl_->mu);
  if (impl_->done) return base::Fail(kErrTxDone);
  impl_->done = true;
  lease = std::move(impl_->lease);
  auto st = lease->conn().Commit();
  if (!st) (void)lease->conn().Rollback();  // leave the connection clean
  return st;
}

base::Status Tx::Rollback() const {
  if (!impl_) return base::Fail(kErrTxDone);
  std::shared_ptr<detail::Lease> lease;
  std::lock_guard lock(impl_->mu);
  if (impl_->done) return base::Fail(kErrTxDone);
  impl_->done = true;
  lease = std::move(impl_->lease);
  return lease->conn().Rollback();
}

bool Tx::Done() const {
  if (!impl_) return true;
  std::lock_guard lock(impl_->mu);
  return impl_->done;
}

}  // namespace tavmo::sql

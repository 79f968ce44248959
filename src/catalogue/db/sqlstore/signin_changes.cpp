#include "catalogue/db/sqlstore/signin_changes.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "base/log.h"
#include "base/noblock.h"
#include "catalogue/db/tx.h"

namespace tavmo::db::sqlstore {

void SigninChanges::Pass(std::string_view payload, SigninSink& sink) {
  if (payload.size() > 2 && (payload.starts_with("s:") || payload.starts_with("t:"))) {
    sink.ForgetKey(payload.substr(2));
    return;
  }
  if (payload.size() > 2 && payload.starts_with("u:")) {
    int64_t id = 0;
    std::string_view digits = payload.substr(2);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    if (ec == std::errc() && end == digits.data() + digits.size()) {
      sink.ForgetAccount(id);
      return;
    }
  }
  sink.ForgetAll();
}

bool SigninChanges::Current(const base::Context& ctx, const std::shared_ptr<SigninSink>& sink) {
  // A transaction's reads see its own writes before anybody else does.
  if (!sink || CarriedTx(ctx, db_) != nullptr) return false;
  switch (engine_) {
    case Engine::kSQLite: {
      const bool may_wait = !base::MustNotBlock();
      // The change counter: the one read a thread that must not wait
      // makes (base/noblock.h).
      base::AllowBlockScope counter;
      return currentSQLite(ctx, *sink, may_wait);
    }
    case Engine::kPostgres:
      // The listener starts on a thread that may wait.
      if (!listening_.load(std::memory_order_acquire) && base::MustNotBlock()) return false;
      return currentPostgres(sink);
    case Engine::kMySQL:
      break;
  }
  return false;
}

std::optional<ChangeCounts> SigninChanges::Counts(const base::Context& ctx) {
  if (engine_ != Engine::kSQLite || CarriedTx(ctx, db_) != nullptr) return std::nullopt;
  const bool may_wait = !base::MustNotBlock();
  // As Current: one read, on connections of its own.
  base::AllowBlockScope counter;
  std::optional<counters> c = readSQLite(ctx, may_wait, nullptr);
  if (!c) return std::nullopt;
  return c->rows;
}

struct SigninChanges::counterSlot {
  std::mutex mu;
  sql::DB db;
  sql::Conn conn;
  uint64_t version = 0;
  counters value;
  bool read = false;
  // The WAL index header read before version was.
  std::optional<std::array<unsigned char, 48>> header;
};

// A few kept connections for the counter, each taken by one check at a
// time: a check takes the first free one from where its thread starts.
struct SigninChanges::counterSlots {
  static constexpr size_t kSlots = 8;
  std::array<counterSlot, kSlots> all;
};

// The header of the catalogue's WAL index (the -shm file beside it):
// SQLite rewrites it with every commit, whoever makes it (its change
// counter and last frame). A check that finds the header that the last
// full check began with knows that nothing was committed since, without a
// read transaction (two file locks and a statement). It is trusted only
// once a full check saw it move with the data version, so a file that is
// not the live index (another locking mode) is never taken for one; and
// the slots' connections keep the index open, so it stays the one.
struct SigninChanges::walIndex {
  static constexpr size_t kHeader = 48;  // each of the two copies
  using header = std::array<unsigned char, kHeader>;
  // The length mapped of the file: SQLite grows it in regions of 32 KiB,
  // the header is at its start.
  static constexpr size_t kMapped = 4096;
  std::mutex mu;
  std::atomic<int> fd{-1};  // set once, under mu
  // The file's start mapped read-only (set once, under mu; null: read with
  // pread): a check then costs no system call. The slots' connections
  // keep the index open, so no first opener truncates it under the map.
  std::atomic<const unsigned char*> map{nullptr};
  bool opened = false;      // tried
  bool probed = false;      // a commit of its own made to see it move
  bool live = false;    // seen moving with the data version
  bool valid = false;   // seen: the header the last full check began with
  header seen{};
  counters seenCounts;  // what that check read
  // The same for the other counters alone: the header the last full read
  // of them began with, whether or not the sign-in cache has judged it.
  bool rowsValid = false;
  header rowsSeen{};
  ChangeCounts rowsCounts;

  walIndex() = default;
  walIndex(const walIndex&) = delete;
  walIndex& operator=(const walIndex&) = delete;
  ~walIndex() {
    if (const unsigned char* m = map.load()) ::munmap(const_cast<unsigned char*>(m), kMapped);
    if (int f = fd.load(); f >= 0) ::close(f);
  }

  // Opens the index file (under mu).
  void open(const std::string& path) {
    const int f = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (f < 0) return;
    struct stat sb {};
    if (::fstat(f, &sb) == 0 && sb.st_size >= static_cast<off_t>(kMapped)) {
      void* m = ::mmap(nullptr, kMapped, PROT_READ, MAP_SHARED, f, 0);
      if (m != MAP_FAILED) map.store(static_cast<const unsigned char*>(m), std::memory_order_release);
    }
    fd.store(f, std::memory_order_release);
  }

  // The header now; none when it cannot be read whole and steady.
  std::optional<header> read() const {
    const int f = fd.load(std::memory_order_acquire);
    if (f < 0) return std::nullopt;
    unsigned char both[2 * kHeader];
    if (const unsigned char* m = map.load(std::memory_order_acquire)) {
      // As SQLite's own readers take it: the first copy, a barrier, the
      // second (a writer writes the second first).
      std::memcpy(both, m, kHeader);
      std::atomic_thread_fence(std::memory_order_seq_cst);
      std::memcpy(both + kHeader, m + kHeader, kHeader);
    } else if (::pread(f, both, sizeof both, 0) != static_cast<ssize_t>(sizeof both)) {
      return std::nullopt;
    }
    // A commit in progress leaves the copies apart; isInit is byte 12.
    if (std::memcmp(both, both + kHeader, kHeader) != 0 || both[12] != 1) return std::nullopt;
    header h;
    std::memcpy(h.data(), both, kHeader);
    return h;
  }
};

SigninChanges::SigninChanges(sql::DB db, Engine engine)
    : db_(std::move(db)),
      engine_(engine),
      slots_(std::make_shared<counterSlots>()),
      wal_(std::make_shared<walIndex>()) {}

std::optional<SigninChanges::CommitMark> SigninChanges::Committed() const {
  if (engine_ != Engine::kSQLite || stopped_.load()) return std::nullopt;
  std::optional<walIndex::header> header = wal_->read();
  if (!header) return std::nullopt;
  std::lock_guard lock(wal_->mu);
  if (!wal_->live) return std::nullopt;
  return header;
}

bool SigninChanges::currentSQLite(const base::Context& ctx, SigninSink& sink, bool may_wait) {
  return readSQLite(ctx, may_wait, &sink).has_value();
}

std::optional<SigninChanges::counters> SigninChanges::readSQLite(const base::Context& ctx, bool may_wait,
                                                                 SigninSink* sink) {
  if (stopped_.load()) return std::nullopt;
  // Read before anything else: a commit after it moves it.
  std::optional<walIndex::header> header = wal_->read();
  if (header) {
    std::lock_guard lock(wal_->mu);
    if (sink != nullptr && wal_->live && wal_->valid && wal_->seen == *header) return wal_->seenCounts;
    if (sink == nullptr && wal_->live && wal_->rowsValid && wal_->rowsSeen == *header)
      return counters{.rows = wal_->rowsCounts};
  }
  const size_t start = std::hash<std::thread::id>()(std::this_thread::get_id());
  std::unique_lock<std::mutex> held;
  counterSlot* slot = nullptr;
  for (size_t i = 0; i < counterSlots::kSlots && slot == nullptr; ++i) {
    counterSlot& s = slots_->all[(start + i) % counterSlots::kSlots];
    std::unique_lock lock(s.mu, std::try_to_lock);
    if (lock.owns_lock()) {
      held = std::move(lock);
      slot = &s;
    }
  }
  if (slot == nullptr) {
    slot = &slots_->all[start % counterSlots::kSlots];
    held = std::unique_lock(slot->mu);
  }
  if (stopped_.load()) return std::nullopt;
  if (!slot->conn) {
    const sql::DB readers = db_.Readers();
    auto own = sql::Open(db_.DriverName(), readers ? readers.ConnectionString() : db_.ConnectionString());
    if (!own) return std::nullopt;
    own->SetMaxOpenConns(1);
    own->SetMaxIdleConns(1);
    auto pinned = own->Pin(base::WithoutCancel(ctx));
    if (!pinned) {
      (void)own->Close();
      return std::nullopt;
    }
    slot->db = *own;
    slot->conn = std::move(*pinned);
    slot->read = false;
    std::lock_guard lock(wal_->mu);
    if (!wal_->opened) {
      wal_->opened = true;
      std::string file;
      if (slot->conn.QueryRow(ctx, "SELECT file FROM pragma_database_list WHERE name = 'main'").Scan(file) &&
          !file.empty()) {
        wal_->open(file + "-shm");
      }
    }
  }
  auto readCounters = [&](counters& n) {
    return static_cast<bool>(slot->conn
                                 .QueryRow(ctx,
                                           "SELECT s.n, c.app_locks, c.login_throttles FROM signin_changes s,"
                                           " catalogue_changes c WHERE s.id = 1 AND c.id = 1")
                                 .Scan(n.signin, n.rows.AppLocks, n.rows.LoginThrottles));
  };
  bool moved = false;
  if (header) {
    std::lock_guard lock(wal_->mu);
    moved = wal_->live;
  }
  if (moved) {
    // The live index moved since the last check: something was committed,
    // so the data version would have moved too. The counters read now (a
    // read begun after the check came) are current; the slot's version
    // stays the older one, so a check by version reads them again.
    counters n;
    if (!readCounters(n)) return std::nullopt;
    slot->value = n;
    slot->read = true;
  } else if (auto version = slot->conn.ReadDataVersion(ctx); !version) {
    // Begun now, after the check came: a commit before it moves the version.
    return std::nullopt;
  } else if (!slot->read || *version != slot->version) {
    // Read after the version was: a commit in between shows as a moved
    // version next time, and the counters are read again then.
    counters n;
    if (!readCounters(n)) return std::nullopt;
    if (slot->read && header && slot->header && *slot->header != *header) {
      // A commit moved the header too: it is the live index.
      std::lock_guard lock(wal_->mu);
      wal_->live = true;
    }
    slot->version = *version;
    slot->value = n;
    slot->read = true;
    slot->header = header;
  }
  const counters n = slot->value;
  held.unlock();
  if (header) {
    std::lock_guard lock(wal_->mu);
    wal_->rowsSeen = *header;
    wal_->rowsCounts = n.rows;
    wal_->rowsValid = true;
  }
  if (header && may_wait) probeIndex(ctx, *header);
  // Everything committed before the header was read has been judged.
  auto judged = [&] {
    if (!header) return;
    std::lock_guard lock(wal_->mu);
    wal_->seen = *header;
    wal_->seenCounts = n;
    wal_->valid = true;
  };
  if (n.signin <= seen_.load(std::memory_order_acquire)) {
    judged();
    return n;
  }
  // A read without the sign-in cache leaves a moved sign-in counter for
  // the cache's next check to see.
  if (sink == nullptr) return n;
  // Whoever sees the counter move forgets before anybody takes the new
  // value for current.
  std::lock_guard lock(forget_mu_);
  if (n.signin > seen_.load(std::memory_order_relaxed)) {
    sink->ForgetAll();
    seen_.store(n.signin, std::memory_order_release);
  }
  judged();
  return n;
}

// Until a commit of someone else's shows the index live, one of its own
// does, once (on a thread that may wait for the write): the counter moves,
// so every kept answer is forgotten on the next check, as after any
// change.
void SigninChanges::probeIndex(const base::Context& ctx, const std::array<unsigned char, 48>& before) {
  {
    std::lock_guard lock(wal_->mu);
    if (wal_->live || wal_->probed) return;
    wal_->probed = true;
  }
  if (!db_.Exec(ctx, "UPDATE signin_changes SET n = n + 1 WHERE id = 1")) return;
  auto after = wal_->read();
  if (after && *after != before) {
    std::lock_guard lock(wal_->mu);
    wal_->live = true;
  }
}

bool SigninChanges::currentPostgres(const std::shared_ptr<SigninSink>& sink) {
  if (listening_.load(std::memory_order_acquire)) return true;
  std::lock_guard lock(mu_);
  if (started_ || stopped_) return false;
  started_ = true;
  sink_ = sink;
  auto made = sql::postgres::Listener::Start(
      db_, std::string(kSigninChannel), "tavmo-signin-" + std::to_string(::getpid()),
      {[this](std::string_view payload) { Pass(payload, *sink_); }, [this](bool on) { listening(on); }});
  if (!made) {
    base::DefaultLogger().Warn("catalogue: sign-in change notifications unavailable; every sign-in is read from the catalogue",
                               {{"err", made.error().message()}});
    return false;
  }
  listener_ = std::move(*made);
  return false;
}

void SigninChanges::listening(bool on) {
  if (on) {
    // What was sent while nobody listened is unknown.
    sink_->ForgetAll();
    listening_.store(true, std::memory_order_release);
    base::DefaultLogger().Info("catalogue: listening for sign-in changes", {{"channel", kSigninChannel}});
    return;
  }
  const bool was = listening_.exchange(false, std::memory_order_acq_rel);
  sink_->ForgetAll();
  if (was && !stopped_)
    base::DefaultLogger().Warn("catalogue: the sign-in change notifications were lost; sign-ins are read from the "
                               "catalogue until they are back",
                               {{"channel", kSigninChannel}});
}

void SigninChanges::Stop() {
  stopped_ = true;
  for (auto& slot : slots_->all) {
    std::lock_guard lock(slot.mu);
    slot.conn.Close();
    if (slot.db) (void)slot.db.Close();
  }
  std::unique_ptr<sql::postgres::Listener> listener;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    listener = std::move(listener_);
  }
  listener.reset();
  listening_.store(false, std::memory_order_release);
}

}  // namespace tavmo::db::sqlstore

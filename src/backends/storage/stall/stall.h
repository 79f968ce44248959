// The stall and retry policy of remote storages.
//
// A remote call is cut when nothing moves for a set time, never because it
// takes long; failed calls are repeated under a budget of attempts and of
// wall time with jittered exponential back-off; a failure that remains is
// worded as one "is unavailable" error naming the store, the reason, the
// attempts and the time spent, which matches storage::ErrUnavailable.
//
// Errors here are base::Errors carrying typed payloads: a stall (Error),
// the final unavailability (UnavailableError), a closed connection, and the
// facts drivers attach to their transport failures so that Reason can word
// them (NetError, LookupError, StatusError).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "backends/storage/registry.h"
#include "backends/storage/storage.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/time.h"
#include "lib/json/value.h"

namespace tavmo::http {
class ClientResponse;
}

namespace tavmo::storage::stall {

using SteadyTime = std::chrono::steady_clock::time_point;

// The resolved settings of one storage.
struct Policy {
  int MaxAttempts = 1;            // 1 to 20
  base::Duration AttemptTimeout;  // 1 s to 600 s
  base::Duration TotalTimeout;    // 1 s to 3600 s

  // How long an upload may go without the store taking a byte before it
  // counts as stalled: AttemptTimeout, as for every other wait.
  base::Duration SendStall() const;
};

// A driver's defaults: seconds, attempts, seconds.
struct Defaults {
  int64_t AttemptTimeoutS = 0;
  int64_t MaxAttempts = 0;
  int64_t TotalTimeoutS = 0;
};

// Label, label message key, help and help message key of one field.
struct FieldText {
  std::string Label, LabelKey, Help, HelpKey;
};
struct FieldTexts {
  FieldText AttemptTimeout, MaxAttempts, TotalTimeout;
};

// The labels and help of the three fields as the drivers of servers (SFTP,
// FTP, SMB, WebDAV) word them; attempt_help_key names the attempt-timeout
// help, extra_attempt_help is appended to it after one space when given.
FieldTexts ServerFieldTexts(std::string attempt_help_key = "storages.fieldHelp.attemptTimeout",
                            std::string_view extra_attempt_help = {});

// The three descriptor fields, in the order attempt_timeout_s,
// max_attempts, total_timeout_s (advanced, whole numbers with bounds).
std::vector<storage::Field> Fields(const Defaults& d, const FieldTexts& texts);

// The three raw values as they stand in a storage's configuration (null
// when absent).
struct Settings {
  tavmo::json::Value AttemptTimeout, MaxAttempts, TotalTimeout;

  static Settings Of(const storage::Config& config);
  // Never fails: a value that does not count falls back to the default.
  stall::Policy Policy(const Defaults& d) const;
};

// The running account of one logical request.
struct Clock {
  stall::Policy P;
  SteadyTime Began;
  int Attempts = 0;

  explicit Clock(stall::Policy p, SteadyTime now = std::chrono::steady_clock::now())
      : P(p), Began(now), start(now) {}
  // Records a failed attempt that started at attempt_start; a long attempt
  // that did not end in silence earns a fresh budget window.
  void Failed(SteadyTime attempt_start, const base::Error& err, SteadyTime now = std::chrono::steady_clock::now());
  // The budget left for a new attempt (may be negative).
  base::Duration Room(SteadyTime now = std::chrono::steady_clock::now()) const;

 private:
  SteadyTime start;
  base::Duration lastTook{0};
};

struct Outcome {
  stall::Clock Clock;
  std::optional<base::Error> Err;  // absent on success
};

// Runs op until it succeeds, the context ends, the attempts run out, the
// failure is not retryable or the budget has no room; the error returned is
// always the last attempt's own.
Outcome Do(const Policy& p, const base::Context& ctx, const std::function<bool(const base::Error&)>& retryable,
           const std::function<base::Status(const base::Context&)>& op);

// The wait after the n-th failed attempt: uniform in (0, cap], the cap
// 200 ms doubled n-1 times (n-1 at most 10), at most 10 s.
base::Duration backoffCap(int n);
base::Duration backoff(int n);

// Why a stall was raised.
enum class Kind : int { NoAnswer = 0, AnswerStalled = 1, ServerSilent = 2, UploadStalled = 3 };

// The stall error's payload; Error() of an error made by Stall is What(),
// then ": " and the inner error's text when there is one. It counts as a
// timeout, as temporary and as retryable.
struct Error {
  stall::Kind Kind = stall::Kind::ServerSilent;
  base::Duration Limit{0};
  std::optional<base::Error> Err;

  std::string What() const;
};
base::Error Stall(stall::Kind kind, base::Duration limit, std::optional<base::Error> inner = std::nullopt);
// The stall payload along err's chain, or null.
const Error* AsStall(const base::Error& err);

// The final error of a request that failed to reach the store.
struct UnavailableError {
  std::string What;
  std::string Reason;
  int Attempts = 1;
  base::Duration Took{0};
  base::Error Err{""};
  std::optional<base::Error> Cause;

  const base::Error& Unwrap() const { return Err; }
};

// A failure the driver recognised as the server closing the connection:
// its text is the inner failure's, which it wraps.
base::Error Closed(const base::Error& inner);

// Facts a driver attaches to its transport failures (WithPayload).
// A network operation ("dial", "read", "write") that failed.
struct NetError {
  std::string Op;
  bool Timeout = false;
};
// A failed name lookup.
struct LookupError {
  std::string Name;
  bool NotFound = false;
  bool Timeout = false;
};
// An HTTP answer that counts as a failure.
struct StatusError {
  int Code = 0;
};

// An HTTP client failure (lib/http) given the facts Reason reads: a missed
// answer limit becomes a NoAnswer stall, a failed lookup a LookupError, a
// body the peer stopped taking a timed-out "write", any other transport
// failure a NetError of its operation (a cut answer stays an unexpected
// EOF). Other failures are returned unchanged.
base::Error FromHTTP(const base::Error& err);

// Whether the chain holds a stall or a network operation that timed out.
bool EndedInSilence(const base::Error& err);
// Whether the failure is a TLS refusal (certificate not trusted or not
// matching the host, or a peer that does not speak TLS); never retried.
bool RefusedByTLS(const base::Error& err);
// The plain-language reason of an availability failure; nullopt when the
// failure is not one (a refusal, a missing object, a TLS refusal).
std::optional<std::string> Reason(const Policy& p, const base::Error& err);
// The failure as an UnavailableError when Reason finds one, else unchanged.
base::Error Unavailable(const Policy& p, std::string_view what, const Clock& clock, const base::Error& err,
                        SteadyTime now = std::chrono::steady_clock::now());
// Unavailable with the last attempt's own failure named as the detail.
base::Error Unavailable(const Policy& p, std::string_view what, const Clock& clock, const base::Error& err,
                        const base::Error& cause, SteadyTime now = std::chrono::steady_clock::now());

// The extra time a store gets to answer after a request body of length
// bytes: 1 s per 256 KiB, the length clamped to 0..4 MiB (so 0 to 16 s).
base::Duration BodyAllowance(int64_t length);

// A one-shot timer run on a shared timer thread: Reset arms it (again)
// for d, Stop disarms it; both tell whether it was armed and had not run.
// The function runs on the timer thread; a stopped timer never runs
// afterwards (Stop waits for a run in progress).
class Timer {
 public:
  explicit Timer(std::function<void()> fn);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  bool Reset(base::Duration d);
  bool Stop();
  // Arms the running timer again for d; only from within its own function.
  static void Again(base::Duration d);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// An answer-body reader that fails when one read does not deliver within
// limit: cut (closing or cancelling the body's transfer, safe from another
// thread) runs when the limit passes during a read; that read and every
// later one fail with an AnswerStalled stall.
class Reader final : public base::Reader {
 public:
  Reader(base::Reader& body, base::Duration limit, std::function<void()> cut);
  base::Result<size_t> Read(char* buf, size_t n) override;
  // Stops the timer; the body is the caller's to close.
  void Close();

 private:
  base::Reader& rc;
  base::Duration limit;
  std::shared_ptr<std::atomic<bool>> fired;
  Timer timer;
};
inline std::unique_ptr<Reader> NewReader(base::Reader& body, base::Duration limit, std::function<void()> cut) {
  return std::make_unique<Reader>(body, limit, std::move(cut));
}

// Signs of life of one connection: the times of its last received and
// last sent bytes, and whether it was cut. Stamps and the cut flag are
// atomic; a transport's own receive and send paths call Received and Sent.
class Activity {
 public:
  explicit Activity(int fd = -1);
  // The descriptor the connection runs on (-1 when none).
  int FD() const { return fd_.load(); }
  void Received();
  void Sent();
  SteadyTime LastReceived() const;
  SteadyTime LastSent() const;
  // Marks the connection cut and shuts its socket down, which fails every
  // call still waiting on it; the descriptor stays open (see CloseRaw).
  void Cut();
  bool IsCut() const { return cut_.load(); }

 private:
  friend void CloseRaw(Activity& act);
  std::atomic<int> fd_;
  std::atomic<int64_t> recv_{0}, sent_{0};
  std::atomic<bool> cut_{false};
};
using ActivityPtr = std::shared_ptr<Activity>;

// A new Activity for a connected socket.
inline ActivityPtr Track(int fd) { return std::make_shared<Activity>(fd); }
// Cuts the connection and closes its descriptor (once).
void CloseRaw(Activity& act);

// A watch over one call: it fires when for the whole limit no byte has
// arrived (nor, for a sending call, been sent), counted from the later of
// its start and the last such byte, and then cuts the connection.
class CallWatch {
 public:
  CallWatch(ActivityPtr act, base::Duration limit, bool sending);
  ~CallWatch() { Stop(); }
  CallWatch(const CallWatch&) = delete;
  CallWatch& operator=(const CallWatch&) = delete;
  // Disarms the watch; whether it fired.
  bool Stop();
  bool Fired() const { return fired_->load(); }

 private:
  std::shared_ptr<std::atomic<bool>> fired_;
  Timer timer_;
};
inline std::unique_ptr<CallWatch> Watch(const ActivityPtr& act, base::Duration limit, bool sending) {
  return std::make_unique<CallWatch>(act, limit, sending);
}

// A TCP connection to host:port within timeout (and the context): a
// blocking descriptor. Failures carry a LookupError (the name) or a
// NetError of "dial", worded "dial tcp ADDR: REASON".
base::Result<int> DialTCP(const base::Context& ctx, const std::string& host, int port, base::Duration timeout);

// An HTTP answer's body read through a Reader with the given limit:
// failures come with the facts Reason reads (FromHTTP); closing it, or
// destroying it, ends the transfer through cancel.
class AnswerBody final : public base::ReadCloser {
 public:
  AnswerBody(http::ClientResponse resp, base::Duration limit, base::CancelFunc cancel);
  ~AnswerBody() override;
  base::Result<size_t> Read(char* buf, size_t n) override;
  base::Status Close() override;

 private:
  std::unique_ptr<http::ClientResponse> resp_;
  base::CancelFunc cancel_;
  std::unique_ptr<stall::Reader> guard_;
};

// Up to N sessions of type T, each serving one call at a time: a call
// stuck on a session that fell silent holds only that one, and the others
// (or one dialled beside it) serve the rest. T offers bool Dead() const.
template <class T, size_t N>
class Pool {
 public:
  using Ptr = std::shared_ptr<T>;

  // The right to one session until released or destroyed; the session
  // then serves the next call, unless it died or was forgotten.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& o) noexcept : pool_(std::exchange(o.pool_, nullptr)), slot_(o.slot_), sess_(std::move(o.sess_)) {}
    Lease& operator=(Lease&& o) noexcept {
      if (this != &o) {
        Release();
        pool_ = std::exchange(o.pool_, nullptr);
        slot_ = o.slot_;
        sess_ = std::move(o.sess_);
      }
      return *this;
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { Release(); }
    const Ptr& Session() const { return sess_; }
    void Release() {
      if (auto* p = std::exchange(pool_, nullptr)) p->release(slot_);
    }

   private:
    friend class Pool;
    Lease(Pool* p, size_t slot, Ptr s) : pool_(p), slot_(slot), sess_(std::move(s)) {}
    Pool* pool_ = nullptr;
    size_t slot_ = 0;
    Ptr sess_;
  };

  // A free live session, else one dialled now in a free place. With all
  // N in use the wait is bounded by wait (the storage's budget of one
  // attempt) and ends in an unavailability naming what; a caller whose
  // context ends stops waiting.
  base::Result<Lease> Acquire(const base::Context& ctx, base::Duration wait, const std::string& what,
                              const std::function<base::Result<Ptr>(const base::Context&)>& dial) {
    size_t slot = 0;
    Ptr gone;  // a dead session given up, ended outside the lock
    {
      std::unique_lock lk(mu_);
      const auto until = std::chrono::steady_clock::now() + wait;
      for (;;) {
        std::optional<size_t> empty;
        for (size_t i = 0; i < N; ++i) {
          if (slots_[i].held) continue;
          if (slots_[i].sess && !slots_[i].sess->Dead()) {
            slots_[i].held = true;
            return Lease(this, i, slots_[i].sess);
          }
          if (!empty) empty = i;
        }
        if (empty) {
          slot = *empty;
          slots_[slot].held = true;
          gone = std::move(slots_[slot].sess);
          break;
        }
        if (ctx.Done()) return base::Fail(ctx.Err().error());
        if (std::chrono::steady_clock::now() >= until) {
          return base::Fail(base::Errorf("{} is unavailable: all {} of its connections are busy for longer than {}",
                                         what, N, base::FormatDuration(wait))
                                .WithSentinel(storage::ErrUnavailable));
        }
        cv_.wait_for(lk, std::chrono::milliseconds(20));
      }
    }
    gone.reset();
    // Dialled outside the lock: a slow dial holds only its own place.
    auto made = dial(ctx);
    if (!made) {
      release(slot);
      return base::Fail(made.error());
    }
    {
      std::lock_guard lk(mu_);
      slots_[slot].sess = *made;
    }
    return Lease(this, slot, *made);
  }

  // One attempt of run (a Status of the session) on a free session, for
  // the retry loop of Do: connect says the attempt got no session, so no
  // request of the call reached the server; keep, when given, takes the
  // session still held after a success.
  template <class Run>
  base::Status Attempt(const base::Context& actx, base::Duration wait, const std::string& what,
                       const std::function<base::Result<Ptr>(const base::Context&)>& dial, bool& connect, Run&& run,
                       Lease* keep = nullptr) {
    auto lease = Acquire(actx, wait, what, dial);
    connect = !lease;
    if (!lease) return base::Fail(lease.error());
    TRY(run(lease->Session()));
    if (keep != nullptr) *keep = std::move(*lease);
    return base::Ok();
  }

  // The session serves no later call.
  void Forget(const Ptr& s) {
    std::lock_guard lk(mu_);
    for (auto& sl : slots_)
      if (sl.sess == s) sl.sess = nullptr;
  }

  // As TakeAll, once no call holds a session: each ends its use first.
  std::vector<Ptr> TakeAllWhenIdle() {
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] {
        for (const auto& sl : slots_)
          if (sl.held) return false;
        return true;
      });
    }
    return TakeAll();
  }

  // Every session, leaving the pool empty (calls that hold one keep it
  // until they end); later calls dial again.
  std::vector<Ptr> TakeAll() {
    std::lock_guard lk(mu_);
    std::vector<Ptr> out;
    for (auto& sl : slots_)
      if (sl.sess) out.push_back(std::exchange(sl.sess, nullptr));
    return out;
  }

 private:
  struct place {
    bool held = false;
    Ptr sess;
  };
  void release(size_t slot) {
    {
      std::lock_guard lk(mu_);
      slots_[slot].held = false;
    }
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::array<place, N> slots_;
};

}  // namespace tavmo::storage::stall

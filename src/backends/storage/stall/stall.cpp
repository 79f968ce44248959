#include "backends/storage/stall/stall.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <random>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "base/strings.h"
#include "lib/http/client.h"
#include "lib/http/response_writer.h"

namespace tavmo::storage::stall {

namespace {

constexpr int kMaxAttempts = 20;
constexpr int64_t kMaxAttemptTimeoutS = 600;
constexpr int64_t kMaxTotalTimeoutS = 3600;

std::optional<int64_t> positive(const nlohmann::json& v) {
  if (v.is_null() || v.is_boolean()) return std::nullopt;
  auto n = storage::ConfigInt(v);
  if (!n || *n <= 0) return std::nullopt;
  return n;
}

storage::Field field(std::string key, int64_t def, int64_t max, const FieldText& t) {
  storage::Field f;
  f.Key = std::move(key);
  f.Type = "int";
  f.Label = t.Label;
  f.I18nKey = t.LabelKey;
  f.Help = t.Help;
  f.HelpI18nKey = t.HelpKey;
  f.Default = nlohmann::json(def);
  f.Min = 1;
  f.Max = max;
  f.Advanced = true;
  return f;
}

bool containsFold(std::string_view hay, std::string_view needle) {
  auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
  return it != hay.end();
}

template <class T>
const T* inChain(const base::Error& err) {
  return base::As<T>(err);
}

// Whether err or an error it wraps offers a timeout: a stall, a network
// operation that timed out, an HTTP client timeout or a context deadline.
bool isTimeout(const base::Error& err) {
  if (AsStall(err)) return true;
  for (const base::Error* e = &err; e != nullptr; e = e->cause()) {
    if (auto* n = e->payload<NetError>(); n && n->Timeout) return true;
    if (auto* l = e->payload<LookupError>(); l && l->Timeout) return true;
  }
  return base::Is(err, http::kErrClientTimeout) || base::Is(err, base::kErrDeadlineExceeded);
}

struct closedMark {};

// The name curl's resolver failure names ("Could not resolve host: x").
std::optional<std::string> unresolvedHost(const std::string& text) {
  static constexpr std::string_view kMark = "Could not resolve host: ";
  size_t at = text.find(kMark);
  if (at == std::string::npos) return std::nullopt;
  size_t from = at + kMark.size(), to = from;
  while (to < text.size() && text[to] != ' ' && text[to] != ':' && text[to] != '"') ++to;
  return text.substr(from, to - from);
}

}  // namespace

base::Duration Policy::SendStall() const { return AttemptTimeout; }

FieldTexts ServerFieldTexts(std::string attempt_help_key, std::string_view extra_attempt_help) {
  std::string attempt =
      "How long one attempt may wait for a sign of life from the server: connecting, logging in, the answer to each "
      "request, and each next piece of a transfer, uploads too. A transfer that keeps moving is never cut, however long "
      "it takes.";
  if (!extra_attempt_help.empty()) attempt += " " + std::string(extra_attempt_help);
  FieldTexts t;
  t.AttemptTimeout = {"Attempt timeout (seconds)", "storages.fields.attemptTimeout", std::move(attempt),
                      std::move(attempt_help_key)};
  t.MaxAttempts = {"Attempts per request", "storages.fields.maxAttempts",
                   "How many times a request is tried in all when the failure can pass: the connection is refused or "
                   "drops, no answer comes in time, the server answers that it is unavailable (5xx). 1 turns retrying "
                   "off. A refusal (a wrong password, a missing folder, a certificate that does not verify) is never "
                   "retried, and neither is an upload that has started sending.",
                   "storages.fieldHelp.maxAttempts"};
  t.TotalTimeout = {"Give up after (seconds)", "storages.fields.totalTimeout",
                    "No new attempt starts unless it could finish within this many seconds of the first, so a server "
                    "that is down is reported within this time. A transfer that is under way is not cut. A request "
                    "that timed out is tried again only when this is at least twice the attempt timeout.",
                    "storages.fieldHelp.totalTimeout"};
  return t;
}

std::vector<storage::Field> Fields(const Defaults& d, const FieldTexts& texts) {
  return {field("attempt_timeout_s", d.AttemptTimeoutS, kMaxAttemptTimeoutS, texts.AttemptTimeout),
          field("max_attempts", d.MaxAttempts, kMaxAttempts, texts.MaxAttempts),
          field("total_timeout_s", d.TotalTimeoutS, kMaxTotalTimeoutS, texts.TotalTimeout)};
}

Settings Settings::Of(const storage::Config& config) {
  Settings s;
  if (!config.is_object()) return s;
  auto get = [&](const char* key) {
    auto it = config.find(key);
    return it == config.end() ? nlohmann::json() : *it;
  };
  s.AttemptTimeout = get("attempt_timeout_s");
  s.MaxAttempts = get("max_attempts");
  s.TotalTimeout = get("total_timeout_s");
  return s;
}

stall::Policy Settings::Policy(const Defaults& d) const {
  stall::Policy p;
  auto attempts = positive(*MaxAttempts);
  p.MaxAttempts = static_cast<int>(attempts ? std::min<int64_t>(*attempts, kMaxAttempts) : d.MaxAttempts);
  auto attempt = positive(*AttemptTimeout);
  p.AttemptTimeout = base::seconds(attempt ? std::min(*attempt, kMaxAttemptTimeoutS) : d.AttemptTimeoutS);
  auto total = positive(*TotalTimeout);
  p.TotalTimeout = base::seconds(total ? std::min(*total, kMaxTotalTimeoutS) : d.TotalTimeoutS);
  return p;
}

void Clock::Failed(SteadyTime attempt_start, const base::Error& err, SteadyTime now) {
  lastTook = now - attempt_start;
  if (lastTook > P.TotalTimeout && !EndedInSilence(err)) start = now;
}

base::Duration Clock::Room(SteadyTime now) const {
  return P.TotalTimeout - (now - start) - std::min(P.AttemptTimeout, lastTook);
}

base::Duration backoffCap(int n) {
  int shift = std::clamp(n - 1, 0, 10);
  return std::min<base::Duration>(base::milliseconds(200) * (int64_t{1} << shift), base::seconds(10));
}

base::Duration backoff(int n) {
  // A device read per retry: an engine kept per thread would sit in every
  // thread's storage of the process.
  std::random_device rd;
  std::uniform_int_distribution<int64_t> pick(1, backoffCap(n).count());
  return base::Duration(pick(rd));
}

Outcome Do(const Policy& p, const base::Context& ctx, const std::function<bool(const base::Error&)>& retryable,
           const std::function<base::Status(const base::Context&)>& op) {
  Outcome out{Clock(p), std::nullopt};
  for (;;) {
    ++out.Clock.Attempts;
    SteadyTime began = std::chrono::steady_clock::now();
    auto st = op(ctx);
    if (st) {
      out.Err.reset();
      return out;
    }
    out.Err = st.error();
    out.Clock.Failed(began, st.error());
    if (ctx.Done() || out.Clock.Attempts >= p.MaxAttempts || !retryable(st.error()) ||
        out.Clock.Room() < base::Duration(0)) {
      return out;
    }
    base::Duration wait = std::min(out.Clock.Room(), backoff(out.Clock.Attempts));
    if (ctx.WaitFor(wait)) return out;
  }
}

std::string Error::What() const {
  // The limit to the nearest 100 ms, halves away from zero.
  int64_t tenths = (Limit.count() + (Limit.count() >= 0 ? 50'000'000 : -50'000'000)) / 100'000'000;
  std::string d = base::FormatDuration(base::milliseconds(tenths * 100));
  switch (Kind) {
    case Kind::NoAnswer: return "no answer within " + d + " of sending the request";
    case Kind::AnswerStalled: return "the answer stopped arriving for " + d;
    case Kind::UploadStalled: return "the store stopped taking the upload for " + d;
    default: return "the server sent nothing for " + d;
  }
}

base::Error Stall(stall::Kind kind, base::Duration limit, std::optional<base::Error> inner) {
  Error payload{kind, limit, inner};
  std::string what = payload.What();
  base::Error e = inner ? base::Wrap(*inner, what) : base::Error(what);
  return e.WithPayload(std::move(payload));
}

const Error* AsStall(const base::Error& err) { return inChain<Error>(err); }

base::Error Closed(const base::Error& inner) { return inner.WithPayload(closedMark{}); }

base::Error FromHTTP(const base::Error& err) {
  const auto* f = base::As<http::TransportFailure>(err);
  if (f == nullptr) return err;
  if (base::Is(err, http::kErrNoAnswer)) return Stall(Kind::NoAnswer, f->limit, err);
  if (f->op == "lookup") return err.WithPayload(LookupError{f->host, f->not_found, f->timeout});
  if (base::Is(err, base::kErrUnexpectedEOF)) return err;
  return err.WithPayload(NetError{f->op, f->timeout});
}

bool EndedInSilence(const base::Error& err) {
  if (AsStall(err)) return true;
  for (const base::Error* e = &err; e != nullptr; e = e->cause()) {
    if (auto* n = e->payload<NetError>(); n && n->Timeout) return true;
  }
  return false;
}

bool RefusedByTLS(const base::Error& err) {
  // The texts curl and OpenSSL give for an untrusted or mismatched
  // certificate, and for a peer whose answer is no TLS record.
  static constexpr std::string_view kMarks[] = {
      "SSL certificate problem", "certificate verify failed", "unable to get local issuer certificate",
      "self-signed certificate", "self signed certificate", "no alternative certificate subject name",
      "does not match target host name", "certificate has expired", "certificate is not yet valid",
      "wrong version number", "packet length too long", "unknown protocol", "SSL peer certificate or SSH remote key was not OK"};
  const std::string& text = err.message();
  for (auto m : kMarks) {
    if (containsFold(text, m)) return true;
  }
  return false;
}

std::optional<std::string> Reason(const Policy& p, const base::Error& err) {
  const std::string fmtAttempt = base::FormatDuration(p.AttemptTimeout);
  // 1. Name lookups.
  if (auto* l = inChain<LookupError>(err)) {
    if (l->NotFound) return "the host name " + l->Name + " does not resolve";
    if (l->Timeout) return "the name lookup got no answer within " + fmtAttempt;
    return std::string("the name lookup failed");
  }
  const std::string& text = err.message();
  if (auto host = unresolvedHost(text)) return "the host name " + *host + " does not resolve";
  // 2. A write that missed its deadline.
  for (const base::Error* e = &err; e != nullptr; e = e->cause()) {
    if (auto* n = e->payload<NetError>(); n && n->Op == "write" && n->Timeout) {
      return "the store stopped taking the upload for " + base::FormatDuration(p.SendStall());
    }
  }
  // 3, 4. A stall, a closed connection.
  if (auto* s = AsStall(err)) return s->What();
  if (inChain<closedMark>(err)) return std::string("the server closed the connection");
  // 5-8. What the failure's text says.
  if (containsFold(text, "TLS handshake timeout")) {
    return "the TLS handshake did not finish within " + fmtAttempt;
  }
  if (containsFold(text, "connection refused") || containsFold(text, "actively refused")) {
    return std::string("the connection was refused");
  }
  if (containsFold(text, "connection reset") || containsFold(text, "forcibly closed")) {
    return std::string("the connection was reset");
  }
  for (auto m : {"no route to host", "network is unreachable", "unreachable host", "unreachable network"}) {
    if (containsFold(text, m)) return std::string("there is no route to the host");
  }
  // 9. Other network operations.
  if (auto* n = inChain<NetError>(err)) {
    if (n->Op == "dial" && n->Timeout) return "no answer to the connection attempt within " + fmtAttempt;
    if (n->Op == "dial") return std::string("the connection could not be made");
    return std::string("the connection failed");
  }
  // 10. The answer ended early.
  if (base::Is(err, base::kErrUnexpectedEOF)) return std::string("the connection closed in the middle of the answer");
  // 11. The store's own failure.
  if (auto* st = inChain<StatusError>(err); st && st->Code >= 500) {
    std::string phrase(http::StatusText(st->Code));
    return fmt::format("the store answered {}{}{}", st->Code, phrase.empty() ? "" : " ", phrase);
  }
  // 12. Any other timeout.
  if (isTimeout(err)) return std::string("the request timed out");
  return std::nullopt;
}

base::Error Unavailable(const Policy& p, std::string_view what, const Clock& clock, const base::Error& err,
                        SteadyTime now) {
  return Unavailable(p, what, clock, err, err, now);
}

base::Error Unavailable(const Policy& p, std::string_view what, const Clock& clock, const base::Error& err,
                        const base::Error& cause, SteadyTime now) {
  auto reason = Reason(p, err);
  if (!reason) return err;
  UnavailableError u;
  u.What = std::string(what);
  u.Reason = *reason;
  u.Attempts = std::max(1, clock.Attempts);
  u.Took = now - clock.Began;
  u.Err = err;
  // The detail printed: the last attempt's own failure when named, and a
  // stall's inner failure rather than the stall's own words.
  const base::Error* detail = &cause;
  if (&cause != &err) u.Cause = cause;
  if (auto* s = detail->payload<Error>(); s && s->Err) detail = &*s->Err;
  double took = std::chrono::duration<double>(u.Took).count();
  std::string head = fmt::format("{} is unavailable: {} ({} {} in {:.1f}s)", u.What, u.Reason, u.Attempts,
                                 u.Attempts == 1 ? "attempt" : "attempts", took);
  return base::Wrap(*detail, head).WithSentinel(storage::ErrUnavailable).WithPayload(std::move(u));
}

base::Duration BodyAllowance(int64_t length) {
  int64_t n = std::clamp<int64_t>(length, 0, int64_t{4} << 20);
  return base::Duration(n * int64_t{1'000'000'000} >> 18);
}

// A single timer thread serves every Timer: a queue ordered by due time.
struct Timer::State {
  std::function<void()> fn;
  std::mutex mu;  // held while fn runs, so Stop waits for a run
  std::optional<SteadyTime> due;
  uint64_t generation = 0;
};

namespace {

// The state of the timer whose function runs now on the timer thread.
thread_local const std::shared_ptr<Timer::State>* runningTimer = nullptr;

class timerThread {
 public:
  static timerThread& Get() {
    static timerThread* t = new timerThread();  // lives for the process
    return *t;
  }
  void Arm(const std::shared_ptr<Timer::State>& s, SteadyTime due, uint64_t generation) {
    {
      std::lock_guard lk(mu_);
      queue_.push_back({due, generation, s});
      std::push_heap(queue_.begin(), queue_.end(), later);
    }
    cv_.notify_one();
  }

 private:
  struct entry {
    SteadyTime due;
    uint64_t generation;
    std::weak_ptr<Timer::State> state;
  };
  static bool later(const entry& a, const entry& b) { return a.due > b.due; }

  timerThread() {
    std::thread([this] { loop(); }).detach();
  }
  void loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lk);
        continue;
      }
      SteadyTime due = queue_.front().due;
      if (std::chrono::steady_clock::now() < due) {
        cv_.wait_until(lk, due);
        continue;
      }
      std::pop_heap(queue_.begin(), queue_.end(), later);
      entry e = std::move(queue_.back());
      queue_.pop_back();
      lk.unlock();
      if (auto s = e.state.lock()) {
        std::lock_guard sl(s->mu);
        if (s->due && s->generation == e.generation) {
          s->due.reset();
          runningTimer = &s;
          s->fn();
          runningTimer = nullptr;
        }
      }
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<entry> queue_;
};

}  // namespace

Timer::Timer(std::function<void()> fn) : state_(std::make_shared<State>()) { state_->fn = std::move(fn); }

Timer::~Timer() { Stop(); }

bool Timer::Reset(base::Duration d) {
  std::lock_guard lk(state_->mu);
  bool was = state_->due.has_value();
  SteadyTime due = std::chrono::steady_clock::now() + d;
  state_->due = due;
  uint64_t gen = ++state_->generation;
  timerThread::Get().Arm(state_, due, gen);
  return was;
}

void Timer::Again(base::Duration d) {
  if (runningTimer == nullptr) return;
  const auto& s = *runningTimer;
  SteadyTime due = std::chrono::steady_clock::now() + d;
  s->due = due;
  timerThread::Get().Arm(s, due, ++s->generation);
}

bool Timer::Stop() {
  std::lock_guard lk(state_->mu);
  bool was = state_->due.has_value();
  state_->due.reset();
  ++state_->generation;
  return was;
}

Reader::Reader(base::Reader& body, base::Duration limit, std::function<void()> cut)
    : rc(body),
      limit(limit),
      fired(std::make_shared<std::atomic<bool>>(false)),
      timer([f = fired, cut = std::move(cut)] {
        f->store(true);
        if (cut) cut();
      }) {}

base::Result<size_t> Reader::Read(char* buf, size_t n) {
  if (fired->load()) return base::Fail(Stall(Kind::AnswerStalled, limit));
  timer.Reset(limit);
  auto got = rc.Read(buf, n);
  bool stopped = timer.Stop();
  if (stopped || !fired->load()) return got;
  if (got && *got > 0) return got;  // the bytes that came; the next read fails
  return base::Fail(Stall(Kind::AnswerStalled, limit, got ? std::nullopt : std::optional<base::Error>(got.error())));
}

void Reader::Close() { timer.Stop(); }

namespace {

int64_t stamp() { return std::chrono::steady_clock::now().time_since_epoch().count(); }
SteadyTime fromStamp(int64_t n) { return SteadyTime(SteadyTime::duration(n)); }

}  // namespace

Activity::Activity(int fd) : fd_(fd) {
  int64_t now = stamp();
  recv_.store(now);
  sent_.store(now);
}
void Activity::Received() { recv_.store(stamp(), std::memory_order_relaxed); }
void Activity::Sent() { sent_.store(stamp(), std::memory_order_relaxed); }
SteadyTime Activity::LastReceived() const { return fromStamp(recv_.load(std::memory_order_relaxed)); }
SteadyTime Activity::LastSent() const { return fromStamp(sent_.load(std::memory_order_relaxed)); }

void Activity::Cut() {
  if (cut_.exchange(true)) return;
  if (int fd = fd_.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

void CloseRaw(Activity& act) {
  act.Cut();
  if (int fd = act.fd_.exchange(-1); fd >= 0) ::close(fd);
}

CallWatch::CallWatch(ActivityPtr act, base::Duration limit, bool sending)
    : fired_(std::make_shared<std::atomic<bool>>(false)),
      timer_([act, f = fired_, limit, sending, start = std::chrono::steady_clock::now()] {
        SteadyTime last = std::max(start, act->LastReceived());
        if (sending) last = std::max(last, act->LastSent());
        SteadyTime now = std::chrono::steady_clock::now();
        if (now - last < limit) {
          Timer::Again(std::chrono::duration_cast<base::Duration>(last + limit - now));
          return;
        }
        f->store(true);
        act->Cut();
      }) {
  timer_.Reset(limit);
}

bool CallWatch::Stop() {
  timer_.Stop();
  return fired_->load();
}

base::Result<int> DialTCP(const base::Context& ctx, const std::string& host, int port, base::Duration timeout) {
  std::string addr = host.find(':') != std::string::npos ? "[" + host + "]:" + std::to_string(port)
                                                         : host + ":" + std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string ports = std::to_string(port);
  if (int g = ::getaddrinfo(host.c_str(), ports.c_str(), &hints, &res); g != 0) {
    bool nf = g == EAI_NONAME || g == EAI_NODATA;
    return base::Fail(base::Errorf("dial tcp: lookup {}: {}", host, nf ? "no such host" : ::gai_strerror(g))
                          .WithPayload(LookupError{host, nf, g == EAI_AGAIN}));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> hold(res, ::freeaddrinfo);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::optional<base::Error> last;
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    int fd = ::socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return base::Fail(base::ErrnoError("socket", addr, errno));
    int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    int err = rc == 0 ? 0 : errno;
    bool timedOut = false;
    if (err == EINPROGRESS) {
      err = ETIMEDOUT;
      timedOut = true;
      while (!ctx.Done()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLOUT, 0};
        int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 50)));
        if (n < 0 && errno != EINTR) {
          err = errno;
          timedOut = false;
          break;
        }
        if (n > 0) {
          socklen_t len = sizeof(err);
          ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
          timedOut = false;
          break;
        }
      }
    }
    if (err == 0) {
      int fl = ::fcntl(fd, F_GETFL);
      ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
      return fd;
    }
    ::close(fd);
    if (ctx.Done()) return base::Fail(ctx.Err().error());
    std::string why = timedOut ? "i/o timeout" : base::ToLower(std::strerror(err));
    last = base::Errorf("dial tcp {}: {}", addr, why).WithPayload(NetError{"dial", timedOut});
    if (timedOut) break;
  }
  return base::Fail(last ? *last : base::Errorf("dial tcp {}: no address", addr).WithPayload(NetError{"dial"}));
}

AnswerBody::AnswerBody(http::ClientResponse resp, base::Duration limit, base::CancelFunc cancel)
    : resp_(std::make_unique<http::ClientResponse>(std::move(resp))), cancel_(std::move(cancel)) {
  guard_ = NewReader(resp_->body(), limit, cancel_);
}

AnswerBody::~AnswerBody() { (void)Close(); }

base::Result<size_t> AnswerBody::Read(char* buf, size_t n) {
  if (!resp_) return base::Fail(base::kErrClosed);
  auto got = guard_->Read(buf, n);
  if (!got && AsStall(got.error()) == nullptr) return base::Fail(FromHTTP(got.error()));
  return got;
}

base::Status AnswerBody::Close() {
  if (!resp_) return base::Ok();
  guard_->Close();
  guard_.reset();
  resp_.reset();
  if (cancel_) cancel_();
  return base::Ok();
}

}  // namespace tavmo::storage::stall

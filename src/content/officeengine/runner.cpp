#include "content/officeengine/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "base/cpus.h"
#include "base/io.h"
#include "base/sigpipe.h"
#include "base/strings.h"
#include "base/taskgroup.h"
#include "content/officeengine/protocol.h"
#include "content/officeengine/tail.h"
#include "lib/crypto/hash.h"
#include "lib/crypto/random.h"
#include "lib/json/text.h"
#include "lib/proc/proc.h"

extern char** environ;

namespace tavmo::officeengine {

namespace fs = std::filesystem;
using steadyTime = std::chrono::steady_clock::time_point;

namespace {

#if defined(__x86_64__)
constexpr std::string_view kBuildArch = "amd64";
#elif defined(__aarch64__)
constexpr std::string_view kBuildArch = "arm64";
#else
constexpr std::string_view kBuildArch = "unknown";
#endif
constexpr std::string_view kBuildOS = "linux";

// Answer lines a child may have written ahead of being asked: one is the
// protocol; a child that floods is ended.
constexpr size_t kMaxPendingLines = 8;

steadyTime steadyNow() { return std::chrono::steady_clock::now(); }

// The file name of a program path, for messages.
std::string programName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A child that has written its first line or answer; owned by the runner's
// live set and, while in use, by its caller.
struct childProc : std::enable_shared_from_this<childProc> {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> lines;  // complete lines not yet read
  std::string partial;
  bool eof = false;       // the process has ended and its pipes are drained
  bool overlong = false;  // a line passed kMaxAnswerLine, or lines piled up
  bool started = false;
  std::optional<base::Error> runErr;
  int exitCode = 0, exitSignal = 0;
  int stdinFd = -1;

  tail stderrTail{4096};
  std::string work;
  std::string program;
  uint64_t gen = 0;
  int jobs = 0;
  steadyTime used;
  int64_t limit = 0;
  std::atomic<bool> memKilled{false};
  std::atomic<bool> ended{false};
  base::CancelFunc cancel;  // ends the process's group

  void kill() { cancel(); }

  // The line splitter over the child's standard output (on its run task);
  // false ends the child.
  bool onStdout(std::string_view piece) {
    std::lock_guard lock(mu);
    while (!piece.empty()) {
      size_t nl = piece.find('\n');
      std::string_view part = piece.substr(0, nl);
      if (partial.size() + part.size() > kMaxAnswerLine) {
        overlong = true;
        cv.notify_all();
        return false;
      }
      partial.append(part);
      if (nl == std::string_view::npos) break;
      lines.push_back(std::move(partial));
      partial.clear();
      piece.remove_prefix(nl + 1);
      if (lines.size() > kMaxPendingLines) {
        overlong = true;
        cv.notify_all();
        return false;
      }
    }
    cv.notify_all();
    return true;
  }

  void finished(const proc::Outcome& out) {
    std::lock_guard lock(mu);
    started = out.Started;
    runErr = out.Err;
    exitCode = out.ExitCode;
    exitSignal = out.Signal;
    if (out.Err && base::Is(*out.Err, proc::kErrMemory)) memKilled = true;
    eof = true;
    cv.notify_all();
  }

  // How the process ended, for messages ("exit status 3").
  std::string howEndedLocked() const {
    if (runErr) return runErr->message();
    if (exitSignal != 0) return fmt::format("killed by signal {}", exitSignal);
    return fmt::format("exit status {}", exitCode);
  }

  std::string trimmedTail() const { return std::string(base::TrimSpace(stderrTail.String())); }

  enum class got { line, ended, overlong, done };

  // Waits for the next line, the end of the process, or the end of ctx.
  got waitLine(const base::Context& ctx, std::string& line) {
    auto self = shared_from_this();
    base::CancelRegistration reg = ctx.OnCancel([self] {
      { std::lock_guard lock(self->mu); }
      self->cv.notify_all();
    });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return !lines.empty() || eof || overlong || ctx.Done(); });
    got g = got::done;
    if (!lines.empty()) {
      line = std::move(lines.front());
      lines.pop_front();
      g = got::line;
    } else if (overlong) {
      g = got::overlong;
    } else if (eof) {
      g = got::ended;
    }
    lock.unlock();
    reg.Unregister();
    return g;
  }

  bool waitExited(std::optional<base::Duration> d) {
    std::unique_lock lock(mu);
    if (!d) {
      cv.wait(lock, [&] { return eof; });
      return true;
    }
    return cv.wait_for(lock, *d, [&] { return eof; });
  }

  void closeStdin() {
    std::lock_guard lock(mu);
    if (stdinFd >= 0) ::close(stdinFd);
    stdinFd = -1;
  }

  // Writes all of data to the child's input, giving up when ctx ends.
  base::Status writeAll(const base::Context& ctx, std::string_view data) {
    base::PipeSignalBlock noSignal;
    int fd;
    {
      std::lock_guard lock(mu);
      fd = stdinFd;
    }
    if (fd < 0) return base::Fail("the engine's input is closed");
    while (!data.empty()) {
      if (ctx.Done()) return base::Fail(ctx.Err().error());
      ssize_t n = ::write(fd, data.data(), data.size());
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 50);
        continue;
      }
      return base::Fail(base::ErrnoError("write", "the engine's input", errno));
    }
    return base::Ok();
  }
};

using childRef = std::shared_ptr<childProc>;

// Children of one purpose.
struct pool {
  std::vector<childRef> idle;  // the most recently returned last
  int busy = 0;
  uint64_t epoch = 0;  // raised by signal; waiters look again when it moves
};

// The memory limit of one child.
int64_t processLimitOf(const Options& o) {
  if (o.ProcessLimit) return o.ProcessLimit();
  return static_cast<int64_t>(ClampMaxMB(o.MaxMB())) * 2 * (1 << 20);
}

// What a preparation child may use besides: it translates both modules,
// and the translation's compiler runs side by side in units of up to 2
// GiB each, half the usable CPUs at most.
int64_t compileAllowance() { return (int64_t{2} << 30) * std::max(1, base::UsableCpus() / 2); }

base::Error answerError(const Answer& a) {
  std::optional<base::Error> cause;
  if (!a.Error.empty()) cause = base::Error(a.Error);
  return Error{a.Code == 0 ? -1 : a.Code, a.What.empty() ? "failed" : a.What, a.Over, cause}.ToError();
}

// The folder children and page images get their folders in.
std::string workRoot(const Options& o) {
  if (!o.WorkDir.empty()) return o.WorkDir;
  std::error_code ec;
  fs::path t = fs::temp_directory_path(ec);
  return ec ? std::string("/tmp") : t.string();
}

// A fresh folder "<prefix>XXXXXX" under dir.
base::Result<std::string> freshFolder(const std::string& dir, std::string_view prefix) {
  std::string tmpl = (fs::path(dir) / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) return base::Fail(base::ErrnoError("mkdir", tmpl, errno));
  return tmpl;
}

}  // namespace

std::string Package::key() const {
  std::string in;
  for (std::string_view part : {std::string_view(EngineSHA256), std::string_view(UISHA256), std::string_view(EditorDir),
                                std::string_view(HostVersion), kBuildOS, kBuildArch}) {
    in += base::ToLower(part);
    in += '\0';
  }
  return crypto::Sha256Hex(in).substr(0, 32);
}

std::string Encode(const Status& s) {
  std::string out = "{";
  json::AppendKey(out, "state");
  json::AppendString(out, s.State);
  for (auto [k, v] : {std::pair<std::string_view, const std::string*>{"app", &s.App},
                      {"version", &s.Version},
                      {"error", &s.Error}}) {
    if (v->empty() || !base::ValidUTF8(*v)) continue;
    json::AppendKey(out, k);
    json::AppendString(out, *v);
  }
  json::AppendKey(out, "since");
  json::AppendTime(out, s.Since);
  out += '}';
  return out;
}

std::vector<std::string> childEnv(const std::vector<std::string>& env, std::string_view config,
                                  const std::vector<std::string>& extra) {
  static constexpr std::string_view kAllowed[] = {"PATH", "SYSTEMROOT", "SystemRoot", "TEMP",         "TMP",
                                                  "TMPDIR", "HOME",     "USERPROFILE", "LOCALAPPDATA", "LANG"};
  std::vector<std::string> out;
  for (const std::string& e : env) {
    size_t eq = e.find('=');
    if (eq == std::string::npos) continue;
    std::string_view name(e.data(), eq);
    if (std::find(std::begin(kAllowed), std::end(kAllowed), name) != std::end(kAllowed)) out.push_back(e);
  }
  out.push_back(std::string(kConfigEnv) + "=" + std::string(config));
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

std::string clipTail(std::string_view t) {
  if (t.size() <= 400) return std::string(t);
  return "\u2026" + std::string(t.substr(t.size() - 400));
}

struct Runner::state {
  Options o;
  base::Logger log;

  mutable std::mutex mu;
  std::condition_variable slotWake;  // waiters for a pool's epoch to move
  std::optional<Package> pkg;
  uint64_t gen = 0;
  std::string st = "absent", stErr;
  base::Time since;
  base::CancelFunc stopPrep;
  base::CancelFunc retry;
  std::map<std::string, std::unique_ptr<pool>, std::less<>> pools;
  std::set<childRef> live;
  bool closed = false;

  std::atomic<int64_t> nextID{0};
  base::Context quitCtx;
  base::CancelFunc quit;

  // Declared last: destroyed first, waiting for every task while the rest
  // still stands.
  base::TaskGroup tasks;

  explicit state(Options opts) : o(std::move(opts)), log(o.Log ? *o.Log : base::DefaultLogger()) {}

  void setStateLocked(std::string s, std::string text) {
    if (s != st || text != stErr) since = base::Now();
    st = std::move(s);
    stErr = std::move(text);
  }

  std::string markerPath(const Package& p) const {
    return (fs::path(o.CacheDir) / "prepared" / p.key()).string();
  }

  bool preparedLocked() const {
    if (o.CacheDir.empty() || !pkg) return false;
    std::error_code ec;
    return fs::exists(markerPath(*pkg), ec);
  }

  void signalLocked(pool& p) {
    ++p.epoch;
    slotWake.notify_all();
  }

  pool& poolLocked(std::string_view purpose) {
    auto it = pools.find(purpose);
    if (it == pools.end()) it = pools.emplace(std::string(purpose), std::make_unique<pool>()).first;
    return *it->second;
  }

  void endLater(childRef c) {
    tasks.Go("office engine: end child", [this, c] { end(c); });
  }

  // Closes the child's input, gives it 5 s to end, then kills it; removes
  // its work folder. At most once per child; never under the lock.
  void end(const childRef& c) {
    if (c->ended.exchange(true)) return;
    c->closeStdin();
    if (!c->waitExited(std::chrono::seconds(5))) {
      c->kill();
      c->waitExited(std::nullopt);
    }
    std::error_code ec;
    fs::remove_all(c->work, ec);
    std::lock_guard lock(mu);
    live.erase(c);
  }

  void endAllLocked() {
    if (stopPrep) {
      stopPrep();
      stopPrep = nullptr;
    }
    if (retry) {
      retry();
      retry = nullptr;
    }
    for (auto& [purpose, p] : pools) {
      for (childRef& c : p->idle) endLater(std::move(c));
      p->idle.clear();
      signalLocked(*p);
    }
    for (const childRef& c : live) c->kill();
  }

  // Why no request can run now, or none when the package is ready.
  std::optional<base::Error> notReadyLocked() const {
    if (closed) return base::Error(ErrEngineClosed);
    if (!pkg) return base::Error(ErrEngineNoApp);
    if (st == "preparing") return base::Error(ErrEnginePreparing);
    if (st == "failed") {
      return base::Error(fmt::format("{}: {}", ErrEngineNotPrepared.message(), stErr)).WithSentinel(ErrEngineNotPrepared);
    }
    if (st == "ready") return std::nullopt;
    return base::Error(ErrEngineNoApp);
  }

  std::vector<std::string> command() const {
    if (!o.Command.empty()) return o.Command;
    return {"/proc/self/exe", "office-engine"};
  }

  // Starts a child for the package and reads its first line.
  base::Result<childRef> spawn(const base::Context& ctx, const Package& p, bool prepare, Hello* hello) {
    // A preparation dropped meanwhile, or a caller gone, starts nothing.
    if (ctx.Done()) return base::Fail(ctx.Err().error());
    std::vector<std::string> argv = command();
    std::string work = TRY(freshFolder(workRoot(o), "tavmo-office-"));

    ChildConfig cfg;
    cfg.Engine = p.Engine;
    cfg.EngineSHA256 = p.EngineSHA256;
    cfg.Package = p.UI;
    cfg.PackageSHA256 = p.UISHA256;
    cfg.EditorDir = p.EditorDir;
    cfg.Cache = o.CacheDir;
    cfg.Work = work;
    cfg.MaxMB = ClampMaxMB(o.MaxMB());
    cfg.Prepare = prepare;
    std::vector<std::string> own;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) own.emplace_back(*e);

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      auto err = base::ErrnoError("pipe", "office engine", errno);
      std::error_code ec;
      fs::remove_all(work, ec);
      return base::Fail(err);
    }
    ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL, 0) | O_NONBLOCK);

    auto c = std::make_shared<childProc>();
    c->stdinFd = fds[1];
    c->work = work;
    c->program = programName(argv[0]);
    c->used = steadyNow();
    c->limit = processLimitOf(o) + (prepare ? compileAllowance() : 0);
    auto [childCtx, cancel] = base::WithCancel(base::Background());
    c->cancel = cancel;

    proc::Command cmd;
    cmd.Argv = std::move(argv);
    cmd.Env = childEnv(own, Encode(cfg), o.Env);
    cmd.Dir = work;
    cmd.StdinFd = fds[0];
    cmd.OnStdout = [c](std::string_view piece) { return c->onStdout(piece); };
    cmd.OnStderr = [c](std::string_view piece) {
      (void)c->stderrTail.Write(piece);
      return true;
    };
    cmd.MaxResidentBytes = c->limit;
    {
      std::lock_guard lock(mu);
      live.insert(c);
    }
    tasks.Go("office engine child", [c, cmd = std::move(cmd), childCtx] { c->finished(proc::Run(childCtx, cmd)); });

    base::Duration wait = prepare ? o.PrepareTimeout : o.StartTimeout;
    auto [lineCtx, stopLine] = base::WithTimeout(ctx, wait);
    std::string line;
    childProc::got g = c->waitLine(lineCtx, line);
    stopLine();

    std::optional<base::Error> failure;
    switch (g) {
      case childProc::got::line: {
        auto h = DecodeHello(line);
        if (!h) {
          failure = base::Wrap(h.error(), "office engine: the first line is no hello");
        } else {
          *hello = *h;
          if (!h->Error.empty()) failure = base::Error(h->Error);
        }
        break;
      }
      case childProc::got::overlong:
        failure = base::Error("office engine: the first line is too long");
        break;
      case childProc::got::ended: {
        std::lock_guard lock(c->mu);
        if (!c->started) {
          failure = base::Errorf("office engine: could not start {}: {}", c->program,
                                 c->runErr ? c->runErr->message() : std::string("unknown failure"));
        } else {
          failure = base::Errorf("office engine: the process ended: {}", c->howEndedLocked());
        }
        break;
      }
      case childProc::got::done:
        if (ctx.Done()) {
          failure = ctx.Err().error();
        } else {
          failure = base::Errorf("office engine: no first line within {}", base::FormatDuration(wait));
        }
        break;
    }
    if (!failure) return c;

    c->kill();
    end(c);
    std::string t = c->trimmedTail();
    if (!t.empty() && failure->message().find(t) == std::string::npos) {
      failure = base::Errorf("{} ({})", failure->message(), clipTail(t));
    }
    return base::Fail(*failure);
  }

  void startPrepareLocked() {
    setStateLocked("preparing", "");
    auto [ctx, cancel] = base::WithTimeout(base::Background(), o.PrepareTimeout);
    stopPrep = cancel;
    uint64_t g = gen;
    Package p = *pkg;
    tasks.Go("office engine: prepare", [this, ctx, cancel, g, p] { prepare(ctx, cancel, g, p); });
  }

  void prepare(const base::Context& ctx, const base::CancelFunc& cancel, uint64_t g, const Package& p) {
    steadyTime start = steadyNow();
    log.Info("office engine: preparing", {{"app", p.App}, {"version", p.Version}});
    Hello hello;
    auto c = spawn(ctx, p, true, &hello);
    std::optional<base::Error> failure;
    if (c) {
      end(*c);
      if (!hello.Prepared) failure = base::Error("the prepare run did not say it finished");
    } else {
      failure = c.error();
    }
    {
      std::lock_guard lock(mu);
      if (gen != g || closed) {
        cancel();
        return;
      }
      stopPrep = nullptr;
      if (failure) {
        std::string text = failure->message();
        auto err = ctx.Err();
        if (!err && base::Is(err.error(), base::kErrDeadlineExceeded)) {
          text = "preparing took longer than " + base::FormatDuration(o.PrepareTimeout);
        }
        log.Warn("office engine: could not be prepared", {{"app", p.App}, {"err", text}});
        setStateLocked("failed", text);
        auto [retryCtx, stopRetry] = base::WithCancel(base::Background());
        retry = stopRetry;
        tasks.Go("office engine: retry", [this, retryCtx, g] {
          if (!base::Sleep(retryCtx, o.RetryPrepare)) return;
          std::lock_guard relock(mu);
          if (gen == g && !closed && st == "failed") startPrepareLocked();
        });
      } else {
        if (!o.CacheDir.empty()) {
          std::string marker = markerPath(p);
          std::error_code ec;
          fs::path folder = fs::path(marker).parent_path();
          fs::create_directories(folder, ec);
          ::chmod(folder.c_str(), 0700);
          (void)base::WriteFileAtomic(marker, base::FormatRFC3339(base::Now()) + "\n", 0600);
        }
        log.Info("office engine: ready",
                 {{"app", p.App}, {"took", std::chrono::duration_cast<base::Duration>(steadyNow() - start)}});
        setStateLocked("ready", "");
      }
    }
    cancel();
  }

  base::Result<childRef> acquire(const base::Context& ctx, std::string_view purpose) {
    base::CancelRegistration reg = ctx.OnCancel([this] {
      { std::lock_guard lock(mu); }
      slotWake.notify_all();
    });
    struct unregister {
      base::CancelRegistration& r;
      ~unregister() { r.Unregister(); }
    } unregisterOnReturn{reg};

    std::unique_lock lock(mu);
    while (true) {
      if (auto why = notReadyLocked()) return base::Fail(*why);
      pool& p = poolLocked(purpose);
      while (!p.idle.empty()) {
        childRef c = std::move(p.idle.back());
        p.idle.pop_back();
        if (c->gen == gen) {
          p.busy++;
          return c;
        }
        endLater(std::move(c));
      }
      int slots = std::max(1, o.Slots());
      if (p.busy < slots) {
        p.busy++;
        uint64_t g = gen;
        Package pk = *pkg;
        lock.unlock();
        Hello hello;
        auto c = spawn(ctx, pk, false, &hello);
        if (c) {
          (*c)->gen = g;
          return *c;
        }
        lock.lock();
        p.busy--;
        signalLocked(p);
        lock.unlock();
        if (ctx.Done()) return base::Fail(ctx.Err().error());
        return base::Fail(Failure(-1, "start", c.error()));
      }
      uint64_t seen = p.epoch;
      slotWake.wait(lock, [&] { return p.epoch != seen || ctx.Done(); });
      if (p.epoch == seen && ctx.Done()) return base::Fail(ctx.Err().error());
    }
  }

  void release(std::string_view purpose, const childRef& c, bool ok) {
    bool keep = false;
    {
      std::lock_guard lock(mu);
      pool& p = poolLocked(purpose);
      p.busy--;
      keep = ok && !closed && c->gen == gen && c->jobs < o.JobsPerProcess;
      if (keep) {
        c->used = steadyNow();
        p.idle.push_back(c);
      }
      signalLocked(p);
    }
    if (!keep) endLater(c);
  }

  base::Result<Answer> roundTrip(const base::Context& ctx, const childRef& c, Request req) {
    req.ID = ++nextID;
    c->jobs++;
    std::string line = Encode(req);
    line += '\n';
    if (auto w = c->writeAll(ctx, line); !w) {
      c->kill();
      if (ctx.Done()) return base::Fail(ctx.Err().error());
      return base::Fail(Failure(-1, "crash", w.error()));
    }
    std::string got;
    switch (c->waitLine(ctx, got)) {
      case childProc::got::line:
        break;
      case childProc::got::done:
        c->kill();
        return base::Fail(ctx.Err().error());
      case childProc::got::overlong:
        c->kill();
        return base::Fail(
            Failure(-1, "answer", base::Errorf("the engine wrote a line longer than {} bytes or lines nobody asked for",
                                               kMaxAnswerLine)));
      case childProc::got::ended: {
        if (c->memKilled) {
          return base::Fail(Error{-10, "memory", false,
                                  base::Errorf("the engine process passed {} MiB", c->limit >> 20)}
                                .ToError());
        }
        std::string t = clipTail(c->trimmedTail());
        return base::Fail(Failure(-1, "crash", base::Error("the engine process ended" + (t.empty() ? "" : ": " + t))));
      }
    }
    auto a = DecodeAnswer(got);
    if (!a) {
      c->kill();
      return base::Fail(Failure(-1, "answer", a.error()));
    }
    if (a->ID != req.ID) {
      c->kill();
      return base::Fail(Failure(-1, "answer", base::Errorf("answer {} for request {}", a->ID, req.ID)));
    }
    return *a;
  }

  base::Result<Answer> run(const base::Context& ctx, std::string_view purpose, Request req) {
    childRef c = TRY(acquire(ctx, purpose));
    auto a = roundTrip(ctx, c, std::move(req));
    release(purpose, c, a.has_value());
    if (!a) return base::Fail(a.error());
    if (!a->OK) return base::Fail(answerError(*a));
    return a;
  }

  void reap() {
    base::Duration every = std::min<base::Duration>(o.IdleTimeout / 2, std::chrono::seconds(15));
    while (base::Sleep(quitCtx, every)) {
      std::vector<childRef> stale;
      {
        std::lock_guard lock(mu);
        steadyTime cut = steadyNow() - o.IdleTimeout;
        for (auto& [purpose, p] : pools) {
          auto old = std::stable_partition(p->idle.begin(), p->idle.end(), [&](const childRef& c) { return c->used >= cut; });
          for (auto it = old; it != p->idle.end(); ++it) stale.push_back(std::move(*it));
          p->idle.erase(old, p->idle.end());
        }
      }
      for (const childRef& c : stale) end(c);
    }
  }
};

Runner::Runner(Options o) {
  if (!o.MaxMB) o.MaxMB = [] { return 2048; };
  if (!o.Slots) o.Slots = [] { return 1; };
  if (o.IdleTimeout <= base::Duration::zero()) o.IdleTimeout = std::chrono::minutes(3);
  if (o.JobsPerProcess <= 0) o.JobsPerProcess = 50;
  if (o.StartTimeout <= base::Duration::zero()) o.StartTimeout = std::chrono::minutes(2);
  if (o.PrepareTimeout <= base::Duration::zero()) o.PrepareTimeout = std::chrono::minutes(30);
  if (o.RetryPrepare <= base::Duration::zero()) o.RetryPrepare = std::chrono::minutes(30);
  s_ = std::make_unique<state>(std::move(o));
  s_->since = base::Now();
  auto [quitCtx, quit] = base::WithCancel(base::Background());
  s_->quitCtx = quitCtx;
  s_->quit = quit;
  state* s = s_.get();
  s_->tasks.Go("office engine: reaper", [s] { s->reap(); });
}

std::unique_ptr<Runner> Runner::New(Options o) { return std::unique_ptr<Runner>(new Runner(std::move(o))); }

Runner::~Runner() {
  Close();
  s_->tasks.Wait();
}

Status Runner::Status() const {
  std::lock_guard lock(s_->mu);
  ::tavmo::officeengine::Status out;
  out.State = s_->st;
  out.Error = s_->stErr;
  out.Since = s_->since;
  if (s_->pkg) {
    out.App = s_->pkg->App;
    out.Version = s_->pkg->Version;
  }
  return out;
}

bool Runner::Ready() const {
  std::lock_guard lock(s_->mu);
  return s_->pkg && s_->st == "ready" && !s_->closed;
}

void Runner::SetPackage(std::optional<Package> p) {
  std::lock_guard lock(s_->mu);
  if (s_->closed) return;
  if (!p && !s_->pkg) return;
  if (p && s_->pkg && *p == *s_->pkg) return;
  s_->gen++;
  s_->endAllLocked();
  s_->pkg.reset();
  if (!p) {
    s_->setStateLocked("absent", "");
    return;
  }
  s_->pkg = std::move(p);
  if (s_->preparedLocked()) {
    s_->setStateLocked("ready", "");
  } else {
    s_->startPrepareLocked();
  }
}

void Runner::Release(std::string_view app) {
  bool mine;
  {
    std::lock_guard lock(s_->mu);
    mine = s_->pkg && s_->pkg->App == app;
  }
  if (mine) SetPackage(std::nullopt);
}

void Runner::Close() {
  std::lock_guard lock(s_->mu);
  if (s_->closed) return;
  s_->closed = true;
  s_->quit();
  s_->endAllLocked();
}

base::Status Runner::Convert(const base::Context& ctx, const Conversion& c) {
  // The child writes beside Dst under a name of its own; Dst appears only
  // whole, on success.
  fs::path dst(c.Dst);
  std::string random = TRY(crypto::RandomBytes(6));
  std::string part = (dst.parent_path() / ("." + dst.filename().string() + ".office-" + base::HexEncode(random))).string();
  Request req;
  req.Op = "convert";
  req.In = c.Src;
  req.From = c.From;
  req.To = c.To;
  req.Out = part;
  req.MaxBytes = c.MaxBytes;
  req.Delimiter = c.Delimiter;
  req.CodePage = c.CodePage;
  auto a = s_->run(ctx, "convert", std::move(req));
  if (!a) {
    ::unlink(part.c_str());
    return base::Fail(a.error());
  }
  // Never over a file that appeared at Dst meanwhile.
  if (::renameat2(AT_FDCWD, part.c_str(), AT_FDCWD, c.Dst.c_str(), RENAME_NOREPLACE) != 0) {
    auto err = base::ErrnoError("rename", c.Dst, errno);
    ::unlink(part.c_str());
    return base::Fail(err);
  }
  return base::Ok();
}

base::Result<std::string> Runner::DrawThumbnail(const base::Context& ctx, const Thumbnail& t) {
  std::string folder = TRY(freshFolder(workRoot(s_->o), "tavmo-office-thumb-"));
  struct removeFolder {
    std::string path;
    ~removeFolder() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } cleanup{folder};
  Request req;
  req.Op = "thumbnail";
  req.In = t.Src;
  req.From = t.From;
  req.Out = folder + "/page.png";
  req.Size = t.Size;
  req.Params = t.Params;
  req.MaxBytes = t.MaxBytes;
  (void)TRY(s_->run(ctx, "thumbnail", std::move(req)));
  return base::ReadFile(folder + "/page.png");
}

}  // namespace tavmo::officeengine

#include "backends/storageplugin/process.h"

#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/strings.h"
#include "base/utf8.h"

extern char** environ;

namespace tavmo::storageplugin {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr size_t kStdoutLine = 64 << 10;
constexpr size_t kStderrLine = 256 << 10;
constexpr size_t kSocketPathBudget = 103;
constexpr size_t kSocketNameRoom = 17;
constexpr int kGiveUpAfter = 10;
constexpr int kSpawnAttempts = 5;

// "<sentinel>: <detail>" with the sentinel's identity.
base::Error tagged(const base::Sentinel& s, std::string_view detail) {
  return base::Error(fmt::format("{}: {}", s.message(), detail)).WithSentinel(s);
}

std::vector<std::string> hostEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

bool allowedName(std::string_view name) {
  static const char* const kAllowed[] = {"PATH", "HOME", "TMPDIR", "TMP", "TEMP", "LANG", "TZ",
                                         "SYSTEMROOT", "USERPROFILE", "PROGRAMDATA", "COMSPEC", "PATHEXT"};
  std::string upper = base::ToUpper(name);
  if (upper.starts_with("TAVMO_")) return false;
  if (upper.starts_with("LC_")) return true;
  for (const char* a : kAllowed)
    if (upper == a) return true;
  return false;
}

// How the child ended, as an exit error's text; none for a clean exit.
std::optional<std::string> exitText(const proc::Outcome& o) {
  if (o.Err) return o.Err->message();
  if (o.Signal != 0) {
    const char* name = ::strsignal(o.Signal);
    return "signal: " + base::ToLower(name != nullptr ? name : std::to_string(o.Signal));
  }
  if (o.ExitCode != 0) return fmt::format("exit status {}", o.ExitCode);
  return std::nullopt;
}

std::string realPath(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return p;
  return buf;
}

// Splits a stream of output into trimmed lines of at most cap bytes; a
// longer line is dropped up to its end (tooLong is told once per such
// line), so the pipe is still drained.
class lineSplitter {
 public:
  lineSplitter(size_t cap, std::function<void(std::string_view)> line, std::function<void()> tooLong)
      : cap_(cap), line_(std::move(line)), tooLong_(std::move(tooLong)) {}

  void Feed(std::string_view piece) {
    while (!piece.empty()) {
      size_t nl = piece.find('\n');
      std::string_view head = piece.substr(0, nl);
      if (!skipping_) {
        if (buf_.size() + head.size() > cap_) {
          buf_.clear();
          skipping_ = true;
          if (tooLong_) tooLong_();
        } else {
          buf_.append(head);
        }
      }
      if (nl == std::string_view::npos) return;
      if (!skipping_) emit();
      skipping_ = false;
      buf_.clear();
      piece.remove_prefix(nl + 1);
    }
  }

  void Finish() {
    if (!skipping_ && !buf_.empty()) emit();
    buf_.clear();
  }

 private:
  void emit() {
    std::string_view l = base::TrimSpace(buf_);
    if (!l.empty()) line_(l);
  }

  size_t cap_;
  std::function<void(std::string_view)> line_;
  std::function<void()> tooLong_;
  std::string buf_;
  bool skipping_ = false;
};

// The standard-error relay's budget: 200 lines a window of one second;
// what is over is counted and told at the next window or the end.
class rateLimit {
 public:
  rateLimit(base::Logger log, std::string plugin, std::string stream)
      : log_(std::move(log)), plugin_(std::move(plugin)), stream_(std::move(stream)),
        windowStart_(std::chrono::steady_clock::now()) {}

  // Whether the line may be logged.
  bool Take() {
    auto now = std::chrono::steady_clock::now();
    if (now - windowStart_ >= std::chrono::seconds(1)) {
      Flush();
      windowStart_ = now;
      budget_ = kLinesPerWindow;
    }
    if (budget_ == 0) {
      ++dropped_;
      return false;
    }
    --budget_;
    return true;
  }

  void Flush() {
    if (dropped_ == 0) return;
    log_.Warn("plugin output rate-limited", {{"plugin", plugin_}, {"stream", stream_}, {"dropped_lines", dropped_}});
    dropped_ = 0;
  }

 private:
  static constexpr int kLinesPerWindow = 200;
  base::Logger log_;
  std::string plugin_, stream_;
  std::chrono::steady_clock::time_point windowStart_;
  int budget_ = kLinesPerWindow;
  int64_t dropped_ = 0;
};

// What a run's runner task and its output callbacks share with the
// supervising task.
struct runShared {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::string> handshake;
  bool ended = false;
  proc::Outcome outcome;
};

}  // namespace

std::vector<std::string> buildEnv(const std::vector<std::string>& host, const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  for (const auto& e : host) {
    size_t eq = e.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    if (allowedName(std::string_view(e).substr(0, eq))) out.push_back(e);
  }
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

proc::Outcome spawn(const base::Context& ctx, const proc::Command& cmd) {
  proc::Outcome o;
  for (int attempt = 0; attempt < kSpawnAttempts; ++attempt) {
    if (attempt > 0 && !base::Sleep(ctx, attempt * 20ms)) return o;
    o = proc::Run(ctx, cmd);
    if (o.Started || !o.Err || !base::Is(*o.Err, proc::kErrTextBusy)) return o;
  }
  return o;
}

Address dialThrough(const Address& addr, std::string_view realDir, std::string_view passedDir) {
  if (addr.Network != "unix" || realDir == passedDir) return addr;
  fs::path rel = fs::path(addr.Dial).lexically_relative(realPath(std::string(realDir)));
  std::string r = rel.generic_string();
  if (r.empty() || r == "." || r == ".." || r.starts_with("../") || rel.is_absolute()) return addr;
  Address out = addr;
  out.Dial = (fs::path(passedDir) / rel).string();
  return out;
}

base::Result<Prepared> shortSocketDir(std::string_view sockDir) {
  std::string dir(sockDir);
  std::string real = realPath(dir);
  if (real.size() + kSocketNameRoom <= kSocketPathBudget) return Prepared{dir, nullptr};
  const char* tmpdir = ::getenv("TMPDIR");
  fs::path tmpRoot = tmpdir != nullptr && *tmpdir != '\0' ? fs::path(tmpdir) : fs::path("/tmp");
  std::string tmpl = (tmpRoot / "tvp-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return base::Fail(base::ErrnoError("mkdtemp", tmpl, errno));
  std::string alias = tmpl + "/s";
  auto removeFresh = [tmpl, alias] {
    ::unlink(alias.c_str());
    ::rmdir(tmpl.c_str());
  };
  if (alias.size() + kSocketNameRoom > kSocketPathBudget) {
    removeFresh();
    return Prepared{dir, nullptr};
  }
  if (::chmod(tmpl.c_str(), 0711) != 0) {
    int e = errno;
    removeFresh();
    return base::Fail(base::ErrnoError("chmod", tmpl, e));
  }
  int rc;
  do {
    rc = ::symlink(real.c_str(), alias.c_str());
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int e = errno;
    removeFresh();
    return base::Fail(base::Errorf("symlink {} {}: {}", real, alias, ::strerror(e)));
  }
  return Prepared{alias, removeFresh};
}

std::string logText(const base::Error& err) {
  const std::string& m = err.message();
  if (m.size() <= 1000) return m;
  size_t cut = 1000;
  // Back to the start of a UTF-8 sequence.
  while (cut > 0 && (static_cast<unsigned char>(m[cut]) & 0xC0) == 0x80) --cut;
  return m.substr(0, cut);
}

// ---- supervision ----

Process::~Process() {
  Stop();
  if (thread_.joinable()) thread_.join();
}

void Process::Start(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  if (started_) return;
  started_ = true;
  stopping_ = false;
  auto [lctx, cancel] = base::WithCancel(ctx);
  cancel_ = cancel;
  thread_ = std::thread([this, lctx = lctx] { loop(lctx); });
}

void Process::Stop() {
  base::CancelFunc cancel;
  bool started;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    cancel = cancel_;
    started = started_;
  }
  if (cancel) cancel();
  if (started) stopped_.WaitFor(10s);
}

std::shared_ptr<Client> Process::Client() const {
  std::lock_guard lock(mu_);
  return client_;
}

std::optional<base::Error> Process::Err() const {
  std::lock_guard lock(mu_);
  return lastErr_;
}

int64_t Process::Restarts() const {
  std::lock_guard lock(mu_);
  return restarts_;
}

void Process::loop(base::Context ctx) {
  base::Duration wait = RestartBackoff.count() > 0 ? RestartBackoff : base::Duration(1s);
  int fails = 0;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (stopping_ || ctx.Done()) break;
      cameUp_ = false;
    }
    base::Error err = runOnce(ctx);
    bool stopping, up;
    {
      std::lock_guard lock(mu_);
      client_.reset();
      stopping = stopping_;
      up = cameUp_;
    }
    fails = up ? 0 : fails + 1;
    bool gaveUp = false;
    if (!stopping && !ctx.Done() && !base::Is(err, ErrPluginRefused) && fails >= kGiveUpAfter) {
      err = base::Error(fmt::format("{} (last: {})", ErrGaveUp.message(), err.message())).WithSentinel(ErrGaveUp);
      gaveUp = true;
    }
    {
      std::lock_guard lock(mu_);
      lastErr_ = err;
    }
    if (OnDown) OnDown(err);
    if (stopping || ctx.Done() || base::Is(err, ErrPluginRefused)) break;
    if (gaveUp) {
      Log.Error("plugin gave up restarting", {{"plugin", Name}, {"failures", fails}, {"err", logText(err)}});
      break;
    }
    {
      std::lock_guard lock(mu_);
      ++restarts_;
    }
    Log.Warn("plugin exited; restarting", {{"plugin", Name}, {"err", logText(err)}, {"in", wait}});
    if (!(Sleep ? Sleep(ctx, wait) : base::Sleep(ctx, wait).has_value())) break;
    if (wait < 60s) wait *= 2;
  }
  stopped_.Notify();
}

base::Error Process::runOnce(const base::Context& ctx) {
  std::error_code ec;
  fs::create_directories(SockDir, ec);
  if (!ec) fs::permissions(SockDir, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) return base::Errorf("plugin socket dir: mkdir {}: {}", SockDir, ec.message());
  auto passed = shortSocketDir(SockDir);
  if (!passed) return base::Wrap(passed.error(), "plugin socket dir");

  std::string path = Binary;
  std::function<void()> prepCleanup;
  if (Prepare) {
    auto p = Prepare();
    if (!p) {
      if (passed->Cleanup) passed->Cleanup();
      return tagged(ErrPluginRefused, p.error().message());
    }
    path = p->Path;
    prepCleanup = p->Cleanup;
  }
  // The clean-ups of this run, the one from Prepare first.
  struct cleanups {
    std::function<void()> first, second;
    ~cleanups() {
      if (first) first();
      if (second) second();
    }
  } done{prepCleanup, passed->Cleanup};

  std::string token(Token.view());
  // The token in a line of the child's output is not copied into the log.
  auto redact = [&token](std::string_view line) {
    return token.empty() ? std::string(line) : base::ReplaceAll(line, token, "[token]");
  };
  auto shared = std::make_shared<runShared>();
  // Standard output is relayed under the same budget as standard error.
  rateLimit outBudget(Log, Name, "stdout");
  lineSplitter out(kStdoutLine, [this, shared, redact, &outBudget](std::string_view line) {
    if (line.starts_with(kHandshakePrefix) && line.size() > kHandshakePrefix.size()) {
      std::lock_guard lock(shared->mu);
      if (!shared->handshake) {
        shared->handshake = std::string(base::TrimSpace(line.substr(kHandshakePrefix.size() - 1)));
        shared->cv.notify_all();
        return;
      }
    }
    if (outBudget.Take()) Log.Info("plugin", {{"plugin", Name}, {"stdout", redact(line)}});
  }, [this] { Log.Warn("plugin output line too long; dropped", {{"plugin", Name}, {"stream", "stdout"}}); });
  rateLimit errBudget(Log, Name, "stderr");
  lineSplitter errs(kStderrLine, [this, redact, &errBudget](std::string_view line) {
    if (errBudget.Take()) Log.Info("plugin", {{"plugin", Name}, {"stderr", redact(line)}});
  }, [this] { Log.Warn("plugin output line too long; dropped", {{"plugin", Name}, {"stream", "stderr"}}); });

  proc::Command cmd;
  cmd.Argv = {path};
  cmd.Dir = fs::path(Binary).parent_path().string();
  cmd.Env = buildEnv(hostEnvironment(), {"TAVMO_PLUGIN_TOKEN=" + token, "TAVMO_PLUGIN_SOCKET_DIR=" + passed->Path,
                                         "TAVMO_PLUGIN_NAME=" + Name, "TAVMO_PLUGIN_PROTOCOL=1"});
  cmd.KillGroupAtExit = true;
  cmd.InterruptGrace = KillGrace;
  // The server's death, however it comes, ends the plug-in too; the
  // runner task below lives as long as the child.
  cmd.ParentDeathSignal = SIGKILL;
  cmd.OnStdout = [&out](std::string_view piece) {
    out.Feed(piece);
    return true;
  };
  cmd.OnStderr = [&errs](std::string_view piece) {
    errs.Feed(piece);
    return true;
  };
  if (Tune) Tune(cmd);

  auto [rctx, rcancel] = base::WithCancel(ctx);
  std::thread runner([&, rctx = rctx] {
    proc::Outcome o = spawn(rctx, cmd);
    out.Finish();
    errs.Finish();
    errBudget.Flush();
    outBudget.Flush();
    std::lock_guard lock(shared->mu);
    shared->outcome = std::move(o);
    shared->ended = true;
    shared->cv.notify_all();
  });
  // Ends the child's group, waits for the runner and wipes the copies of
  // the token.
  auto finish = [&, rcancel = rcancel] {
    rcancel();
    if (runner.joinable()) runner.join();
    for (auto& e : cmd.Env) crypto::Cleanse(e);
    crypto::Cleanse(token);
  };
  base::CancelRegistration reg = ctx.OnCancel([shared] {
    std::lock_guard lock(shared->mu);
    shared->cv.notify_all();
  });
  struct unregister {
    base::CancelRegistration& r;
    ~unregister() { r.Unregister(); }
  } unreg{reg};

  std::optional<std::string> handshake;
  bool ended, timedOut;
  {
    std::unique_lock lock(shared->mu);
    timedOut = !shared->cv.wait_for(lock, HandshakeWait,
                                    [&] { return shared->handshake.has_value() || shared->ended || ctx.Done(); });
    handshake = shared->handshake;
    ended = shared->ended;
  }
  if (ctx.Done()) {
    finish();
    return base::Error(ErrPluginStopped);
  }
  if (!handshake) {
    if (!ended && timedOut) {
      finish();
      return base::Error(fmt::format("{} within {}", ErrNoHandshake.message(), base::FormatDuration(HandshakeWait)))
          .WithSentinel(ErrNoHandshake);
    }
    finish();
    const proc::Outcome& o = shared->outcome;
    if (!o.Started) {
      base::Error cause = o.Err ? *o.Err : base::Error("the program did not start");
      return base::Wrapf(cause, "start {}", Binary);
    }
    return base::Error(fmt::format("{} (exited before handshake: {})", ErrNoHandshake.message(),
                                   exitText(o).value_or("<nil>")))
        .WithSentinel(ErrNoHandshake);
  }

  auto addr = parseHandshake(*handshake, SockDir);
  if (!addr) {
    finish();
    return tagged(ErrPluginRefused, addr.error().message());
  }
  Address dial = dialThrough(*addr, SockDir, passed->Path);
  auto client = std::make_shared<storageplugin::Client>(dial.Network, dial.Dial, dial.Base, Token.Clone());
  if (OnUp) {
    auto [upCtx, upCancel] = base::WithTimeout(ctx, 30s);
    base::Status st = OnUp(upCtx, client);
    upCancel();
    if (!st) {
      client->Close();
      finish();
      return tagged(ErrPluginRefused, st.error().message());
    }
  }
  {
    std::lock_guard lock(mu_);
    client_ = client;
    lastErr_.reset();
    cameUp_ = true;
  }
  {
    std::unique_lock lock(shared->mu);
    shared->cv.wait(lock, [&] { return shared->ended || ctx.Done(); });
  }
  finish();
  client->Close();
  if (ctx.Done()) return base::Error(ErrPluginStopped);
  {
    std::lock_guard lock(mu_);
    if (stopping_) return base::Error(ErrPluginStopped);
  }
  return base::Error(exitText(shared->outcome).value_or("exited 0"));
}

}  // namespace tavmo::storageplugin

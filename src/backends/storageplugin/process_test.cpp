#include "backends/storageplugin/process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "backends/storageplugin/dirplug_test.h"
#include "base/strings.h"
#include "base/testdir.h"

namespace tavmo::storageplugin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using plugtest::Plug;
using plugtest::WaitUntil;

// Whether pid names a process that has not ended (a zombie has).
bool processLives(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  std::string stat = plugtest::ReadText("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// The errors OnDown was called with, in order.
struct Downs {
  std::mutex mu;
  std::vector<base::Error> errs;
  std::function<void(const base::Error&)> hook() {
    return [this](const base::Error& e) {
      std::lock_guard lock(mu);
      errs.push_back(e);
    };
  }
  size_t count() {
    std::lock_guard lock(mu);
    return errs.size();
  }
  base::Error at(size_t i) {
    std::lock_guard lock(mu);
    return errs.at(i);
  }
};

// The number after "dirplug: sleeper " in the logged stdout lines.
pid_t sleeperPid(const std::string& log) {
  size_t at = log.find("dirplug: sleeper ");
  if (at == std::string::npos) return 0;
  return static_cast<pid_t>(std::atoi(log.c_str() + at + 17));
}

// The plug-in's own pid, from its socket's name.
pid_t pluginPid(const fs::path& run) {
  for (const auto& e : fs::directory_iterator(run)) {
    std::string n = e.path().filename().string();
    if (n.starts_with("dirplug-") && n.ends_with(".sock")) return static_cast<pid_t>(std::atoi(n.c_str() + 8));
  }
  return 0;
}

TEST(PluginProcess, ComesUpRelaysOutputAndStopEndsTheGroup) {
  Plug plug("dirplug-sleeper");
  Downs downs;
  std::atomic<int> ups{0};
  std::string described;
  plug.proc.OnUp = [&](const base::Context& ctx, const std::shared_ptr<Client>& c) -> base::Status {
    auto d = c->Describe(ctx);
    if (!d) return base::Fail(d.error());
    described = d->Name;
    ++ups;
    return base::Ok();
  };
  plug.proc.OnDown = downs.hook();
  auto c = plug.Up();
  ASSERT_TRUE(c) << (plug.proc.Err() ? plug.proc.Err()->message() : "");
  EXPECT_EQ(ups.load(), 1);
  EXPECT_EQ(described, "dirplug-sleeper");
  EXPECT_FALSE(plug.proc.Err());
  auto self = c->SelfTest(base::Background());
  ASSERT_TRUE(self) << self.error().message();

  // Output lines reach the log with the plug-in's name; the handshake
  // line does not.
  ASSERT_TRUE(WaitUntil([&] { return sleeperPid(plug.log.Text()) > 0; }));
  std::string log = plug.log.Text();
  EXPECT_TRUE(base::Contains(log, "msg=plugin plugin=dirplug-sleeper stderr=\"dirplug: starting\"")) << log;
  EXPECT_TRUE(base::Contains(log, "stdout=\"dirplug: sleeper ")) << log;
  EXPECT_FALSE(base::Contains(log, "TAVMO-PLUGIN/1")) << log;
  pid_t sleeper = sleeperPid(log);
  ASSERT_TRUE(processLives(sleeper));

  plug.proc.Stop();
  EXPECT_TRUE(WaitUntil([&] { return !processLives(sleeper); }, 10s)) << "sleeper " << sleeper << " outlived Stop";
  ASSERT_EQ(downs.count(), 1u);
  EXPECT_TRUE(base::Is(downs.at(0), ErrPluginStopped)) << downs.at(0).message();
  EXPECT_EQ(plug.proc.Err()->message(), "plugin stopped");
  EXPECT_EQ(plug.proc.Client(), nullptr);
  EXPECT_EQ(plug.proc.Restarts(), 0);
  EXPECT_FALSE(base::Contains(plug.log.Text(), plug.token));
}

TEST(PluginProcess, FailedStartsAreToldAndRestarted) {
  struct Case {
    std::string name;
    std::string binary;  // empty: the reference plug-in
    std::string first;   // the first run's error
  };
  const Case cases[] = {
      {"dirplug-nohs", "", "plugin did not print its handshake line within 1s"},
      {"dirplug-exit", "", "plugin did not print its handshake line (exited before handshake: exit status 3)"},
      {"dirplug", "/nonexistent/plug", "start /nonexistent/plug: exec /nonexistent/plug: no such file or directory"},
      // A clean exit has no exit error to tell.
      {"dirplug", "exit0", "plugin did not print its handshake line (exited before handshake: <nil>)"},
  };
  for (const auto& k : cases) {
    Plug plug(k.name);
    if (k.binary == "exit0") {
      plug.proc.Binary = (plug.folder / "exit0").string();
      std::ofstream(plug.proc.Binary) << "#!/bin/sh\nexit 0\n";
      fs::permissions(plug.proc.Binary, fs::perms::owner_all);
    } else if (!k.binary.empty()) {
      plug.proc.Binary = k.binary;
    }
    // Short only where the wait is the point: a slow start of the others
    // must not read as a missing handshake.
    if (k.name == "dirplug-nohs") plug.proc.HandshakeWait = 1s;
    Downs downs;
    plug.proc.OnDown = downs.hook();
    plug.proc.Start(base::Background());
    ASSERT_TRUE(WaitUntil([&] { return downs.count() >= 2; })) << k.name;
    EXPECT_EQ(downs.at(0).message(), k.first) << k.name;
    EXPECT_FALSE(base::Is(downs.at(0), ErrPluginRefused));
    EXPECT_GE(plug.proc.Restarts(), 1);
    plug.proc.Stop();
    EXPECT_TRUE(base::Contains(plug.log.Text(), "msg=\"plugin exited; restarting\" plugin=" + k.name)) << k.name;
    EXPECT_FALSE(base::Contains(plug.log.Text(), plug.token));
  }
}

TEST(PluginProcess, GivesUpAfterTenFailedStartsInARow) {
  Plug plug("dirplug-exit");
  plug.proc.RestartBackoff = 1ms;
  Downs downs;
  plug.proc.OnDown = downs.hook();
  plug.proc.Start(base::Background());
  // The last run's error is kept before OnDown hears of it.
  ASSERT_TRUE(WaitUntil([&] { return downs.count() == 10; }, 60s));
  ASSERT_TRUE(plug.proc.Err() && base::Is(*plug.proc.Err(), ErrGaveUp));
  EXPECT_EQ(plug.proc.Err()->message(),
            "plugin failed to start 10 times in a row; not restarting until Restart (last: plugin did not print its "
            "handshake line (exited before handshake: exit status 3))");
  EXPECT_EQ(plug.proc.Restarts(), 9);
  ASSERT_EQ(downs.count(), 10u);
  EXPECT_TRUE(base::Is(downs.at(9), ErrGaveUp));
  EXPECT_TRUE(base::Contains(plug.log.Text(), "msg=\"plugin gave up restarting\" plugin=dirplug-exit failures=10"))
      << plug.log.Text();
  plug.proc.Stop();
  EXPECT_EQ(downs.count(), 10u);
}

TEST(PluginProcess, RefusalsEndSupervision) {
  struct Case {
    std::string name;
    std::function<void(Process&)> setup;
    std::string start;  // how the error begins
  };
  const Case cases[] = {
      {"dirplug-badhs", nullptr, "plugin refused by host: plugin: the handshake names "},
      {"dirplug",
       [](Process& p) { p.OnUp = [](const base::Context&, const std::shared_ptr<Client>&) -> base::Status {
                          return base::Fail(base::Error("driver name taken"));
                        }; },
       "plugin refused by host: driver name taken"},
      {"dirplug",
       [](Process& p) { p.Prepare = []() -> base::Result<Prepared> { return base::Fail(base::Error("digest differs")); }; },
       "plugin refused by host: digest differs"},
  };
  for (const auto& k : cases) {
    Plug plug(k.name);
    if (k.setup) k.setup(plug.proc);
    Downs downs;
    plug.proc.OnDown = downs.hook();
    plug.proc.Start(base::Background());
    ASSERT_TRUE(WaitUntil([&] { return downs.count() >= 1; })) << k.name;
    base::Error e = downs.at(0);
    EXPECT_TRUE(base::Is(e, ErrPluginRefused)) << e.message();
    EXPECT_TRUE(e.message().starts_with(k.start)) << e.message();
    plug.proc.Stop();
    EXPECT_EQ(downs.count(), 1u) << k.name;
    EXPECT_EQ(plug.proc.Restarts(), 0) << k.name;
  }
  Plug bad("dirplug-badhs");
  Downs downs;
  bad.proc.OnDown = downs.hook();
  bad.Up();
  ASSERT_TRUE(WaitUntil([&] { return downs.count() == 1; }));
  EXPECT_TRUE(base::Contains(downs.at(0).message(), ", outside the plugin's socket directory " + bad.proc.SockDir))
      << downs.at(0).message();
}

TEST(PluginProcess, ExitAfterComingUpRestartsWithANewClient) {
  Plug plug("dirplug");
  Downs downs;
  std::atomic<int> ups{0};
  plug.proc.OnUp = [&](const base::Context&, const std::shared_ptr<Client>&) -> base::Status {
    ++ups;
    return base::Ok();
  };
  plug.proc.OnDown = downs.hook();
  // Every run executes a copy made by Prepare, removed when the run ends.
  std::atomic<int> copies{0}, removed{0};
  fs::path copy = plug.folder / "bin" / "dirplug.py";
  plug.proc.Prepare = [&]() -> base::Result<Prepared> {
    fs::create_directories(copy.parent_path());
    fs::copy_file(plugtest::DirplugPath(), copy, fs::copy_options::overwrite_existing);
    ++copies;
    return Prepared{copy.string(), [&] { ++removed; }};
  };
  auto first = plug.Up();
  ASSERT_TRUE(first);
  pid_t pid = pluginPid(plug.folder / "run");
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGKILL);
  ASSERT_TRUE(WaitUntil([&] { return ups.load() == 2 && plug.proc.Client() != nullptr; }));
  EXPECT_NE(plug.proc.Client(), first);
  ASSERT_GE(downs.count(), 1u);
  EXPECT_EQ(downs.at(0).message(), "signal: killed");
  EXPECT_EQ(plug.proc.Restarts(), 1);
  EXPECT_TRUE(plug.proc.Client()->Describe(base::Background()));
  EXPECT_EQ(copies.load(), 2);
  EXPECT_EQ(removed.load(), 1);
  plug.proc.Stop();
  EXPECT_EQ(removed.load(), 2);
}

// The waits between runs as the loop asked for them; each passes at once.
struct Waits {
  std::mutex mu;
  std::vector<base::Duration> asked;
  std::function<bool(const base::Context&, base::Duration)> hook() {
    return [this](const base::Context& ctx, base::Duration d) {
      std::lock_guard lock(mu);
      asked.push_back(d);
      return !ctx.Done();
    };
  }
  std::vector<int64_t> seconds() {
    std::lock_guard lock(mu);
    std::vector<int64_t> out;
    for (auto d : asked) out.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
    return out;
  }
};

// An executable script in dir running body.
std::string script(const fs::path& dir, std::string_view name, std::string_view body) {
  fs::path p = dir / name;
  std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(p, fs::perms::owner_all);
  return p.string();
}

TEST(PluginProcess, RestartScheduleAndGiveUpWithoutHandshakes) {
  Plug plug("dirplug-nohs");
  plug.proc.RestartBackoff = 0s;  // the real first wait of one second
  plug.proc.HandshakeWait = 1s;
  Waits waits;
  plug.proc.Sleep = waits.hook();
  Downs downs;
  plug.proc.OnDown = downs.hook();
  plug.proc.Start(base::Background());
  ASSERT_TRUE(WaitUntil([&] { return downs.count() == 10; }, 120s));
  EXPECT_EQ(downs.at(0).message(), "plugin did not print its handshake line within 1s");
  ASSERT_TRUE(plug.proc.Err());
  EXPECT_EQ(plug.proc.Err()->message(),
            "plugin failed to start 10 times in a row; not restarting until Restart (last: plugin did not print its "
            "handshake line within 1s)");
  EXPECT_TRUE(base::Is(*plug.proc.Err(), ErrGaveUp));
  EXPECT_TRUE(base::Is(downs.at(3), ErrNoHandshake));
  EXPECT_EQ(plug.proc.Restarts(), 9);
  EXPECT_EQ(waits.seconds(), (std::vector<int64_t>{1, 2, 4, 8, 16, 32, 64, 64, 64}));
  plug.proc.Stop();
}

// Runs that fail, one that comes up and is killed, then more: the failure
// count starts again after the run that came up, the wait does not.
TEST(PluginProcess, WaitGoesOnAfterARunThatCameUp) {
  Plug plug("dirplug");
  plug.proc.RestartBackoff = 0s;
  Waits waits;
  plug.proc.Sleep = waits.hook();
  Downs downs;
  plug.proc.OnDown = downs.hook();
  std::string failing = script(plug.folder, "fails", "exit 3");
  std::atomic<int> runs{0};
  // Runs 1 and 2 fail, run 3 is the plug-in, every later run fails again.
  plug.proc.Prepare = [&]() -> base::Result<Prepared> {
    int n = ++runs;
    return Prepared{n == 3 ? plugtest::DirplugPath() : failing, nullptr};
  };
  plug.proc.Start(base::Background());
  ASSERT_TRUE(WaitUntil([&] { return plug.proc.Client() != nullptr; }));
  EXPECT_EQ(plug.proc.Restarts(), 2);
  pid_t pid = pluginPid(plug.folder / "run");
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGKILL);
  // Ten failed runs after the one that came up: it gave up then, not
  // after seven, so the count was zeroed.
  ASSERT_TRUE(WaitUntil([&] { return plug.proc.Err() && base::Is(*plug.proc.Err(), ErrGaveUp); }, 60s));
  EXPECT_EQ(runs.load(), 13);
  EXPECT_EQ(downs.at(2).message(), "signal: killed");
  EXPECT_EQ(waits.seconds(), (std::vector<int64_t>{1, 2, 4, 8, 16, 32, 64, 64, 64, 64, 64, 64}));
  plug.proc.Stop();
}

TEST(PluginProcess, StderrIsRateLimitedAndLongLinesDropped) {
  Plug plug("dirplug");
  plug.proc.HandshakeWait = 5s;
  // 5,000 lines at once on standard error, a standard-error line of
  // 300 KiB and a standard-output one of 70 KiB, then the plug-in itself.
  plug.proc.Binary = script(plug.folder, "noisy",
                            "seq 1 5000 | sed 's/^/noise /' >&2\n"
                            "head -c 307200 /dev/zero | tr '\\0' e >&2; echo >&2\n"
                            "head -c 71680 /dev/zero | tr '\\0' o; echo\n"
                            "exec /usr/bin/python3 " + plugtest::DirplugPath());
  ASSERT_TRUE(plug.Up()) << (plug.proc.Err() ? plug.proc.Err()->message() : "");
  plug.proc.Stop();
  std::string text = plug.log.Text();
  auto lines = base::Split(text, "\n");
  int64_t logged = 0, dropped = 0, limited = 0;
  for (const auto& l : lines) {
    if (base::Contains(l, "stderr=\"noise ") || base::Contains(l, "stderr=noise")) ++logged;
    if (base::Contains(l, "msg=\"plugin output rate-limited\"")) {
      ++limited;
      EXPECT_TRUE(base::Contains(l, "plugin=dirplug stream=stderr")) << l;
      size_t at = l.find("dropped_lines=");
      ASSERT_NE(at, std::string::npos) << l;
      dropped += std::atoll(l.c_str() + at + 14);
    }
  }
  EXPECT_GE(limited, 1);
  // All but one window's worth told as dropped (two windows when the
  // lines crossed a window's edge); the plug-in's own few lines that
  // follow may fall in the same window.
  EXPECT_GE(logged + dropped, 5000) << text.substr(0, 2000);
  EXPECT_LE(logged + dropped, 5005) << text.substr(0, 2000);
  EXPECT_LE(logged, 400);
  EXPECT_GE(logged, 200);
  EXPECT_TRUE(base::Contains(text, "msg=\"plugin output line too long; dropped\" plugin=dirplug stream=stderr"));
  EXPECT_TRUE(base::Contains(text, "msg=\"plugin output line too long; dropped\" plugin=dirplug stream=stdout"));
  EXPECT_FALSE(base::Contains(text, "eeeeeeeeee"));
  EXPECT_FALSE(base::Contains(text, "oooooooooo"));
}

// A child that ignores SIGINT is killed with its group after the grace.
TEST(PluginProcess, StopInterruptsThenKillsTheGroup) {
  Plug plug("dirplug");
  plug.proc.KillGrace = 300ms;
  plug.proc.Binary = script(plug.folder, "stubborn",
                            "trap '' INT\nsleep 300 &\necho \"dirplug: sleeper $!\" >&2\n"
                            "/usr/bin/python3 " + plugtest::DirplugPath() + " & wait");
  ASSERT_TRUE(plug.Up()) << (plug.proc.Err() ? plug.proc.Err()->message() : "");
  pid_t sleeper = sleeperPid(plug.log.Text());
  ASSERT_GT(sleeper, 0);
  plug.proc.Stop();
  EXPECT_EQ(plug.proc.Err()->message(), "plugin stopped");
  EXPECT_TRUE(WaitUntil([&] { return !processLives(sleeper); }));
}

TEST(PluginProcess, LongSocketFolderGoesThroughAnAlias) {
  plugtest::ScratchDir scratch_alias("alias");
  fs::path base = scratch_alias.path;
  std::string padded = base.string() + "/";
  while (padded.size() < 120 - 4) padded += "p";
  fs::path dir = padded;
  fs::create_directories(dir);
  ASSERT_EQ((dir / "run").string().size(), 120u);
  Plug plug("dirplug", dir);
  auto aliasesOf = [&] {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(fs::temp_directory_path())) {
      if (!e.path().filename().string().starts_with("tvp-")) continue;
      std::error_code ec;
      fs::path target = fs::read_symlink(e.path() / "s", ec);
      if (!ec && target == fs::canonical(dir / "run")) out.push_back(e.path());
    }
    return out;
  };
  auto c = plug.Up();
  ASSERT_TRUE(c) << (plug.proc.Err() ? plug.proc.Err()->message() : "");
  auto d = c->Describe(base::Background());
  ASSERT_TRUE(d) << d.error().message();
  auto aliases = aliasesOf();
  ASSERT_EQ(aliases.size(), 1u);
  // Others may pass through the alias folder, never list it.
  EXPECT_EQ(fs::status(aliases[0]).permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  EXPECT_TRUE(aliases[0].filename().string().size() == 10) << aliases[0];
  EXPECT_EQ(fs::status(dir / "run").permissions() & fs::perms::all, fs::perms::owner_all);
  plug.proc.Stop();
  EXPECT_TRUE(aliasesOf().empty());
  EXPECT_FALSE(fs::exists(aliases[0]));
}

TEST(PluginProcess, SocketFolderAndDialAddress) {
  auto same = shortSocketDir("/short/run");
  ASSERT_TRUE(same);
  EXPECT_EQ(same->Path, "/short/run");
  EXPECT_FALSE(same->Cleanup);

  plugtest::ScratchDir scratch_dial("dial");
  fs::path d = scratch_dial.path;
  fs::create_directories(d / "real");
  fs::create_symlink(d / "real", d / "alias");
  std::string real = (d / "real").string(), alias = (d / "alias").string();
  struct Case {
    Address in;
    std::string realDir, passed, want;
  };
  const Case cases[] = {
      {{"unix", real + "/sub/p.sock", "http://plugin"}, real, alias, alias + "/sub/p.sock"},
      {{"unix", real + "/p.sock", "http://plugin"}, real, real, real + "/p.sock"},
      {{"unix", "/elsewhere/p.sock", "http://plugin"}, real, alias, "/elsewhere/p.sock"},
      {{"tcp", "127.0.0.1:9", "http://127.0.0.1:9"}, real, alias, "127.0.0.1:9"},
  };
  for (const auto& k : cases) {
    Address out = dialThrough(k.in, k.realDir, k.passed);
    EXPECT_EQ(out.Dial, k.want) << k.in.Dial;
    EXPECT_EQ(out.Base, k.in.Base);
  }
}

TEST(PluginProcess, EnvironmentIsAllowListed) {
  std::vector<std::string> host = {
      "PATH=/usr/bin", "Path=/mixed",       "LC_ALL=C.UTF-8",   "lc_time=tr_TR",   "HOME=/home/t",
      "TAVMO_SECRET_KEY=s", "tavmo_plugin_token=x", "FOO=bar",     "HOMEBREW_PREFIX=/b", "=empty",
      "NOEQUALS",      "TZ=UTC",            "LANG=en_US.UTF-8", "TMPDIR=/tmp",     "SYSTEMROOT=C:",
  };
  std::vector<std::string> extra = {"TAVMO_PLUGIN_TOKEN=t", "TAVMO_PLUGIN_SOCKET_DIR=/run", "TAVMO_PLUGIN_NAME=n",
                                    "TAVMO_PLUGIN_PROTOCOL=1"};
  std::vector<std::string> want = {"PATH=/usr/bin",    "Path=/mixed", "LC_ALL=C.UTF-8",   "lc_time=tr_TR",
                                   "HOME=/home/t",     "TZ=UTC",      "LANG=en_US.UTF-8", "TMPDIR=/tmp",
                                   "SYSTEMROOT=C:"};
  want.insert(want.end(), extra.begin(), extra.end());
  EXPECT_EQ(buildEnv(host, extra), want);
}

TEST(PluginProcess, BusyProgramFileIsTriedAgainThenTold) {
  plugtest::ScratchDir scratch_busy("busy");
  fs::path d = scratch_busy.path;
  std::string path = (d / "plug").string();
  int w = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0700);
  ASSERT_GE(w, 0);
  const char script[] = "#!/bin/sh\necho up\n";
  ASSERT_EQ(::write(w, script, sizeof script - 1), static_cast<ssize_t>(sizeof script - 1));
  proc::Command cmd;
  cmd.Argv = {path};
  proc::Outcome busy = spawn(base::Background(), cmd);
  ASSERT_TRUE(busy.Err);
  EXPECT_TRUE(base::Is(*busy.Err, proc::kErrTextBusy)) << busy.Err->message();
  // Let go while spawn is still retrying: the program starts.
  std::thread closer([w] {
    std::this_thread::sleep_for(5ms);
    ::close(w);
  });
  proc::Outcome later = spawn(base::Background(), cmd);
  closer.join();
  if (later.Started) {
    EXPECT_EQ(later.Stdout, "up\n");
  } else {
    // The machine was too slow for the four retries: still told apart.
    EXPECT_TRUE(base::Is(*later.Err, proc::kErrTextBusy));
  }
  proc::Outcome free = spawn(base::Background(), cmd);
  EXPECT_TRUE(free.Started);
  EXPECT_EQ(free.Stdout, "up\n");
}

TEST(PluginProcess, StopBeforeStartAndTwice) {
  Process p;
  p.Stop();
  p.Stop();
  EXPECT_EQ(p.Client(), nullptr);
  EXPECT_FALSE(p.Err());
  EXPECT_EQ(logText(base::Error(std::string(1500, 'x'))).size(), 1000u);
  std::string cut = logText(base::Error(std::string(999, 'x') + "\xc3\xa7" + std::string(10, 'y')));
  EXPECT_EQ(cut.size(), 999u);
}

}  // namespace
}  // namespace tavmo::storageplugin

#include "lib/proc/proc.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "base/strings.h"

namespace tavmo::proc {
namespace {

Command sh(std::string script, std::string in = "") {
  Command c;
  c.Argv = {"/bin/sh", "-c", std::move(script)};
  c.Env = {"PATH=/usr/bin:/bin", "LC_ALL=C"};
  c.Stdin = std::move(in);
  return c;
}

TEST(ProcRun, ExitCodesStreamsStdinAndEnvironment) {
  base::Context ctx = base::Background();
  auto o = proc::Run(ctx, sh("read line; echo \"got $line\"; echo oops >&2; env | sort; exit 3", "secret\n"));
  EXPECT_FALSE(o.Err);
  EXPECT_EQ(o.ExitCode, 3);
  EXPECT_TRUE(o.Stdout.starts_with("got secret\n")) << o.Stdout;
  EXPECT_NE(o.Stdout.find("\nLC_ALL=C\nPATH=/usr/bin:/bin\n"), std::string::npos) << o.Stdout;
  EXPECT_EQ(o.Stdout.find("HOME="), std::string::npos);
  EXPECT_EQ(o.Stderr, "oops\n");
  auto sig = proc::Run(ctx, sh("kill -9 $$"));
  EXPECT_EQ(sig.ExitCode, -1);
  EXPECT_EQ(sig.Signal, 9);
}

// The inherited file reads from its start as descriptor 3, whatever number
// it has here, and no other descriptor of ours reaches the child (the
// shell keeps 10 and up for itself).
TEST(ProcRun, InheritedFileIsDescriptorThreeOnly) {
  base::Context ctx = base::Background();
  std::string path = (std::filesystem::temp_directory_path() / ("proc-fd3-" + std::to_string(::getpid()))).string();
  int w = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(w, 0);
  ASSERT_EQ(::write(w, "inherited body", 14), 14);
  ::close(w);
  for (int want : {-1, 3}) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    if (want == 3 && fd != 3) {
      // The same file at descriptor 3 itself, when 3 is free here.
      if (::fcntl(3, F_GETFD) != -1) {
        ::close(fd);
        continue;
      }
      ASSERT_EQ(::dup3(fd, 3, O_CLOEXEC), 3);
      ::close(fd);
      fd = 3;
    }
    Command c = sh("cat /dev/fd/3; for n in 4 5 6 7 8 9; do [ -e /proc/$$/fd/$n ] && echo \" extra $n\"; done; exit 0");
    c.InheritFd = fd;
    auto o = proc::Run(ctx, c);
    EXPECT_FALSE(o.Err);
    EXPECT_EQ(o.Stdout, "inherited body") << "fd " << fd;
    // Still ours afterwards.
    EXPECT_EQ(::fcntl(fd, F_GETFD), FD_CLOEXEC);
    ::close(fd);
  }
  std::filesystem::remove(path);
}

TEST(ProcRun, CapsOutputAndKillsOnTheDeadline) {
  base::Context ctx = base::Background();
  Command big = sh("head -c 1048576 /dev/zero >&2; echo done");
  big.OutputCap = 8192;
  auto o = proc::Run(ctx, big);
  EXPECT_FALSE(o.Err);
  EXPECT_EQ(o.Stderr.size(), 8192u);
  EXPECT_EQ(o.Stdout, "done\n");

  auto [tctx, cancel] = base::WithTimeout(ctx, std::chrono::milliseconds(300));
  auto t0 = std::chrono::steady_clock::now();
  auto slow = proc::Run(tctx, sh("sleep 30 & sleep 30; echo never"));
  cancel();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20)) << "the limit ended it";
  ASSERT_TRUE(slow.Err);
  EXPECT_TRUE(base::Is(*slow.Err, base::kErrDeadlineExceeded)) << slow.Err->message();
  EXPECT_EQ(slow.ExitCode, -1);
  EXPECT_EQ(slow.Stdout, "");
}

TEST(ProcRun, MissingProgramsAreTold) {
  base::Context ctx = base::Background();
  for (const char* prog : {"/nonexistent/pamtester", "no-such-program-here"}) {
    Command c;
    c.Argv = {prog};
    auto o = proc::Run(ctx, c);
    ASSERT_TRUE(o.Err) << prog;
    EXPECT_TRUE(base::Is(*o.Err, kErrNotFound)) << o.Err->message();
    EXPECT_FALSE(o.Started);
  }
  EXPECT_TRUE(proc::Run(ctx, Command{}).Err);
}

// A program whose file is still open for writing cannot start: the
// failure says so with its own sentinel, so that a caller may try again
// once the writer is done.
TEST(ProcRun, BusyProgramFileIsToldApart) {
  std::string path = (std::filesystem::temp_directory_path() / ("proc-busy-" + std::to_string(::getpid()))).string();
  int w = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0700);
  ASSERT_GE(w, 0);
  const char script[] = "#!/bin/sh\necho started\n";
  ASSERT_EQ(::write(w, script, sizeof script - 1), static_cast<ssize_t>(sizeof script - 1));
  Command c;
  c.Argv = {path};
  auto busy = proc::Run(base::Background(), c);
  ASSERT_TRUE(busy.Err);
  EXPECT_TRUE(base::Is(*busy.Err, kErrTextBusy)) << busy.Err->message();
  EXPECT_FALSE(base::Is(*busy.Err, kErrNotFound));
  EXPECT_FALSE(busy.Started);
  ::close(w);
  auto ok = proc::Run(base::Background(), c);
  EXPECT_FALSE(ok.Err) << ok.Err->message();
  EXPECT_EQ(ok.Stdout, "started\n");
  std::filesystem::remove(path);
}

// Whether pid names a process that has not ended (a zombie has).
bool livingProcess(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// A child that leaves a program of its group behind: without the option
// the program lives on, with it the group goes with the child.
TEST(ProcRun, GroupLeftBehindIsKilledWhenAsked) {
  for (bool kill : {false, true}) {
    Command c = sh("sleep 300 >/dev/null 2>&1 & echo $!");
    c.KillGroupAtExit = kill;
    auto o = proc::Run(base::Background(), c);
    ASSERT_FALSE(o.Err) << o.Err->message();
    pid_t left = static_cast<pid_t>(std::atoi(o.Stdout.c_str()));
    ASSERT_GT(left, 0) << o.Stdout;
    if (!kill) {
      EXPECT_TRUE(livingProcess(left));
      ::kill(left, SIGKILL);
      continue;
    }
    // The kill is sent before the child is reaped; the program's parent
    // (init or a subreaper) reaps it soon after.
    bool gone = false;
    for (int i = 0; i < 500 && !gone; ++i) {
      gone = !livingProcess(left);
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(gone) << "pid " << left;
  }
}

// A child that asks for a signal at its parent's death is started by
// another road: what the child is given is the same.
TEST(ProcRun, ParentDeathSignalStartsTheSameChild) {
  base::Context ctx = base::Background();
  std::string dir = std::filesystem::canonical(std::filesystem::temp_directory_path()).string();
  Command c = sh("read line; echo \"got $line\"; pwd; echo \"$X\"; echo oops >&2; exit 4",
                 "secret\n");
  c.Env.push_back("X=y z");
  c.Dir = dir;
  c.ParentDeathSignal = SIGKILL;
  auto o = proc::Run(ctx, c);
  EXPECT_FALSE(o.Err);
  EXPECT_EQ(o.ExitCode, 4);
  EXPECT_EQ(o.Stdout, "got secret\n" + dir + "\ny z\n");
  EXPECT_EQ(o.Stderr, "oops\n");
  // Its own process group, as with the other road.
  Command g = sh("ps -o pgid= -p $$; echo $$");
  g.ParentDeathSignal = SIGKILL;
  auto go = proc::Run(ctx, g);
  auto lines = base::Split(std::string(base::TrimSpace(go.Stdout)), "\n");
  ASSERT_EQ(lines.size(), 2u) << go.Stdout;
  EXPECT_EQ(base::TrimSpace(lines[0]), base::TrimSpace(lines[1]));

  Command missing;
  missing.Argv = {"/nonexistent/prog"};
  missing.ParentDeathSignal = SIGKILL;
  auto m = proc::Run(ctx, missing);
  ASSERT_TRUE(m.Err);
  EXPECT_TRUE(base::Is(*m.Err, kErrNotFound)) << m.Err->message();
  EXPECT_FALSE(m.Started);
}

// The parent killed with SIGKILL: its child goes with it. The parent is a
// process forked here that runs the child and is then killed.
TEST(ProcRun, ChildEndsWhenItsParentIsKilled) {
  for (bool ask : {false, true}) {
    int pidPipe[2];
    ASSERT_EQ(::pipe(pidPipe), 0);
    pid_t parent = ::fork();
    ASSERT_GE(parent, 0);
    if (parent == 0) {
      ::close(pidPipe[0]);
      // The child tells its pid, then becomes a long sleep.
      Command tell = sh("echo $$; exec sleep 300");
      tell.ParentDeathSignal = ask ? SIGKILL : 0;
      tell.StdoutFd = pidPipe[1];
      proc::Run(base::Background(), tell);
      ::_exit(0);
    }
    ::close(pidPipe[1]);
    char buf[32] = {};
    ssize_t n = ::read(pidPipe[0], buf, sizeof(buf) - 1);
    ::close(pidPipe[0]);
    ASSERT_GT(n, 0);
    pid_t child = static_cast<pid_t>(std::atoi(buf));
    ASSERT_GT(child, 0);
    ASSERT_TRUE(livingProcess(child));
    ::kill(parent, SIGKILL);
    ::waitpid(parent, nullptr, 0);
    if (!ask) {
      // Without the request the child lives on, adopted by init.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      EXPECT_TRUE(livingProcess(child));
      ::kill(child, SIGKILL);
      continue;
    }
    bool gone = false;
    for (int i = 0; i < 500 && !gone; ++i) {
      gone = !livingProcess(child);
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(gone) << "pid " << child;
    if (!gone) ::kill(child, SIGKILL);
  }
}

// With a grace, the end of the context interrupts the child first: one
// that ends on SIGINT ends so, one that ignores it is killed at the end of
// the grace, and what it left in its group goes with it.
TEST(ProcRun, InterruptThenKillAfterTheGrace) {
  struct Case {
    const char* script;
    int exitCode, signal;
    const char* out;
  } cases[] = {
      {"trap 'echo interrupted; exit 3' INT; echo ready; while :; do sleep 0.05; done", 3, 0, "ready\ninterrupted\n"},
      {"trap '' INT; sleep 300 & echo ready; while :; do sleep 0.05; done", -1, SIGKILL, "ready\n"},
  };
  for (const auto& c : cases) {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    Command cmd = sh(c.script);
    cmd.InterruptGrace = std::chrono::milliseconds(500);
    std::string seen;
    cmd.OnStdout = [&, cancel = cancel](std::string_view p) {
      seen.append(p);
      if (seen == "ready\n") cancel();
      return true;
    };
    auto o = proc::Run(ctx, cmd);
    EXPECT_EQ(o.ExitCode, c.exitCode) << c.script;
    EXPECT_EQ(o.Signal, c.signal) << c.script;
    EXPECT_EQ(seen, c.out) << c.script;
    ASSERT_TRUE(o.Err);
    EXPECT_TRUE(base::Is(*o.Err, base::kErrCanceled)) << o.Err->message();
  }
}

TEST(ProcRun, FolderStreamedOutputFileLimitAndJoinedChildren) {
  base::Context ctx = base::Background();
  std::string dir = ::testing::TempDir() + "/proc-dir-" + std::to_string(::getpid());
  ::mkdir(dir.c_str(), 0700);
  dir = std::filesystem::canonical(dir).string();
  Command where = sh("pwd; head -c 4096 /dev/zero > big || exit 9");
  where.Dir = dir;
  where.MaxFileBytes = 1024;
  auto o = proc::Run(ctx, where);
  EXPECT_EQ(o.Stdout, dir + "\n");
  struct stat st{};
  ASSERT_EQ(::stat((dir + "/big").c_str(), &st), 0);
  EXPECT_LE(st.st_size, 1024);  // cut at the limit, the shell ended by SIGXFSZ
  EXPECT_EQ(o.ExitCode, 9);

  // A reader that has seen enough ends the child at once.
  Command endless = sh("while :; do echo line; done");
  std::string seen;
  endless.OnStdout = [&](std::string_view piece) {
    seen.append(piece);
    return seen.size() < 1000;
  };
  auto t0 = std::chrono::steady_clock::now();
  auto stopped = proc::Run(ctx, endless);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
  ASSERT_TRUE(stopped.Err);
  EXPECT_TRUE(base::Is(*stopped.Err, kErrStopped));
  EXPECT_GE(seen.size(), 1000u);

  // What a child wrote just before it ended still reaches the reader when
  // its group is killed at its exit.
  for (int i = 0; i < 20; ++i) {
    Command last = sh("echo last words; kill -9 $$");
    last.KillGroupAtExit = true;
    std::string words;
    last.OnStdout = [&](std::string_view piece) {
      words.append(piece);
      return true;
    };
    auto o2 = proc::Run(ctx, last);
    ASSERT_EQ(words, "last words\n") << "round " << i;
    EXPECT_EQ(o2.Signal, SIGKILL);
  }

  // Two children joined by a pipe: the first's output is the second's input.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  Command producer = sh("printf 'a\\nb\\nc\\n'");
  producer.StdoutFd = fds[1];
  Command consumer = sh("wc -l");
  consumer.StdinFd = fds[0];
  Outcome got;
  std::thread reader([&] { got = proc::Run(ctx, consumer); });
  auto sent = proc::Run(ctx, producer);
  reader.join();
  EXPECT_EQ(sent.ExitCode, 0);
  EXPECT_EQ(base::TrimSpace(got.Stdout), "3");
}


// A reader that hands out its text in small pieces and then fails, or ends.
class pieceReader final : public base::Reader {
 public:
  pieceReader(std::string text, bool failAtEnd) : text_(std::move(text)), fail_(failAtEnd) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (at_ >= text_.size()) {
      if (fail_) return base::Fail("disk gone");
      return size_t{0};
    }
    size_t k = std::min({n, size_t{1000}, text_.size() - at_});
    std::memcpy(buf, text_.data() + at_, k);
    at_ += k;
    return k;
  }
  size_t at_ = 0;

 private:
  std::string text_;
  bool fail_;
};

// Standard input streamed from a reader: all of it arrives in order, a
// failing reader is told apart from the child's own outcome, and a child
// that stops reading early neither hangs the run nor fails it.
TEST(ProcRun, StdinStreamedFromAReader) {
  base::Context ctx = base::Background();
  std::string big;
  for (int i = 0; big.size() < (3 << 20); ++i) big += std::to_string(i) + "\n";
  struct Case {
    const char* script;
    bool failAtEnd;
    std::string wantOut;
    bool wantStdinErr;
  } cases[] = {
      {"cat", false, big, false},
      {"wc -c", true, std::to_string(big.size()) + "\n", true},
      {"head -c 5", false, big.substr(0, 5), false},
  };
  for (const auto& c : cases) {
    pieceReader r(big, c.failAtEnd);
    Command cmd = sh(c.script);
    cmd.StdinFrom = &r;
    cmd.OutputCap = 8 << 20;
    auto o = proc::Run(ctx, cmd);
    EXPECT_FALSE(o.Err) << c.script;
    EXPECT_EQ(o.ExitCode, 0) << c.script;
    EXPECT_EQ(o.Stdout.size(), c.wantOut.size()) << c.script;
    EXPECT_TRUE(o.Stdout == c.wantOut) << c.script;
    EXPECT_EQ(o.StdinErr.has_value(), c.wantStdinErr) << c.script;
    if (o.StdinErr) {
      EXPECT_EQ(o.StdinErr->message(), "disk gone");
    }
  }
}

}  // namespace
}  // namespace tavmo::proc

namespace tavmo::proc {
namespace {

// As root: the child runs as another user and group with no supplementary
// groups, under its process and descriptor limits, and still dies with its
// parent's thread.
TEST(ProcRun, AnotherUserAndLimits) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching users needs root";
  Command c = sh("id -u; id -g; id -G; ulimit -n; awk '/^Max processes/ {print $3}' /proc/self/limits");
  c.Uid = 65534;
  c.Gid = 65534;
  c.MaxOpenFiles = 32;
  c.MaxProcesses = 50;
  c.ParentDeathSignal = SIGKILL;
  auto o = proc::Run(base::Background(), c);
  ASSERT_TRUE(o.Started) << (o.Err ? o.Err->message() : "");
  EXPECT_EQ(o.ExitCode, 0) << o.Stderr;
  EXPECT_EQ(o.Stdout, "65534\n65534\n65534\n32\n50\n");

  // With room for one process of the user, the child cannot start another.
  Command limited = sh("(echo second) & wait; echo first");
  limited.Uid = 65534;
  limited.Gid = 65534;
  limited.MaxProcesses = 1;
  auto l = proc::Run(base::Background(), limited);
  EXPECT_EQ(l.Stdout.find("second"), std::string::npos) << l.Stdout;
}

}  // namespace
}  // namespace tavmo::proc

#include "lib/proc/proc.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>

#include <fmt/format.h>

#include "base/sigpipe.h"

namespace tavmo::proc {

namespace {

constexpr int kSliceMillis = 50;

struct pipePair {
  int fd[2] = {-1, -1};
  ~pipePair() { closeBoth(); }
  bool open() { return ::pipe2(fd, O_CLOEXEC) == 0; }
  void closeEnd(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    fd[i] = -1;
  }
  void closeBoth() {
    closeEnd(0);
    closeEnd(1);
  }
};

// Hands what can be read from fd to sink; false at end of file.
template <class Sink>
bool drain(int fd, Sink&& sink) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n > 0) {
      if (!sink(std::string_view(buf, static_cast<size_t>(n)))) return true;
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

// The argument list that runs argv under a file-size limit: the shell sets
// it, then becomes the program (the arguments travel as its parameters).
std::vector<std::string> underFileLimit(const std::vector<std::string>& argv, int64_t bytes) {
  int64_t blocks = (bytes + 511) / 512;
  std::vector<std::string> out{"/bin/sh", "-c", fmt::format("ulimit -f {} || exit 126; exec \"$@\"", blocks), "sh"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

int64_t residentBytes(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/statm", pid));
  int64_t size = 0, resident = 0;
  if (!(in >> size >> resident)) return 0;
  return resident * ::sysconf(_SC_PAGESIZE);
}

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL, 0) | O_NONBLOCK); }

// The start of spawnChild for a child that asks for a signal at its
// parent's death, another user or limits, which posix_spawn cannot set:
// fork, then in the child
// only calls that are safe after a fork in a threaded program. The exec's
// failure comes back through a close-on-exec pipe; 0 or an errno value.
int forkChild(const Command& cmd, std::vector<char*>& argv, std::vector<char*>& envp, int in, int outFd, int errFd,
              int inherit, bool bare, pid_t& pid) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return errno;
  pid_t parent = ::getpid();
  const char* dir = cmd.Dir.empty() ? nullptr : cmd.Dir.c_str();
  pid_t child = ::fork();
  if (child < 0) {
    int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    return e;
  }
  if (child == 0) {
    auto fail = [&](int e) {
      ssize_t w = ::write(report[1], &e, sizeof(e));
      (void)w;
      ::_exit(127);
    };
    ::setpgid(0, 0);
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig == SIGKILL || sig == SIGSTOP) continue;
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      ::sigaction(sig, &dfl, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    auto limit = [&](int resource, int64_t n) {
      struct rlimit rl {};
      rl.rlim_cur = rl.rlim_max = static_cast<rlim_t>(n);
      if (::setrlimit(resource, &rl) != 0) fail(errno);
    };
    if (cmd.MaxProcesses > 0) limit(RLIMIT_NPROC, cmd.MaxProcesses);
    if (cmd.MaxOpenFiles > 0) limit(RLIMIT_NOFILE, cmd.MaxOpenFiles);
    // Raw system calls: this process has one thread, and the library's
    // wrappers would signal threads it no longer has.
    if (cmd.Gid >= 0 || cmd.Uid >= 0) {
      if (::syscall(SYS_setgroups, 0, nullptr) != 0) fail(errno);
    }
    if (cmd.Gid >= 0 && ::syscall(SYS_setresgid, cmd.Gid, cmd.Gid, cmd.Gid) != 0) fail(errno);
    if (cmd.Uid >= 0 && ::syscall(SYS_setresuid, cmd.Uid, cmd.Uid, cmd.Uid) != 0) fail(errno);
    // After the change of user, which clears the death signal.
    if (cmd.ParentDeathSignal != 0 && ::prctl(PR_SET_PDEATHSIG, cmd.ParentDeathSignal) != 0) fail(errno);
    // The parent may have died before the request took hold.
    if (cmd.ParentDeathSignal != 0 && ::getppid() != parent) ::_exit(127);
    if (::dup2(in, 0) < 0 || ::dup2(outFd, 1) < 0 || ::dup2(errFd, 2) < 0) fail(errno);
    if (inherit >= 0 && ::dup2(inherit, 3) < 0) fail(errno);
    if (dir != nullptr && ::chdir(dir) != 0) fail(errno);
    if (bare) {
      ::execvpe(argv[0], argv.data(), envp.data());
    } else {
      ::execve(argv[0], argv.data(), envp.data());
    }
    fail(errno);
  }
  ::close(report[1]);
  int e = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &e, sizeof(e));
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof(e))) {
    ::waitpid(child, nullptr, 0);
    return e;
  }
  pid = child;
  return 0;
}

// Starts cmd's arguments with in, outFd and errFd as its standard
// descriptors, in a process group of its own with every signal at its
// default; its pid, or -1 with out.Err set.
pid_t spawnChild(const Command& cmd, int in, int outFd, int errFd, Outcome& out) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in, 0);
  posix_spawn_file_actions_adddup2(&fa, outFd, 1);
  posix_spawn_file_actions_adddup2(&fa, errFd, 2);
  // A duplicate above the standard three first, so that a descriptor that
  // already is 3 still loses its close-on-exec flag in the child.
  int inherit = cmd.InheritFd >= 0 ? ::fcntl(cmd.InheritFd, F_DUPFD_CLOEXEC, 10) : -1;
  if (cmd.InheritFd >= 0 && inherit < 0) {
    posix_spawn_file_actions_destroy(&fa);
    out.Err = base::Errorf("proc: descriptor 3: {}", std::strerror(errno));
    return -1;
  }
  if (inherit >= 0) posix_spawn_file_actions_adddup2(&fa, inherit, 3);
  if (!cmd.Dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, cmd.Dir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> args = cmd.MaxFileBytes > 0 ? underFileLimit(cmd.Argv, cmd.MaxFileBytes) : cmd.Argv;
  std::vector<std::string> env = cmd.Env;
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  bool bare = args[0].find('/') == std::string::npos;
  int rc;
  if (cmd.ParentDeathSignal != 0 || cmd.Uid >= 0 || cmd.Gid >= 0 || cmd.MaxProcesses > 0 || cmd.MaxOpenFiles > 0) {
    rc = forkChild(cmd, argv, envp, in, outFd, errFd, inherit, bare, pid);
  } else {
    rc = bare ? posix_spawnp(&pid, args[0].c_str(), &fa, &attr, argv.data(), envp.data())
              : posix_spawn(&pid, args[0].c_str(), &fa, &attr, argv.data(), envp.data());
  }
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (inherit >= 0) ::close(inherit);
  if (rc == 0) return pid;
  if (rc == ENOENT || rc == ENOTDIR) {
    out.Err = base::Error(base::Errorf("exec {}: {}", cmd.Argv[0], kErrNotFound.message())).WithSentinel(kErrNotFound);
  } else if (rc == ETXTBSY) {
    out.Err = base::Error(base::Errorf("exec {}: {}", cmd.Argv[0], kErrTextBusy.message())).WithSentinel(kErrTextBusy);
  } else {
    out.Err = base::Errorf("exec {}: {}", cmd.Argv[0], std::strerror(rc));
  }
  return -1;
}

// A started child and its pipes: feeds its input, reads its output and
// watches the context and the memory limit until the child has exited and
// its pipes are drained, or the grace after its exit is over.
class childPump {
 public:
  childPump(const base::Context& ctx, const Command& cmd, pid_t pid, pipePair& in, pipePair& stdoutPipe,
            pipePair& stderrPipe, Outcome& out)
      : ctx_(ctx), cmd_(cmd), pid_(pid), in_(in), stdout_(stdoutPipe), stderr_(stderrPipe), out_(out) {}

  // Runs to the end and reaps the child; its wait status.
  int Run() {
    // Polled beside the pipes, so the child's exit wakes the loop at once
    // (without it, the loop notices the exit on its next slice).
    exitFd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    in_.closeEnd(0);
    stdout_.closeEnd(1);
    stderr_.closeEnd(1);
    if (in_.fd[1] >= 0) setNonBlocking(in_.fd[1]);
    if (stdout_.fd[0] >= 0) setNonBlocking(stdout_.fd[0]);
    setNonBlocking(stderr_.fd[0]);

    // A child that stops reading its input must not raise SIGPIPE here.
    std::optional<base::PipeSignalBlock> pipeSignal;
    pipeSignal.emplace();

    if (cmd_.Stdin.empty() && cmd_.StdinFrom == nullptr) in_.closeEnd(1);
    outOpen_ = stdout_.fd[0] >= 0;
    while (outOpen_ || errOpen_ || !exited_) {
      watch();
      if (exited_ && !outOpen_ && !errOpen_) break;
      if (graceUntil_ && std::chrono::steady_clock::now() >= *graceUntil_) break;
      if (!pollOnce()) break;
    }
    in_.closeEnd(1);
    if (exitFd_ >= 0) ::close(exitFd_);
    if (!exited_) {
      // Only possible after a failed poll: end the child, then reap it.
      killGroup();
      ::waitpid(pid_, &status_, 0);
    }
    pipeSignal.reset();
    return status_;
  }

 private:
  void killGroup() {
    if (!killed_) ::kill(-pid_, SIGKILL);
    killed_ = true;
  }

  bool exitSeen() {
    // Seen before it is reaped, so the group's id cannot pass to another
    // process before a kill.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == ECHILD) waitGone_ = true;
      return false;
    }
    return info.si_pid == pid_;
  }

  // Notes the child's exit; ends its group when the context ends or it
  // holds more memory than allowed.
  void watch() {
    // An interrupted child's group ends with it, or at the end of its grace.
    const bool groupEnds = cmd_.KillGroupAtExit || killAt_.has_value();
    if (!exited_ && !killed_ && groupEnds && exitSeen()) killGroup();
    // Such a child is reaped only once its group was killed: one that
    // exited between the look above and a reap would leave its group
    // running. (A child some other wait already took is "not ours" below.)
    if (!exited_ && (!groupEnds || killed_ || waitGone_)) {
      pid_t w = ::waitpid(pid_, &status_, WNOHANG);
      if (w == pid_) {
        exited_ = true;
        graceUntil_ = std::chrono::steady_clock::now() + cmd_.PipeGrace;
      } else if (w < 0 && errno != EINTR && exitFd_ >= 0) {
        // Not ours to reap: a readable pidfd would spin the loop.
        ::close(exitFd_);
        exitFd_ = -1;
      }
    }
    if (exited_ || killed_) return;
    if (killAt_) {
      if (std::chrono::steady_clock::now() >= *killAt_) killGroup();
    } else if (ctx_.Done()) {
      auto st = ctx_.Err();
      out_.Err = st ? base::Error(base::kErrCanceled) : st.error();
      if (cmd_.InterruptGrace.count() > 0) {
        ::kill(pid_, SIGINT);
        killAt_ = std::chrono::steady_clock::now() + cmd_.InterruptGrace;
      } else {
        killGroup();
      }
    } else if (cmd_.MaxResidentBytes > 0 && residentBytes(pid_) > cmd_.MaxResidentBytes) {
      out_.Err = base::Error(kErrMemory);
      killGroup();
    }
  }

  // Keeps a piece of output up to the cap, or hands it to fn. An output
  // callback that refuses more ends the group; what follows is read and
  // dropped.
  bool take(const OutputFunc& fn, std::string& keep, std::string_view piece) {
    if (!fn) {
      size_t room = keep.size() < cmd_.OutputCap ? cmd_.OutputCap - keep.size() : 0;
      keep.append(piece.data(), std::min(room, piece.size()));
      return true;
    }
    // Only a refusal stops the callback: output a child wrote before its
    // group was ended for another reason (its exit, the context, memory)
    // still reaches it.
    if (stopped_) return true;
    if (!fn(piece)) {
      stopped_ = true;
      if (!out_.Err) out_.Err = base::Error(kErrStopped);
      killGroup();
    }
    return true;
  }

  // Waits one slice for the pipes (and the exit) and serves what is
  // ready; false when the poll failed.
  bool pollOnce() {
    pollfd fds[4];
    int n = 0;
    int outIdx = -1, errIdx = -1, inIdx = -1;
    if (!exited_ && exitFd_ >= 0) fds[n++] = {exitFd_, POLLIN, 0};
    if (outOpen_) {
      outIdx = n;
      fds[n++] = {stdout_.fd[0], POLLIN, 0};
    }
    if (errOpen_) {
      errIdx = n;
      fds[n++] = {stderr_.fd[0], POLLIN, 0};
    }
    if (in_.fd[1] >= 0) {
      inIdx = n;
      fds[n++] = {in_.fd[1], POLLOUT, 0};
    }
    int ready = ::poll(fds, n, kSliceMillis);
    if (ready < 0 && errno != EINTR) return false;
    if (ready <= 0) return true;
    if (outIdx >= 0 && fds[outIdx].revents != 0) {
      outOpen_ = drain(stdout_.fd[0], [this](std::string_view p) { return take(cmd_.OnStdout, out_.Stdout, p); });
    }
    if (errIdx >= 0 && fds[errIdx].revents != 0) {
      errOpen_ = drain(stderr_.fd[0], [this](std::string_view p) { return take(cmd_.OnStderr, out_.Stderr, p); });
    }
    if (inIdx >= 0 && fds[inIdx].revents != 0) feed();
    return true;
  }

  // Writes what the child can take of its input: the given text, or the
  // next piece of the reader once the last one is written.
  void feed() {
    const std::string& text = cmd_.StdinFrom != nullptr ? piece_ : cmd_.Stdin;
    if (cmd_.StdinFrom != nullptr && written_ >= piece_.size()) {
      piece_.resize(64 << 10);
      written_ = 0;
      auto n = cmd_.StdinFrom->Read(piece_.data(), piece_.size());
      if (!n) {
        out_.StdinErr = n.error();
        piece_.clear();
        in_.closeEnd(1);
        return;
      }
      piece_.resize(*n);
      if (*n == 0) {
        in_.closeEnd(1);
        return;
      }
    }
    ssize_t w = ::write(in_.fd[1], text.data() + written_, text.size() - written_);
    if (w > 0) written_ += static_cast<size_t>(w);
    bool failed = w < 0 && errno != EAGAIN && errno != EINTR;
    if (failed || (cmd_.StdinFrom == nullptr && written_ >= text.size())) in_.closeEnd(1);
  }

  const base::Context& ctx_;
  const Command& cmd_;
  const pid_t pid_;
  pipePair& in_;
  pipePair& stdout_;
  pipePair& stderr_;
  Outcome& out_;
  int exitFd_ = -1;
  size_t written_ = 0;
  std::string piece_;  // the reader's piece being written
  bool outOpen_ = false, errOpen_ = true, exited_ = false, killed_ = false, stopped_ = false;
  int status_ = 0;
  std::optional<std::chrono::steady_clock::time_point> graceUntil_;
  // The child is not ours to wait for (another wait reaped it).
  bool waitGone_ = false;
  // When an interrupted child's group is killed.
  std::optional<std::chrono::steady_clock::time_point> killAt_;
};

}  // namespace

Outcome Run(const base::Context& ctx, const Command& cmd) {
  Outcome out;
  if (cmd.Argv.empty()) {
    out.Err = base::Error("proc: empty command");
    return out;
  }
  // The given descriptors are ours to close on every way out.
  pipePair in, stdoutPipe, stderrPipe;
  if (cmd.StdinFd >= 0) in.fd[0] = cmd.StdinFd;
  if (cmd.StdoutFd >= 0) stdoutPipe.fd[1] = cmd.StdoutFd;
  if ((cmd.StdinFd < 0 && !in.open()) || (cmd.StdoutFd < 0 && !stdoutPipe.open()) || !stderrPipe.open()) {
    out.Err = base::Errorf("proc: pipes: {}", std::strerror(errno));
    return out;
  }
  pid_t pid = spawnChild(cmd, in.fd[0], stdoutPipe.fd[1], stderrPipe.fd[1], out);
  if (pid < 0) return out;
  out.Started = true;
  int status = childPump(ctx, cmd, pid, in, stdoutPipe, stderrPipe, out).Run();
  if (WIFEXITED(status)) {
    out.ExitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    out.ExitCode = -1;
    out.Signal = WTERMSIG(status);
  }
  return out;
}

}  // namespace tavmo::proc

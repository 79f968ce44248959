#include "lib/proc/proc.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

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
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in.fd[0], 0);
  posix_spawn_file_actions_adddup2(&fa, stdoutPipe.fd[1], 1);
  posix_spawn_file_actions_adddup2(&fa, stderrPipe.fd[1], 2);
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
  int rc = bare ? posix_spawnp(&pid, args[0].c_str(), &fa, &attr, argv.data(), envp.data())
                : posix_spawn(&pid, args[0].c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    if (rc == ENOENT || rc == ENOTDIR) {
      out.Err = base::Error(base::Errorf("exec {}: {}", cmd.Argv[0], kErrNotFound.message())).WithSentinel(kErrNotFound);
    } else {
      out.Err = base::Errorf("exec {}: {}", cmd.Argv[0], std::strerror(rc));
    }
    return out;
  }
  out.Started = true;
  // Polled beside the pipes, so the child's exit wakes the loop at once
  // (without it, the loop notices the exit on its next slice).
  int exitFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  in.closeEnd(0);
  stdoutPipe.closeEnd(1);
  stderrPipe.closeEnd(1);
  if (in.fd[1] >= 0) setNonBlocking(in.fd[1]);
  if (stdoutPipe.fd[0] >= 0) setNonBlocking(stdoutPipe.fd[0]);
  setNonBlocking(stderrPipe.fd[0]);

  // A child that stops reading its input must not raise SIGPIPE here.
  sigset_t pipeSig, old;
  sigemptyset(&pipeSig);
  sigaddset(&pipeSig, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSig, &old);

  size_t written = 0;
  if (cmd.Stdin.empty()) in.closeEnd(1);
  bool outOpen = stdoutPipe.fd[0] >= 0, errOpen = true, exited = false, killed = false;
  int status = 0;
  std::optional<std::chrono::steady_clock::time_point> graceUntil;
  auto killGroup = [&] {
    if (!killed) ::kill(-pid, SIGKILL);
    killed = true;
  };
  // An output callback that refuses more ends the group; what follows is
  // read and dropped.
  auto sinkFor = [&](const OutputFunc& fn, std::string& keep) {
    return [&](std::string_view piece) {
      if (!fn) {
        size_t room = keep.size() < cmd.OutputCap ? cmd.OutputCap - keep.size() : 0;
        keep.append(piece.data(), std::min(room, piece.size()));
        return true;
      }
      if (killed) return true;
      if (!fn(piece)) {
        if (!out.Err) out.Err = base::Error(kErrStopped);
        killGroup();
      }
      return true;
    };
  };
  auto outSink = sinkFor(cmd.OnStdout, out.Stdout);
  auto errSink = sinkFor(cmd.OnStderr, out.Stderr);
  while (outOpen || errOpen || !exited) {
    if (!exited) {
      pid_t w = ::waitpid(pid, &status, WNOHANG);
      if (w == pid) {
        exited = true;
        graceUntil = std::chrono::steady_clock::now() + cmd.PipeGrace;
      } else if (w < 0 && errno != EINTR && exitFd >= 0) {
        // Not ours to reap: a readable pidfd would spin the loop.
        ::close(exitFd);
        exitFd = -1;
      }
    }
    if (!exited && !killed) {
      if (ctx.Done()) {
        auto st = ctx.Err();
        out.Err = st ? base::Error(base::kErrCanceled) : st.error();
        killGroup();
      } else if (cmd.MaxResidentBytes > 0 && residentBytes(pid) > cmd.MaxResidentBytes) {
        out.Err = base::Error(kErrMemory);
        killGroup();
      }
    }
    if (exited && !outOpen && !errOpen) break;
    if (graceUntil && std::chrono::steady_clock::now() >= *graceUntil) break;
    pollfd fds[4];
    int n = 0;
    int outIdx = -1, errIdx = -1, inIdx = -1;
    if (!exited && exitFd >= 0) fds[n++] = {exitFd, POLLIN, 0};
    if (outOpen) {
      outIdx = n;
      fds[n++] = {stdoutPipe.fd[0], POLLIN, 0};
    }
    if (errOpen) {
      errIdx = n;
      fds[n++] = {stderrPipe.fd[0], POLLIN, 0};
    }
    if (in.fd[1] >= 0) {
      inIdx = n;
      fds[n++] = {in.fd[1], POLLOUT, 0};
    }
    int ready = ::poll(fds, n, kSliceMillis);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    if (outIdx >= 0 && fds[outIdx].revents != 0) outOpen = drain(stdoutPipe.fd[0], outSink);
    if (errIdx >= 0 && fds[errIdx].revents != 0) errOpen = drain(stderrPipe.fd[0], errSink);
    if (inIdx >= 0 && fds[inIdx].revents != 0) {
      ssize_t w = ::write(in.fd[1], cmd.Stdin.data() + written, cmd.Stdin.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || written >= cmd.Stdin.size()) in.closeEnd(1);
    }
  }
  in.closeEnd(1);
  if (exitFd >= 0) ::close(exitFd);
  if (!exited) {
    // Only possible after a failed poll: end the child, then reap it.
    killGroup();
    ::waitpid(pid, &status, 0);
  }
  // Consume a SIGPIPE raised by our writes before the mask comes back.
  timespec zero{0, 0};
  while (sigtimedwait(&pipeSig, nullptr, &zero) > 0) {
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);

  if (WIFEXITED(status)) {
    out.ExitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    out.ExitCode = -1;
    out.Signal = WTERMSIG(status);
  }
  return out;
}

}  // namespace tavmo::proc

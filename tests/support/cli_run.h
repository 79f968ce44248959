// Runs the tavmo executable as a user's shell runs a command: every signal
// at its default, an environment of the test's choosing, standard input fed
// from a string and closed, standard output and standard error kept apart,
// and a time limit after which the child is killed.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/tavmo_proc.h"

namespace tavmo::testcli {

struct Result {
  int code = -1;  // exit status; 128 + the signal that ended it; -1 when killed at the limit
  std::string out, err;
};

// Starts bin with args, env as its whole environment, in cwd when given,
// with the three descriptors as its standard input, output and error.
inline pid_t Spawn(const std::string& bin, const std::vector<std::string>& args, const std::vector<std::string>& env,
                   const std::string& cwd, int in, int out, int err) {
  std::vector<std::string> argv_s{bin};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = env;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    testproc::DefaultSignals();
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

// bin with args; env is the whole environment; cwd (when given) the
// folder it starts in.
inline Result Run(const std::string& bin, const std::vector<std::string>& args, const std::vector<std::string>& env,
                  const std::string& input = "", std::chrono::seconds limit = std::chrono::seconds(120),
                  const std::string& cwd = "") {
  Result r;
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return r;
  pid_t pid = Spawn(bin, args, env, cwd, in[0], out[1], err[1]);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // Input is small: written whole before the output is read.
  size_t done = 0;
  while (done < input.size()) {
    ssize_t n = ::write(in[1], input.data() + done, input.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(in[1]);
  auto until = std::chrono::steady_clock::now() + limit;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* into[2] = {&r.out, &r.err};
  int open = 2;
  bool killed = false;
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    if (::poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buf[8192];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        into[i]->append(buf, static_cast<size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  int st = 0;
  ::waitpid(pid, &st, 0);
  if (killed) return r;
  r.code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

// The same started in the background, for a test that signals it while it
// runs: standard input empty, standard output and standard error into files
// beside each other under dir.
class Background {
 public:
  Background(const std::string& bin, const std::vector<std::string>& args, const std::vector<std::string>& env,
             const std::string& dir, const std::string& cwd = "")
      : out_(dir + "/stdout"), err_(dir + "/stderr") {
    int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_ = Spawn(bin, args, env, cwd, in, out, err);
    ::close(in);
    ::close(out);
    ::close(err);
  }
  ~Background() {
    if (pid_ > 0 && !done_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int sig) { ::kill(pid_, sig); }
  // Whether it is still running.
  bool Running() {
    if (done_) return false;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) != pid_) return true;
    done_ = true;
    status_ = st;
    return false;
  }
  // Waits for the end (killed at the limit: code -1) and reads its output.
  Result Wait(std::chrono::seconds limit = std::chrono::seconds(120)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (Running() && std::chrono::steady_clock::now() < until) ::usleep(20 * 1000);
    Result r;
    if (!done_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      done_ = true;
    } else {
      r.code = WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
    }
    r.out = testproc::ReadText(out_);
    r.err = testproc::ReadText(err_);
    return r;
  }
  // What it wrote to standard error so far.
  std::string Err() const { return testproc::ReadText(err_); }

 private:
  std::string out_, err_;
  pid_t pid_ = -1;
  bool done_ = false;
  int status_ = 0;
};

}  // namespace tavmo::testcli

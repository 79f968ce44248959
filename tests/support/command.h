// Runs real client programs for the protocol tests (sftp, ssh, lftp,
// curl): arguments passed as they are, standard input fed from a string,
// standard output and error gathered together, a time limit after which
// the child is killed. A Child keeps running in the background for the
// cases that hold a session open.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace tavmo::testcmd {

using namespace std::chrono_literals;

class Child {
 public:
  // argv[0] is looked up on PATH; env entries are added to the test's own.
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(out[1], 2);
      // A process group of its own, so a kill reaches what it started.
      ::setpgid(0, 0);
      for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
    ::fcntl(out_, F_SETFL, O_NONBLOCK);
  }
  ~Child() {
    Kill();
    CloseInput();
    if (out_ >= 0) ::close(out_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool Started() const { return pid_ > 0; }
  void Write(const std::string& s) {
    size_t done = 0;
    while (in_ >= 0 && done < s.size()) {
      ssize_t n = ::write(in_, s.data() + done, s.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
  }
  void CloseInput() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  // Output so far.
  const std::string& Output() {
    drain(0);
    return out_text_;
  }
  // Waits until the output holds text (true) or the time is up.
  bool WaitFor(const std::string& text, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (out_text_.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= until || !drain(50)) {
        drain(0);
        return out_text_.find(text) != std::string::npos;
      }
    }
    return true;
  }
  // Waits for the exit (true) within limit; its status in Code().
  bool Wait(std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0 && !exited_) {
      drain(20);
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        exited_ = true;
        code_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      if (std::chrono::steady_clock::now() >= until) return false;
    }
    drain(0);
    return exited_;
  }
  int Code() const { return code_; }
  void Kill() {
    if (pid_ > 0 && !exited_) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      exited_ = true;
      code_ = -1;
    }
  }

 private:
  // Reads what is there, waiting up to ms for it; false at the end.
  bool drain(int ms) {
    if (out_ < 0) return false;
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return true;
    char buf[8192];
    for (;;) {
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n > 0) {
        out_text_.append(buf, static_cast<size_t>(n));
        continue;
      }
      return n < 0;  // EAGAIN: more may come; 0: the end
    }
  }

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  bool exited_ = false;
  int code_ = -1;
  std::string out_text_;
};

struct Result {
  int code = -1;  // -1: killed at the time limit
  std::string out;
};

// Runs argv to its end with input on its standard input.
inline Result Run(const std::vector<std::string>& argv, const std::string& input = "",
                  std::chrono::milliseconds limit = 120s, const std::vector<std::string>& env = {}) {
  Child c(argv, env);
  if (!c.Started()) return {};
  c.Write(input);
  c.CloseInput();
  Result r;
  if (c.Wait(limit)) r.code = c.Code();
  r.out = c.Output();
  return r;
}

// Whether a program is on PATH.
inline bool Have(const std::string& program) {
  return Run({"sh", "-c", "command -v " + program + " >/dev/null"}, "", 10s).code == 0;
}

}  // namespace tavmo::testcmd

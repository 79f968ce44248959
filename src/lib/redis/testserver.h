// A private redis-server for tests and benchmarks: a free loopback port, a
// temporary folder, no persistence; stopped (and its folder removed) when
// the object goes. Start reports why it could not start, so callers can
// skip with that reason.
#pragma once

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/testdir.h"
#include "lib/redis/redis.h"

extern char** environ;

namespace tavmo::redis::testing {

class Server {
 public:
  Server() = default;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server() { Stop(); }

  // Empty on success, else the reason it could not start.
  std::string Start() {
    std::string exe;
    for (const char* p : {"/usr/bin/redis-server", "/usr/local/bin/redis-server"}) {
      if (::access(p, X_OK) == 0) {
        exe = p;
        break;
      }
    }
    if (exe.empty()) return "redis-server is not installed (scripts/deps.sh installs it)";
    dir_ = base::MakeTestDir("redis");
    if (dir_.empty()) return "cannot make a temporary folder for redis-server";
    port_ = freePort();
    if (port_ == 0) return "no free loopback port";
    std::vector<std::string> args = {exe,          "--port",    std::to_string(port_), "--bind", "127.0.0.1",
                                     "--save",     "",          "--appendonly",        "no",     "--dir",
                                     dir_.string(), "--daemonize", "no",               "--logfile",
                                     (dir_ / "redis.log").string(), "--protected-mode", "yes"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, exe.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
      pid_ = 0;
      return "cannot start redis-server";
    }
    Options opts;
    opts.port = port_;
    Client c = Client::New(opts);
    for (int i = 0; i < 200; ++i) {
      if (c.Do(base::Background(), {"PING"})) return "";
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        return "redis-server exited at start (see its log in " + dir_.string() + ")";
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    Stop();
    return "redis-server did not answer PING within 5 s";
  }

  void Stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      for (int i = 0; i < 200 && waitpid(pid_, &status, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
      }
      if (waitpid(pid_, &status, WNOHANG) == 0) {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
      pid_ = 0;
    }
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
      dir_.clear();
    }
  }

  int Port() const { return port_; }
  std::string URL() const { return "redis://127.0.0.1:" + std::to_string(port_); }

 private:
  static int freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t len = sizeof a;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port = ntohs(a.sin_port);
    }
    ::close(fd);
    return port;
  }

  pid_t pid_ = 0;
  int port_ = 0;
  std::filesystem::path dir_;
};

}  // namespace tavmo::redis::testing

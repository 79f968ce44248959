// What the hostile-client tests share: a raw client socket with timeouts,
// a health probe of the server under attack, and the check that after an
// attack the process came back near its idle threads and memory.
#pragma once

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "support/tavmo_proc.h"

namespace tavmo::testproc {

// A client socket to 127.0.0.1, from the loopback address from (when
// given: the server caps connections per client address); reads give up
// after timeout.
class Sock {
 public:
  Sock(int port, std::chrono::milliseconds timeout = 10s, const char* from = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    if (from != nullptr && (::inet_pton(AF_INET, from, &src.sin_addr) != 1 ||
                            ::bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0)) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Sock() {
    if (fd_ >= 0) ::close(fd_);
  }
  Sock(const Sock&) = delete;
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  bool Send(std::string_view d) {
    while (!d.empty()) {
      ssize_t n = ::send(fd_, d.data(), d.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      d.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Reads until the header block of an answer is in; returns its status.
  int Status() {
    std::string got;
    char buf[4096];
    while (got.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return 0;
      got.append(buf, static_cast<size_t>(n));
    }
    rest_ = got.substr(got.find("\r\n\r\n") + 4);
    return got.size() > 12 ? std::atoi(got.c_str() + 9) : 0;
  }
  // True when the peer closes (possibly after sending more).
  bool ClosedByPeer() {
    char buf[4096];
    while (true) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET;
    }
  }

 private:
  int fd_ = -1;
  std::string rest_;
};

inline std::string Get(int port, const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
}

// The health route answered on a fresh connection within d (best of
// three tries, so one scheduling hiccup on a loaded machine is not a
// failure).
inline bool Healthy(int port, std::chrono::milliseconds d = 1000ms) {
  for (int i = 0; i < 3; i++) {
    auto t0 = std::chrono::steady_clock::now();
    Sock s(port, d);
    if (s.ok() && s.Send(Get(port, "/healthz")) && s.Status() == 200 && std::chrono::steady_clock::now() - t0 <= d)
      return true;
  }
  return false;
}

// Waits until the process has started all it runs (the health route
// answers before the background services and their threads are up, and
// on a loaded machine well before) and is healthy twenty times in a row,
// and notes its idle threads and memory; Recovered compares with them
// after an attack (idle workers retire after 10 s; memory may keep some
// allocator slack).
class RecoveryWatch {
 public:
  explicit RecoveryWatch(Process& p) : p_(p) {}
  bool Settle() {
    bool up = false;
    for (int i = 0; i < 400 && !up; i++) {
      if (!p_.Alive()) return false;
      up = Healthy(p_.port(), 2000ms);
      if (!up) std::this_thread::sleep_for(50ms);
    }
    if (!up) return false;
    bool started = false;
    for (int i = 0; i < 1200 && !started; i++) {
      if (!p_.Alive()) return false;
      started = p_.Log().find("tavmo started") != std::string::npos;
      if (!started) std::this_thread::sleep_for(50ms);
    }
    if (!started) {
      ADD_FAILURE() << "the server never said it had started";
      return false;
    }
    for (int i = 0; i < 20; i++) {
      if (!Healthy(p_.port(), 5000ms)) return false;
    }
    idle_ = p_.Usage();
    return true;
  }
  void Recovered(const std::string& attack, int64_t slack_kib = 96 * 1024) {
    ASSERT_TRUE(p_.Alive()) << attack << "\n" << p_.Log();
    EXPECT_TRUE(Healthy(p_.port())) << attack;
    bool near = false;
    std::pair<int, int64_t> now;
    for (int i = 0; i < 300 && !near; i++) {
      now = p_.Usage();
      near = now.first <= idle_.first + 8 && now.second <= idle_.second + slack_kib;
      if (!near) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(near) << attack << ": threads " << now.first << " (idle " << idle_.first << "), RSS " << now.second
                      << " KiB (idle " << idle_.second << ")";
  }

 private:
  Process& p_;
  std::pair<int, int64_t> idle_;
};

}  // namespace tavmo::testproc

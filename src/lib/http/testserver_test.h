// A small loopback HTTP/1.1 server for client tests: each accepted
// connection is read as one request and handed to a scripted handler, which
// may answer, stall or close as the case needs; requests are recorded.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/strings.h"
#include "base/time.h"

namespace tavmo::http::testing {

struct RawRequest {
  std::string method, target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (base::EqualFold(k, name)) return v;
    }
    return "";
  }
  bool HasHeader(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (base::EqualFold(k, name)) return true;
    }
    return false;
  }
};

class Conn {
 public:
  explicit Conn(int fd) : fd_(fd) {}
  ~Conn() { close(fd_); }

  bool ReadRequest(RawRequest& r) {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return false;
    }
    auto lines = base::Split(std::string_view(buf_).substr(0, end), "\r\n");
    buf_.erase(0, end + 4);
    auto first = base::Fields(lines[0]);
    if (first.size() < 2) return false;
    r.method = first[0];
    r.target = first[1];
    for (size_t i = 1; i < lines.size(); ++i) {
      auto c = base::Cut(lines[i], ":");
      r.headers.emplace_back(std::string(c.before), std::string(base::TrimSpace(c.after)));
    }
    return true;
  }

  // Reads the body as framed by the request, piece by piece.
  bool ReadBody(const RawRequest& r, const std::function<void(std::string_view)>& sink) {
    if (base::EqualFold(r.Header("Transfer-Encoding"), "chunked")) {
      for (;;) {
        std::string line;
        if (!Line(line)) return false;
        size_t n = std::stoul(line, nullptr, 16);
        if (n == 0) {
          do {
            if (!Line(line)) return false;
          } while (!line.empty());
          return true;
        }
        if (!Take(n, sink) || !Line(line)) return false;
      }
    }
    std::string cl = r.Header("Content-Length");
    return Take(cl.empty() ? 0 : std::stoull(cl), sink);
  }

  std::string ReadAllBody(const RawRequest& r) {
    std::string out;
    ReadBody(r, [&](std::string_view p) { out.append(p); });
    return out;
  }

  bool Write(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  void SetSendBuffer(int bytes) { setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes); }

 private:
  bool Fill() {
    char tmp[65536];
    ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }
  bool Line(std::string& out) {
    size_t e;
    while ((e = buf_.find("\r\n")) == std::string::npos) {
      if (!Fill()) return false;
    }
    out = buf_.substr(0, e);
    buf_.erase(0, e + 2);
    return true;
  }
  bool Take(uint64_t n, const std::function<void(std::string_view)>& sink) {
    while (n > 0) {
      if (buf_.empty() && !Fill()) return false;
      size_t k = static_cast<size_t>(std::min<uint64_t>(n, buf_.size()));
      sink(std::string_view(buf_).substr(0, k));
      buf_.erase(0, k);
      n -= k;
    }
    return true;
  }

  int fd_;
  std::string buf_;
};

class TestServer {
 public:
  using Handler = std::function<void(Conn&, RawRequest&)>;

  using RawHandler = std::function<void(int fd)>;

  // raw, when set, takes each accepted connection instead of the parser.
  // addr: the loopback address to listen on.
  explicit TestServer(Handler h, RawHandler raw = nullptr, const char* addr = "127.0.0.1")
      : handler_(std::move(h)), raw_(std::move(raw)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, addr, &a.sin_addr);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 64) != 0) std::abort();
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accept_thread_ = std::thread([this] { AcceptLoop(); });
  }

  ~TestServer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    shutdown(fd_, SHUT_RDWR);
    accept_thread_.join();
    for (auto& t : conns_) t.join();
    close(fd_);
  }

  std::string URL(std::string_view path, std::string_view host = "127.0.0.1") const {
    return fmt::format("http://{}:{}{}", host, port_, path);
  }
  int port() const { return port_; }
  int accepted() const { return accepted_.load(); }
  std::vector<RawRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

  // For stalling handlers: waits until the server stops or d passes.
  void Stall(base::Duration d) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, d, [&] { return stopping_; });
  }

 private:
  void AcceptLoop() {
    for (;;) {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      accepted_++;
      std::lock_guard lock(mu_);
      if (stopping_) {
        close(c);
        return;
      }
      conns_.emplace_back([this, c] {
        if (raw_) return raw_(c);
        Conn conn(c);
        RawRequest r;
        if (!conn.ReadRequest(r)) return;
        {
          // Recorded before answering, so a client that has its answer
          // always finds its request here.
          std::lock_guard lock(mu_);
          requests_.push_back(r);
        }
        handler_(conn, r);
      });
    }
  }

  Handler handler_;
  RawHandler raw_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<RawRequest> requests_;
  std::vector<std::thread> conns_;
  std::thread accept_thread_;
};

inline void Answer(Conn& c, int status, std::string_view body, std::string_view extra = "") {
  c.Write(fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\nConnection: close\r\n{}\r\n{}", status, body.size(),
                      extra, body));
}

}  // namespace tavmo::http::testing

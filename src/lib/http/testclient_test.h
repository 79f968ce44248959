// A small blocking HTTP/1.1 client over a raw socket, for tests that need
// to see the exact bytes and framing the server sends.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "base/strings.h"
#include "lib/http/headers.h"

namespace tavmo::http::testing {

struct RawResponse {
  int status = 0;
  Headers header;
  std::string body;
  bool chunked = false;
};

class RawConn {
 public:
  explicit RawConn(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawConn() { Close(); }
  bool ok() const { return fd_ >= 0; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads until the buffer holds n bytes; false at the end of the stream.
  bool Fill(size_t n) {
    while (buf_.size() < n) {
      char tmp[65536];
      ssize_t k = ::recv(fd_, tmp, sizeof tmp, 0);
      if (k <= 0) return false;
      buf_.append(tmp, static_cast<size_t>(k));
    }
    return true;
  }
  std::optional<std::string> Line() {
    while (true) {
      size_t p = buf_.find("\r\n");
      if (p != std::string::npos) {
        std::string l = buf_.substr(0, p);
        buf_.erase(0, p + 2);
        return l;
      }
      if (!Fill(buf_.size() + 1)) return std::nullopt;
    }
  }
  // True when the peer closed (no more bytes).
  bool AtEOF() {
    if (!buf_.empty()) return false;
    return !Fill(1);
  }

  // Reads one answer; for HEAD, or a status without body, no body is read.
  std::optional<RawResponse> Read(bool head = false) {
    RawResponse r;
    auto status = Line();
    if (!status) return std::nullopt;
    if (status->size() < 12) return std::nullopt;
    r.status = std::stoi(status->substr(9, 3));
    while (true) {
      auto l = Line();
      if (!l) return std::nullopt;
      if (l->empty()) break;
      auto [k, v, found] = base::Cut(*l, ":");
      r.header.Add(k, base::TrimSpace(v));
    }
    if (r.status == 100 || r.status == 103) return r;
    if (head || r.status == 204 || r.status == 304) return r;
    if (base::EqualFold(r.header.Get("Transfer-Encoding"), "chunked")) {
      r.chunked = true;
      while (true) {
        auto sz = Line();
        if (!sz) return std::nullopt;
        size_t n = std::stoul(*sz, nullptr, 16);
        if (n == 0) {
          Line();
          break;
        }
        if (!Fill(n + 2)) return std::nullopt;
        r.body.append(buf_, 0, n);
        buf_.erase(0, n + 2);
      }
    } else if (r.header.Has("Content-Length")) {
      size_t n = std::stoul(r.header.Get("Content-Length"));
      if (!Fill(n)) return std::nullopt;
      r.body = buf_.substr(0, n);
      buf_.erase(0, n);
    } else {
      while (Fill(buf_.size() + 1)) {
      }
      r.body = std::move(buf_);
      buf_.clear();
    }
    return r;
  }

  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string buf_;
};

// Polls f every 10 ms until it holds; false when it still does not after
// the limit (generous: a loaded machine under a sanitizer is slow).
template <class F>
bool Eventually(F f, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace tavmo::http::testing

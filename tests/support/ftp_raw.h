// A bare FTP client for the tests that need what lftp and curl do not let
// them do: dial a passive port from another loopback address, send
// commands in an odd order or hold a session open. Control and data
// connections speak TLS through OpenSSL (no certificate check); every
// read gives up after a timeout.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

namespace tavmo::testftp {

using namespace std::chrono_literals;

class Conn {
 public:
  // A TCP connection to 127.0.0.1:port, from bind_ip when given.
  static std::unique_ptr<Conn> Dial(int port, const std::string& bind_ip = "",
                                    std::chrono::milliseconds timeout = 10s) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (!bind_ip.empty()) {
      sockaddr_in b{};
      b.sin_family = AF_INET;
      ::inet_pton(AF_INET, bind_ip.c_str(), &b.sin_addr);
      ::bind(fd, reinterpret_cast<sockaddr*>(&b), sizeof b);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return nullptr;
    }
    return std::unique_ptr<Conn>(new Conn(fd));
  }
  ~Conn() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    ::close(fd_);
  }

  bool StartTLS(SSL_SESSION* resume = nullptr) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    SSL_set_tlsext_host_name(ssl_, "localhost");
    if (resume) SSL_set_session(ssl_, resume);
    return SSL_connect(ssl_) == 1;
  }
  SSL_SESSION* Session() const { return ssl_ ? SSL_get1_session(ssl_) : nullptr; }
  // Whether the handshake resumed the session StartTLS was given.
  bool Resumed() const { return ssl_ != nullptr && SSL_session_reused(ssl_) == 1; }

  bool Send(const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
      int n = ssl_ ? SSL_write(ssl_, data.data() + done, static_cast<int>(data.size() - done))
                   : static_cast<int>(::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL));
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  // Some bytes; "" at the end or on a timeout.
  std::string ReadSome() {
    char buf[16384];
    int n = ssl_ ? SSL_read(ssl_, buf, sizeof buf) : static_cast<int>(::recv(fd_, buf, sizeof buf, 0));
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }
  std::string ReadAll() {
    std::string out;
    for (std::string s = ReadSome(); !s.empty(); s = ReadSome()) out += s;
    return out;
  }
  // One whole reply ("ddd text", or "ddd-" lines up to "ddd "); "" when
  // the connection ends first.
  std::string Reply() {
    std::string out;
    for (;;) {
      size_t nl;
      while ((nl = buf_.find("\r\n")) != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 2);
        bool first = out.empty();
        out += line + "\n";
        if (first && (line.size() < 4 || line[3] != '-')) return out;
        if (!first && line.size() >= 4 && line[3] == ' ' && line.compare(0, 3, out, 0, 3) == 0) return out;
      }
      std::string more = ReadSome();
      if (more.empty()) return out;
      buf_ += more;
    }
  }
  std::string Cmd(const std::string& line) {
    if (!Send(line + "\r\n")) return "";
    return Reply();
  }
  // The end of what this side sends, then what the server still sends
  // (session tickets, its own close) drained until it closes: closing with
  // unread bytes would reset the connection under a server still reading
  // the last of the body.
  void CloseTLS() {
    if (ssl_) SSL_shutdown(ssl_);
    ::shutdown(fd_, SHUT_WR);
    char buf[4096];
    while (::recv(fd_, buf, sizeof buf, 0) > 0) {
    }
  }
  int fd() const { return fd_; }

 private:
  explicit Conn(int fd) : fd_(fd) {}
  int fd_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string buf_;
};

// The port of a "227 Entering Passive Mode (h1,h2,h3,h4,p1,p2)" reply, or 0.
inline int PassivePort(const std::string& reply) {
  unsigned h1, h2, h3, h4, p1, p2;
  size_t open = reply.find('(');
  if (open == std::string::npos) return 0;
  if (std::sscanf(reply.c_str() + open, "(%u,%u,%u,%u,%u,%u)", &h1, &h2, &h3, &h4, &p1, &p2) != 6) return 0;
  return static_cast<int>(p1 * 256 + p2);
}

// A control connection signed in over TLS with protected data channels;
// null when a step fails (last holds the last reply).
inline std::unique_ptr<Conn> SignIn(int port, const std::string& user, const std::string& password,
                                    std::string* last = nullptr) {
  auto c = Conn::Dial(port);
  if (!c) return nullptr;
  std::string r = c->Reply();
  auto step = [&](const std::string& line, const char* want) {
    r = c->Cmd(line);
    if (last) *last = r;
    return r.rfind(want, 0) == 0;
  };
  if (r.rfind("220", 0) != 0 || !step("AUTH TLS", "234") || !c->StartTLS()) return nullptr;
  if (!step("USER " + user, "331") || !step("PASS " + password, "230") || !step("PBSZ 0", "200") ||
      !step("PROT P", "200")) {
    return nullptr;
  }
  return c;
}

}  // namespace tavmo::testftp

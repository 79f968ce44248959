#include "lib/ftp/conn.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <arpa/inet.h>
#include <openssl/x509v3.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/io.h"

namespace tavmo::ftp {

namespace {

base::Error sslFailure(const char* what) {
  unsigned long code = ERR_get_error();
  char buf[256] = {0};
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return base::Errorf("ftp: {}: {}", what, code != 0 ? buf : "connection failed");
}

}  // namespace

deadline after(std::chrono::nanoseconds d) { return steadyClock::now() + d; }

base::Status waitFD(int fd, short events, deadline dl) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(dl - steadyClock::now()).count();
    if (left <= 0) return base::Fail(base::Error(ErrTimeout));
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 1 << 30)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("poll", "socket", errno));
    }
    if (n > 0) return base::Ok();
  }
}

sock::sock(int fd) : fd_(fd) {
  int flags = ::fcntl(fd_, F_GETFL, 0);
  if (flags >= 0) ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

sock::~sock() {
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (fd_ >= 0) ::close(fd_);
}

base::Status sock::sslWait(int ret, deadline dl, const char* what) {
  int err = SSL_get_error(ssl_, ret);
  if (err == SSL_ERROR_WANT_READ) return waitFD(fd_, POLLIN, dl);
  if (err == SSL_ERROR_WANT_WRITE) return waitFD(fd_, POLLOUT, dl);
  if (err == SSL_ERROR_SYSCALL && errno != 0 && ERR_peek_error() == 0) {
    int e = errno;
    ERR_clear_error();
    return base::Fail(base::ErrnoError(what, "socket", e));
  }
  return base::Fail(sslFailure(what));
}

base::Status sock::handshake(void* ssl_ctx, const tlsBinding& binding, deadline dl) {
  ssl_ = SSL_new(static_cast<SSL_CTX*>(ssl_ctx));
  if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1) return base::Fail(sslFailure("tls"));
  if (SSL_set_ex_data(ssl_, tlsBindingIndex(), const_cast<tlsBinding*>(&binding)) != 1) {
    return base::Fail(sslFailure("tls"));
  }
  SSL_set_accept_state(ssl_);
  for (;;) {
    ERR_clear_error();
    errno = 0;
    int r = SSL_do_handshake(ssl_);
    if (r == 1) return base::Ok();
    TRY(sslWait(r, dl, "tls handshake"));
  }
}

bool sock::resumed() const { return ssl_ != nullptr && SSL_session_reused(ssl_) == 1; }

base::Status sock::handshakeClient(void* ssl_ctx, const std::string& host, void* session, deadline dl) {
  ssl_ = SSL_new(static_cast<SSL_CTX*>(ssl_ctx));
  if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1) return base::Fail(sslFailure("tls"));
  SSL_set_connect_state(ssl_);
  in6_addr ip6{};
  in_addr ip4{};
  bool literal = ::inet_pton(AF_INET, host.c_str(), &ip4) == 1 || ::inet_pton(AF_INET6, host.c_str(), &ip6) == 1;
  if (!literal) SSL_set_tlsext_host_name(ssl_, host.c_str());
  if (SSL_CTX_get_verify_mode(static_cast<SSL_CTX*>(ssl_ctx)) & SSL_VERIFY_PEER) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    int ok = literal ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) : X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
    if (ok != 1) return base::Fail(sslFailure("tls"));
  }
  if (session != nullptr) SSL_set_session(ssl_, static_cast<SSL_SESSION*>(session));
  for (;;) {
    ERR_clear_error();
    errno = 0;
    int r = SSL_do_handshake(ssl_);
    if (r == 1) return base::Ok();
    int err = SSL_get_error(ssl_, r);
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE &&
        (SSL_get_verify_mode(ssl_) & SSL_VERIFY_PEER) != 0) {
      long v = SSL_get_verify_result(ssl_);
      if (v != X509_V_OK) {
        ERR_clear_error();
        return base::Fail(base::Errorf("ftp: tls: certificate verify failed: {}", X509_verify_cert_error_string(v)));
      }
    }
    TRY(sslWait(r, dl, "tls handshake"));
  }
}

base::Result<size_t> sock::read(char* buf, size_t n, deadline dl) {
  if (ssl_ == nullptr) {
    for (;;) {
      ssize_t got = ::recv(fd_, buf, n, 0);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return base::Fail(base::ErrnoError("read", "socket", errno));
      TRY(waitFD(fd_, POLLIN, dl));
    }
  }
  for (;;) {
    ERR_clear_error();
    errno = 0;
    size_t got = 0;
    int r = SSL_read_ex(ssl_, buf, n, &got);
    if (r == 1) return got;
    int err = SSL_get_error(ssl_, r);
    if (err == SSL_ERROR_ZERO_RETURN) return size_t{0};
    if (err == SSL_ERROR_SYSCALL && errno == 0 && ERR_peek_error() == 0) return size_t{0};
    TRY(sslWait(r, dl, "read"));
  }
}

base::Status sock::write(std::string_view data, deadline dl) {
  while (!data.empty()) {
    if (ssl_ == nullptr) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n >= 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return base::Fail(base::ErrnoError("write", "socket", errno));
      TRY(waitFD(fd_, POLLOUT, dl));
      continue;
    }
    ERR_clear_error();
    errno = 0;
    size_t n = 0;
    int r = SSL_write_ex(ssl_, data.data(), data.size(), &n);
    if (r == 1) {
      data.remove_prefix(n);
      continue;
    }
    TRY(sslWait(r, dl, "write"));
  }
  return base::Ok();
}

void sock::closeTLS(deadline dl) {
  if (ssl_ == nullptr || shut_) return;
  shut_ = true;
  for (int i = 0; i < 4; ++i) {
    ERR_clear_error();
    errno = 0;
    int r = SSL_shutdown(ssl_);
    if (r >= 0) break;
    if (!sslWait(r, dl, "shutdown")) break;
  }
  ERR_clear_error();
}

bool sock::readable() const {
  if (ssl_ != nullptr && SSL_pending(ssl_) > 0) return true;
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

void cutSwitch::set(Slot s, int fd) {
  std::lock_guard lock(mu_);
  fds_[s] = fd;
  if (fd >= 0 && cut_.load() && !gone_) ::shutdown(fd, SHUT_RDWR);
}

void cutSwitch::cut() {
  std::lock_guard lock(mu_);
  cut_.store(true);
  if (gone_) return;
  for (int fd : fds_) {
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
}

void cutSwitch::gone() {
  std::lock_guard lock(mu_);
  gone_ = true;
  for (int& fd : fds_) fd = -1;
}

}  // namespace tavmo::ftp

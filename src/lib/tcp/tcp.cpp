#include "lib/tcp/tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/io.h"

namespace tavmo::tcp {

namespace {

std::string formatAddr(const sockaddr_storage& ss, std::string* host_out, int* port_out) {
  char buf[INET6_ADDRSTRLEN] = {0};
  int port = 0;
  std::string host;
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      in_addr v4;
      std::memcpy(&v4, a->sin6_addr.s6_addr + 12, 4);
      ::inet_ntop(AF_INET, &v4, buf, sizeof buf);
      host = buf;
      port = ntohs(a->sin6_port);
      if (host_out) *host_out = host;
      if (port_out) *port_out = port;
      return host + ":" + std::to_string(port);
    }
    ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    host = buf;
    port = ntohs(a->sin6_port);
    if (host_out) *host_out = host;
    if (port_out) *port_out = port;
    return "[" + host + "]:" + std::to_string(port);
  }
  const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
  ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
  host = buf;
  port = ntohs(a->sin_port);
  if (host_out) *host_out = host;
  if (port_out) *port_out = port;
  return host + ":" + std::to_string(port);
}

}  // namespace

base::Status SplitHostPort(std::string_view addr, std::string& host, std::string& port) {
  if (!addr.empty() && addr.front() == '[') {
    size_t close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') {
      return base::Fail(base::Errorf("address {}: missing port", addr));
    }
    host = std::string(addr.substr(1, close - 1));
    port = std::string(addr.substr(close + 2));
    return base::Ok();
  }
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return base::Fail(base::Errorf("address {}: missing port", addr));
  if (addr.substr(0, colon).find(':') != std::string_view::npos) {
    return base::Fail(base::Errorf("address {}: too many colons", addr));
  }
  host = std::string(addr.substr(0, colon));
  port = std::string(addr.substr(colon + 1));
  return base::Ok();
}

std::string HostOf(std::string_view addr) {
  std::string host, port;
  if (SplitHostPort(addr, host, port)) return host;
  return std::string(addr);
}

size_t AutoConnectionCap() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 4096;
  auto soft = static_cast<size_t>(rl.rlim_cur);
  size_t reserve = std::clamp<size_t>(soft / 8, 64, 512);
  return soft > reserve + 16 ? soft - reserve : std::max<size_t>(soft / 2, 1);
}

base::Result<std::unique_ptr<Listener>> Listener::Listen(std::string_view addr) {
  std::string host, port;
  TRY(SplitHostPort(addr, host, port));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  // An empty host listens on every address, IPv6 and IPv4 alike.
  const char* node = host.empty() ? nullptr : host.c_str();
  if (host.empty()) hints.ai_family = AF_INET6;
  int rc = ::getaddrinfo(node, port.c_str(), &hints, &res);
  if (rc != 0 && host.empty()) {
    hints.ai_family = AF_INET;
    rc = ::getaddrinfo(node, port.c_str(), &hints, &res);
  }
  if (rc != 0) return base::Fail(base::Errorf("resolve {}: {}", addr, ::gai_strerror(rc)));
  int err = 0;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      err = errno;
      continue;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ai->ai_family == AF_INET6) {
      int v6only = host.empty() ? 0 : 1;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
    }
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, 128) != 0) {
      err = errno;
      ::close(fd);
      continue;
    }
    ::freeaddrinfo(res);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    int bound = 0;
    std::string text = formatAddr(ss, nullptr, &bound);
    return std::unique_ptr<Listener>(new Listener(fd, text, bound));
  }
  ::freeaddrinfo(res);
  return base::Fail(base::Error(std::strerror(err ? err : EADDRNOTAVAIL)));
}

Listener::~Listener() {
  Close();
  ::close(fd_);
}

void Listener::Close() {
  if (closed_.exchange(true)) return;
  // Wakes a thread blocked in accept; the descriptor itself closes with
  // the listener, so no other socket can take its number meanwhile.
  ::shutdown(fd_, SHUT_RDWR);
}

base::Result<Accepted> Listener::Accept() {
  for (;;) {
    if (closed_) return base::Fail(ErrClosed);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (closed_) return base::Fail(ErrClosed);
      return base::Fail(base::ErrnoError("accept", addr_, errno));
    }
    if (closed_) {
      ::close(fd);
      return base::Fail(ErrClosed);
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Accepted a;
    a.FD = fd;
    a.Remote = formatAddr(ss, &a.Host, nullptr);
    return a;
  }
}

}  // namespace tavmo::tcp

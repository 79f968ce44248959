#include "lib/http/keepalive_impl.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <ctime>

namespace tavmo::http {

NextHeader ReadNextHeader(int fd, boost::beast::flat_buffer& buf, HeadParser& p, bool may_wait, KeepAliveWait& kw) {
  bool counted = false;
  int64_t deadline = 0;
  auto result = [&](NextHeader r) {
    if (counted) kw.lingering.fetch_sub(1, std::memory_order_relaxed);
    return r;
  };
  constexpr size_t kRead = 64 * 1024;
  // Right after an answer the client has rarely sent the next request
  // yet: with nothing buffered, wait for readiness before the first read
  // instead of a read that finds nothing.
  bool read_now = !(may_wait && buf.size() == 0);
  while (true) {
    if (buf.size() > 0) {
      auto st = p.Feed({static_cast<const char*>(buf.data().data()), buf.size()});
      if (st == ParseStatus::kDone) return result(NextHeader::kParsed);
      if (st == ParseStatus::kBad) return result(NextHeader::kBad);
    }
    if (read_now) {
      auto space = buf.prepare(kRead);
      ssize_t k = ::recv(fd, space.data(), space.size(), MSG_DONTWAIT);
      if (k > 0) {
        buf.commit(static_cast<size_t>(k));
        continue;
      }
      if (k == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return result(NextHeader::kClosed);
      if (errno == EINTR) continue;
    }
    read_now = true;
    if (!may_wait || kw.stop) break;
    int64_t now = SteadyNanos();
    if (deadline == 0) {
      if (kw.lingering.fetch_add(1, std::memory_order_relaxed) >= kw.max_lingering) {
        kw.lingering.fetch_sub(1, std::memory_order_relaxed);
        break;
      }
      counted = true;
      kw.waited = true;
      deadline = now + kw.linger_ns;
      if (kw.before_wait != nullptr) kw.before_wait(kw.arg);
    }
    if (now >= deadline) break;
    pollfd pfd{fd, POLLIN, 0};
    timespec ts{0, static_cast<long>(deadline - now)};
    if (::ppoll(&pfd, 1, &ts, nullptr) == 0) break;
  }
  return result(buf.size() == 0 ? NextHeader::kNothing : NextHeader::kPartial);
}

}  // namespace tavmo::http

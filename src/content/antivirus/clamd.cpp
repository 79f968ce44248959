#include "content/antivirus/clamd.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "base/defer.h"
#include "base/strings.h"

namespace tavmo::antivirus {

namespace {

constexpr size_t kChunk = 32768;
constexpr size_t kReplyMax = 4096;
constexpr size_t kWriteBuffer = 4096;
constexpr auto kConnectTimeout = std::chrono::seconds(5);

base::Error failf(std::string text) { return base::Error(std::move(text)); }

std::string where(const DialAddr& at) { return at.Network + "://" + at.Address; }

// The moment the exchange must be over: the earlier of now plus the limit
// and the context's own deadline; none without either.
std::optional<base::Time> deadlineOf(const base::Context& ctx, base::Duration limit) {
  std::optional<base::Time> d;
  if (limit > base::Duration::zero()) d = base::Now() + limit;
  if (auto c = ctx.Deadline(); c && (!d || *c < *d)) d = *c;
  return d;
}

// Milliseconds left until the deadline for poll (-1: none; 0 when passed).
int msLeft(const std::optional<base::Time>& d) {
  if (!d) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - base::Now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, 1 << 30));
}

base::Error sysError(std::string_view what) { return failf(fmt::format("{}: {}", what, std::strerror(errno))); }
const base::Sentinel kErrTimedOut{"i/o timeout"};

// One connection with a deadline for every read and write.
class conn {
 public:
  conn(int fd, std::optional<base::Time> deadline, const base::Context& ctx) : fd_(fd), deadline_(deadline), ctx_(ctx) {}
  ~conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  conn(const conn&) = delete;
  conn& operator=(const conn&) = delete;

  base::Status waitFor(short events) {
    for (;;) {
      if (ctx_.Done()) return base::Fail(ctx_.Err().error());
      int left = msLeft(deadline_);
      if (left == 0) return base::Fail(kErrTimedOut);
      // Wake at least every 200 ms to see a cancelled context.
      pollfd p{fd_, events, 0};
      int n = ::poll(&p, 1, left < 0 ? 200 : std::min(left, 200));
      if (n > 0) return base::Ok();
      if (n < 0 && errno != EINTR) return base::Fail(sysError("poll"));
    }
  }
  base::Status writeAll(std::string_view data) {
    while (!data.empty()) {
      TRY(waitFor(POLLOUT));
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        return base::Fail(sysError("write"));
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return base::Ok();
  }
  // One byte; nullopt at the end of the stream.
  base::Result<std::optional<char>> readByte() {
    for (;;) {
      TRY(waitFor(POLLIN));
      char c;
      ssize_t n = ::recv(fd_, &c, 1, 0);
      if (n == 1) return std::optional<char>(c);
      if (n == 0) return std::optional<char>();
      if (errno == EAGAIN || errno == EINTR) continue;
      return base::Fail(sysError("read"));
    }
  }

 private:
  int fd_;
  std::optional<base::Time> deadline_;
  const base::Context& ctx_;
};

// A non-blocking socket connected to the address within the connect timeout.
base::Result<int> dialOnce(const base::Context& ctx, const DialAddr& at) {
  auto connectWait = [&](int fd, const sockaddr* sa, socklen_t len) -> base::Status {
    if (::connect(fd, sa, len) == 0) return base::Ok();
    if (errno != EINPROGRESS && errno != EAGAIN) return base::Fail(sysError("connect"));
    auto until = base::Now() + kConnectTimeout;
    for (;;) {
      if (ctx.Done()) return base::Fail(ctx.Err().error());
      int left = msLeft(until);
      if (left == 0) return base::Fail(failf("connect: timed out"));
      pollfd p{fd, POLLOUT, 0};
      int n = ::poll(&p, 1, std::min(left, 200));
      if (n < 0 && errno != EINTR) return base::Fail(sysError("poll"));
      if (n > 0) break;
    }
    int err = 0;
    socklen_t el = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el);
    if (err != 0) {
      errno = err;
      return base::Fail(sysError("connect"));
    }
    return base::Ok();
  };
  if (at.Network == "unix") {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (at.Address.size() >= sizeof sa.sun_path) return base::Fail(failf("socket path too long"));
    std::memcpy(sa.sun_path, at.Address.data(), at.Address.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return base::Fail(sysError("socket"));
    if (auto st = connectWait(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa); !st) {
      ::close(fd);
      return base::Fail(st.error());
    }
    return fd;
  }
  auto colon = at.Address.rfind(':');
  std::string host = at.Address.substr(0, colon), port = at.Address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0)
    return base::Fail(failf(fmt::format("lookup {}: {}", host, gai_strerror(rc))));
  base::Defer freeRes([&] { ::freeaddrinfo(res); });
  base::Error last = failf("no address");
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last = sysError("socket");
      continue;
    }
    if (auto st = connectWait(fd, ai->ai_addr, ai->ai_addrlen); st) return fd;
    else last = st.error();
    ::close(fd);
  }
  return base::Fail(last);
}

base::Result<std::unique_ptr<conn>> open(const base::Context& ctx, const DialAddr& at, base::Duration limit) {
  auto d = deadlineOf(ctx, limit);
  auto fd = dialOnce(ctx, at);
  if (!fd) return base::Fail(base::Wrap(fd.error(), fmt::format("antivirus: clamd {} unreachable", where(at))));
  return std::make_unique<conn>(*fd, d, ctx);
}

// Bytes up to a NUL (at most 4096), trimmed; the read error with what came.
std::pair<std::string, std::optional<base::Error>> readZReply(conn& c) {
  std::string out;
  while (out.size() < kReplyMax) {
    auto b = c.readByte();
    if (!b) return {std::string(base::TrimSpace(out)), b.error()};
    if (!*b || **b == '\0') break;
    out += **b;
  }
  return {std::string(base::TrimSpace(out)), std::nullopt};
}

std::string command(std::string_view word) { return "z" + std::string(word) + std::string(1, '\0'); }

void putLength(std::string& out, uint32_t n) {
  out.push_back(static_cast<char>(n >> 24));
  out.push_back(static_cast<char>(n >> 16));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n));
}

// The INSTREAM command, the chunks and the zero terminator through a
// 4096-byte write buffer. A failure to read the source is told apart: the
// daemon then saw only part of the file, and no verdict of its may stand.
base::Status streamTo(conn& c, base::Reader& src, bool& source_failed) {
  std::string buf;
  auto put = [&](std::string_view s) -> base::Status {
    if (buf.size() + s.size() > kWriteBuffer) {
      TRY(c.writeAll(buf));
      buf.clear();
      if (s.size() > kWriteBuffer) return c.writeAll(s);
    }
    buf.append(s);
    return base::Ok();
  };
  TRY(put(command("INSTREAM")));
  std::string chunk(kChunk, '\0');
  for (;;) {
    auto got = src.Read(chunk.data(), chunk.size());
    if (!got) {
      source_failed = true;
      return base::Fail(got.error());
    }
    size_t n = *got;
    if (n == 0) break;
    std::string len;
    putLength(len, static_cast<uint32_t>(n));
    TRY(put(len));
    TRY(put(std::string_view(chunk.data(), n)));
  }
  TRY(put(std::string(4, '\0')));
  if (!buf.empty()) TRY(c.writeAll(buf));
  return base::Ok();
}

bool endsWith(std::string_view s, std::string_view tail) { return s.size() >= tail.size() && s.ends_with(tail); }

}  // namespace

base::Result<DialAddr> ParseAddr(std::string_view given) {
  std::string_view a = base::TrimSpace(given);
  const std::string q = base::Quote(given);
  if (a.empty()) return base::Fail(kErrNoAddress);
  if (a.find_first_of(std::string_view(" \t\r\n\0", 5)) != std::string_view::npos)
    return base::Fail(failf(fmt::format("antivirus: clamd address {} contains whitespace", q)));
  for (std::string_view scheme : {"unix://", "unix:"}) {
    if (a.starts_with(scheme)) {
      std::string_view rest = a.substr(scheme.size());
      if (rest.empty()) return base::Fail(failf(fmt::format("antivirus: clamd address {} has no socket path", q)));
      return DialAddr{"unix", std::string(rest)};
    }
  }
  if (a.starts_with("/") || a.starts_with("./") || a.starts_with("../")) return DialAddr{"unix", std::string(a)};
  if (a.starts_with("tcp://")) {
    a.remove_prefix(6);
    if (a.empty()) return base::Fail(failf(fmt::format("antivirus: clamd address {} is empty after its scheme", q)));
  }
  std::string hp(a);
  if (hp.find(':') == std::string::npos) hp += ":3310";
  std::string host, port;
  if (hp.starts_with('[')) {
    auto close = hp.find(']');
    if (close == std::string::npos || (close + 1 < hp.size() && hp[close + 1] != ':'))
      return base::Fail(failf(fmt::format("antivirus: clamd address {} is not host:port: missing ']' or port", q)));
    host = hp.substr(1, close - 1);
    port = close + 1 < hp.size() ? hp.substr(close + 2) : "";
  } else {
    auto colon = hp.rfind(':');
    host = hp.substr(0, colon);
    if (host.find(':') != std::string::npos)
      return base::Fail(failf(fmt::format("antivirus: clamd address {} is not host:port: too many colons", q)));
    port = hp.substr(colon + 1);
  }
  if (host.empty()) return base::Fail(failf(fmt::format("antivirus: clamd address {} has no host", q)));
  if (port.empty()) port = "3310";
  int n = 0;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  if (ec != std::errc() || p != port.data() + port.size() || n < 1 || n > 65535)
    return base::Fail(failf(fmt::format("antivirus: clamd address {} has an invalid port {}", q, base::Quote(port))));
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return DialAddr{"tcp", h + ":" + std::to_string(n)};
}

std::string parseSignature(std::string_view output) {
  for (const auto& raw : base::Split(output, "\n")) {
    std::string_view line = base::TrimSpace(raw);
    if (!endsWith(line, " FOUND")) continue;
    line.remove_suffix(6);
    if (auto at = line.rfind(": "); at != std::string_view::npos) line = line.substr(at + 2);
    line = base::TrimSpace(line);
    if (!line.empty()) return std::string(line);
  }
  return "unknown";
}

base::Result<Verdict> parseClamdReply(std::string_view reply) {
  std::string_view r = base::TrimSpace(reply);
  if (r.empty()) return base::Fail(failf("antivirus: clamd sent an empty reply"));
  if (endsWith(r, " FOUND")) return Verdict{true, parseSignature(r)};
  if (endsWith(r, " ERROR")) {
    std::string_view why = base::TrimSpace(r.substr(0, r.size() - 6));
    if (why.find("size limit exceeded") != std::string_view::npos)
      return base::Fail(failf(fmt::format("antivirus: clamd refused the stream: {} (raise StreamMaxLength in clamd.conf, "
                                          "or lower tavmo's max_scan_mb below it)",
                                          why)));
    return base::Fail(failf(fmt::format("antivirus: clamd: {}", why)));
  }
  if (endsWith(r, " OK") || r == "OK") return Verdict{};
  return base::Fail(failf(fmt::format("antivirus: clamd sent an unrecognised reply {}", base::Quote(r))));
}

base::Status clamdPing(const base::Context& ctx, const DialAddr& at, base::Duration limit) {
  auto c = TRY(open(ctx, at, limit));
  if (auto st = c->writeAll(command("PING")); !st)
    return base::Fail(base::Wrap(st.error(), fmt::format("antivirus: clamd {} ping write", where(at))));
  auto [reply, err] = readZReply(*c);
  if (err) return base::Fail(base::Wrap(*err, fmt::format("antivirus: clamd {} ping read", where(at))));
  if (!base::EqualFold(reply, "PONG"))
    return base::Fail(failf(fmt::format("antivirus: clamd {} answered {}, not PONG", where(at), base::Quote(reply))));
  return base::Ok();
}

base::Result<std::string> clamdVersion(const base::Context& ctx, const DialAddr& at, base::Duration limit) {
  auto c = TRY(open(ctx, at, limit));
  TRY(c->writeAll(command("VERSION")));
  auto [reply, err] = readZReply(*c);
  if (err) return base::Fail(*err);
  return reply;
}

base::Result<Verdict> clamdScan(const base::Context& ctx, const DialAddr& at, base::Duration limit, base::Reader& src) {
  auto c = TRY(open(ctx, at, limit));
  bool source_failed = false;
  auto streamed = streamTo(*c, src, source_failed);
  // The file could not be read whole: whatever the daemon would say of the
  // part it saw is no verdict on the file.
  if (source_failed)
    return base::Fail(base::Wrap(streamed.error(), fmt::format("antivirus: clamd {} stream", where(at))));
  // The daemon answers a refused stream before it closes the connection.
  auto [reply, err] = readZReply(*c);
  if (!reply.empty()) {
    auto v = parseClamdReply(reply);
    // A clean answer to a stream that did not reach its end is not clean.
    if (v && !v->Infected && !streamed)
      return base::Fail(base::Wrap(streamed.error(), fmt::format("antivirus: clamd {} stream", where(at))));
    return v;
  }
  if (!streamed) return base::Fail(base::Wrap(streamed.error(), fmt::format("antivirus: clamd {} stream", where(at))));
  if (err) return base::Fail(base::Wrap(*err, fmt::format("antivirus: clamd {} reply", where(at))));
  return base::Fail(failf(fmt::format("antivirus: clamd {} closed the connection without a verdict", where(at))));
}

}  // namespace tavmo::antivirus

// A thousand idle realtime sockets through the real executable, with raw
// sockets as the clients (no thread of their own), each subscribed to a
// folder as a page is (rooms of about sixty, so every subscribe tells a
// crowd): the server's thread count stays where it was while they open,
// while they are open and after they close; every socket is served (its
// room's presence, then the answer to a ping), the server's socket cap
// counts them, and once they are gone a thousand more fit again (what they
// held was let go).
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/fm_server.h"

namespace {

using tavmo::testproc::FmServer;

constexpr int kIdleSockets = 1000;
constexpr int kIdleAccounts = 16;  // 64 sockets at most per account
constexpr int kIdleThreadSlack = 8;
constexpr int kIdleRooms = 16;

// The server's thread count, from /proc/<pid>/status.
int idleServerThreads(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  return -1;
}

// Waits (up to a minute) until the server's thread count is within the
// slack of want; returns the last count seen.
int idleThreadsSettle(pid_t pid, int want) {
  int n = idleServerThreads(pid);
  for (int i = 0; i < 600 && (n < want - kIdleThreadSlack || n > want + kIdleThreadSlack); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    n = idleServerThreads(pid);
  }
  return n;
}

bool idleSendAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Reads exactly n bytes (blocking, within the socket's receive timeout).
bool idleRecvAll(int fd, std::string& out, size_t n) {
  out.resize(n);
  size_t off = 0;
  while (off < n) {
    ssize_t got = ::recv(fd, out.data() + off, n - off, 0);
    if (got <= 0) return false;
    off += static_cast<size_t>(got);
  }
  return true;
}

// A client frame (masked, as clients must send them).
std::string idleFrame(uint8_t opcode, const std::string& payload) {
  std::string f;
  f.push_back(static_cast<char>(0x80 | opcode));
  const uint8_t mask[4] = {0x12, 0x34, 0x56, 0x78};
  if (payload.size() < 126) {
    f.push_back(static_cast<char>(0x80 | payload.size()));
  } else {
    f.push_back(static_cast<char>(0x80 | 126));
    f.push_back(static_cast<char>(payload.size() >> 8));
    f.push_back(static_cast<char>(payload.size() & 0xff));
  }
  for (uint8_t m : mask) f.push_back(static_cast<char>(m));
  for (size_t i = 0; i < payload.size(); ++i) f.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
  return f;
}

struct idleServerFrame {
  uint8_t opcode = 0;
  std::string payload;
};

// The next frame the server sends (unmasked), or none when the socket
// ended or timed out.
std::optional<idleServerFrame> idleReadFrame(int fd) {
  std::string head;
  if (!idleRecvAll(fd, head, 2)) return std::nullopt;
  idleServerFrame f;
  f.opcode = static_cast<uint8_t>(head[0]) & 0x0f;
  uint64_t len = static_cast<uint8_t>(head[1]) & 0x7f;
  std::string ext;
  if (len == 126) {
    if (!idleRecvAll(fd, ext, 2)) return std::nullopt;
    len = (uint64_t(uint8_t(ext[0])) << 8) | uint8_t(ext[1]);
  } else if (len == 127) {
    if (!idleRecvAll(fd, ext, 8)) return std::nullopt;
    len = 0;
    for (char c : ext) len = (len << 8) | uint8_t(c);
  }
  if (len > (1 << 20) || !idleRecvAll(fd, f.payload, static_cast<size_t>(len))) return std::nullopt;
  return f;
}

// The next text message, answering the server's keep-alive pings on the way.
std::optional<std::string> idleReadText(int fd) {
  for (;;) {
    auto f = idleReadFrame(fd);
    if (!f) return std::nullopt;
    if (f->opcode == 0x9) {
      if (!idleSendAll(fd, idleFrame(0xA, f->payload))) return std::nullopt;
      continue;
    }
    if (f->opcode == 0x1) return f->payload;
    if (f->opcode == 0x8) return std::nullopt;
  }
}

int idleConnect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Opens /api/ws under the session cookie; the socket, or -1 with the
// server's status line (or what went wrong) in why.
int idleOpen(int port, const std::string& cookieLine, std::string& why) {
  int fd = idleConnect(port);
  if (fd < 0) {
    why = "connect failed";
    return -1;
  }
  std::string req = "GET /api/ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + cookieLine +
                    "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  if (!idleSendAll(fd, req)) {
    why = "request not sent";
    ::close(fd);
    return -1;
  }
  // The answer's head, byte by byte: nothing of the socket's own frames
  // is taken with it.
  std::string head;
  char c;
  while (head.size() < 16384 && !head.ends_with("\r\n\r\n")) {
    if (::recv(fd, &c, 1, 0) != 1) break;
    head.push_back(c);
  }
  if (!head.starts_with("HTTP/1.1 101")) {
    why = head.empty() ? "no answer" : head.substr(0, head.find("\r\n"));
    if (head.find("Content-Length: ") != std::string::npos) {
      // The refusal's body names its reason.
      size_t at = head.find("Content-Length: ") + 16;
      std::string body;
      if (idleRecvAll(fd, body, std::stoul(head.substr(at, head.find("\r\n", at) - at)))) why += " " + body;
    }
    ::close(fd);
    return -1;
  }
  return fd;
}

// Opens kIdleSockets sockets, the accounts' cookies in turn, each
// subscribed to its room; a refusal at the cap (the previous sockets not
// released yet) is tried again for up to a minute. maxThreads gets the
// most threads the server had at any point.
std::vector<int> idleOpenAll(int port, const std::vector<std::string>& cookies, pid_t pid, int& maxThreads) {
  std::vector<int> fds;
  for (int i = 0; i < kIdleSockets; ++i) {
    std::string why;
    int fd = -1;
    for (int attempt = 0; attempt < 600 && fd < 0; ++attempt) {
      fd = idleOpen(port, cookies[i % cookies.size()], why);
      if (fd < 0 && why.find("503") == std::string::npos) break;
      if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_GE(fd, 0) << "socket " << i << ": " << why;
    if (fd < 0) break;
    fds.push_back(fd);
    const std::string sub = R"({"type":"subscribe","path":"Files://room)" + std::to_string(i % kIdleRooms) + R"("})";
    EXPECT_TRUE(idleSendAll(fd, idleFrame(0x1, sub)));
    maxThreads = std::max(maxThreads, idleServerThreads(pid));
  }
  return fds;
}

// Every socket answers a ping: the server reads and writes each of them.
// With subscribed, each had its room's presence before the answer.
void idleEveryoneAnswers(const std::vector<int>& fds, bool subscribed) {
  const std::string ping = idleFrame(0x1, R"({"type":"ping"})");
  for (int fd : fds) ASSERT_TRUE(idleSendAll(fd, ping));
  int answered = 0, inRoom = 0;
  for (size_t i = 0; i < fds.size(); ++i) {
    bool presence = false;
    std::optional<std::string> m;
    for (;;) {
      m = idleReadText(fds[i]);
      if (!m || !m->starts_with(R"({"type":"presence")")) break;
      presence = true;
    }
    if (m && *m == R"({"type":"pong"})") {
      answered++;
    } else {
      ADD_FAILURE() << "socket " << i << ": " << (m ? *m : std::string("no answer"));
    }
    if (presence) inRoom++;
  }
  EXPECT_EQ(answered, static_cast<int>(fds.size()));
  if (subscribed) {
    EXPECT_EQ(inRoom, static_cast<int>(fds.size()));
  }
}

}  // namespace

TEST(LiveIdleSockets, AThousandHoldNoThreadsAndGoWhenClosed) {
  // The test's sockets and the server's (which inherits the limit).
  rlimit nofile{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &nofile), 0);
  if (nofile.rlim_max != RLIM_INFINITY && nofile.rlim_max < 4 * kIdleSockets)
    GTEST_SKIP() << "the descriptor limit (" << nofile.rlim_max << ") is too low for " << kIdleSockets << " sockets";
  if (nofile.rlim_cur < 4 * kIdleSockets) {
    nofile.rlim_cur = nofile.rlim_max == RLIM_INFINITY ? 8 * kIdleSockets : std::min<rlim_t>(nofile.rlim_max, 8 * kIdleSockets);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &nofile), 0);
  }

  FmServer srv("live_idle");
  for (int r = 0; r < kIdleRooms; ++r) std::filesystem::create_directories(srv.root() / "files" / ("room" + std::to_string(r)));
  std::vector<std::string> setup;
  for (int i = 1; i < kIdleAccounts; ++i)
    setup.push_back(FmServer::AccountRow("idle" + std::to_string(i) + "@live.test", "idle" + std::to_string(i), "user"));
  srv.Start(setup, {"TAVMO_REALTIME_MAX_SOCKETS=" + std::to_string(kIdleSockets)});
  std::vector<std::string> cookies{srv.SignIn("admin")};
  for (int i = 1; i < kIdleAccounts; ++i) cookies.push_back(srv.SignIn("idle" + std::to_string(i) + "@live.test"));
  for (const auto& c : cookies) ASSERT_GT(c.size(), std::string("Cookie: tavmo_session=\r\n").size());

  // A few sockets opened, subscribed at once, answered and closed first:
  // what the first sockets start once (the sweeper, the few threads that
  // take subscriptions) is counted in the baseline.
  {
    std::vector<int> warm;
    for (int i = 0; i < 8; ++i) {
      std::string why;
      int fd = idleOpen(srv.port(), cookies[i], why);
      ASSERT_GE(fd, 0) << why;
      warm.push_back(fd);
    }
    for (int fd : warm) ASSERT_TRUE(idleSendAll(fd, idleFrame(0x1, R"({"type":"subscribe","path":"Files://room0"})")));
    idleEveryoneAnswers(warm, true);
    for (int fd : warm) ::close(fd);
  }
  const int before = idleServerThreads(srv.pid());
  ASSERT_GT(before, 0);

  int most = before;
  std::vector<int> fds = idleOpenAll(srv.port(), cookies, srv.pid(), most);
  ASSERT_EQ(fds.size(), static_cast<size_t>(kIdleSockets));
  // Opening them took no threads either (none waits on a socket's behalf
  // while the others' rooms are told).
  EXPECT_LE(most, before + kIdleThreadSlack) << "threads before " << before;
  // The server's cap counts them all: one more is refused.
  {
    std::string why;
    int extra = idleOpen(srv.port(), cookies[0], why);
    if (extra >= 0) ::close(extra);
    EXPECT_LT(extra, 0);
    EXPECT_NE(why.find("503"), std::string::npos) << why;
    EXPECT_NE(why.find("too_many_sockets"), std::string::npos) << why;
  }
  idleEveryoneAnswers(fds, true);
  const int open = idleThreadsSettle(srv.pid(), before);
  EXPECT_LE(open, before + kIdleThreadSlack) << "threads before " << before;
  EXPECT_GE(open, before - kIdleThreadSlack) << "threads before " << before;

  // Half close as the protocol says, half are dropped.
  for (size_t i = 0; i < fds.size(); ++i) {
    if (i % 2 == 0) {
      std::string code = "\x03\xe8";  // 1000
      (void)idleSendAll(fds[i], idleFrame(0x8, code));
      // The server's answering close, then its end of the stream.
      for (;;) {
        auto f = idleReadFrame(fds[i]);
        if (!f || f->opcode == 0x8) break;
      }
    }
    ::close(fds[i]);
  }
  fds.clear();
  const int closed = idleThreadsSettle(srv.pid(), before);
  EXPECT_LE(closed, before + kIdleThreadSlack) << "threads before " << before;
  EXPECT_GE(closed, before - kIdleThreadSlack) << "threads before " << before;

  // Every slot came back: a thousand fit again under the same cap.
  fds = idleOpenAll(srv.port(), cookies, srv.pid(), most);
  EXPECT_EQ(fds.size(), static_cast<size_t>(kIdleSockets));
  idleEveryoneAnswers(fds, true);
  for (int fd : fds) ::close(fd);

  // Still serving.
  EXPECT_EQ(srv.Get("/healthz").status, 200);
}

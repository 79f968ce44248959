// Clients that announce a long upload, send its first kilobyte and then
// nothing, against the real executable: 200 of them at once keep no
// request of anybody else waiting (the health route and the signed-in
// account read still answer), and once their read deadline has passed
// every stalled connection has been answered or closed by the server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/tavmo_proc.h"

namespace {

namespace testproc = tavmo::testproc;
using namespace std::chrono_literals;

// A connection that sent its request's headers and the first kilobyte of
// a 10 MiB body; -1 when it could not.
int stalledUpload(int port, const std::string& cookie) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  const std::string head = "POST /api/files/manager?q=upload HTTP/1.1\r\nHost: 127.0.0.1\r\n" + cookie +
                           "Content-Type: multipart/form-data; boundary=stall\r\nContent-Length: 10485760\r\n\r\n";
  const std::string body = "--stall\r\nContent-Disposition: form-data; name=\"file[]\"; filename=\"s.bin\"\r\n\r\n" +
                           std::string(1024, 's');
  const std::string all = head + body;
  if (::send(fd, all.data(), all.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(all.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the server has answered or closed fd (readable: an answer or
// the end).
bool settled(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

TEST(StalledBodies, TwoHundredStalledUploadsHoldNoWorkerAndEndAtTheirDeadline) {
  testproc::Process t(TAVMO_BIN, testproc::Options{{"TAVMO_ADMIN_EMAIL=stall@example.test",
                                                     "TAVMO_ADMIN_PASSWORD=stalled bodies password",
                                                     "TAVMO_LOG_LEVEL=warn",
                                                     "TAVMO_LISTEN=127.0.0.1:" + std::to_string(testproc::FreePort())},
                                                    {"serve"},
                                                    "stalled",
                                                    std::nullopt});
  ASSERT_TRUE(t.WaitReady()) << t.Log();
  auto login = testproc::Send(t.port(), "POST", "/api/auth/login", "Content-Type: application/json\r\n",
                              R"({"email":"stall@example.test","password":"stalled bodies password"})");
  ASSERT_EQ(login.status, 200) << login.body;
  const std::string cookie =
      "Cookie: tavmo_session=" + nlohmann::json::parse(login.body)["token"].get<std::string>() + "\r\n";

  std::vector<int> stalled;
  for (int i = 0; i < 200; ++i) {
    int fd = stalledUpload(t.port(), cookie);
    ASSERT_GE(fd, 0) << "connection " << i;
    stalled.push_back(fd);
  }
  // The uploads are waiting for their bodies, not answered.
  std::this_thread::sleep_for(1s);
  size_t answered = 0;
  for (int fd : stalled) answered += settled(fd) ? 1 : 0;
  EXPECT_EQ(answered, 0u) << "the uploads were answered without their bodies: they test nothing";

  // Everyone else is served meanwhile.
  for (int i = 0; i < 20; ++i) {
    auto h = testproc::SendAsWithin(5, t.port(), "127.0.0.1", "GET", "/healthz", "", "");
    EXPECT_EQ(h.status, 200) << i;
    auto me = testproc::SendAsWithin(5, t.port(), "127.0.0.1", "GET", "/api/auth/me", cookie, "");
    EXPECT_EQ(me.status, 200) << i << ": " << me.body;
  }

  // Past the body's deadline (the minimum rate's grace and what a
  // kilobyte allows) every stalled upload is answered or cut.
  size_t left = stalled.size();
  for (auto until = std::chrono::steady_clock::now() + 60s; left > 0 && std::chrono::steady_clock::now() < until;) {
    left = 0;
    for (int fd : stalled) left += settled(fd) ? 0 : 1;
    if (left > 0) std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(left, 0u) << "stalled uploads still open after a minute";
  for (int fd : stalled) ::close(fd);
  auto h = testproc::Send(t.port(), "GET", "/healthz", "");
  EXPECT_EQ(h.status, 200);
}

}  // namespace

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

#include "support/stalled_upload.h"
#include "support/tavmo_proc.h"

namespace {

namespace testproc = tavmo::testproc;
using namespace std::chrono_literals;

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
    int fd = testproc::StalledUpload(t.port(), cookie);
    ASSERT_GE(fd, 0) << "connection " << i;
    stalled.push_back(fd);
  }
  // The uploads are waiting for their bodies, not answered.
  std::this_thread::sleep_for(1s);
  size_t answered = 0;
  for (int fd : stalled) answered += testproc::Settled(fd) ? 1 : 0;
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
    for (int fd : stalled) left += testproc::Settled(fd) ? 0 : 1;
    if (left > 0) std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(left, 0u) << "stalled uploads still open after a minute";
  for (int fd : stalled) ::close(fd);
  auto h = testproc::Send(t.port(), "GET", "/healthz", "");
  EXPECT_EQ(h.status, 200);
}

}  // namespace

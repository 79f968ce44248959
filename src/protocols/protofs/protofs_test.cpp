#include "protocols/protofs/protofs.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "protocols/protofs/conns.h"

namespace tavmo::protofs {
namespace {

int dialLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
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

TEST(ProtofsConnThreads, CapsConnectionsAndWaitsForTheirThreads) {
  auto ln = tcp::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(ln) << ln.error().message();
  ConnThreads conns("test", base::DefaultLogger(), 2);
  std::atomic<bool> closed{false};
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> served{0};
  std::thread loop([&] {
    conns.AcceptLoop(**ln, [&] { return closed.load(); }, [&](tcp::Accepted a) {
      served++;
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return release; });
      ::close(a.FD);
      // A throwing connection ends itself only.
      throw std::runtime_error("connection broke");
    });
  });

  int port = (*ln)->Port();
  int c1 = dialLoopback(port), c2 = dialLoopback(port);
  ASSERT_GE(c1, 0);
  ASSERT_GE(c2, 0);
  for (int i = 0; i < 3000 && served.load() < 2; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(served.load(), 2);
  EXPECT_EQ(conns.Running(), 2u);
  // Over the cap: closed at once, never served.
  int c3 = dialLoopback(port);
  ASSERT_GE(c3, 0);
  char b;
  EXPECT_EQ(::read(c3, &b, 1), 0);
  EXPECT_EQ(served.load(), 2);

  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  conns.Wait();
  EXPECT_EQ(conns.Running(), 0u);
  closed = true;
  (*ln)->Close();
  loop.join();
  for (int fd : {c1, c2, c3}) ::close(fd);
}

}  // namespace
}  // namespace tavmo::protofs

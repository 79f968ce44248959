// Sockets served on the server's event loops (UpgradeSocket): the
// handler's thread goes back at once, messages flow both ways through the
// owner's queue, reading pauses and resumes, closes travel both ways, and a
// socket that ends is freed with what its callbacks held.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/http/router.h"
#include "lib/http/server.h"
#include "lib/ws/ws.h"

namespace tavmo::ws {
namespace {

using namespace std::chrono_literals;

// One served socket as its owner keeps it: the outgoing queue, what ended it.
struct echoPeer {
  std::mutex mu;
  std::deque<Socket::Outgoing> out;
  std::vector<std::string> got;
  bool pausing = false;
  std::optional<CloseInfo> ended;
  std::condition_variable cv;
  std::shared_ptr<Socket> sock;

  void push(std::string m) {
    {
      std::lock_guard lk(mu);
      out.push_back(std::make_shared<const std::string>(std::move(m)));
    }
    sock->Wake();
  }
};

class LoopSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    http::Router rt;
    rt.Get("/ws", [this](http::ResponseWriter& w, http::Request& r) {
      auto peer = std::make_shared<echoPeer>();
      auto s = UpgradeSocket(w, r);
      if (!s) return;
      peer->sock = *s;
      std::weak_ptr<Socket> weak = *s;
      Socket::Handlers h;
      h.on_message = [peer](Message&& m) {
        std::lock_guard lk(peer->mu);
        peer->got.push_back(m.data);
        peer->cv.notify_all();
        if (m.data == "close-me") {
          peer->sock->Close(4001, "bye");
          return true;
        }
        if (m.data == "pause") peer->pausing = true;
        if (!peer->pausing) {
          peer->out.push_back(std::make_shared<const std::string>("echo " + m.data));
          peer->sock->Wake();
        }
        return !peer->pausing;
      };
      h.next_outgoing = [peer]() -> Socket::Outgoing {
        std::lock_guard lk(peer->mu);
        if (peer->out.empty()) return nullptr;
        auto m = peer->out.front();
        peer->out.pop_front();
        return m;
      };
      h.on_end = [peer](const CloseInfo& why) {
        std::lock_guard lk(peer->mu);
        EXPECT_FALSE(peer->ended) << "on_end ran twice";
        peer->ended = why;
        peer->cv.notify_all();
      };
      (*s)->Start(std::move(h));
      std::lock_guard lk(mu_);
      peers_.push_back(peer);
      sockets_.push_back(weak);
      returned_++;
    });
    http::ServerOptions so;
    so.handler = rt;
    auto s = http::Server::Listen(so);
    ASSERT_TRUE(s);
    srv_ = std::move(*s);
    srv_->Start();
    url_ = "ws://127.0.0.1:" + std::to_string(srv_->Port()) + "/ws";
  }
  void TearDown() override {
    if (srv_) srv_->Close();
  }

  // The i-th socket served; the client's handshake may end before the
  // handler has listed it.
  std::shared_ptr<echoPeer> peer(size_t i) {
    for (int k = 0; k < 500; ++k) {
      {
        std::lock_guard lk(mu_);
        if (peers_.size() > i) return peers_[i];
      }
      std::this_thread::sleep_for(10ms);
    }
    std::lock_guard lk(mu_);
    return peers_.at(i);
  }
  // The peer's socket once it ended, or none after 5 s.
  static std::optional<CloseInfo> waitEnded(echoPeer& p) {
    std::unique_lock lk(p.mu);
    p.cv.wait_for(lk, 5s, [&] { return p.ended.has_value(); });
    return p.ended;
  }
  // Drops the peer's own hold; true once nothing else holds the socket.
  bool freed(size_t i) {
    std::weak_ptr<Socket> weak;
    (void)peer(i);
    {
      std::lock_guard lk(mu_);
      peers_.at(i)->sock.reset();
      weak = sockets_.at(i);
    }
    for (int k = 0; k < 500 && !weak.expired(); ++k) std::this_thread::sleep_for(10ms);
    return weak.expired();
  }

  std::unique_ptr<http::Server> srv_;
  std::string url_;
  std::mutex mu_;
  std::vector<std::shared_ptr<echoPeer>> peers_;
  std::vector<std::weak_ptr<Socket>> sockets_;
  int returned_ = 0;
};

int processThreads() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) n++;
  return n;
}

TEST_F(LoopSocket, ManySocketsHoldNoThreadsAndEchoBothWays) {
  auto first = Dial(base::Background(), url_);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE((*first)->Write(base::Background(), MessageType::kText, "warm"));
  ASSERT_TRUE((*first)->Read(base::Background()));
  // Dialled connections own a loop thread each: counted apart.
  int before = processThreads();
  std::vector<std::unique_ptr<Conn>> conns;
  constexpr int kSockets = 40;
  for (int i = 0; i < kSockets; ++i) {
    auto c = Dial(base::Background(), url_);
    ASSERT_TRUE(c) << c.error().message();
    conns.push_back(std::move(*c));
  }
  for (int i = 0; i < kSockets; ++i) {
    ASSERT_TRUE(conns[i]->Write(base::Background(), MessageType::kText, "m" + std::to_string(i)));
    auto m = conns[i]->Read(base::Background());
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->data, "echo m" + std::to_string(i));
  }
  {
    std::lock_guard lk(mu_);
    EXPECT_EQ(returned_, kSockets + 1);  // every handler went back to the server
  }
  // The server's worker threads that served the upgrades have gone: what
  // is left is one thread per dialled connection (and at most a couple a
  // pool or a sanitizer starts on its own; a thread per socket would be
  // twice as many).
  constexpr int kSlack = 2;
  int after = processThreads();
  for (int k = 0; k < 500 && after - before > kSockets + kSlack; ++k) {
    std::this_thread::sleep_for(10ms);
    after = processThreads();
  }
  EXPECT_LE(after - before, kSockets + kSlack);
  // Messages the owner queues on its own reach the client in order.
  auto p = peer(1);
  for (int i = 0; i < 5; ++i) p->push("n" + std::to_string(i));
  for (int i = 0; i < 5; ++i) {
    auto m = conns[0]->Read(base::Background());
    ASSERT_TRUE(m);
    EXPECT_EQ(m->data, "n" + std::to_string(i));
  }
}

TEST_F(LoopSocket, ReadingPausesUntilResumed) {
  auto c = Dial(base::Background(), url_);
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE((*c)->Write(base::Background(), MessageType::kText, "pause"));
  ASSERT_TRUE((*c)->Write(base::Background(), MessageType::kText, "later"));
  auto p = peer(0);
  std::this_thread::sleep_for(200ms);
  {
    std::lock_guard lk(p->mu);
    EXPECT_EQ(p->got, std::vector<std::string>{"pause"});
    p->pausing = false;
  }
  p->sock->Resume();
  auto m = (*c)->Read(base::Background());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, "echo later");
}

TEST_F(LoopSocket, ClosesTravelBothWaysAndFreeTheSocket) {
  // The server closes: the client reads the code, the owner hears it once.
  auto a = Dial(base::Background(), url_);
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE((*a)->Write(base::Background(), MessageType::kText, "close-me"));
  auto m = (*a)->Read(base::Background());
  ASSERT_FALSE(m);
  const auto* info = base::As<CloseInfo>(m.error());
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->code, 4001);
  EXPECT_EQ(info->reason, "bye");
  ASSERT_TRUE(waitEnded(*peer(0)));
  EXPECT_TRUE(freed(0));

  // The client closes.
  auto b = Dial(base::Background(), url_);
  ASSERT_TRUE(b) << b.error().message();
  ASSERT_TRUE((*b)->Write(base::Background(), MessageType::kText, "x"));
  ASSERT_TRUE((*b)->Read(base::Background()));
  ASSERT_TRUE((*b)->Close(kCloseGoingAway, "done"));
  auto why = waitEnded(*peer(1));
  ASSERT_TRUE(why);
  EXPECT_EQ(why->code, kCloseGoingAway);
  EXPECT_TRUE(freed(1));

  // The client vanishes without a close frame.
  auto c = Dial(base::Background(), url_);
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE((*c)->Write(base::Background(), MessageType::kText, "y"));
  ASSERT_TRUE((*c)->Read(base::Background()));
  c->reset();
  why = waitEnded(*peer(2));
  ASSERT_TRUE(why);
  EXPECT_EQ(why->code, kCloseAbnormal);
  EXPECT_TRUE(freed(2));
}

TEST_F(LoopSocket, TheServersShutdownEndsOpenSockets) {
  auto c = Dial(base::Background(), url_);
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE((*c)->Write(base::Background(), MessageType::kText, "x"));
  ASSERT_TRUE((*c)->Read(base::Background()));
  auto p = peer(0);
  std::thread stop([this] { (void)srv_->Shutdown(base::seconds(5)); });
  EXPECT_TRUE(waitEnded(*p));
  EXPECT_FALSE((*c)->Read(base::Background()));
  stop.join();
}

}  // namespace
}  // namespace tavmo::ws

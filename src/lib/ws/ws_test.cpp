#include "lib/ws/ws.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "lib/http/router.h"
#include "lib/http/server.h"
#include "lib/http/testclient_test.h"

namespace tavmo::ws {
namespace {

class WebSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    http::Router rt;
    rt.Get("/ws", [this](http::ResponseWriter& w, http::Request& r) {
      Options o;
      o.subprotocols = {"other", "chat"};
      auto c = Upgrade(w, r, o);
      if (!c) return;
      server_proto_ = (*c)->Subprotocol();
      while (true) {
        auto m = (*c)->Read(r.Context());
        if (!m) break;
        if (m->data == "close-me") {
          (void)(*c)->Close(4001, "bye");
          break;
        }
        if (!(*c)->Write(r.Context(), m->type, m->data)) break;
      }
    });
    http::ServerOptions so;
    so.handler = rt;
    auto s = http::Server::Listen(so);
    ASSERT_TRUE(s);
    srv_ = std::move(*s);
    srv_->Start();
    url_ = "ws://127.0.0.1:" + std::to_string(srv_->Port()) + "/ws";
  }
  void TearDown() override { srv_->Close(); }

  std::unique_ptr<http::Server> srv_;
  std::string url_;
  std::string server_proto_;
};

// Threads of this process named name.
int threadsNamed(const std::string& name) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(e.path() / "comm");
    std::string s;
    std::getline(comm, s);
    if (s == name) n++;
  }
  return n;
}

// The count of threads named name once it is want, or after 5 s.
int threadsNamedSettled(const std::string& name, int want) {
  int n = threadsNamed(name);
  for (int i = 0; i < 500 && n != want; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    n = threadsNamed(name);
  }
  return n;
}

TEST_F(WebSocket, ADialledConnectionOwnsItsLoopThread) {
  ASSERT_EQ(threadsNamed("ws-client"), 0);
  {
    auto c = Dial(base::Background(), url_);
    ASSERT_TRUE(c) << c.error().message();
    ASSERT_TRUE((*c)->Write(base::Background(), MessageType::kText, "x"));
    ASSERT_TRUE((*c)->Read(base::Background()));
    EXPECT_EQ(threadsNamed("ws-client"), 1);
  }
  // Joined with the connection. A joined thread may still be listed for a
  // moment: the kernel wakes the joiner before it drops the task.
  EXPECT_EQ(threadsNamedSettled("ws-client", 0), 0);
  EXPECT_FALSE(Dial(base::Background(), "ws://127.0.0.1:1/ws"));
  EXPECT_EQ(threadsNamedSettled("ws-client", 0), 0);  // and with a failed dial
}

TEST_F(WebSocket, AReadThatEndsWhileItsContextIsBeingCancelledOutlivesNothing) {
  auto dialled = Dial(base::Background(), url_);
  ASSERT_TRUE(dialled) << dialled.error().message();
  std::unique_ptr<Conn> conn = std::move(*dialled);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Registered first, so run first by the canceller: it holds the
  // canceller until the connection is gone (or 2 s, for a read that waits
  // for the canceller to be done).
  std::atomic<bool> cancelling{false}, written{false}, gone{false};
  auto reg = ctx.OnCancel([&] {
    cancelling = true;
    for (int i = 0; i < 200 && !gone; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  });
  std::string got;
  std::thread reader([&, ctx = ctx] {
    auto m = conn->Read(ctx);
    if (m) got = m->data;
    while (!written) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    (void)conn->Close(kCloseGoingAway, "");
    conn.reset();  // the connection and its loop end here
    gone = true;
  });
  while (base::detail::CallbackCount(ctx) < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::thread canceller([cancel = cancel] { cancel(); });
  while (!cancelling) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The echo ends the read while its cancel callback is taken but not run.
  EXPECT_TRUE(conn->Write(base::Background(), MessageType::kText, "late"));
  written = true;
  reader.join();
  canceller.join();
  EXPECT_EQ(got, "late");
}

TEST_F(WebSocket, EchoPingAndCloseCodes) {
  std::atomic<int> pongs{0};
  Options o;
  o.subprotocols = {"chat"};
  o.on_pong = [&](std::string_view p) {
    if (p == "hey") pongs++;
  };
  auto c = Dial(base::Background(), url_, o);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ((*c)->Subprotocol(), "chat");

  ASSERT_TRUE((*c)->Write(base::Background(), MessageType::kText, "hello"));
  auto m = (*c)->Read(base::Background());
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->type, MessageType::kText);
  EXPECT_EQ(m->data, "hello");
  EXPECT_EQ(server_proto_, "chat");

  std::string bin("\x00\x01\xff", 3);
  bin += std::string(200000, 'b');  // spans several frames
  ASSERT_TRUE((*c)->Ping(base::Background(), "hey"));
  ASSERT_TRUE((*c)->Write(base::Background(), MessageType::kBinary, bin));
  m = (*c)->Read(base::Background());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, MessageType::kBinary);
  EXPECT_TRUE(m->data == bin);
  EXPECT_EQ(pongs.load(), 1);

  // A read that waits past its context ends with the context's error.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), base::milliseconds(100));
  auto timed = Dial(base::Background(), url_, o);
  ASSERT_TRUE(timed);
  auto none = (*timed)->Read(ctx);
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), base::kErrDeadlineExceeded)) << none.error().message();
  cancel();

  ASSERT_TRUE((*c)->Write(base::Background(), MessageType::kText, "close-me"));
  auto closed = (*c)->Read(base::Background());
  ASSERT_FALSE(closed);
  EXPECT_TRUE(base::Is(closed.error(), kErrClosed));
  const auto* info = base::As<CloseInfo>(closed.error());
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->code, 4001);
  EXPECT_EQ(info->reason, "bye");
}

TEST_F(WebSocket, RefusesBadAndCrossOriginUpgrades) {
  http::testing::RawConn plain(srv_->Port());
  ASSERT_TRUE(plain.Send("GET /ws HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto r = plain.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);

  std::string upgrade =
      "GET /ws HTTP/1.1\r\nHost: files.example\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
  http::testing::RawConn cross(srv_->Port());
  ASSERT_TRUE(cross.Send(upgrade + "Origin: https://evil.example\r\n\r\n"));
  r = cross.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);

  http::testing::RawConn same(srv_->Port());
  ASSERT_TRUE(same.Send(upgrade + "Origin: https://files.example\r\n\r\n"));
  r = same.Read(true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 101);
  EXPECT_EQ(r->header.Get("Sec-WebSocket-Accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");

  EXPECT_FALSE(Dial(base::Background(), "http://127.0.0.1/ws"));
}

// wss:// against the server's TLS listener, with a throwaway certificate.
TEST(WebSocketTLS, EchoOverVerifiedTLS) {
  char tmpl[] = "/tmp/tavmo-ws-tls-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + dir +
                    "/key.pem -out " + dir + "/cert.pem -days 1 -subj /CN=localhost "
                    "-addext subjectAltName=DNS:localhost,IP:127.0.0.1 >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "openssl command not available to make a test certificate";
  http::Router rt;
  rt.Get("/ws", [](http::ResponseWriter& w, http::Request& r) {
    auto c = Upgrade(w, r);
    if (!c) return;
    auto m = (*c)->Read(r.Context());
    if (m) (void)(*c)->Write(r.Context(), m->type, "tls:" + m->data + (r.tls ? ":secure" : ""));
    (void)(*c)->Close(kCloseNormal, "");
  });
  http::ServerOptions so;
  so.handler = rt;
  so.tls_cert_file = dir + "/cert.pem";
  so.tls_key_file = dir + "/key.pem";
  auto s = http::Server::Listen(so);
  ASSERT_TRUE(s) << s.error().message();
  (*s)->Start();
  std::string url = "wss://localhost:" + std::to_string((*s)->Port()) + "/ws";

  Options o;
  o.ca_file = dir + "/cert.pem";
  auto c = Dial(base::Background(), url, o);
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE((*c)->Write(base::Background(), MessageType::kText, "hi"));
  auto m = (*c)->Read(base::Background());
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->data, "tls:hi:secure");
  auto end = (*c)->Read(base::Background());
  ASSERT_FALSE(end);
  EXPECT_TRUE(base::Is(end.error(), kErrClosed));

  // The system roots do not know the throwaway certificate.
  EXPECT_FALSE(Dial(base::Background(), url));
  (*s)->Close();
  std::system(("rm -rf " + dir).c_str());
}

}  // namespace
}  // namespace tavmo::ws

namespace tavmo::ws {
namespace {

// An open WebSocket whose handler reads with a context the server never
// cancels still lets Shutdown finish early: the server tracks the hijacked
// connection and ends it when shutdown begins.
TEST(WebSocketShutdown, HijackedConnectionsAreTrackedAndEnded) {
  std::atomic<bool> returned{false};
  std::atomic<int> open{0};
  http::Router rt;
  rt.Get("/ws", [&](http::ResponseWriter& w, http::Request& r) {
    auto c = Upgrade(w, r, {});
    if (!c) return;
    open++;
    while ((*c)->Read(base::Background())) {
    }
    returned = true;
  });
  http::ServerOptions so;
  so.handler = rt;
  auto s = http::Server::Listen(so);
  ASSERT_TRUE(s);
  (*s)->Start();
  auto c = Dial(base::Background(), "ws://127.0.0.1:" + std::to_string((*s)->Port()) + "/ws");
  ASSERT_TRUE(c) << c.error().message();
  for (int i = 0; i < 2000 && open == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(open.load(), 1);
  EXPECT_EQ((*s)->ActiveConnections(), 1u);  // counted though hijacked
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE((*s)->Shutdown(base::seconds(30)));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(15));
  EXPECT_TRUE(returned);
  auto m = (*c)->Read(base::Background());
  EXPECT_FALSE(m);
}

// Hijacks while the watchdog arms client-gone watches (handlers that ran
// a while first) must never touch the stream the hijack moved away.
TEST(WebSocketShutdown, HijackAfterWatchIsArmed) {
  http::Router rt;
  rt.Get("/ws", [&](http::ResponseWriter& w, http::Request& r) {
    std::this_thread::sleep_for(std::chrono::milliseconds(60));  // past the watch delay
    auto c = Upgrade(w, r, {});
    if (!c) return;
    while (true) {
      auto m = (*c)->Read(r.Context());
      if (!m || !(*c)->Write(r.Context(), m->type, m->data)) break;
    }
  });
  http::ServerOptions so;
  so.handler = rt;
  auto s = http::Server::Listen(so);
  ASSERT_TRUE(s);
  (*s)->Start();
  std::string url = "ws://127.0.0.1:" + std::to_string((*s)->Port()) + "/ws";
  std::vector<std::thread> ts;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; t++)
    ts.emplace_back([&] {
      for (int i = 0; i < 5; i++) {
        auto c = Dial(base::Background(), url);
        if (!c || !(*c)->Write(base::Background(), MessageType::kText, "a")) continue;
        auto m = (*c)->Read(base::Background());
        if (m && m->data == "a") good++;
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(good.load(), 40);
  (*s)->Close();
}

}  // namespace
}  // namespace tavmo::ws

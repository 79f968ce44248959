// The change stream against a scripted realtime peer: the ticket as the
// socket's only credential, the watch and its acknowledgement, changes
// handed on, roots changed while connected, servers without a stream, a
// refused token, an oversized message, the back-off's bounds, and the
// stateless change query.
#include "cmd/cliclient/stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "cmd/cliclient/fakeserver_test.h"
#include "lib/http/router.h"
#include "lib/http/server.h"
#include "lib/ws/ws.h"

namespace tavmo::cliclient {
namespace {

using namespace std::chrono_literals;
using testing::FakeServer;
using testing::Seen;

// A realtime peer: the ticket route answers ticketStatus, the socket
// acknowledges watches when ack is on and sends what a test queues.
class RealtimePeer {
 public:
  std::atomic<int> ticketStatus{200};
  std::atomic<bool> ack{true};
  std::atomic<int> tickets{0};

  RealtimePeer() {
    http::Router rt;
    rt.Post("/api/files/ws-ticket", [this](http::ResponseWriter& w, http::Request& r) {
      ++tickets;
      std::lock_guard lock(mu_);
      authHeaders_.push_back(r.header.Get("Authorization"));
      if (ticketStatus != 200) {
        FakeServer::Reply(w, ticketStatus, R"({"error":"nope"})");
        return;
      }
      FakeServer::Reply(w, 200, R"({"ticket":"t+k/1"})");
    });
    rt.Get("/api/ws", [this](http::ResponseWriter& w, http::Request& r) {
      {
        std::lock_guard lock(mu_);
        wsTargets_.push_back(r.request_uri);
        wsAuth_.push_back(r.header.Get("Authorization"));
      }
      auto c = ws::Upgrade(w, r);
      if (!c) return;
      std::shared_ptr<ws::Conn> conn(std::move(*c));
      {
        std::lock_guard lock(mu_);
        conn_ = conn;
      }
      for (;;) {
        auto m = conn->Read(r.Context());
        if (!m) break;
        {
          std::lock_guard lock(mu_);
          watches_.push_back(m->data);
        }
        if (ack) (void)conn->Write(r.Context(), ws::MessageType::kText, R"({"type":"watching","roots":[]})");
      }
      std::lock_guard lock(mu_);
      if (conn_ == conn) conn_.reset();
    });
    http::ServerOptions so;
    so.addr = "127.0.0.1:0";
    so.handler = rt;
    auto s = http::Server::Listen(so);
    EXPECT_TRUE(s);
    srv_ = std::move(*s);
    srv_->Start();
  }
  ~RealtimePeer() { srv_->Close(); }

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(srv_->Port()); }
  Client client() const { return New(Settings{URL(), "secret-token", "", "", false}); }
  // Sends text on the open socket.
  bool Send(const std::string& text) {
    std::shared_ptr<ws::Conn> c;
    {
      std::lock_guard lock(mu_);
      c = conn_;
    }
    return c && c->Write(base::Background(), ws::MessageType::kText, text);
  }
  std::vector<std::string> Watches() {
    std::lock_guard lock(mu_);
    return watches_;
  }
  std::vector<std::string> WSTargets() {
    std::lock_guard lock(mu_);
    return wsTargets_;
  }
  std::vector<std::string> WSAuth() {
    std::lock_guard lock(mu_);
    return wsAuth_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> authHeaders_, wsTargets_, wsAuth_, watches_;
  std::shared_ptr<ws::Conn> conn_;
  std::unique_ptr<http::Server> srv_;
};

// The states a stream reported, in order, for a test to wait on.
struct StateLog {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> seen;
  void Add(const std::string& s, const std::string& d) {
    std::lock_guard lock(mu);
    seen.emplace_back(s, d);
  }
  std::vector<std::pair<std::string, std::string>> Get() {
    std::lock_guard lock(mu);
    return seen;
  }
  // Waits (at most 20 s) for a report of state whose detail holds part.
  bool WaitFor(const std::string& state, const std::string& part = "", size_t nth = 1) {
    for (int i = 0; i < 2000; ++i) {
      size_t n = 0;
      for (const auto& [s, d] : Get()) n += s == state && d.find(part) != std::string::npos;
      if (n >= nth) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

template <class F>
bool eventually(F f) {
  for (int i = 0; i < 2000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A stream running on its own thread until the test ends.
struct Running {
  ChangeStream& s;
  std::pair<base::Context, base::CancelFunc> ctx = base::WithCancel(base::Background());
  std::atomic<bool> returned{false};
  std::thread t;
  explicit Running(ChangeStream& stream) : s(stream) {
    t = std::thread([this] {
      s.Run(ctx.first);
      returned = true;
    });
  }
  ~Running() {
    ctx.second();
    t.join();
  }
};

TEST(ChangeStream, WatchesWithTheTicketAloneAndHandsOnChanges) {
  RealtimePeer peer;
  ChangeStream s(peer.client());
  StateLog log;
  std::mutex mu;
  std::vector<TreeChange> changes;
  std::atomic<int> connected{0};
  s.OnState = [&](const StreamState& st, const std::string& d) { log.Add(st, d); };
  s.OnChange = [&](const TreeChange& tc) {
    std::lock_guard lock(mu);
    changes.push_back(tc);
  };
  s.OnConnected = [&] { ++connected; };
  s.SetRoots({"docs://b", "docs://a"});
  Running run(s);
  ASSERT_TRUE(log.WaitFor("connected", "watching 2 folder(s)"));
  EXPECT_EQ(s.State(), "connected");
  ASSERT_EQ(peer.WSTargets().size(), 1u);
  EXPECT_EQ(peer.WSTargets()[0], "/api/ws?ticket=t%2Bk%2F1");
  EXPECT_EQ(peer.WSAuth()[0], "");  // the ticket is the socket's credential
  EXPECT_EQ(nlohmann::json::parse(peer.Watches().at(0)),
            nlohmann::json::parse(R"({"type":"watch","paths":["docs://a","docs://b"]})"));

  ASSERT_TRUE(peer.Send(R"({"type":"tree_change","root":"docs://a","dirs":["sub"],"action":"upload","name":"x"})"));
  ASSERT_TRUE(peer.Send("not json"));
  ASSERT_TRUE(peer.Send(R"({"type":"presence"})"));
  ASSERT_TRUE(peer.Send(R"({"type":"tree_change","root":"docs://b","overflow":true})"));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return changes.size() == 2;
  }));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(changes[0].Root, "docs://a");
    EXPECT_EQ(changes[0].Dirs, std::vector<std::string>{"sub"});
    EXPECT_EQ(changes[0].Action, "upload");
    EXPECT_EQ(changes[0].Name, "x");
    EXPECT_TRUE(changes[1].Overflow);
  }

  // The same roots in another order send nothing; a changed set sends one
  // watch with the newest roots, and no second "connected" report.
  s.SetRoots({"docs://a", "docs://b"});
  s.SetRoots({"docs://c"});
  s.SetRoots({"docs://c", "docs://d"});
  ASSERT_TRUE(eventually([&] {
    auto w = peer.Watches();
    return nlohmann::json::parse(w.back())["paths"] == nlohmann::json::array({"docs://c", "docs://d"});
  }));
  std::this_thread::sleep_for(200ms);
  EXPECT_LE(peer.Watches().size(), 3u);
  size_t reports = 0;
  for (const auto& [st, d] : log.Get()) reports += st == "connected";
  EXPECT_EQ(reports, 1u);
  EXPECT_EQ(connected, 1);
}

TEST(ChangeStream, AnEmptyRootSetIsAnEmptyList) {
  RealtimePeer peer;
  ChangeStream s(peer.client());
  StateLog log;
  s.OnState = [&](const StreamState& st, const std::string& d) { log.Add(st, d); };
  Running run(s);
  ASSERT_TRUE(log.WaitFor("connected", "watching 0 folder(s)"));
  EXPECT_EQ(peer.Watches().at(0), R"({"paths":[],"type":"watch"})");
}

TEST(ChangeStream, ServersWithoutAStreamPutItInPollingAndItTriesAgain) {
  for (int status : {404, 405, 503}) {
    RealtimePeer peer;
    peer.ticketStatus = status;
    ChangeStream s(peer.client());
    s.UnsupportedRetry = 50ms;
    StateLog log;
    s.OnState = [&](const StreamState& st, const std::string& d) { log.Add(st, d); };
    Running run(s);
    ASSERT_TRUE(log.WaitFor("polling", "no change stream: HTTP " + std::to_string(status), 2)) << status;
    EXPECT_GE(peer.tickets, 2);
  }
  // A socket that never acknowledges the watch.
  RealtimePeer quiet;
  quiet.ack = false;
  ChangeStream s(quiet.client());
  s.AckTimeout = 100ms;
  s.UnsupportedRetry = 1h;
  StateLog log;
  s.OnState = [&](const StreamState& st, const std::string& d) { log.Add(st, d); };
  Running run(s);
  ASSERT_TRUE(log.WaitFor("polling", "the server did not acknowledge the watch"));
  EXPECT_EQ(s.State(), "polling");
}

TEST(ChangeStream, ARefusedTokenStopsItOnce) {
  RealtimePeer peer;
  peer.ticketStatus = 401;
  ChangeStream s(peer.client());
  std::atomic<int> refused{0};
  StateLog log;
  s.OnState = [&](const StreamState& st, const std::string& d) { log.Add(st, d); };
  s.OnUnauthorized = [&](const base::Error&) { ++refused; };
  Running run(s);
  ASSERT_TRUE(eventually([&] { return run.returned.load(); }));
  EXPECT_EQ(refused, 1);
  EXPECT_EQ(peer.tickets, 1);
  ASSERT_EQ(log.Get().size(), 1u);
  EXPECT_EQ(log.Get()[0].first, "offline");
  EXPECT_NE(log.Get()[0].second.find("401"), std::string::npos) << log.Get()[0].second;
}

TEST(ChangeStream, AnOversizedMessageEndsTheConnectionAndItReconnects) {
  RealtimePeer peer;
  ChangeStream s(peer.client());
  s.MaxBackoff = 20ms;
  StateLog log;
  s.OnState = [&](const StreamState& st, const std::string& d) { log.Add(st, d); };
  Running run(s);
  ASSERT_TRUE(log.WaitFor("connected"));
  // Exactly 1 MiB passes; one byte more does not.
  std::string fits = R"({"type":"x","pad":")";
  fits += std::string((1 << 20) - fits.size() - 2, 'a') + "\"}";
  ASSERT_EQ(fits.size(), size_t{1} << 20);
  ASSERT_TRUE(peer.Send(fits));
  std::string big = R"({"type":"x","pad":")";
  big += std::string((1 << 20) - big.size() - 1, 'a') + "\"}";
  ASSERT_TRUE(peer.Send(big));
  ASSERT_TRUE(log.WaitFor("offline", "connection lost: "));
  EXPECT_NE(log.Get().back().second.find("; retrying in 0s"), std::string::npos) << log.Get().back().second;
  ASSERT_TRUE(log.WaitFor("connected", "", 2));
  EXPECT_EQ(peer.tickets, 2);
}

TEST(ChangeStream, BackoffDoublesWithinItsBoundsAndAddressesFollowTheScheme) {
  for (int n = 1; n <= 14; ++n) {
    const double base = std::min(60.0, static_cast<double>(int64_t{1} << std::min(n - 1, 10)));
    for (int i = 0; i < 200; ++i) {
      double got = std::chrono::duration<double>(backoff(n, base::seconds(60))).count();
      ASSERT_GE(got, base * 0.8 - 1e-9) << n;
      ASSERT_LT(got, base * 1.2) << n;
      ASSERT_LT(got, 72.0);
    }
  }
  EXPECT_EQ(webSocketURL("https://host/base"), "wss://host/base/api/ws");
  EXPECT_EQ(webSocketURL("https://host/base/"), "wss://host/base/api/ws");
  EXPECT_EQ(webSocketURL("http://host"), "ws://host/api/ws");
}

TEST(Changes, CursorsAndServersThatCannotTell) {
  std::string answer = R"({"cursor":"c1","changed":true})";
  int status = 200;
  FakeServer srv([&](http::ResponseWriter& w, const Seen&) { FakeServer::Reply(w, status, answer); });
  Client c = New(Settings{srv.URL(), "t", "", "", false});
  auto got = c.Changes(base::Background(), "docs://a/./b", "");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->first, "c1");
  EXPECT_TRUE(got->second);
  EXPECT_EQ(srv.Requests().back().target, "/api/files/manager?action=changes&path=docs%3A%2F%2Fa%2Fb");
  got = c.Changes(base::Background(), "docs://a", "c1");
  ASSERT_TRUE(got);
  EXPECT_NE(srv.Requests().back().target.find("&since=c1"), std::string::npos);

  answer = R"({"changed":false})";
  got = c.Changes(base::Background(), "docs://a", "");
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), ErrNoChangeQuery));
  status = 501;
  answer = R"({"error":"action not implemented: changes"})";
  got = c.Changes(base::Background(), "docs://a", "");
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), ErrNoChangeQuery));
  status = 403;
  got = c.Changes(base::Background(), "docs://a", "");
  ASSERT_FALSE(got);
  EXPECT_FALSE(base::Is(got.error(), ErrNoChangeQuery));
  EXPECT_FALSE(c.Changes(base::Background(), "nopath", ""));
}

}  // namespace
}  // namespace tavmo::cliclient

// The realtime socket through the real executable: tickets that work once,
// folder changes and presence over a subscribed socket, token presence,
// watches, origin and socket caps, and tickets kept out of the log.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/ws/ws.h"
#include "support/fm_server.h"

namespace {

using json = nlohmann::json;
using tavmo::testproc::Answer;
using tavmo::testproc::FmServer;
using tavmo::testproc::Send;

std::string liveForm(const std::string& folder, const std::string& name) {
  return "--liveS\r\nContent-Disposition: form-data; name=\"path\"\r\n\r\n" + folder +
         "\r\n--liveS\r\nContent-Disposition: form-data; name=\"file[]\"; filename=\"" + name + "\"\r\n\r\nbody of " +
         name + "\r\n--liveS--\r\n";
}

void liveUpload(FmServer& srv, const std::string& cookie, const std::string& folder, const std::string& name) {
  auto a = Send(srv.port(), "POST", "/api/files/manager?q=upload",
                cookie + "Content-Type: multipart/form-data; boundary=liveS\r\n", liveForm(folder, name));
  ASSERT_EQ(a.status, 200) << a.body;
}

// The upgrade request as raw HTTP, for the refusals before switching.
Answer liveUpgrade(FmServer& srv, const std::string& target, const std::string& headers) {
  return Send(srv.port(), "GET", target,
              headers + "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n");
}

// A dialled socket whose messages a thread of its own reads into a queue
// (a read cut short by a deadline would end the connection).
class LiveSocket {
 public:
  explicit LiveSocket(std::unique_ptr<tavmo::ws::Conn> c) : conn(std::move(c)) {
    reader_ = std::thread([this] {
      for (;;) {
        auto m = conn->Read(tavmo::base::Background());
        std::lock_guard lk(mu_);
        if (!m) {
          ended_ = true;
          cv_.notify_all();
          return;
        }
        q_.push_back(json::parse(m->data, nullptr, false));
        cv_.notify_all();
      }
    });
  }
  ~LiveSocket() {
    (void)conn->Close(tavmo::ws::kCloseNormal, "");
    if (reader_.joinable()) reader_.join();
  }

  void send(const json& j) {
    ASSERT_TRUE(conn->Write(tavmo::base::Background(), tavmo::ws::MessageType::kText, j.dump()));
  }
  // The next message within timeout, or none.
  std::optional<json> next(std::chrono::milliseconds timeout = std::chrono::milliseconds(2000)) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, timeout, [this] { return !q_.empty() || ended_; }) || q_.empty()) return std::nullopt;
    json m = std::move(q_.front());
    q_.pop_front();
    return m;
  }
  // Messages of type until one matches want (or the timeout passes).
  std::optional<json> until(const std::string& type, std::chrono::milliseconds timeout,
                            const std::function<bool(const json&)>& want = {}) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      auto m = next(left);
      if (!m) return std::nullopt;
      if ((*m)["type"] == type && (!want || want(*m))) return m;
    }
    return std::nullopt;
  }

  std::unique_ptr<tavmo::ws::Conn> conn;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<json> q_;
  bool ended_ = false;
  std::thread reader_;
};

std::unique_ptr<LiveSocket> liveDial(const std::string& url,
                                     std::vector<std::pair<std::string, std::string>> headers = {}) {
  tavmo::ws::Options o;
  o.headers = std::move(headers);
  auto c = tavmo::ws::Dial(tavmo::base::Background(), url, o);
  if (!c) return nullptr;
  return std::make_unique<LiveSocket>(std::move(*c));
}

json liveTicket(FmServer& srv, const std::string& auth) {
  auto a = Send(srv.port(), "POST", "/api/files/ws-ticket", auth);
  EXPECT_EQ(a.status, 200) << a.body;
  return json::parse(a.body, nullptr, false);
}

std::string liveCookieValue(const std::string& cookieLine) {
  std::string v = cookieLine.substr(std::string("Cookie: ").size());
  return v.substr(0, v.find("\r\n"));
}

TEST(LiveSocket, TicketsChangesPresenceAndWatches) {
  FmServer srv("live_socket");
  std::filesystem::create_directories(srv.root() / "files/a/b");
  srv.Start();
  const std::string admin = srv.SignIn("admin");

  json t = liveTicket(srv, admin);
  ASSERT_TRUE(t["ticket"].is_string()) << t;
  const std::string ticket = t["ticket"];
  EXPECT_TRUE(std::regex_match(ticket, std::regex("[0-9a-f]{64}"))) << ticket;
  EXPECT_EQ(t["ws_url"], "ws://127.0.0.1:" + std::to_string(srv.port()) + "/api/ws");
  auto sock = liveDial(t["ws_url"].get<std::string>() + "?ticket=" + ticket);
  ASSERT_TRUE(sock);
  // A ticket works once.
  auto again = liveUpgrade(srv, "/api/ws?ticket=" + ticket, "");
  EXPECT_EQ(again.status, 401);
  EXPECT_EQ(again.body, "invalid or expired ticket");

  sock->send({{"type", "subscribe"}, {"path", "Files://"}});
  auto first = sock->next();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, json::parse(R"({"type":"presence","path":"Files://","users":[]})"));
  sock->send({{"type", "ping"}});
  EXPECT_EQ(sock->until("pong", std::chrono::seconds(2)), json({{"type", "pong"}}));

  liveUpload(srv, admin, "Files://", "x.txt");
  auto change = sock->until("change", std::chrono::seconds(1));
  ASSERT_TRUE(change);
  EXPECT_EQ(*change, json::parse(R"({"type":"change","path":"Files://","action":"upload","name":"x.txt"})"));

  // A burst is coalesced: a few messages, the last one counting the rest.
  std::this_thread::sleep_for(std::chrono::milliseconds(1600));
  {
    // Four writers at once, so the burst stays short on a busy machine.
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; w++)
      writers.emplace_back([&, w] {
        for (int i = w; i < 20; i += 4) liveUpload(srv, admin, "Files://", "burst" + std::to_string(i) + ".txt");
      });
    for (auto& th : writers) th.join();
  }
  // Folder sizes recounted after the burst come as a derived "modify" of
  // the folder itself; the uploads are the rest.
  std::vector<json> changes;
  while (auto m = sock->until("change", std::chrono::milliseconds(2500)))
    if ((*m)["action"] == "upload") changes.push_back(*m);
  ASSERT_FALSE(changes.empty());
  EXPECT_LE(changes.size(), 4u);
  EXPECT_TRUE(changes.back().contains("count")) << changes.back();

  // A token client shows as its own entry, marked with its label.
  auto made = Send(srv.port(), "POST", "/api/tokens", admin + "Content-Type: application/json\r\n",
                   R"({"label":"Build agent - nightly","scopes":"read,write"})");
  ASSERT_EQ(made.status, 201) << made.body;
  json tok = json::parse(made.body);
  const std::string bearer = "Authorization: Bearer " + tok["token"].get<std::string>() + "\r\n";
  const int64_t tokenID = tok["row"]["id"];
  json bt = liveTicket(srv, bearer);
  auto bot = liveDial(bt["ws_url"].get<std::string>() + "?ticket=" + bt["ticket"].get<std::string>());
  ASSERT_TRUE(bot);
  bot->send({{"type", "subscribe"}, {"path", "Files://"}});
  auto botFirst = bot->next();
  ASSERT_TRUE(botFirst);
  EXPECT_EQ((*botFirst)["users"].size(), 1u) << *botFirst;
  auto seen = sock->until("presence", std::chrono::seconds(2), [](const json& m) { return !m["users"].empty(); });
  ASSERT_TRUE(seen);
  ASSERT_EQ((*seen)["users"].size(), 1u);
  const json& entry = (*seen)["users"][0];
  EXPECT_TRUE(entry["name"].get<std::string>().ends_with(" (Build agent)")) << entry;
  EXPECT_EQ(entry["uid"], "1/tok-" + std::to_string(tokenID) + "-Build agent - nightly");

  // Watches: refused paths listed, accepted ones reported by folder.
  bot->send({{"type", "watch"}, {"paths", {"Files://a", "Files://a/../b", "Nope://"}}});
  auto watching = bot->until("watching", std::chrono::seconds(2));
  ASSERT_TRUE(watching);
  EXPECT_EQ(watching->dump(),
            R"({"errors":[{"error":"not_found","path":"Files://a/../b"},{"error":"not_found","path":"Nope://"}],"roots":["Files://a"],"type":"watching"})");
  liveUpload(srv, admin, "Files://a/b", "y.txt");
  auto tree = bot->until("tree_change", std::chrono::seconds(2));
  ASSERT_TRUE(tree);
  EXPECT_EQ(*tree, json::parse(R"({"type":"tree_change","root":"Files://a","dirs":["b"],"action":"upload","name":"y.txt"})"));
  // A refused subscribe answers an error and leaves the socket where it was.
  bot->send({{"type", "subscribe"}, {"path", "Files://x/../y"}});
  auto refused = bot->until("error", std::chrono::seconds(2));
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, json::parse(R"({"type":"error","path":"Files://x/../y","error":"not_found"})"));

  // The log never holds a ticket.
  EXPECT_EQ(srv.log().find(ticket), std::string::npos);
  EXPECT_EQ(srv.log().find(bt["ticket"].get<std::string>()), std::string::npos);
}

TEST(LiveSocket, RefusalsBeforeTheUpgrade) {
  FmServer srv("live_refusals");
  srv.Start();
  const std::string admin = srv.SignIn("admin");
  struct Case {
    const char* what;
    std::string target, headers;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"no ticket, no session", "/api/ws", "", 401, "unauthorized"},
      {"no ticket, no session, another origin", "/api/ws", "Origin: http://evil.example\r\n", 403, ""},
      {"unknown ticket", "/api/ws?ticket=" + std::string(64, 'a'), "", 401, "invalid or expired ticket"},
      {"a session from another origin", "/api/ws", admin + "Origin: http://evil.example\r\n", 403, ""},
  };
  for (const auto& c : cases) {
    auto a = liveUpgrade(srv, c.target, c.headers);
    EXPECT_EQ(a.status, c.status) << c.what << ": " << a.body;
    if (!c.body.empty()) {
      EXPECT_EQ(a.body, c.body) << c.what;
    }
  }
  EXPECT_EQ(Send(srv.port(), "POST", "/api/files/ws-ticket", "").status, 401);

  // The session's own origin may open sockets, 64 of them per account.
  const std::string url = "ws://127.0.0.1:" + std::to_string(srv.port()) + "/api/ws";
  std::vector<std::unique_ptr<LiveSocket>> open;
  for (int i = 0; i < 64; i++) {
    auto s = liveDial(url, {{"Cookie", liveCookieValue(admin)}});
    ASSERT_TRUE(s) << i;
    open.push_back(std::move(s));
  }
  auto over = liveUpgrade(srv, "/api/ws", admin);
  EXPECT_EQ(over.status, 503) << over.body;
  EXPECT_NE(over.body.find("too_many_sockets"), std::string::npos) << over.body;
  // Closing one makes room again.
  open.pop_back();
  std::unique_ptr<LiveSocket> room;
  for (int i = 0; i < 50 && !room; i++) {
    room = liveDial(url, {{"Cookie", liveCookieValue(admin)}});
    if (!room) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(room);
}

}  // namespace

// The realtime socket through the real executable: tickets that work once,
// folder changes and presence over a subscribed socket, token presence,
// watches, origin and socket caps, and tickets kept out of the log; with
// python3-websockets (tests/tools/wsprobe.py) as the peer, the sockets of a
// disabled account closed with 1008 and wss:// behind a TLS proxy (nginx).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <thread>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/ws/ws.h"
#include "support/command.h"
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
  std::optional<json> next(std::chrono::milliseconds timeout = std::chrono::milliseconds(20000)) {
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
  EXPECT_EQ(sock->until("pong", std::chrono::seconds(30)), json({{"type", "pong"}}));

  liveUpload(srv, admin, "Files://", "x.txt");
  auto change = sock->until("change", std::chrono::seconds(30));
  ASSERT_TRUE(change);
  EXPECT_EQ(*change, json::parse(R"({"type":"change","path":"Files://","action":"upload","name":"x.txt"})"));

  // A burst is coalesced: the uploads held back in a window are told
  // together, with their number. How the burst splits into windows depends
  // on how fast the machine runs it (the hub's own tests pin the windows
  // on a manual clock), so this judges what every split has in common:
  // the messages account for all twenty uploads, and none is told alone
  // twice.
  std::this_thread::sleep_for(std::chrono::milliseconds(1600));
  {
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; w++)
      writers.emplace_back([&, w] {
        for (int i = w; i < 20; i += 4) liveUpload(srv, admin, "Files://", "burst" + std::to_string(i) + ".txt");
      });
    for (auto& th : writers) th.join();
  }
  // Folder sizes recounted after the burst come as a derived "modify" of
  // the folder itself, alone or in a batch with the last uploads (a batch
  // of mixed changes names no entry and takes the last one's action).
  json heard = json::array();
  std::set<std::string> named;
  int64_t told = 0;
  bool twice = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (told < 20 && std::chrono::steady_clock::now() < deadline) {
    auto m = sock->until("change", std::chrono::seconds(5));
    if (!m) continue;
    heard.push_back(*m);
    const int64_t n = m->value("count", int64_t{1});
    if (m->contains("name")) {
      if ((*m)["action"] != "upload") continue;
      if (n == 1 && !named.insert((*m)["name"].get<std::string>()).second) twice = true;
    } else if (n == 1) {
      continue;  // the folder's own modify
    }
    told += n;
  }
  EXPECT_GE(told, 20) << heard;
  EXPECT_FALSE(twice) << heard;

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
  auto seen = sock->until("presence", std::chrono::seconds(30), [](const json& m) { return !m["users"].empty(); });
  ASSERT_TRUE(seen);
  ASSERT_EQ((*seen)["users"].size(), 1u);
  const json& entry = (*seen)["users"][0];
  EXPECT_TRUE(entry["name"].get<std::string>().ends_with(" (Build agent)")) << entry;
  EXPECT_EQ(entry["uid"], "1/tok-" + std::to_string(tokenID) + "-Build agent - nightly");

  // Watches: refused paths listed, accepted ones reported by folder.
  bot->send({{"type", "watch"}, {"paths", {"Files://a", "Files://a/../b", "Nope://"}}});
  auto watching = bot->until("watching", std::chrono::seconds(30));
  ASSERT_TRUE(watching);
  EXPECT_EQ(watching->dump(),
            R"({"errors":[{"error":"not_found","path":"Files://a/../b"},{"error":"not_found","path":"Nope://"}],"roots":["Files://a"],"type":"watching"})");
  liveUpload(srv, admin, "Files://a/b", "y.txt");
  auto tree = bot->until("tree_change", std::chrono::seconds(30));
  ASSERT_TRUE(tree);
  EXPECT_EQ(*tree, json::parse(R"({"type":"tree_change","root":"Files://a","dirs":["b"],"action":"upload","name":"y.txt"})"));
  // A refused subscribe answers an error and leaves the socket where it was.
  bot->send({{"type", "subscribe"}, {"path", "Files://x/../y"}});
  auto refused = bot->until("error", std::chrono::seconds(30));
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

// tests/tools/wsprobe.py under Debian's python3: each line it prints is one
// JSON object (a message of the server, or the probe's own open, refused or
// closed), and each line written to it is sent as a text message.
class Probe {
 public:
  // Why the probe cannot run here, or "".
  static std::string Missing() {
    auto r = tavmo::testcmd::Run({"/usr/bin/python3", "-c", "import websockets"}, "", std::chrono::seconds(20));
    return r.code == 0 ? "" : "python3-websockets is not installed (scripts/deps.sh installs it): " + r.out;
  }

  explicit Probe(const std::string& url, const std::vector<std::string>& args = {}) : child_(argv(url, args)) {}

  void send(const json& j) { child_.Write(j.dump() + "\n"); }
  // The next line within timeout, parsed, or none.
  std::optional<json> next(std::chrono::milliseconds timeout = std::chrono::milliseconds(20000)) {
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const std::string& out = child_.Output();
      size_t nl = out.find('\n', pos_);
      if (nl != std::string::npos) {
        json j = json::parse(out.substr(pos_, nl - pos_), nullptr, false);
        pos_ = nl + 1;
        return j;
      }
      if (std::chrono::steady_clock::now() >= end) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // Lines until one matches want, within timeout.
  std::optional<json> until(const std::function<bool(const json&)>& want,
                            std::chrono::milliseconds timeout = std::chrono::milliseconds(20000)) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      auto m = next(left);
      if (!m) return std::nullopt;
      if (want(*m)) return m;
    }
    return std::nullopt;
  }
  std::optional<json> type(const std::string& t, std::chrono::milliseconds timeout = std::chrono::milliseconds(20000)) {
    return until([&](const json& m) { return m.value("type", "") == t; }, timeout);
  }
  std::optional<json> probe(const std::string& what,
                            std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
    return until([&](const json& m) { return m.value("probe", "") == what || m.value("probe", "") == "failed"; },
                 timeout);
  }
  std::string output() { return child_.Output(); }

 private:
  static std::vector<std::string> argv(const std::string& url, const std::vector<std::string>& args) {
    std::vector<std::string> v{"/usr/bin/python3", TAVMO_SOURCE_DIR "/tests/tools/wsprobe.py", url};
    v.insert(v.end(), args.begin(), args.end());
    return v;
  }
  tavmo::testcmd::Child child_;
  size_t pos_ = 0;
};

bool probeIs(const json& m, const std::string& type) { return m.value("type", "") == type; }

// Each probe's socket open and subscribed to the root of Files.
void openSubscribed(std::initializer_list<Probe*> probes) {
  for (Probe* p : probes) {
    auto open = p->probe("open");
    ASSERT_TRUE(open && (*open)["probe"] == "open") << p->output();
    p->send({{"type", "subscribe"}, {"path", "Files://"}});
    ASSERT_TRUE(p->type("presence")) << p->output();
  }
}

// Each probe's socket closed by the server with 1008 and the reason.
void expectClosed(std::initializer_list<Probe*> probes, const std::string& reason) {
  for (Probe* p : probes) {
    auto closed = p->probe("closed", std::chrono::milliseconds(5000));
    ASSERT_TRUE(closed) << p->output();
    EXPECT_EQ(*closed, json({{"probe", "closed"}, {"code", 1008}, {"reason", reason}})) << p->output();
  }
}

// The probe's socket still answers a ping after later sweeps.
void expectStillOpen(Probe& p) {
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  p.send({{"type", "ping"}});
  auto pong = p.until([](const json& m) { return probeIs(m, "pong") || m.contains("probe"); });
  ASSERT_TRUE(pong) << p.output();
  EXPECT_EQ(*pong, json({{"type", "pong"}}));
}

TEST(LiveSocket, DisabledAccountsSocketsCloseWith1008) {
  if (std::string missing = Probe::Missing(); !missing.empty()) GTEST_SKIP() << missing;
  FmServer srv("live_disabled");
  // The account sweep comes round every 300 ms instead of every 30 s.
  srv.Start({FmServer::AccountRow("ann@live.test", "ann", "user")}, {"TAVMO_REALTIME_ACCOUNT_SWEEP=300ms"});
  const std::string admin = srv.SignIn("admin");
  const std::string ann = srv.SignIn("ann@live.test");
  const std::string annID = srv.SQL("SELECT id FROM users WHERE username = 'ann'");
  ASSERT_FALSE(annID.empty());

  // Ann holds a ticketed socket and one on her session; the administrator
  // one of his own.
  json at = liveTicket(srv, ann);
  Probe annTicket(at["ws_url"].get<std::string>() + "?ticket=" + at["ticket"].get<std::string>());
  const std::string url = "ws://127.0.0.1:" + std::to_string(srv.port()) + "/api/ws";
  Probe annSession(url, {"--header", "Cookie: " + liveCookieValue(ann)});
  json adm = liveTicket(srv, admin);
  Probe adminSock(adm["ws_url"].get<std::string>() + "?ticket=" + adm["ticket"].get<std::string>());
  openSubscribed({&annTicket, &annSession, &adminSock});
  // A sweep that finds every account allowed closes nothing.
  expectStillOpen(annSession);

  auto off = Send(srv.port(), "PATCH", "/api/admin/users/" + annID, admin + "Content-Type: application/json\r\n",
                  R"({"enabled":false})");
  ASSERT_EQ(off.status, 200) << off.body;
  expectClosed({&annTicket, &annSession}, "account_disabled");
  // The administrator's socket stays open through later sweeps.
  expectStillOpen(adminSock);
  // A new socket of the disabled account is refused before the upgrade.
  Probe again(url, {"--header", "Cookie: " + liveCookieValue(ann)});
  auto refused = again.probe("refused");
  ASSERT_TRUE(refused) << again.output();
  EXPECT_EQ((*refused)["probe"], "refused") << again.output();
  EXPECT_NE(srv.log().find("realtime socket closed: its account may no longer act"), std::string::npos);
}

// A sign-out ends the sockets opened under that session, a ticketed one
// too, with 1008 "signed_out"; a socket of the same person's other
// session stays open.
TEST(LiveSocket, SignedOutSessionsSocketsCloseWith1008) {
  if (std::string missing = Probe::Missing(); !missing.empty()) GTEST_SKIP() << missing;
  FmServer srv("live_signed_out");
  srv.Start({FmServer::AccountRow("ann@live.test", "ann", "user")}, {"TAVMO_REALTIME_ACCOUNT_SWEEP=300ms"});
  const std::string first = srv.SignIn("ann@live.test");
  const std::string second = srv.SignIn("ann@live.test");
  const std::string url = "ws://127.0.0.1:" + std::to_string(srv.port()) + "/api/ws";
  json at = liveTicket(srv, first);
  Probe byTicket(at["ws_url"].get<std::string>() + "?ticket=" + at["ticket"].get<std::string>());
  Probe bySession(url, {"--header", "Cookie: " + liveCookieValue(first)});
  Probe other(url, {"--header", "Cookie: " + liveCookieValue(second)});
  openSubscribed({&byTicket, &bySession, &other});
  // Sweeps that find the sessions alive close nothing.
  expectStillOpen(bySession);

  auto out = Send(srv.port(), "POST", "/api/auth/logout", first);
  ASSERT_EQ(out.status, 200) << out.body;
  expectClosed({&byTicket, &bySession}, "signed_out");
  expectStillOpen(other);
  EXPECT_NE(srv.log().find("realtime socket closed: its session ended"), std::string::npos);
}

std::string liveRead(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// A private nginx speaking TLS before the server, started by
// scripts/nginx-private.sh --tls; stopped again when the test ends.
class TLSProxy {
 public:
  explicit TLSProxy(int upstream) : dir_(tavmo::testproc::FreshDir("live_nginx")) {
    auto r = tavmo::testcmd::Run({"bash", TAVMO_SOURCE_DIR "/scripts/nginx-private.sh", "start", dir_.string(), "--tls",
                                  std::to_string(upstream)});
    out_ = r.out;
    skip_ = liveRead(dir_ / "skip");
    port_ = std::atoi(liveRead(dir_ / "port").c_str());
  }
  ~TLSProxy() {
    (void)tavmo::testcmd::Run({"bash", TAVMO_SOURCE_DIR "/scripts/nginx-private.sh", "stop", dir_.string()});
    std::filesystem::remove_all(dir_);
  }
  const std::string& skip() const { return skip_; }
  int port() const { return port_; }
  std::string ca() const { return (dir_ / "ca.pem").string(); }
  const std::string& output() const { return out_; }

 private:
  std::filesystem::path dir_;
  std::string out_, skip_;
  int port_ = 0;
};

TEST(LiveSocket, BehindATLSProxyTheSocketIsWss) {
  if (std::string missing = Probe::Missing(); !missing.empty()) GTEST_SKIP() << missing;
  if (!tavmo::testcmd::Have("curl")) GTEST_SKIP() << "curl is not installed (scripts/deps.sh installs it)";
  FmServer srv("live_tls");
  srv.Start();
  const std::string admin = srv.SignIn("admin");
  TLSProxy proxy(srv.port());
  if (!proxy.skip().empty()) GTEST_SKIP() << "nginx: " << proxy.skip();
  ASSERT_GT(proxy.port(), 0) << proxy.output();
  const std::string front = "https://127.0.0.1:" + std::to_string(proxy.port());

  auto r = tavmo::testcmd::Run({"curl", "-sS", "--cacert", proxy.ca(), "-X", "POST", "-H",
                                "Cookie: " + liveCookieValue(admin), front + "/api/files/ws-ticket"});
  ASSERT_EQ(r.code, 0) << r.out;
  json t = json::parse(r.out, nullptr, false);
  ASSERT_TRUE(t.is_object() && t["ticket"].is_string()) << r.out;
  EXPECT_EQ(t["ws_url"], "wss://127.0.0.1:" + std::to_string(proxy.port()) + "/api/ws");
  // Straight to the server, the same caller gets ws://.
  EXPECT_EQ(liveTicket(srv, admin)["ws_url"], "ws://127.0.0.1:" + std::to_string(srv.port()) + "/api/ws");

  // The address works: the socket opens through the proxy and hears
  // changes.
  Probe p(t["ws_url"].get<std::string>() + "?ticket=" + t["ticket"].get<std::string>(), {"--cafile", proxy.ca()});
  auto open = p.probe("open");
  ASSERT_TRUE(open && (*open)["probe"] == "open") << p.output();
  p.send({{"type", "subscribe"}, {"path", "Files://"}});
  auto presence = p.type("presence");
  ASSERT_TRUE(presence) << p.output();
  EXPECT_EQ(*presence, json::parse(R"({"type":"presence","path":"Files://","users":[]})"));
  liveUpload(srv, admin, "Files://", "tls.txt");
  auto change = p.until([](const json& m) { return probeIs(m, "change") && m.value("name", "") == "tls.txt"; });
  ASSERT_TRUE(change) << p.output();
  EXPECT_EQ(*change, json::parse(R"({"type":"change","path":"Files://","action":"upload","name":"tls.txt"})"));
  EXPECT_EQ(srv.log().find(t["ticket"].get<std::string>()), std::string::npos);
}

}  // namespace

namespace {

TEST(LiveSocket, ASpentEncryptionApprovalTellsItsPerson) {
  if (std::string missing = Probe::Missing(); !missing.empty()) GTEST_SKIP() << missing;
  FmServer srv("live_e2e_spent");
  std::filesystem::create_directories(srv.root() / "files" / "locked");
  srv.Start({FmServer::AccountRow("ann@live.test", "ann", "user"), FmServer::AccountRow("bo@live.test", "bo", "user"),
             "INSERT INTO settings (setting_key, value) VALUES ('e2e.policy', 'approval')"});
  const std::string admin = srv.SignIn("admin");
  const std::string ann = srv.SignIn("ann@live.test");
  const std::string bo = srv.SignIn("bo@live.test");
  srv.List(admin, "Files://");
  srv.List(admin, "Files://locked");
  // An approval as the administrators' endpoint leaves it, written
  // directly so that no decision pings first.
  ASSERT_EQ(srv.SQL("INSERT INTO e2e_requests (request_key, user_id, requester, storage_id, path, kind, reason, status, "
                    "expires_at, created_at, updated_at) SELECT 'LIVE1', u.id, 'ann', s.id, 'locked', 'folder', 'why', "
                    "'approved', '2999-01-01T00:00:00Z', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z' FROM users u, "
                    "storages s WHERE u.username = 'ann' AND s.name = 'Files'"),
            "");
  const std::string url = "ws://127.0.0.1:" + std::to_string(srv.port()) + "/api/ws";
  Probe annSock(url, {"--header", "Cookie: " + liveCookieValue(ann)});
  Probe boSock(url, {"--header", "Cookie: " + liveCookieValue(bo)});
  openSubscribed({&annSock, &boSock});

  liveUpload(srv, ann, "Files://locked", ".tavmo-e2e.json");
  EXPECT_EQ(srv.SQL("SELECT status FROM e2e_requests WHERE request_key = 'LIVE1'"), "used");
  auto told = annSock.type("access.changed", std::chrono::milliseconds(5000));
  ASSERT_TRUE(told) << annSock.output();
  EXPECT_FALSE(told->contains("scope")) << *told;
  // Nobody else's access changed.
  EXPECT_FALSE(boSock.type("access.changed", std::chrono::milliseconds(1000))) << boSock.output();
}

}  // namespace

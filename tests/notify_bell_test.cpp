// The bell through the real executable: a comment becomes a row of the
// commenter's bell, broadcast rows reach only the people who may see the
// file they are about, and the refusals of the bell's routes.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/fm_server.h"
#include "support/hostile.h"
#include "support/send_json.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using tavmo::testproc::Answer;
using tavmo::testproc::FmServer;

class NotifyBell : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    srv_ = new FmServer("notify_bell");
    srv_->Write("team/secret/x.exe", "x");
    srv_->Write("team/other/y.txt", "y");
    srv_->Write("files/a.txt", "a");
    srv_->Start({FmServer::AccountRow("bob@bell.test", "bob", "user"),
                 FmServer::StorageRow("Team", srv_->root() / "team", true),
                 "INSERT INTO file_grants (storage_id, path_prefix, is_dir, user_id, level) SELECT s.id, 'other', 1, "
                 "u.id, 'viewer' FROM storages s, users u WHERE s.name = 'Team' AND u.username = 'bob'"},
                {"TAVMO_NOTIFY_ENABLED=1"});
    admin_ = new std::string(srv_->SignIn("admin"));
    bob_ = new std::string(srv_->SignIn("bob"));
  }
  static void TearDownTestSuite() {
    delete srv_;
    delete admin_;
    delete bob_;
    srv_ = nullptr;
  }
  static Answer call(const std::string& who, const std::string& method, const std::string& path,
                     const json& body = nullptr) {
    return tavmo::testproc::SendJSON(srv_->port(), method, path, who, body);
  }
  static json page(const std::string& who, const std::string& query = "?limit=50") {
    auto a = call(who, "GET", "/api/notifications/" + query);
    EXPECT_EQ(a.status, 200) << a.body;
    return json::parse(a.body, nullptr, false);
  }
  static std::vector<std::string> events(const std::string& who) {
    std::vector<std::string> out;
    json p = page(who);
    for (const auto& it : p["items"]) out.push_back(it["event"].get<std::string>() + " " + it["meta"].dump());
    return out;
  }
  static std::string unread(const std::string& who) {
    return call(who, "GET", "/api/notifications/unread-count").body;
  }

  static FmServer* srv_;
  static std::string* admin_;
  static std::string* bob_;
};
FmServer* NotifyBell::srv_ = nullptr;
std::string* NotifyBell::admin_ = nullptr;
std::string* NotifyBell::bob_ = nullptr;

TEST_F(NotifyBell, ACommentIsCountedListedAndMarkedRead) {
  auto listing = srv_->List(*admin_, "Files://");
  ASSERT_TRUE(listing.contains("a.txt"));
  ASSERT_EQ(call(*admin_, "POST", "/api/files/comments", {{"node_id", listing["a.txt"]["id"]}, {"body", "hi"}}).status,
            200);
  // The event is told in the background: wait for its row.
  for (int i = 0; i < 50 && srv_->SQL("SELECT count(*) FROM notifications WHERE event = 'comment.added'") != "1"; ++i)
    std::this_thread::sleep_for(100ms);
  json p = page(*admin_, "?limit=5");
  ASSERT_EQ(p["items"].size(), 1u) << p.dump();
  EXPECT_EQ(p["items"][0]["event"], "comment.added");
  EXPECT_EQ(p["limit"], 5);
  EXPECT_EQ(p["items"][0]["title"], "New comment on a.txt");
  EXPECT_EQ(unread(*admin_), "{\"count\":1}\n");
  EXPECT_EQ(unread(*bob_), "{\"count\":0}\n") << "the commenter's own row";
  auto all = call(*admin_, "POST", "/api/notifications/read-all");
  EXPECT_EQ(all.status, 204);
  EXPECT_TRUE(all.body.empty());
  EXPECT_EQ(unread(*admin_), "{\"count\":0}\n");
  srv_->SQL("DELETE FROM notifications");
}

TEST_F(NotifyBell, ABroadcastReachesOnlyThoseWhoMaySeeItsFile) {
  std::string team = srv_->SQL("SELECT id FROM storages WHERE name = 'Team'");
  auto insert = [&](const std::string& path, const std::string& name) {
    json meta = {{"node", {{"storage_id", std::stoll(team)}, {"path", path}, {"name", name}}}};
    EXPECT_EQ(srv_->SQL("INSERT INTO notifications (event, severity, title, body, meta_json) VALUES ('file.infected', "
                        "'warn', '', '', ?)",
                        {meta.dump()}),
              "");
  };
  insert("secret/x.exe", "x.exe");
  insert("", "named.exe");
  insert("other/y.txt", "y.txt");
  std::vector<std::string> bob = events(*bob_), admin = events(*admin_);
  ASSERT_EQ(bob.size(), 1u) << ::testing::PrintToString(bob);
  EXPECT_NE(bob[0].find("other/y.txt"), std::string::npos) << bob[0];
  EXPECT_EQ(admin.size(), 3u) << ::testing::PrintToString(admin);
  EXPECT_EQ(unread(*bob_), "{\"count\":1}\n");

  // Bob marking a row he cannot see leaves it unread for the administrator
  // too; his own read mark is his alone.
  std::string hidden = srv_->SQL("SELECT id FROM notifications WHERE meta_json LIKE '%secret%'");
  std::string seen = srv_->SQL("SELECT id FROM notifications WHERE meta_json LIKE '%other/y.txt%'");
  EXPECT_EQ(call(*bob_, "POST", "/api/notifications/" + hidden + "/read").status, 204);
  EXPECT_EQ(call(*bob_, "POST", "/api/notifications/" + seen + "/read").status, 204);
  EXPECT_EQ(unread(*bob_), "{\"count\":0}\n");
  EXPECT_EQ(unread(*admin_), "{\"count\":3}\n");
  srv_->SQL("DELETE FROM notifications");
}

TEST_F(NotifyBell, RefusalsAreSentences) {
  auto bad = call(*bob_, "POST", "/api/notifications/abc/read");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(json::parse(bad.body, nullptr, false),
            json({{"error", "bad id"}, {"message", "The id in the address is not a number."}}));
  auto anonymous = tavmo::testproc::Send(srv_->port(), "GET", "/api/notifications/unread-count", "");
  EXPECT_EQ(anonymous.status, 401);
}

TEST_F(NotifyBell, SettingsAndTheAdministratorsRoutes) {
  auto saved = call(*bob_, "PATCH", "/api/notifications/settings", {{"muted_events", {"share.created"}}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  json j = json::parse(saved.body, nullptr, false);
  EXPECT_EQ(j["in_app_enabled"], false) << "an absent switch is off";
  EXPECT_EQ(j["muted_events"], json({"share.created"}));
  EXPECT_EQ(json::parse(call(*bob_, "GET", "/api/notifications/settings").body, nullptr, false)["muted_events"],
            json({"share.created"}));

  auto keep = call(*admin_, "PATCH", "/api/admin/notifications/webhook-config", {{"url", ""}, {"token", "__keep__"}});
  EXPECT_EQ(keep.status, 400);
  EXPECT_NE(keep.body.find("use empty token to clear, or supply the token explicitly; '__keep__' is not supported"),
            std::string::npos)
      << keep.body;
  auto set = call(*admin_, "PATCH", "/api/admin/notifications/webhook-config",
                  {{"url", "https://hooks.bell.test/in"}, {"token", "bearer-never-shown"}});
  EXPECT_EQ(set.status, 200) << set.body;
  auto config = call(*admin_, "GET", "/api/admin/notifications/webhook-config");
  EXPECT_EQ(json::parse(config.body, nullptr, false), json({{"url", "https://hooks.bell.test/in"}, {"token_set", true}}));
  EXPECT_EQ(srv_->log().find("bearer-never-shown"), std::string::npos) << "the token is never logged";
  EXPECT_EQ(srv_->SQL("SELECT count(*) FROM audit_log WHERE metadata_json LIKE '%bearer-never-shown%'"), "0");
  ASSERT_EQ(call(*admin_, "PATCH", "/api/admin/notifications/webhook-config", {{"url", ""}, {"token", ""}}).status, 200);

  for (auto [method, path] : {std::pair<std::string, std::string>{"GET", "/api/admin/notifications/"},
                              {"POST", "/api/admin/notifications/test"},
                              {"GET", "/api/admin/notifications/webhook-config"},
                              {"PATCH", "/api/admin/notifications/webhook-config"}}) {
    auto a = call(*bob_, method, path, method == "PATCH" ? json{{"url", ""}, {"token", ""}} : json());
    EXPECT_EQ(a.status, 403) << method << " " << path << " " << a.body;
  }
  auto test = call(*admin_, "POST", "/api/admin/notifications/test");
  ASSERT_EQ(test.status, 200) << test.body;
  std::string id = std::to_string(json::parse(test.body)["id"].get<int64_t>());
  EXPECT_EQ(srv_->SQL("SELECT event || ' ' || COALESCE(user_id, 'broadcast') FROM notifications WHERE id = " + id),
            "admin_test broadcast");
  json history = json::parse(call(*admin_, "GET", "/api/admin/notifications/?limit=5").body, nullptr, false);
  ASSERT_FALSE(history["items"].empty()) << history.dump();
  EXPECT_EQ(history["items"][0]["event"], "admin_test");
  srv_->SQL("DELETE FROM notifications");
}

TEST_F(NotifyBell, AShareMadeByARequestThatWentAwayIsStillTold) {
  // The client sends the request and hangs up without waiting for the
  // answer.
  std::string body = json({{"path", "Files://a.txt"}}).dump();
  {
    tavmo::testproc::Sock sock(srv_->port());
    ASSERT_TRUE(sock.ok());
    ASSERT_TRUE(sock.Send("POST /api/files/share HTTP/1.1\r\nHost: 127.0.0.1\r\n" + *admin_ +
                          "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\n\r\n" + body));
  }
  std::string rows;
  for (int i = 0; i < 20; ++i) {
    rows = srv_->SQL("SELECT count(*) FROM notifications WHERE event = 'share.created'");
    if (rows == "1") break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(rows, "1") << "within 2 s" << srv_->log();
  EXPECT_EQ(srv_->SQL("SELECT user_id = (SELECT id FROM users WHERE username = 'admin') FROM notifications WHERE "
                      "event = 'share.created'"),
            "1")
      << "a personal row of the person who acted";
  srv_->SQL("DELETE FROM notifications");
}

TEST(NotifyBellOff, EveryBellRouteAnswersOffline) {
  FmServer s("notify_bell_off");
  s.Start({}, {"TAVMO_NOTIFY_ENABLED=0"});
  std::string admin = s.SignIn("admin");
  for (auto [method, path] : {std::pair<std::string, std::string>{"GET", "/api/notifications/"},
                              {"GET", "/api/notifications/unread-count"},
                              {"POST", "/api/notifications/1/read"},
                              {"POST", "/api/notifications/read-all"}}) {
    auto a = tavmo::testproc::SendJSON(s.port(), method, path, admin, nullptr);
    EXPECT_EQ(a.status, 503) << path;
    EXPECT_EQ(json::parse(a.body, nullptr, false),
              json({{"error", "notifications offline"}, {"message", "Notifications are switched off on this server."}}))
        << path;
  }
}

}  // namespace

// Notifications through the real executable: a file uploaded over WebDAV,
// a comment on it through the file manager's API, the bell rows the server
// stores for them in its catalogue, and their webhooks as a python3
// http.server receiver on loopback hears them.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "support/fm_server.h"
#include "support/webhook_receiver.h"

namespace {

using namespace tavmo;
using namespace std::chrono_literals;
using testproc::FmServer;

std::string Basic(const std::string& user, const std::string& password) {
  return "Authorization: Basic " + base::Base64Encode(user + ":" + password) + "\r\n";
}


using Receiver = testproc::WebhookReceiver;

class NotifyServe : public ::testing::Test {
 protected:
  // The answer of query once it is there and no longer "pending" (up to
  // 20 s).
  static std::string Settled(FmServer& s, const std::string& query) {
    std::string out;
    for (int i = 0; i < 200; ++i) {
      out = s.SQL(query);
      if (!out.empty() && out.find("pending") == std::string::npos) return out;
      std::this_thread::sleep_for(100ms);
    }
    return out;
  }
  static int64_t NodeID(FmServer& s, const std::string& path) {
    std::string id = s.SQL("SELECT id FROM nodes WHERE path = ? AND deleted_at IS NULL", {path});
    return id.empty() || id.starts_with("error") ? 0 : std::stoll(id);
  }
};

TEST_F(NotifyServe, ACommentOnAnUploadedFileMakesOneBellRow) {
  FmServer s("notify_comment");
  s.Start({}, {"TAVMO_NOTIFY_ENABLED=1"});
  std::string dav = Basic("admin", FmServer::kPassword);
  auto put = testproc::Send(s.port(), "PUT", "/dav/Files/report.txt", dav, "quarterly figures");
  ASSERT_TRUE(put.status == 201 || put.status == 204) << put.status << " " << put.body << s.log();
  int64_t node = NodeID(s, "/report.txt");
  ASSERT_GT(node, 0) << s.log();

  std::string cookie = s.SignIn("admin");
  auto posted = s.PostJSON("/api/files/comments", cookie, {{"node_id", node}, {"body", "hi <b>&"}});
  ASSERT_EQ(posted.status, 200) << posted.body;

  std::string row = Settled(s,
                            "SELECT event || '|' || severity || '|' || webhook_status || '|' || "
                            "COALESCE(webhook_error, '') FROM notifications WHERE event = 'comment.added'");
  EXPECT_EQ(row, "comment.added|info|skipped|no_destination") << s.log();

  std::string meta = s.SQL("SELECT meta_json FROM notifications WHERE event = 'comment.added'");
  auto j = nlohmann::json::parse(meta, nullptr, false);
  ASSERT_TRUE(j.is_object()) << meta;
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  // The text keeps its keys in ascending order (the parsed object sorts
  // them; the stored text must already be in that order).
  std::string last;
  size_t at = 0;
  for (const auto& k : keys) {
    size_t found = meta.find("\"" + k + "\":", at);
    ASSERT_NE(found, std::string::npos) << k << " out of order in " << meta;
    at = found;
    EXPECT_LT(last, k);
    last = k;
  }
  EXPECT_EQ(j["target"], nlohmann::json({{"kind", "file"}, {"storage", "Files"}, {"path", "report.txt"}})) << meta;
  EXPECT_EQ(j["body"], "hi <b>&");
  EXPECT_EQ(meta.find("<b>"), std::string::npos) << "markup characters are escaped inside the JSON text: " << meta;

  // Deleting the file moves it to the trash: the row leads to its trash
  // entry, and no row is about a path inside the trash folder.
  auto del = testproc::Send(s.port(), "DELETE", "/dav/Files/report.txt", dav);
  ASSERT_TRUE(del.status == 204 || del.status == 200) << del.status << " " << del.body;
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(Settled(s, "SELECT json_extract(meta_json, '$.target.kind') || '|' || webhook_status || '|' FROM "
                      "notifications WHERE event = 'file.trashed'"),
            "trash|skipped|");
  EXPECT_EQ(s.SQL("SELECT COUNT(*) FROM notifications WHERE COALESCE(json_extract(meta_json, '$.node.path'), '') "
                  "LIKE '%.tavmo-trash%' OR COALESCE(json_extract(meta_json, '$.target.path'), '') LIKE "
                  "'%.tavmo-trash%' OR body LIKE '%.tavmo-trash%' OR title LIKE '%.tavmo-trash%'"),
            "0")
      << s.SQL("SELECT group_concat(event || ' ' || meta_json, char(10)) FROM notifications");
  std::string log = s.log();
  size_t off = log.find("services not in this build are off");
  ASSERT_NE(off, std::string::npos) << log;
  std::string line = log.substr(off, log.find('\n', off) - off);
  EXPECT_EQ(line.find("notifications"), std::string::npos) << line;
}

TEST_F(NotifyServe, TheOperatorsWebhookHearsEachEventAndTheGuardKeepsTargetsOffLoopback) {
  FmServer s("notify_hook");
  Receiver rx(s.root() / "receiver", "ok");
  ASSERT_GT(rx.port(), 0) << "python3 http.server did not start";
  s.Write("files/a.txt", "a");
  s.Start({}, {"TAVMO_NOTIFY_ENABLED=1", "TAVMO_WEBHOOK_URL=http://127.0.0.1:" + std::to_string(rx.port()) + "/hook"});
  std::string cookie = s.SignIn("admin");
  auto listing = s.List(cookie, "Files://");
  ASSERT_TRUE(listing.contains("a.txt"));
  int64_t node = listing["a.txt"]["id"].get<int64_t>();
  ASSERT_EQ(s.PostJSON("/api/files/comments", cookie, {{"node_id", node}, {"body", "first"}}).status, 200);
  EXPECT_EQ(Settled(s, "SELECT event || '|' || webhook_status || '|' || COALESCE(webhook_error, '') FROM "
                       "notifications WHERE event = 'comment.added'"),
            "comment.added|sent|")
      << s.log();
  auto hits = rx.Hits();
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0]["headers"]["X-Tavmo-Event"], "comment.added");
  EXPECT_EQ(hits[0]["headers"]["X-Tavmo-Delivery"].get<std::string>().size(), 36u);
  EXPECT_FALSE(hits[0]["headers"].contains("Authorization"));
  EXPECT_NE(hits[0]["body"].get<std::string>().find("\"event\":\"comment.added\""), std::string::npos);

  // A catalogue target on this machine is refused before any connection;
  // the operator's webhook still hears the event.
  ASSERT_EQ(s.SQL("INSERT INTO webhook_targets (name, url, events, enabled) VALUES ('inside', 'http://127.0.0.1:1/', "
                  "'', 1)"),
            "");
  ASSERT_EQ(s.PostJSON("/api/files/comments", cookie, {{"node_id", node}, {"body", "second"}}).status, 200);
  // The second row (comments are told in the background).
  std::string row = Settled(s,
                            "SELECT webhook_status || '|' || COALESCE(webhook_error, '') || '|' FROM notifications "
                            "WHERE event = 'comment.added' AND json_extract(meta_json, '$.body') = 'second'");
  EXPECT_TRUE(row.starts_with("failed|inside: refused by the outbound address guard: ")) << row;
  EXPECT_NE(row.find("private or local address"), std::string::npos) << row;
  EXPECT_EQ(rx.Hits().size(), 2u);
  EXPECT_EQ(s.SQL("SELECT last_status FROM webhook_targets WHERE name = 'inside'"), "0");
}

TEST_F(NotifyServe, AReceiverThatFailsIsTriedFourTimesInAboutThirteenSeconds) {
  FmServer s("notify_retry");
  Receiver rx(s.root() / "receiver", "fail");
  ASSERT_GT(rx.port(), 0) << "python3 http.server did not start";
  s.Write("files/a.txt", "a");
  s.Start({}, {"TAVMO_NOTIFY_ENABLED=1", "TAVMO_WEBHOOK_URL=http://127.0.0.1:" + std::to_string(rx.port()) + "/hook",
               "TAVMO_WEBHOOK_TOKEN=hook-token"});
  std::string cookie = s.SignIn("admin");
  auto listing = s.List(cookie, "Files://");
  ASSERT_TRUE(listing.contains("a.txt"));
  ASSERT_EQ(s.PostJSON("/api/files/comments", cookie, {{"node_id", listing["a.txt"]["id"]}, {"body", "x"}}).status, 200);
  std::string row;
  for (int i = 0; i < 300; ++i) {
    row = s.SQL("SELECT webhook_status || '|' || COALESCE(webhook_error, '') FROM notifications WHERE event = "
                "'comment.added'");
    if (!row.empty() && !row.starts_with("pending")) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(row, "failed|HTTP 500");
  auto hits = rx.Hits();
  ASSERT_EQ(hits.size(), 4u);
  double span = hits.back()["t"].get<double>() - hits.front()["t"].get<double>();
  EXPECT_GT(span, 12.0);
  EXPECT_LT(span, 16.0);
  for (const auto& h : hits) {
    EXPECT_EQ(h["headers"]["X-Tavmo-Delivery"], hits[0]["headers"]["X-Tavmo-Delivery"]);
    EXPECT_EQ(h["headers"]["Authorization"], "Bearer hook-token");
  }
  EXPECT_EQ(s.log().find("hook-token"), std::string::npos) << "the bearer token is never logged";
}

}  // namespace

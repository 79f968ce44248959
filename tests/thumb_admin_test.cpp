// The thumbnail tools of the administration through the real executable:
// the settings' bounds against the settings table, repair starts refused
// in words (and, with no repairer in this server, refused rather than
// queued), and the problem list and generator counts over thumbnail rows
// written straight into the catalogue.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/fm_server.h"

using tavmo::testproc::Answer;
using tavmo::testproc::FmServer;
using tavmo::testproc::Send;

namespace {

nlohmann::json parse(const Answer& a) { return nlohmann::json::parse(a.body, nullptr, false); }

class ThumbAdmin : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 600; ++i) srv_.Write("docs/p/f" + std::to_string(i) + ".dat", "x");
    // Nothing draws thumbnails here, so the rows the test writes stay.
    srv_.Start({FmServer::StorageRow("docs", srv_.root() / "docs", false)}, {"TAVMO_THUMBS_ENABLED=0"});
    admin_ = srv_.SignIn("admin");
  }
  Answer send(const std::string& method, const std::string& path, const std::string& body) {
    return Send(srv_.port(), method, "/api/admin/tools/thumbnails" + path,
                admin_ + "Content-Type: application/json\r\n", body);
  }
  std::string stored(const std::string& key) {
    return srv_.SQL("select value from settings where setting_key='" + key + "'");
  }

  FmServer srv_{"thumb_admin"};
  std::string admin_;
};

TEST_F(ThumbAdmin, SettingsAreCheckedBeforeAnythingIsStored) {
  Answer refused = send("PATCH", "/settings", R"({"office_slots":5,"svg_max_mb":10})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body.find(
                "{\"error\":\"thumbs.office_slots must be between 1 and 4 conversions\",\"code\":\"OUT_OF_RANGE\","
                "\"field\":\"thumbs.office_slots\",\"min\":1,\"max\":4,"),
            0u)
      << refused.body;
  EXPECT_EQ(stored("thumbs.svg_max_mb"), "");
  Answer empty = send("PATCH", "/settings", "{}");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(parse(empty)["editable"], true);
  Answer ok = send("PATCH", "/settings", R"({"svg_max_mb":10})");
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(stored("thumbs.svg_max_mb"), "10");
  EXPECT_EQ(parse(srv_.Get("/api/admin/tools/thumbnails/settings", admin_))["svg_max_mb"], 10);
}

TEST_F(ThumbAdmin, RepairStartsAreRefusedInWords) {
  srv_.List(admin_, "docs://p");
  struct Case {
    std::string body;
    int status;
    std::string code;
  } cases[] = {
      {R"({"mode":"redo"})", 400, "BAD_MODE"},
      {R"({"path":"photos"})", 400, "BAD_PATH"},
      {R"({"path":"docs://.thumbs"})", 404, "PATH_NOT_FOUND"},
      {R"({"path":"nosuch://x"})", 404, "STORAGE_NOT_FOUND"},
      {"not json", 400, "BAD_REQUEST"},
  };
  for (const auto& c : cases) {
    Answer a = send("POST", "/repair", c.body);
    EXPECT_EQ(a.status, c.status) << c.body << ": " << a.body;
    EXPECT_EQ(parse(a)["code"], c.code) << c.body;
  }
  // This server has no thumbnail repairer: the start is refused, and no
  // job appears as if it ran.
  Answer start = send("POST", "/repair", "{}");
  EXPECT_EQ(start.status, 500);
  EXPECT_EQ(parse(start)["error"], "ops: no thumbnail repairer wired");
  EXPECT_EQ(srv_.Get("/api/admin/tools/thumbnails/repair", admin_).body, "{\"running\":false}\n");
}

TEST_F(ThumbAdmin, ProblemsAndGeneratorsOfTheCatalogue) {
  srv_.List(admin_, "docs://p");
  // A listing answers from the disk while the catalogue fills behind it:
  // the rows below are written over every file's row.
  auto catalogued = [&] { return srv_.SQL("SELECT count(*) FROM nodes WHERE path LIKE '/p/f%'"); };
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       catalogued() != "600" && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(catalogued(), "600");
  srv_.Restart({
      "INSERT INTO thumbnails (node_id, state, error, attempted_at) SELECT id, 'failed', 'boom', "
      "datetime('now', '-' || id || ' seconds') FROM nodes WHERE path LIKE '/p/f%'",
      "UPDATE thumbnails SET error='oo_retry:3:timeout' WHERE node_id=(SELECT id FROM nodes WHERE path='/p/f1.dat')",
      "UPDATE thumbnails SET state='skipped', error='app_too_large:viewer:20' WHERE node_id=(SELECT id FROM nodes "
      "WHERE path='/p/f2.dat')",
      "UPDATE thumbnails SET state='ready', error='', generator='builtin' WHERE node_id IN (SELECT id FROM nodes "
      "WHERE path IN ('/p/f10.dat', '/p/f11.dat'))",
      "UPDATE thumbnails SET state='ready', error='', generator='app:viewer@2' WHERE node_id=(SELECT id FROM nodes "
      "WHERE path='/p/f12.dat')",
  });
  admin_ = srv_.SignIn("admin");
  Answer a = srv_.Get("/api/admin/tools/thumbnails/problems", admin_);
  ASSERT_EQ(a.status, 200) << a.body;
  auto j = parse(a);
  EXPECT_EQ(j["truncated"], true);
  ASSERT_EQ(j["items"].size(), 500u);
  std::map<std::string, nlohmann::json> byPath;
  for (const auto& row : j["items"]) byPath[row["path"].get<std::string>()] = row;
  ASSERT_EQ(byPath.count("docs://p/f1.dat"), 1u);
  EXPECT_EQ(byPath["docs://p/f1.dat"]["code"], "oo_retry");
  EXPECT_EQ(byPath["docs://p/f1.dat"]["detail"], "timeout");
  EXPECT_EQ(byPath["docs://p/f1.dat"]["tries"], 3);
  EXPECT_EQ(byPath["docs://p/f2.dat"]["code"], "app_too_large");
  EXPECT_EQ(byPath["docs://p/f2.dat"]["app"], "viewer");
  EXPECT_EQ(byPath["docs://p/f2.dat"]["limit"], 20);
  EXPECT_EQ(byPath["docs://p/f2.dat"]["state"], "skipped");
  EXPECT_EQ(byPath["docs://p/f3.dat"]["code"], "failed");
  EXPECT_EQ(byPath["docs://p/f3.dat"]["detail"], "boom");
  EXPECT_EQ(byPath["docs://p/f3.dat"]["storage"], "docs");
  EXPECT_EQ(byPath.count("docs://p/f10.dat"), 0u) << "a ready thumbnail drawn at the first try is no problem";

  Answer g = srv_.Get("/api/admin/tools/thumbnails/generators", admin_);
  ASSERT_EQ(g.status, 200) << g.body;
  EXPECT_EQ(parse(g), nlohmann::json::parse(R"({"generators":[{"generator":"builtin","count":2},
      {"generator":"app:viewer@2","app":"viewer","version":"2","count":1}]})"));
}

}  // namespace

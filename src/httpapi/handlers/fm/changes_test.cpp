#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "httpapi/handlers/fm/fm_testkit.h"

namespace tavmo::handlers::fm {
namespace {

using fm::test::ManagerTest;
using fm::test::TableACL;

class ChangesTest : public ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    st = MakeStorage("docs");
    log = realtime::NewChangeLog(0);
    m->AttachChangeLog(log);
  }
  nlohmann::json Ask(const std::string& folder, const std::string& since, int want = 200) {
    auto rec = Get(&Manager::List, "/api/files/manager?q=changes&path=docs://" + folder + "&since=" + since, Caller());
    EXPECT_EQ(rec.code, want) << rec.body;
    if (want == 200) {
      EXPECT_EQ(rec.Result().Get("Cache-Control"), "no-store");
    }
    return Body(rec);
  }
  model::Storage st;
  std::shared_ptr<realtime::ChangeLog> log;
};

TEST_F(ChangesTest, CursorFollowsTheFolder) {
  auto first = Ask("a", "");
  EXPECT_EQ(first["changed"], true);
  std::string cur = first["cursor"];
  auto again = Ask("a", cur);
  EXPECT_EQ(again["changed"], false);
  EXPECT_EQ(again["cursor"], cur);

  log->EmitChange(st.ID, "/a/sub/", realtime::ChangeEvent{"upload", "x.txt", "", false});
  EXPECT_EQ(Ask("b", cur)["changed"], false);  // a sibling
  auto below = Ask("a", cur);
  EXPECT_EQ(below["changed"], true);
  EXPECT_NE(below["cursor"], cur);
  EXPECT_EQ(Ask("a", below["cursor"])["changed"], false);
  // The parent renamed away.
  log->EmitChange(st.ID, "", realtime::ChangeEvent{"rename", "a", "z", false});
  EXPECT_EQ(Ask("a/sub", below["cursor"])["changed"], true);
}

TEST_F(ChangesTest, Refusals) {
  EXPECT_EQ(Ask("a/../b", "", 400)["error"], "bad path");
  auto acl = std::make_shared<TableACL>();
  acl->levels["docs"] = {0, true};  // listed, but nothing visible inside
  m->AttachACL(acl);
  EXPECT_EQ(Ask("a", "", 403)["error"], "forbidden");
  acl->fail = true;
  Ask("a", "", 500);
  m->AttachACL(nullptr);
  m->AttachChangeLog(nullptr);
  EXPECT_EQ(Ask("a", "", 501)["error"], "action not implemented: changes");
}

}  // namespace
}  // namespace tavmo::handlers::fm

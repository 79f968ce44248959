#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "httpapi/handlers/fm/fm_testkit.h"
#include "catalogue/db/store.h"
#include "httpapi/handlers/fm/content_stream.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/fm/manager_guards.h"
#include "edge/srvtext/srvtext.h"

namespace tavmo::handlers::fm {
namespace {

using fm::test::ManagerTest;
using fm::test::TableACL;

// ---- answer writers -------------------------------------------------------------

TEST(AnswersTest, StagingGone) {
  http::ResponseRecorder gone;
  writeStagingGone(gone, base::Wrap(base::Error(filebody::ErrStillTransferring), "open"));
  EXPECT_EQ(gone.code, 503);
  EXPECT_EQ(nlohmann::json::parse(gone.body)["code"], "STAGING_GONE");
  http::ResponseRecorder other;
  writeStagingGone(other, base::Error("driver: offline"));
  EXPECT_EQ(other.code, 500);
  EXPECT_EQ(other.body, "{\"error\":\"driver: offline\"}\n");
  http::ResponseRecorder text;
  StagingGoneText(text, base::Error("driver: offline"));
  EXPECT_EQ(text.code, 500);
  EXPECT_EQ(text.body, "read error\n");
}

// ---- small rules ---------------------------------------------------------------------

TEST(ManagerRulesTest, PathsAndRoots) {
  struct {
    const char* in;
    const char* storage;
    const char* path;
  } splits[] = {{"docs://a/b/", "docs", "a/b"}, {"docs://", "docs", ""}, {"/x/y/", "", "x/y"}, {"a://b://c", "a", "b://c"}};
  for (const auto& c : splits) {
    auto [s, p] = SplitAdapterPath(c.in);
    EXPECT_EQ(s, c.storage) << c.in;
    EXPECT_EQ(p, c.path) << c.in;
  }
  for (const char* bad : {"a/../b", "..", "a\\..\\b", "a/ .. /b", "a/...."}) EXPECT_TRUE(kit::PathHasDotDot(bad)) << bad;
  for (const char* ok : {"a/b", "a..b/c", "..x", ""}) EXPECT_FALSE(kit::PathHasDotDot(ok)) << ok;

  ConfineRoot root{"docs", "team"};
  struct {
    const char* storage;
    const char* path;
    bool in;
  } within[] = {{"docs", "team", true},       {"docs", "team/x", true},     {"docs", "/team/", true},
                {"docs", "teamwork", false},  {"other", "team", false},     {"docs", "", false},
                {"docs", "team/x\\..\\..\\y", false}, {"docs", "team/../team/a", true}};
  for (const auto& c : within) EXPECT_EQ(root.Within(c.storage, c.path), c.in) << c.storage << " " << c.path;
  EXPECT_TRUE((ConfineRoot{"docs", ""}).Within("docs", "anything"));
  EXPECT_FALSE((ConfineRoot{"docs", "", true}).Within("docs", "anything"));
  EXPECT_FALSE((ConfineRoot{"", ""}).Within("", "x"));  // a storage that could not be named
}

// ---- listing --------------------------------------------------------------------------

class ListingTest : public ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    a = MakeStorage("alpha");
    b = MakeStorage("beta");
    c = MakeStorage("gamma");
    auto docs = MakeNode(a.ID, "/docs", "dir");
    MakeNode(a.ID, "/docs/inner", "dir", docs.ID);
    MakeNode(a.ID, "/small.txt", "file", std::nullopt, 10);
    MakeNode(a.ID, "/large.bin", "file", std::nullopt, 5000);
    MakeNode(a.ID, "/.versions", "dir");
    MakeNode(a.ID, "/zdir", "dir");
  }
  model::Storage a, b, c;
};

TEST_F(ListingTest, IndexWithoutACLListsEveryStorageAndTheFirstRoot) {
  auto rec = Get(&Manager::List, "/api/files/manager?q=index", Caller());
  ASSERT_EQ(rec.code, 200) << rec.body;
  auto j = Body(rec);
  EXPECT_EQ(j["adapter"], "alpha");
  EXPECT_EQ(j["dirname"], "alpha://");
  EXPECT_EQ(j["storages"], (nlohmann::json{"alpha", "beta", "gamma"}));
  EXPECT_EQ(j["perm"], "");
  std::vector<std::string> names;
  for (const auto& f : j["files"]) names.push_back(f["basename"]);
  // Folders first, natural name order; the reserved folder is never listed.
  EXPECT_EQ(names, (std::vector<std::string>{"docs", "zdir", "large.bin", "small.txt"}));
  EXPECT_EQ(j["storage_info"][0]["coverage"]["reason"], "first_scan");
  // action wins over q.
  EXPECT_EQ(Get(&Manager::List, "/api/files/manager?action=rename&q=index", Caller()).code, 501);
}

TEST_F(ListingTest, VisibleStoragesFollowTheAccessSets) {
  auto acl = std::make_shared<TableACL>();
  acl->levels = {{"alpha", {2, false}}, {"beta", {1, true}}};
  model::Storage locked = c;
  locked.RBACEnabled = true;
  ASSERT_TRUE(store->UpdateStorage(ctx, locked));
  m->AttachACL(acl);

  auto j = Body(Get(&Manager::List, "/api/files/manager?q=index", Caller()));
  EXPECT_EQ(j["storages"], (nlohmann::json{"alpha", "beta"}));
  EXPECT_EQ(j["storage_info"][1]["perm"], "viewer");
  EXPECT_EQ(j["perm"], "editor");
  for (const auto& f : j["files"]) EXPECT_EQ(f["perm"], "editor");

  // An invisible storage reads like a missing one.
  for (const char* name : {"gamma", "nosuch"}) {
    auto rec = Get(&Manager::List, std::string("/api/files/manager?q=index&path=") + name + "://", Caller());
    EXPECT_EQ(rec.code, 404);
    EXPECT_EQ(Body(rec)["error"], std::string("unknown adapter: ") + name);
  }
  // An administrator sees the storage with access control on.
  EXPECT_EQ(Body(Get(&Manager::List, "/api/files/manager?q=index", Caller(1, "admin")))["storages"].size(), 3u);
  // No caller: nothing is visible, which is not an error.
  auto none = Get(&Manager::List, "/api/files/manager?q=index");
  EXPECT_EQ(none.code, 200);
  EXPECT_EQ(Body(none)["files"], nlohmann::json::array());
  EXPECT_EQ(Body(none)["adapter"], "");

  acl->fail = true;
  EXPECT_EQ(Get(&Manager::List, "/api/files/manager?q=index", Caller()).code, 500);
}

TEST_F(ListingTest, RefusalsAndShapes) {
  struct {
    const char* query;
    int code;
    nlohmann::json body;
  } cases[] = {
      {"q=index&sort=x", 400, {{"error", "bad_sort"}, {"field", "sort"}}},
      {"q=index&path=alpha://a/../b", 400, {{"error", "bad path"}}},
      {"q=index&path=alpha://.versions/1", 404, {{"error", "not found"}}},
      {"q=index&path=alpha://nothere", 404, {{"error", "directory not found: nothere"}}},
      {"q=rename&path=alpha://", 501, {{"error", "action not implemented: rename"}}},
  };
  for (const auto& c : cases) {
    auto rec = Get(&Manager::List, std::string("/api/files/manager?") + c.query, Caller());
    EXPECT_EQ(rec.code, c.code) << c.query;
    EXPECT_EQ(Body(rec), c.body) << c.query;
  }

  auto sub = Body(Get(&Manager::List, "/api/files/manager?q=subfolders&path=alpha://", Caller()));
  ASSERT_EQ(sub.size(), 1u);
  ASSERT_EQ(sub["folders"].size(), 2u);
  EXPECT_EQ(sub["folders"][0]["path"], "alpha://docs");

  auto inner = Body(Get(&Manager::List, "/api/files/manager?q=index&path=alpha:///docs/", Caller()));
  EXPECT_EQ(inner["dirname"], "alpha://docs");
  EXPECT_EQ(inner["files"][0]["path"], "alpha://docs/inner");

  auto bySize = Body(Get(&Manager::List, "/api/files/manager?q=index&sort=-size", Caller()));
  std::vector<std::string> names;
  for (const auto& f : bySize["files"]) names.push_back(f["basename"]);
  EXPECT_EQ(names[2], "large.bin");
  EXPECT_EQ(names[3], "small.txt");
  EXPECT_EQ(bySize["files"][0]["type"], "dir");
}

TEST_F(ListingTest, UnavailableAndConfinedFolders) {
  auto docs = store->GetNodeByPath(ctx, a.ID, pathkey::Hash(a.ID, "/docs")).value();
  ASSERT_TRUE(store->MarkNodeUnavailable(ctx, docs.ID, "timeout").value());
  auto rec = Get(&Manager::List, "/api/files/manager?q=index&path=alpha://docs/inner", Caller());
  EXPECT_EQ(rec.code, 409);
  auto j = Body(rec);
  EXPECT_EQ(j["error"], "entry_unavailable");
  EXPECT_EQ(j["code"], "ENTRY_UNAVAILABLE");
  EXPECT_EQ(j["path"], "alpha://docs");
  EXPECT_EQ(j["reason"], "timeout");

  auto confined = [](base::Context c) { return WithConfineRoot(c, ConfineRoot{"alpha", "zdir"}); };
  auto out = Get(&Manager::List, "/api/files/manager?q=index&path=beta://", Caller(), confined);
  EXPECT_EQ(out.code, 403);
  EXPECT_EQ(Body(out)["error"], "permission_denied");
  EXPECT_EQ(Body(out)["message"], srvtext::Text("en", "server.error.outside_root"));
  // An empty path means the root's own folder.
  auto in = Get(&Manager::List, "/api/files/manager?q=index", Caller(), confined);
  EXPECT_EQ(in.code, 200) << in.body;
  EXPECT_EQ(Body(in)["dirname"], "alpha://zdir");
}

}  // namespace
}  // namespace tavmo::handlers::fm

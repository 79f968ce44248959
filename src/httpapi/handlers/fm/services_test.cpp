#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "content/comments/comments.h"
#include "httpapi/handlers/fm/comments_handlers.h"
#include "httpapi/handlers/fm/fm_testkit.h"
#include "httpapi/handlers/fm/services.h"
#include "kit/pathkey/pathkey.h"
#include "backends/storage/drivers/local/local.h"
#include "catalogue/db/store.h"

namespace tavmo::handlers::fm {
namespace {

using fm::test::ManagerTest;
using fm::test::TableACL;

TEST(AntivirusHandOffTest, StagedNodesStayOut) {
  std::vector<int64_t> scanned, saved;
  setAntivirusHooks([&](const base::Context&, const model::Node& n) { scanned.push_back(n.ID); }, nullptr);
  model::Node staged;
  staged.ID = 1;
  staged.TransferState = "staged";
  model::Node stored;
  stored.ID = 2;
  stored.TransferState = "stored";
  EnqueueAntivirusScan(base::Background(), &staged);
  EnqueueAntivirusScan(base::Background(), &stored);
  EnqueueAntivirusScan(base::Background(), nullptr);
  enqueueAntivirusScanAfterSave(base::Background(), &stored);  // no after-save hook: the plain one
  EXPECT_EQ(scanned, (std::vector<int64_t>{2, 2}));
  setAntivirusHooks([&](const base::Context&, const model::Node& n) { scanned.push_back(n.ID); },
                    [&](const base::Context&, const model::Node& n) { saved.push_back(n.ID); });
  enqueueAntivirusScanAfterSave(base::Background(), &stored);
  enqueueAntivirusScanAfterSave(base::Background(), &staged);
  EXPECT_EQ(saved, std::vector<int64_t>{2});
  setAntivirusHooks(nullptr, nullptr);
}

class OnDemandTest : public ManagerTest {};

TEST_F(OnDemandTest, RowsFromTheStorage) {
  auto st = MakeStorage("docs");
  std::string root = dir_ + "/files";
  std::filesystem::create_directories(root + "/a/b");
  std::ofstream(root + "/a/b/f.txt") << "hello";
  auto drv = std::make_shared<storage::local::Driver>();
  ASSERT_TRUE(drv->Init(ctx, storage::Config{{"path", root}}));
  int lookups = 0;
  kit::StorageResolverFunc drivers = [&](int64_t) -> base::Result<storage::DriverPtr> {
    ++lookups;
    return storage::DriverPtr(drv);
  };
  writepath::Syncer writer;
  writer.Store = store;
  writer.Origin = "manager";

  auto rootRow = CatalogueOnDemand(ctx, store.get(), drivers, &writer, st.ID, "/");
  ASSERT_FALSE(rootRow);
  EXPECT_EQ(rootRow.error().message(), "a storage root has no catalogue row to share");
  auto folder = CatalogueOnDemand(ctx, store.get(), drivers, &writer, st.ID, "a\\b");
  ASSERT_TRUE(folder) << folder.error().message();
  EXPECT_EQ(folder->Type, "dir");
  EXPECT_TRUE(store->GetNodeByPath(ctx, st.ID, pathkey::Hash(st.ID, "/a")));
  auto file = CatalogueOnDemand(ctx, store.get(), drivers, &writer, st.ID, "a/b/f.txt");
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(file->Size, 5);
  int before = lookups;
  EXPECT_EQ(CatalogueOnDemand(ctx, store.get(), drivers, &writer, st.ID, "/a/b/f.txt")->ID, file->ID);
  EXPECT_EQ(lookups, before);
  EXPECT_EQ(CatalogueOnDemand(ctx, store.get(), nullptr, nullptr, st.ID, "other").error().message(),
            "storage unavailable");
  EXPECT_TRUE(base::Is(CatalogueOnDemand(ctx, store.get(), drivers, &writer, st.ID, "gone").error(),
                       storage::ErrNotFound));
}

class CommentsTest : public ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    st = MakeStorage("docs");
    file = MakeNode(st.ID, "/f.txt", "file", std::nullopt, 3);
    dir = MakeNode(st.ID, "/d", "dir");
    for (const char* who : {"ann", "bob"})
      Exec(std::string("INSERT INTO users(email, username, display_name, password_hash, role) VALUES('") + who +
           "@x', '" + who + "', '', 'x', 'user')");
    ann = Caller(store->GetUserByEmail(ctx, "ann@x").value().ID);
    bob = Caller(store->GetUserByEmail(ctx, "bob@x").value().ID);
    c.Store = store;
    c.Service.Store = store;
    // Everyone writes in docs; the access guards ask a resolver.
    auto acl = std::make_shared<TableACL>();
    acl->levels["docs"] = {kit::kLevelEditor, false};
    c.AttachACL(acl);
  }
  http::ResponseRecorder Call(const std::string& method, const std::string& target, const std::string& body,
                              const model::User* who, std::string id = "") {
    auto r = http::NewRequest(method, target, body);
    if (who != nullptr) r.SetContext(auth::WithUser(r.Context(), *who));
    if (!id.empty()) r.SetPathValue("id", id);
    return http::Serve(
        [&](http::ResponseWriter& w, http::Request& rq) {
          if (method == "GET") c.List(w, rq);
          else if (method == "POST") c.Create(w, rq);
          else c.Delete(w, rq);
        },
        r);
  }
  std::string Post(int64_t node, const std::string& text) {
    return nlohmann::json{{"node_id", node}, {"body", text}}.dump();
  }

  model::Storage st;
  model::Node file, dir;
  model::User ann, bob;
  Comments c;
};

TEST_F(CommentsTest, AddListDelete) {
  std::string four(5000 * 4, '\0');
  four.clear();
  for (int i = 0; i < 5000; ++i) four += "\xF0\x9F\x98\x80";
  auto made = Call("POST", "/api/files/comments", Post(file.ID, four), &ann);
  ASSERT_EQ(made.code, 200) << made.body;
  auto comment = nlohmann::json::parse(made.body)["comment"];
  EXPECT_EQ(comment["can_delete"], true);
  EXPECT_EQ(comment["author_name"], "ann@x");
  for (const std::string& bad : {std::string("   "), std::string(5001, 'x')}) {
    auto rec = Call("POST", "/api/files/comments", Post(file.ID, bad), &ann);
    EXPECT_EQ(rec.code, 400);
    EXPECT_EQ(nlohmann::json::parse(rec.body)["error"], "comments: body must be 1..5000 characters");
  }
  ASSERT_EQ(Call("POST", "/api/files/comments", Post(file.ID, "  second  "), &bob).code, 200);

  auto listed = nlohmann::json::parse(Call("GET", "/api/files/comments?node_id=" + std::to_string(file.ID), "", &bob).body);
  ASSERT_EQ(listed["comments"].size(), 2u);
  EXPECT_FALSE(listed["comments"][0].contains("can_delete"));
  EXPECT_EQ(listed["comments"][1]["body"], "second");
  EXPECT_EQ(listed["comments"][1]["can_delete"], true);
  EXPECT_EQ(listed["node_id"], file.ID);

  std::string first = std::to_string(comment["id"].get<int64_t>());
  auto refused = Call("DELETE", "/api/files/comments/" + first, "", &bob, first);
  EXPECT_EQ(refused.code, 403);
  EXPECT_EQ(nlohmann::json::parse(refused.body)["error"], "insufficient permission");
  auto admin = Caller(999, "admin");
  EXPECT_EQ(Call("DELETE", "/api/files/comments/" + first, "", &admin, first).body, "{\"ok\":true}\n");
  EXPECT_EQ(Call("DELETE", "/api/files/comments/" + first, "", &admin, first).code, 404);
  EXPECT_EQ(Call("DELETE", "/api/files/comments/x", "", &admin, "x").code, 400);
  EXPECT_EQ(nlohmann::json::parse(Call("GET", "/api/files/comments?node_id=" + std::to_string(file.ID), "", &bob).body)
                ["comments"].size(),
            1u);
}

TEST_F(CommentsTest, VisibilityOfTheNode) {
  struct {
    std::string query;
    int code;
    const char* error;
  } cases[] = {{"", 400, "bad node_id"}, {"node_id=abc", 400, "bad node_id"}, {"node_id=987654", 404, "not found"}};
  for (const auto& k : cases) {
    auto rec = Call("GET", "/api/files/comments?" + k.query, "", &ann);
    EXPECT_EQ(rec.code, k.code) << k.query;
    EXPECT_EQ(nlohmann::json::parse(rec.body)["error"], k.error);
  }
  ASSERT_TRUE(store->SoftDeleteNode(ctx, dir.ID));
  EXPECT_EQ(Call("POST", "/api/files/comments", Post(dir.ID, "x"), &ann).code, 404);
  EXPECT_EQ(Call("POST", "/api/files/comments", "{bad", &ann).code, 400);

  auto acl = std::make_shared<TableACL>();
  c.AttachACL(acl);
  auto none = Call("GET", "/api/files/comments?node_id=" + std::to_string(file.ID), "", &ann);
  EXPECT_EQ(none.code, 403);
  EXPECT_EQ(nlohmann::json::parse(none.body)["error"], "insufficient permission");
  acl->levels["docs"] = {1, false};
  EXPECT_EQ(Call("POST", "/api/files/comments", Post(file.ID, "viewer may"), &ann).code, 200);
}

TEST(CommentsTextTest, CodePoints) {
  EXPECT_EQ(comments::CodePoints("a\xC3\xA9\xF0\x9F\x98\x80"), 3u);
  EXPECT_EQ(comments::FirstCodePoints("a\xC3\xA9\xF0\x9F\x98\x80z", 2), "a\xC3\xA9");
  EXPECT_EQ(comments::FirstCodePoints("ab", 200), "ab");
}

class AccountCheckTest : public ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    Exec("INSERT INTO users(email, username, display_name, password_hash, role) VALUES('ann@x.org', 'ann', '', 'x', 'user')");
    Exec("INSERT INTO users(email, username, display_name, password_hash, role) VALUES('bob@x.org', 'bob', '', 'x', 'user')");
    self.Store = store;
    me = store->GetUserByEmail(ctx, "ann@x.org").value();
  }
  nlohmann::json Check(const nlohmann::json& body, const model::User& who) {
    auto r = http::NewRequest("POST", "/api/auth/account/check", body.dump());
    r.SetContext(auth::WithUser(r.Context(), who));
    auto rec = http::Serve([&](http::ResponseWriter& w, http::Request& rq) { self.CheckAccount(w, rq); }, r);
    EXPECT_EQ(rec.code, 200) << rec.body;
    return nlohmann::json::parse(rec.body);
  }
  AuthSelfCheck self;
  model::User me;
};

TEST_F(AccountCheckTest, OwnAndNewAccounts) {
  EXPECT_EQ(Check({{"email", " ANN@x.org "}, {"username", "ann"}}, me), nlohmann::json::object());
  EXPECT_EQ(Check({{"email", "bob@x.org"}}, me)["email"]["error"], "email_taken");
  EXPECT_EQ(Check({{"username", "bob"}}, me)["username"]["error"], "username_taken");
  EXPECT_EQ(Check({{"email", "not-an-address"}}, me)["email"]["error"], "email_invalid");
  auto upper = Check({{"username", "Bobby"}}, me);
  EXPECT_EQ(upper["username"]["error"], "username_invalid");
  EXPECT_FALSE(upper["username"]["message"].get<std::string>().empty());

  // A new account: only an administrator learns what is taken.
  EXPECT_EQ(Check({{"email", "bob@x.org"}, {"for", "new"}}, me), nlohmann::json::object());
  auto admin = me;
  admin.Role = "admin";
  EXPECT_EQ(Check({{"email", "bob@x.org"}, {"for", "new"}}, admin)["email"]["error"], "email_taken");
  EXPECT_EQ(Check({{"email", "ann@x.org"}, {"for", "new"}}, admin)["email"]["error"], "email_taken");
  EXPECT_EQ(Check({{"username", "Bobby"}, {"for", "new"}}, me)["username"]["error"], "username_invalid");

  auto anon = http::NewRequest("POST", "/api/auth/account/check", "{}");
  EXPECT_EQ(http::Serve([&](http::ResponseWriter& w, http::Request& rq) { self.CheckAccount(w, rq); }, anon).code, 401);
  auto bad = http::NewRequest("POST", "/api/auth/account/check", std::string(9000, ' ') + "{}");
  bad.SetContext(auth::WithUser(bad.Context(), me));
  auto rec = http::Serve([&](http::ResponseWriter& w, http::Request& rq) { self.CheckAccount(w, rq); }, bad);
  EXPECT_EQ(rec.code, 400);
  EXPECT_EQ(nlohmann::json::parse(rec.body), (nlohmann::json{{"error", "bad_request"}, {"message", "bad json"}}));
}

}  // namespace
}  // namespace tavmo::handlers::fm

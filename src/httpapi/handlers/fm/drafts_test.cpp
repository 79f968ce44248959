#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "backends/storage/drivers/local/local.h"
#include "catalogue/db/not_found.h"
#include "catalogue/db/store.h"
#include "signin/auth/token.h"
#include "httpapi/handlers/fm/fm_testkit.h"

namespace tavmo::handlers::fm {
namespace {

namespace fs = std::filesystem;

class DraftsTest : public fm::test::ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    root = dir_ + "/files";
    fs::create_directories(root + "/docs");
    st = MakeStorage("local");
    auto d = std::make_shared<storage::local::Driver>();
    ASSERT_TRUE(d->Init(ctx, storage::Config{{"path", root}}));
    drv = d;
    m->StorageResolver = [this](int64_t) -> base::Result<storage::DriverPtr> { return drv; };
    MakeNode(st.ID, "/docs", "dir");
    ann = store->CreateUser(ctx, "ann@x.test", "", "user", "en", "UTC").value();
    bob = store->CreateUser(ctx, "bob@x.test", "", "user", "en", "UTC").value();
  }
  http::ResponseRecorder Call(const std::string& method, const std::string& key, void (Manager::*fn)(http::ResponseWriter&, http::Request&),
                              const model::User& who, const std::string& body = "",
                              std::function<base::Context(base::Context)> decorate = {}) {
    auto r = http::NewRequest(method, "/api/files/drafts", body);
    r.content_length = static_cast<int64_t>(body.size());
    if (!key.empty()) r.SetPathValue("key", key);
    base::Context c = auth::WithUser(r.Context(), who);
    if (decorate) c = decorate(c);
    r.SetContext(c);
    return http::Serve([&](http::ResponseWriter& w, http::Request& rq) { ((*m).*fn)(w, rq); }, r);
  }
  // A new draft of who meant for folder; its key.
  std::string Create(const model::User& who, const std::string& folder = "local://docs",
                     const std::string& name = "Report", int want = 201) {
    auto rec = Call("POST", "", &Manager::CreateDraft, who,
                    nlohmann::json{{"path", folder}, {"name", name}, {"type", "txt"}}.dump());
    EXPECT_EQ(rec.code, want) << rec.body;
    if (rec.code != 201) return "";
    return Body(rec)["draft"]["key"];
  }
  std::string root;
  model::Storage st;
  storage::DriverPtr drv;
  model::User ann, bob;
};

TEST_F(DraftsTest, CreateCountsAgainstTheLimitAndStaysWithItsOwner) {
  m->DraftsLimit = [](const base::Context&) { return 2; };
  auto first = Call("POST", "", &Manager::CreateDraft, ann,
                    nlohmann::json{{"path", "local://docs"}, {"name", "Report"}, {"type", "txt"}}.dump());
  ASSERT_EQ(first.code, 201) << first.body;
  auto j = Body(first);
  const std::string key = j["draft"]["key"];
  const std::string file = ".tavmo-drafts/" + std::to_string(ann.ID) + "/" + key + "/Report.txt";
  EXPECT_EQ(j["path"], "local://" + file);
  EXPECT_EQ(j["name"], "Report.txt");
  EXPECT_EQ(j["ext"], "txt");
  EXPECT_EQ(j["draft"]["target"], "local://docs/Report.txt");
  EXPECT_EQ(j["draft"]["target_dir"], "local://docs");
  EXPECT_TRUE(fs::exists(root + "/" + file));
  // The same target twice: each in its own key folder.
  std::string second = Create(ann);
  EXPECT_NE(second, key);
  auto full = Call("POST", "", &Manager::CreateDraft, ann,
                   nlohmann::json{{"path", "local://docs"}, {"name", "Third"}, {"type", "txt"}}.dump());
  ASSERT_EQ(full.code, 409) << full.body;
  EXPECT_EQ(Body(full)["code"], "DRAFT_LIMIT");
  EXPECT_EQ(Body(full)["limit"], 2);
  EXPECT_EQ(Body(full)["count"], 2);
  EXPECT_EQ(Body(full)["message"], "You already keep as many drafts as this server allows (2). Save or delete some in Drafts.");

  auto list = Body(Call("GET", "", &Manager::ListDrafts, ann));
  EXPECT_EQ(list["count"], 2);
  EXPECT_EQ(list["limit"], 2);
  EXPECT_EQ(list["drafts"][0]["key"], second);  // newest first
  EXPECT_EQ(Body(Call("GET", key, &Manager::GetDraft, ann))["key"], key);

  // Another user: nothing listed, the key unknown, the path not there.
  EXPECT_EQ(Body(Call("GET", "", &Manager::CountDrafts, bob))["count"], 0);
  for (auto fn : {&Manager::GetDraft, &Manager::SaveDraft, &Manager::DiscardDraft}) {
    auto rec = Call("POST", key, fn, bob);
    EXPECT_EQ(rec.code, 404) << rec.body;
    EXPECT_EQ(Body(rec)["error"], "draft not found");
  }
  auto peek = Get(&Manager::List, "/api/files/manager?q=download&path=local://" + file, bob);
  EXPECT_EQ(peek.code, 404) << peek.body;

  EXPECT_EQ(Call("POST", "", &Manager::CreateDraft, ann, "{nope").code, 400);
  EXPECT_EQ(Call("POST", "", &Manager::CreateDraft, ann, std::string(20000, ' ')).code, 413);
}

TEST_F(DraftsTest, UnavailableToAppTokensAndConfinedCallers) {
  auto app = std::make_shared<model::APIToken>();
  app->Kind = "app";
  auto user = std::make_shared<model::APIToken>();
  user->Kind = " user ";
  auto asApp = [app](base::Context c) { return auth::WithToken(c, app); };
  auto asUser = [user](base::Context c) { return auth::WithToken(c, user); };
  auto confined = [](base::Context c) { return WithConfineRoot(c, ConfineRoot{"local", "docs"}); };
  for (const auto& decorate : {std::function<base::Context(base::Context)>(asApp), std::function<base::Context(base::Context)>(confined)}) {
    auto rec = Call("GET", "", &Manager::ListDrafts, ann, "", decorate);
    EXPECT_EQ(rec.code, 403) << rec.body;
    EXPECT_EQ(Body(rec)["code"], "DRAFTS_UNAVAILABLE");
    EXPECT_EQ(Body(rec)["message"], "Drafts are not available here.");
  }
  EXPECT_EQ(Call("GET", "", &Manager::ListDrafts, ann, "", asUser).code, 200);
}

TEST_F(DraftsTest, SaveMovesTheFileIntoItsFolder) {
  std::string key = Create(ann);
  auto slash = Call("POST", key, &Manager::SaveDraft, ann, R"({"as":"a/b.txt"})");
  EXPECT_EQ(slash.code, 400);
  EXPECT_EQ(Body(slash)["code"], "BAD_NAME");

  // The name is taken by a file on the storage: a numbered suggestion.
  std::ofstream(root + "/docs/Report.txt") << "theirs";
  auto taken = Call("POST", key, &Manager::SaveDraft, ann);
  ASSERT_EQ(taken.code, 409) << taken.body;
  EXPECT_EQ(Body(taken)["code"], "TARGET_TAKEN");
  EXPECT_EQ(Body(taken)["suggested"], "Report (2).txt");
  // A catalogue row alone takes a name too.
  MakeNode(st.ID, "/docs/Ghost.txt", "file");
  EXPECT_EQ(Call("POST", key, &Manager::SaveDraft, ann, R"({"as":"Ghost.txt"})").code, 409);

  auto saved = Call("POST", key, &Manager::SaveDraft, ann, R"({"as":"Report (2).txt"})");
  ASSERT_EQ(saved.code, 200) << saved.body;
  EXPECT_EQ(Body(saved)["path"], "local://docs/Report (2).txt");
  EXPECT_EQ(Body(saved)["target_dir"], "local://docs");
  EXPECT_TRUE(fs::exists(root + "/docs/Report (2).txt"));
  std::string theirs;
  std::getline(std::ifstream(root + "/docs/Report.txt"), theirs);
  EXPECT_EQ(theirs, "theirs");
  EXPECT_FALSE(fs::exists(root + "/.tavmo-drafts/" + std::to_string(ann.ID) + "/" + key));
  auto row = store->GetNodeByPath(ctx, st.ID, pathkey::Hash(st.ID, "/docs/Report (2).txt"));
  ASSERT_TRUE(row) << row.error().message();
  EXPECT_EQ(Call("GET", key, &Manager::GetDraft, ann).code, 404);
  EXPECT_EQ(Body(Call("GET", "", &Manager::CountDrafts, ann))["count"], 0);

  // The folder it was meant for went away.
  fs::create_directories(root + "/gone");
  MakeNode(st.ID, "/gone", "dir");
  std::string lost = Create(ann, "local://gone");
  fs::remove_all(root + "/gone");
  auto gone = Call("POST", lost, &Manager::SaveDraft, ann);
  ASSERT_EQ(gone.code, 409) << gone.body;
  EXPECT_EQ(Body(gone)["code"], "FOLDER_GONE");
  EXPECT_EQ(Body(gone)["target_dir"], "local://gone");
}

TEST_F(DraftsTest, DiscardTrashesTheFileOrForgetsAVanishedOne) {
  std::string key = Create(ann);
  auto done = Call("DELETE", key, &Manager::DiscardDraft, ann);
  ASSERT_EQ(done.code, 200) << done.body;
  EXPECT_EQ(Body(done)["trashed"], true);
  EXPECT_FALSE(fs::exists(root + "/.tavmo-drafts/" + std::to_string(ann.ID) + "/" + key + "/Report.txt"));
  bool inTrash = false;
  for (const auto& e : fs::recursive_directory_iterator(root + "/.tavmo-trash"))
    if (e.path().filename().string().ends_with("__Report.txt")) inTrash = true;
  EXPECT_TRUE(inTrash);
  EXPECT_EQ(Body(Call("GET", "", &Manager::CountDrafts, ann))["count"], 0);
  EXPECT_EQ(Call("GET", key, &Manager::GetDraft, ann).code, 404);

  std::string vanished = Create(ann);
  fs::remove_all(root + "/.tavmo-drafts/" + std::to_string(ann.ID) + "/" + vanished);
  auto forgot = Call("DELETE", vanished, &Manager::DiscardDraft, ann);
  ASSERT_EQ(forgot.code, 200) << forgot.body;
  EXPECT_EQ(Body(forgot)["trashed"], false);
  EXPECT_TRUE(db::IsNotFound(store->GetDraftByKey(ctx, vanished).error()));
}

}  // namespace
}  // namespace tavmo::handlers::fm

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "httpapi/handlers/fm/fm_testkit.h"
#include "httpapi/handlers/fm/mutations_kit.h"
#include "kit/leafname/leafname.h"
#include "files/ops/service.h"
#include "backends/storage/drivers/local/local.h"
#include "catalogue/db/store.h"

namespace tavmo::handlers::fm {
namespace {

namespace fs = std::filesystem;

// Folder change events as "action folder name newname".
class MutationsEvents final : public writepath::ChangeEmitter {
 public:
  void EmitChange(int64_t, const std::string& folder, const realtime::ChangeEvent& ev) override {
    std::lock_guard lk(mu);
    seen.push_back(ev.Action + " " + folder + " " + ev.Name + (ev.NewName.empty() ? "" : " " + ev.NewName));
  }
  std::vector<std::string> Take() {
    std::lock_guard lk(mu);
    return std::exchange(seen, {});
  }
  std::mutex mu;
  std::vector<std::string> seen;
};

class MutationsTest : public fm::test::ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    root = dir_ + "/files";
    fs::create_directories(root + "/sub");
    Put("x.txt", "x");
    Put("sub/x.txt", "inner");
    st = MakeStorage("local");
    auto d = std::make_shared<storage::local::Driver>();
    ASSERT_TRUE(d->Init(ctx, storage::Config{{"path", root}}));
    drv = d;
    m->StorageResolver = [this](int64_t) -> base::Result<storage::DriverPtr> { return drv; };
    sub = MakeNode(st.ID, "/sub", "dir");
    MakeNode(st.ID, "/x.txt");
    MakeNode(st.ID, "/sub/x.txt", "file", sub.ID);
    events = std::make_shared<MutationsEvents>();
    writepath::SetChangeEmitter(events);
  }
  void TearDown() override {
    writepath::SetChangeEmitter(nullptr);
    ManagerTest::TearDown();
  }
  void Put(const std::string& rel, const std::string& data) { std::ofstream(root + "/" + rel) << data; }
  http::ResponseRecorder Post(const std::string& query, const nlohmann::json& body,
                              std::function<base::Context(base::Context)> decorate = {}) {
    auto r = http::NewRequest("POST", "/api/files/manager?" + query, body.is_null() ? "{nope" : body.dump());
    base::Context c = auth::WithUser(r.Context(), Caller(1, "admin"));
    if (decorate) c = decorate(c);
    r.SetContext(c);
    return http::Serve([this](http::ResponseWriter& w, http::Request& rq) { m->Mutate(w, rq); }, r);
  }
  std::optional<model::Node> Row(const std::string& path) {
    auto n = store->GetNodeByPath(ctx, st.ID, pathkey::Hash(st.ID, path));
    if (!n) return std::nullopt;
    return *n;
  }
  static std::vector<std::string> Names(const http::ResponseRecorder& rec) {
    std::vector<std::string> out;
    const nlohmann::json j = Body(rec);
    for (const auto& f : j["files"]) out.push_back(f["basename"]);
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string root;
  model::Storage st;
  model::Node sub;
  storage::DriverPtr drv;
  std::shared_ptr<MutationsEvents> events;
};

TEST_F(MutationsTest, EntryPointActionsAndUnknowns) {
  auto missing = Post("", nlohmann::json::object());
  EXPECT_EQ(missing.code, 400);
  EXPECT_EQ(Body(missing)["error"], "missing action");
  auto viaQ = Post("action=&q=newfolder", {{"path", "local://"}, {"name", "viaq"}});
  EXPECT_EQ(viaQ.code, 200) << viaQ.body;
  EXPECT_TRUE(fs::is_directory(root + "/viaq"));
  auto unknown = Post("action=Rename", nlohmann::json::object());
  EXPECT_EQ(unknown.code, 501);
  EXPECT_EQ(Body(unknown)["error"], "action not implemented: Rename");
  m->StorageResolver = nullptr;
  EXPECT_EQ(Post("action=newfolder", nlohmann::json::object()).code, 503);
}

TEST_F(MutationsTest, NewFolderNamesRowsAndConflicts) {
  auto made = Post("action=newfolder", {{"path", "local://sub"}, {"name", "  fresh  "}});
  ASSERT_EQ(made.code, 200) << made.body;
  EXPECT_TRUE(fs::is_directory(root + "/sub/fresh"));
  auto row = Row("/sub/fresh");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->ParentID, sub.ID);
  EXPECT_EQ(row->Type, model::NodeTypeDir);
  EXPECT_EQ(Body(made)["dirname"], "local://sub");
  EXPECT_EQ(events->Take(), (std::vector<std::string>{"create /sub fresh"}));
  // Only storages the caller may see are named.
  EXPECT_EQ(Body(made)["storages"], nlohmann::json::array({"local"}));

  auto atRoot = Post("action=newfolder", {{"path", "local://"}, {"name", "top"}});
  ASSERT_EQ(atRoot.code, 200) << atRoot.body;
  ASSERT_TRUE(Row("/top"));
  EXPECT_FALSE(Row("/top")->ParentID);

  struct refusal {
    std::string name, reason;
  };
  for (const auto& c : std::vector<refusal>{{"", "empty"}, {"a/b", "separator"}, {"..", "dots"}, {"a\tb", "control"}}) {
    auto rec = Post("action=newfolder", {{"path", "local://"}, {"name", c.name}});
    EXPECT_EQ(rec.code, 400) << c.name;
    EXPECT_EQ(Body(rec)["error"], "name_not_allowed") << c.name;
    EXPECT_EQ(Body(rec)["code"], "NAME_NOT_ALLOWED");
    EXPECT_EQ(Body(rec)["reason"], c.reason) << c.name;
  }
  auto file = Post("action=newfolder", {{"path", "local://"}, {"name", "x.txt"}});
  EXPECT_EQ(file.code, 409) << file.body;
  // A folder that is there already: the driver accepts it, no second row.
  auto again = Post("action=newfolder", {{"path", "local://sub"}, {"name", "fresh"}});
  EXPECT_EQ(again.code, 200) << again.body;
  EXPECT_EQ(Row("/sub/fresh")->ID, row->ID);

  EXPECT_EQ(Post("action=newfolder", {{"path", "nope://"}, {"name", "a"}}).code, 404);
  EXPECT_EQ(Post("action=newfolder", {{"path", "local://a/../.."}, {"name", "a"}}).code, 400);
  EXPECT_EQ(Post("action=newfolder", nullptr).code, 400);
  EXPECT_EQ(Body(Post("action=newfolder", {{"path", "local://"}, {"name", ".tavmo-trash"}}))["code"], "RESERVED_NAME");
}

TEST_F(MutationsTest, NewFolderHonoursReadOnlyAndRights) {
  auto acl = std::make_shared<fm::test::TableACL>();
  acl->levels["local"] = {2, true};
  acl->denied = {"files.create"};
  m->ACL = acl;
  EXPECT_EQ(Post("action=newfolder", {{"path", "local://"}, {"name", "n"}}).code, 403);
  EXPECT_FALSE(fs::exists(root + "/n"));
  m->ACL = nullptr;
  Exec("UPDATE storages SET read_only=1 WHERE id=?", st.ID);
  auto ro = Post("action=newfolder", {{"path", "local://"}, {"name", "n"}});
  EXPECT_EQ(ro.code, 403);
  EXPECT_EQ(Body(ro)["error"], "read_only");
}

TEST_F(MutationsTest, AllowedAnswersPerItem) {
  auto acl = std::make_shared<fm::test::TableACL>();
  acl->levels["local"] = {1, true};
  acl->denied = {"files.delete"};
  m->ACL = acl;
  auto rec = Post("action=allowed", {{"items", {{{"path", "local://x.txt"}}, {{"path", "gone://x"}}, {{"path", "x.txt"}}}},
                                     {"permissions", {"files.delete", "no.such.perm", "files.rename"}}});
  ASSERT_EQ(rec.code, 200) << rec.body;
  EXPECT_EQ(Body(rec)["allowed"], nlohmann::json::parse(R"([["files.rename"], [], ["files.rename"]])"));
  EXPECT_EQ(acl->loads, 1);

  nlohmann::json many = nlohmann::json::array();
  for (int i = 0; i < 1001; i++) many.push_back({{"path", "local://x.txt"}});
  auto tooMany = Post("action=allowed", {{"items", many}});
  EXPECT_EQ(tooMany.code, 400);
  EXPECT_EQ(Body(tooMany)["error"], "too many items");
  EXPECT_EQ(Post("action=allowed", {{"items", "x"}}).code, 400);
}

TEST_F(MutationsTest, KitMapsStorageErrors) {
  struct mapped {
    base::Error err;
    int status;
  };
  const std::vector<mapped> cases{
      {base::Error(storage::ErrNotFound), 404},
      {base::Error(storage::ErrReadOnly), 403},
      {base::Error(storage::ErrUnsupported), 501},
      {storage::ErrDestinationTaken(), 409},
      {base::Error(storage::ErrChangedMeanwhile), 412},
      {base::Error("object is already present"), 409},
      {base::Error("NoSuchBucket: no such bucket"), 404},
      {base::Error("i/o timeout"), 500},
      {leafname::Error{"a/b", "separator"}.AsError(), 400},
  };
  for (const auto& c : cases) EXPECT_EQ(kit::MapDriverErr(&c.err), c.status) << c.err.message();
  EXPECT_EQ(kit::MapDriverErr(nullptr), 200);
  // Storage errors name no server-side path.
  EXPECT_EQ(kit::ClientErrText(storage::ErrnoError("open", "/srv/secret/x", ENOENT)), "no such file or directory");
}

TEST_F(MutationsTest, EnsureDirChainMakesMissingRowsOnce) {
  auto id = m->ensureDirChain(ctx, st.ID, "/sub/a//b/");
  ASSERT_TRUE(id) << id.error().message();
  auto a = Row("/sub/a"), b = Row("/sub/a/b");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->ParentID, sub.ID);
  EXPECT_EQ(b->ParentID, a->ID);
  EXPECT_EQ(**id, b->ID);
  auto again = m->ensureDirChain(ctx, st.ID, "sub/a/b");
  ASSERT_TRUE(again);
  EXPECT_EQ(**again, b->ID);
  auto found = m->lookupDirID(ctx, st.ID, "sub/a");
  ASSERT_TRUE(found);
  EXPECT_EQ(**found, a->ID);
  EXPECT_FALSE(*m->lookupDirID(ctx, st.ID, "/"));
  auto missing = m->walkDirID(ctx, st.ID, "sub/none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "directory not found: none");
}

TEST_F(MutationsTest, RenameInlineAndItsRefusals) {
  auto same = Post("action=rename", {{"path", "local://"}, {"item", "local://x.txt"}, {"name", "x.txt"}});
  EXPECT_EQ(same.code, 200);
  EXPECT_TRUE(events->Take().empty());

  auto done = Post("action=rename", {{"path", "local://"}, {"item", "local://sub/x.txt"}, {"name", "y.txt"}});
  ASSERT_EQ(done.code, 200) << done.body;
  EXPECT_TRUE(fs::exists(root + "/sub/y.txt"));
  EXPECT_FALSE(fs::exists(root + "/sub/x.txt"));
  EXPECT_TRUE(Row("/sub/y.txt"));
  EXPECT_FALSE(Row("/sub/x.txt"));
  EXPECT_EQ(events->Take(), (std::vector<std::string>{"rename /sub x.txt y.txt"}));
  // The answer is the listing of "path", not of the item's folder.
  EXPECT_EQ(Body(done)["dirname"], "local://");

  Put("other.txt", "o");
  auto taken = Post("action=rename", {{"path", "local://"}, {"item", "local://x.txt"}, {"name", "other.txt"}});
  EXPECT_EQ(taken.code, 409);
  EXPECT_EQ(Body(taken), (nlohmann::json{{"error", "name_taken"}, {"code", "NAME_TAKEN"}, {"name", "other.txt"}}));
  EXPECT_EQ(Body(Post("action=rename", {{"path", "local://"}, {"item", "other://x.txt"}, {"name", "z"}}))["error"],
            "rename across adapters not supported");
  EXPECT_EQ(Body(Post("action=rename", {{"path", "local://"}, {"item", "local://a/../x.txt"}, {"name", "z"}}))["error"],
            "bad item path");
  EXPECT_EQ(Post("action=rename", {{"path", "local://"}, {"item", "local://x.txt"}, {"name", "a/b"}}).code, 400);
  auto gone = Post("action=rename", {{"path", "local://"}, {"item", "local://none.txt"}, {"name", "z"}});
  EXPECT_EQ(gone.code, 404) << gone.body;
}

TEST_F(MutationsTest, RenameQueuedAnswersTheOperation) {
  ops::Service::Options o;
  o.Store = store;
  o.Resolver = [this](const base::Context&, int64_t) -> base::Result<storage::DriverPtr> { return drv; };
  auto svc = std::make_shared<ops::Service>(std::move(o));
  m->AttachOps(OpsOver(svc));
  auto rec = Post("action=rename&queued=1", {{"path", "local://"}, {"item", "local://x.txt"}, {"name", "q.txt"}});
  ASSERT_EQ(rec.code, 202) << rec.body;
  auto op = Body(rec)["op"];
  EXPECT_EQ(op["kind"], "rename");
  EXPECT_EQ(op["status"], "pending");
  EXPECT_TRUE(fs::exists(root + "/x.txt"));  // the runner renames later
  auto inline_ = Post("action=rename&queued=true", {{"path", "local://"}, {"item", "local://x.txt"}, {"name", "i.txt"}});
  EXPECT_EQ(inline_.code, 200) << inline_.body;
  EXPECT_TRUE(fs::exists(root + "/i.txt"));
}

TEST_F(MutationsTest, MovePicksFreeNamesAndStopsAtRefusals) {
  auto rec = Post("action=move", {{"path", "local://sub"}, {"items", {{{"path", "local://x.txt"}}}}});
  ASSERT_EQ(rec.code, 200) << rec.body;
  EXPECT_EQ(Names(rec), (std::vector<std::string>{"x-copy.txt", "x.txt"}));
  EXPECT_EQ(fs::file_size(root + "/sub/x-copy.txt"), 1u);
  EXPECT_TRUE(Row("/sub/x-copy.txt"));
  EXPECT_FALSE(Row("/x.txt"));
  EXPECT_EQ(events->Take(), (std::vector<std::string>{"move  x.txt x-copy.txt", "move /sub x-copy.txt"}));

  // Onto itself: nothing moves, and nothing is announced.
  auto self = Post("action=move", {{"path", "local://sub"}, {"items", {{{"path", "local://sub/x.txt"}}}}});
  EXPECT_EQ(self.code, 200);
  EXPECT_TRUE(events->Take().empty());

  fs::create_directories(root + "/sub/deep");
  auto into = Post("action=move", {{"path", "local://sub/deep"}, {"items", {{{"path", "local://sub"}}}}});
  EXPECT_EQ(into.code, 400) << into.body;
  EXPECT_TRUE(fs::exists(root + "/sub/x.txt"));

  EXPECT_EQ(Body(Post("action=move", {{"path", "local://"}, {"item", "local://sub/x.txt"}}))["error"], "no items");

  // Into or out of an end-to-end folder (a key-file row marks it): 409.
  fs::create_directories(root + "/vault");
  auto vault = MakeNode(st.ID, "/vault", "dir");
  MakeNode(st.ID, "/vault/.tavmo-e2e.json", "file", vault.ID);
  auto sealed = Post("action=move", {{"path", "local://vault"}, {"items", {{{"path", "local://sub/x.txt"}}}}});
  EXPECT_EQ(sealed.code, 409) << sealed.body;
  EXPECT_TRUE(fs::exists(root + "/sub/x.txt"));

  Put("a.txt", "a");
  Put("c.txt", "c");
  // The second item is refused inside the loop: the first stays moved.
  fs::create_directories(root + "/dest");
  auto partial = Post("action=move", {{"path", "local://dest"},
                                      {"items", {{{"path", "local://a.txt"}}, {{"path", "other://sub/x.txt"}},
                                                 {{"path", "local://c.txt"}}}}});
  EXPECT_EQ(partial.code, 400) << partial.body;
  EXPECT_EQ(Body(partial)["error"], "move across adapters not supported: other://sub/x.txt");
  EXPECT_TRUE(fs::exists(root + "/dest/a.txt"));
  EXPECT_TRUE(fs::exists(root + "/sub/x.txt"));
  EXPECT_TRUE(fs::exists(root + "/c.txt"));
}

TEST_F(MutationsTest, DeleteTrashesRowsAndChecksItems) {
  MakeNode(st.ID, "/sub/deep", "dir", sub.ID);
  fs::create_directories(root + "/sub/deep");
  auto rec = Post("action=delete", {{"path", "local://"}, {"items", {{{"path", "local://sub"}}}}});
  ASSERT_EQ(rec.code, 200) << rec.body;
  EXPECT_FALSE(fs::exists(root + "/sub"));
  EXPECT_FALSE(Row("/sub"));
  auto row = store->GetNode(ctx, sub.ID);
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->DeletedAt);
  EXPECT_TRUE(row->Path.starts_with("/.tavmo-trash/")) << row->Path;
  EXPECT_TRUE(fs::exists(root + row->Path + "/x.txt"));
  EXPECT_EQ(events->Take(), (std::vector<std::string>{"delete  sub"}));

  // Gone from the storage already: success, the rows go.
  MakeNode(st.ID, "/ghost.txt");
  auto ghost = Post("action=delete", {{"path", "local://"}, {"items", {{{"path", "ghost.txt"}}, {{"path", "x.txt"}}}}});
  EXPECT_EQ(ghost.code, 200) << ghost.body;
  EXPECT_FALSE(Row("/ghost.txt"));
  EXPECT_FALSE(fs::exists(root + "/x.txt"));
  // Each item is told as it goes.
  EXPECT_EQ(events->Take(), (std::vector<std::string>{"delete  ghost.txt", "delete  x.txt"}));

  Put("keep.txt", "k");
  auto base = Post("action=delete", {{"path", "local://"}, {"items", {{{"path", "local://keep.txt/."}}}}});
  EXPECT_EQ(Body(base)["error"], "bad item base: local://keep.txt/.");
  auto dots = Post("action=delete", {{"path", "local://"}, {"items", {{{"path", "local://a/../keep.txt"}}}}});
  EXPECT_EQ(Body(dots)["error"], "bad item path: local://a/../keep.txt");
  // The gate refuses the last item: nothing is deleted.
  auto gated = Post("action=delete", {{"path", "local://"},
                                      {"items", {{{"path", "keep.txt"}}, {{"path", ".tavmo-trash"}}}}});
  EXPECT_EQ(gated.code, 403) << gated.body;
  EXPECT_TRUE(fs::exists(root + "/keep.txt"));
}

}  // namespace
}  // namespace tavmo::handlers::fm

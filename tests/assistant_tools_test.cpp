// The assistant's toolbox over a real catalogue, local storage and the
// MCP file server outside clients reach, joined in process: the tools it
// offers, the tiers that make it ask first, the path guard of confined
// callers and encrypted files, what reaches the model of a long file, the
// undo records it keeps and running them, and the audit rows of its calls.
//
// test-peer: toolbox
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "access/acl/acl.h"
#include "access/perm/loader.h"
#include "backends/storage/drivers/local/local.h"
#include "catalogue/db/sqlstore/store_fixture.h"
#include "catalogue/db/store.h"
#include "catalogue/model/accounts.h"
#include "catalogue/model/apps.h"
#include "content/filebody/filebody.h"
#include "files/callerfs/callerfs.h"
#include "signin/audit/audit.h"
#include "signin/auth/token.h"
#include "signin/auth/user.h"
#include "signin/confine/confine.h"
#include "lib/http/request.h"
#include "lib/http/response_writer.h"
#include "httpapi/handlers/assistant/toolbox.h"
#include "httpapi/handlers/fm/fm_testkit.h"
#include "httpapi/handlers/scopedops/ai_mcp.h"

namespace tavmo {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using handlers::assistant::AssistantFiles;
using handlers::assistant::AssistantToolbox;
using handlers::assistant::assistantConv;
using handlers::assistant::openAssistantTools;
using handlers::scopedops::AIMCP;
using handlers::scopedops::AIOps;
namespace llm = ::tavmo::assistant;

// A storage that can neither move nor copy and delete: deleting there is
// for good.
class FlatDriver final : public storage::Driver {
 public:
  explicit FlatDriver(storage::DriverPtr inner) : inner_(std::move(inner)) {}
  storage::Capabilities Capabilities() const override { return inner_->Capabilities(); }
  base::Status Init(const base::Context& ctx, const storage::Config& c) override { return inner_->Init(ctx, c); }
  base::Result<std::vector<storage::Object>> List(const base::Context& ctx, std::string_view f) override {
    return inner_->List(ctx, f);
  }
  std::string Name() const override { return "flat"; }
  base::Result<storage::Reader> Read(const base::Context& ctx, std::string_view p) override {
    return inner_->Read(ctx, p);
  }
  base::Result<storage::Object> Stat(const base::Context& ctx, std::string_view p) override {
    return inner_->Stat(ctx, p);
  }

 private:
  storage::DriverPtr inner_;
};

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class AssistantToolsTest : public db::sqlstore::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    fs::create_directories(dir_ + "/docs/a/x");
    fs::create_directories(dir_ + "/flat");
    std::ofstream(dir_ + "/docs/old.txt") << "old bytes";
    std::ofstream(dir_ + "/flat/f.txt") << "f";
    docs = MakeStorage("docs");
    flat = MakeStorage("flat");
    local = std::make_shared<storage::local::Driver>();
    ASSERT_TRUE(local->Init(ctx, storage::Config{{"path", dir_ + "/docs"}}));
    auto flatInner = std::make_shared<storage::local::Driver>();
    ASSERT_TRUE(flatInner->Init(ctx, storage::Config{{"path", dir_ + "/flat"}}));
    flatDriver = std::make_shared<FlatDriver>(flatInner);
    int64_t d = docs.ID, f = flat.ID;
    auto ops = std::make_shared<AIOps>(store, [this, d, f](int64_t id) -> base::Result<storage::DriverPtr> {
      if (id == d) return storage::DriverPtr(local);
      if (id == f) return storage::DriverPtr(flatDriver);
      return base::Fail(storage::ErrNotFound);
    }, "https://files.test");
    auto acl = std::make_shared<handlers::fm::test::TableACL>();
    acl->levels = {{"docs", {3, true}}, {"flat", {3, true}}};
    ops->AttachACL(acl);
    ops->AttachDoors(std::make_shared<handlers::scopedops::AIDoors>());
    ops->AttachBody(std::make_shared<filebody::Resolver>(store, nullptr));
    auto layer = std::make_shared<callerfs::Services>();
    layer->Store = store;
    layer->ACL = std::make_shared<acl::Resolver>(store, perm::NewLoader(store));
    layer->Resolver = ops->resolver();
    layer->Body = std::make_shared<filebody::Resolver>(store, nullptr);
    layer->SpoolDir = dir_;
    ASSERT_TRUE(callerfs::Prepare(*layer, "assistant_tools_test", int64_t{1} << 30));
    ops->AttachLayer(layer);
    mcp.ops = ops;
    files.server = [this](const base::Context& c) { return mcp.ServerFor(c); };
    files.resolve = [ops](const base::Context& c,
                          std::string_view p) -> base::Result<handlers::assistant::ResolvedPath> {
      auto r = ops->resolveStorage(c, p);
      if (!r) return base::Fail(r.error());
      return handlers::assistant::ResolvedPath{r->storage.ID, r->storage.Name, r->rel};
    };
    files.there = [ops](const base::Context& c, std::string_view p) { return static_cast<bool>(ops->Info(c, p)); };
    files.driver = ops->resolver();
    files.versionsKept = [ops] { return ops->Doors() && ops->Doors()->VersionsSnapshot; };
    auto u = store->CreateUser(ctx, "ada@example.test", "", "admin", "en", "");
    ASSERT_TRUE(u);
    user_id = u->ID;
    caller = audit::WithAssistantCall(auth::WithUser(ctx, *u), {"anthropic", "model-7"});
  }

  std::shared_ptr<AssistantToolbox> Open(const base::Context& as) {
    auto t = openAssistantTools(as, &files, store.get());
    EXPECT_TRUE(t) << (t ? "" : t.error().message());
    if (!t) return nullptr;
    closers.push_back(t->close);
    t->box->conv = &conv;
    return t->box;
  }
  void TearDown() override {
    for (auto& c : closers) c();
    StoreTest::TearDown();
  }
  llm::ToolOutcome Run(AssistantToolbox& box, const base::Context& as, std::string id, std::string tool, json args,
                       llm::Decision d = llm::Decision::kNone) {
    return box.Run(as, {std::move(id), std::move(tool), args.dump(), d});
  }
  std::vector<model::AuditEntry> Rows() {
    auto rows = store->ListAuditRecent(ctx, 100);
    EXPECT_TRUE(rows);
    return rows.value_or(std::vector<model::AuditEntry>{});
  }

  model::Storage docs, flat;
  std::shared_ptr<storage::local::Driver> local;
  std::shared_ptr<FlatDriver> flatDriver;
  AIMCP mcp;
  AssistantFiles files;
  assistantConv conv;
  base::Context caller;
  int64_t user_id = 0;
  std::vector<std::function<void()>> closers;
};

TEST_F(AssistantToolsTest, OffersTheTieredToolsWithoutHiddenArguments) {
  auto box = Open(caller);
  ASSERT_TRUE(box);
  auto defs = box->Defs();
  ASSERT_EQ(defs.size(), 38u);
  for (size_t i = 1; i < defs.size(); ++i) EXPECT_LT(defs[i - 1].Name, defs[i].Name);
  for (const auto& d : defs) {
    EXPECT_NE(d.Name, "file_upload_ticket");
    EXPECT_NE(d.Name, "notifications_list");
    EXPECT_NE(d.Name, "notification_read");
    EXPECT_EQ(d.Schema.find("\"password\""), std::string::npos) << d.Name;
    EXPECT_EQ(d.Schema.find("\"allow_plaintext\""), std::string::npos) << d.Name;
    EXPECT_EQ(d.Schema.find("$schema"), std::string::npos) << d.Name;
    EXPECT_EQ(json::parse(d.Schema).value("type", ""), "object") << d.Name;
  }
  // A tool the server has but the assistant never uses cannot be run.
  auto o = Run(*box, caller, "c1", "notifications_list", json::object());
  EXPECT_TRUE(o.IsError);
  EXPECT_EQ(o.Text, "UNKNOWN_TOOL: there is no tool named notifications_list here.");
  // Arguments that are not an object: nothing runs.
  for (std::string bad : {"null", "[1]", "{oops"}) {
    auto r = box->Run(caller, {"c-" + bad, "file_list", bad, llm::Decision::kNone});
    EXPECT_TRUE(r.IsError) << bad;
    EXPECT_EQ(r.Text.rfind("INVALID_JSON: ", 0), 0u) << r.Text;
  }
  EXPECT_EQ(conv.Steps.back().Status, "failed");

  // A token without delete gets no file_delete.
  model::APIToken token;
  token.ID = 9;
  token.Scopes = "read,write,mcp";
  auto tokened = Open(auth::WithToken(caller, std::make_shared<model::APIToken>(token)));
  ASSERT_TRUE(tokened);
  for (const auto& d : tokened->Defs()) EXPECT_NE(d.Name, "file_delete");
  EXPECT_TRUE(Run(*tokened, caller, "c9", "file_delete", {{"path", "docs://old.txt"}}).IsError);
}

TEST_F(AssistantToolsTest, ANewFileIsUndoneByDeletingItAndItsCallIsAudited) {
  auto box = Open(caller);
  ASSERT_TRUE(box);
  std::vector<std::string> events;
  box->emit = [&](std::string_view e, const auto& v) { events.push_back(std::string(e) + ":" + v.Status); };
  auto o = Run(*box, caller, "w1", "file_write", {{"path", "docs://n.txt"}, {"content", "new"}, {"password", "x"}});
  ASSERT_FALSE(o.IsError) << o.Text;
  EXPECT_FALSE(o.Pending);
  ASSERT_EQ(conv.Steps.size(), 1u);
  const auto& step = conv.Steps[0];
  EXPECT_EQ(step.Status, "done");
  EXPECT_EQ(step.Class, "change");
  EXPECT_EQ(step.Target, "docs://n.txt");
  ASSERT_EQ(step.Undo.size(), 1u);
  EXPECT_EQ(step.Undo[0].Tool, "file_delete");
  EXPECT_EQ(json::parse(step.Undo[0].Args), json({{"path", "docs://n.txt"}}));
  EXPECT_EQ(events, (std::vector<std::string>{"step:running", "step:done"}));
  EXPECT_EQ(slurp(dir_ + "/docs/n.txt"), "new");

  // Every call the toolbox made wrote its row as the assistant's.
  bool seen = false;
  for (const auto& r : Rows()) {
    json meta = json::parse(r.Metadata.text);
    EXPECT_EQ(meta["via"], "assistant") << r.Action;
    EXPECT_EQ(meta["ai_provider"], "anthropic") << r.Action;
    EXPECT_EQ(meta["ai_model"], "model-7") << r.Action;
    seen = true;
  }
  EXPECT_TRUE(seen);

  ASSERT_TRUE(box->runUndo(caller, step));
  EXPECT_FALSE(fs::exists(dir_ + "/docs/n.txt"));
  // An undo whose tool refuses reports the tool's own text.
  handlers::assistant::assistantStep broken;
  broken.Undo = {{"file_move", R"({"src":"docs://gone.txt","dst":"docs://back.txt"})"}};
  auto st = box->runUndo(caller, broken);
  ASSERT_FALSE(st);
  EXPECT_FALSE(st.error().message().empty());
  EXPECT_FALSE(fs::exists(dir_ + "/docs/back.txt"));
}

TEST_F(AssistantToolsTest, TiersDecideWhenThePersonIsAsked) {
  auto box = Open(caller);
  ASSERT_TRUE(box);
  // Overwriting where no version can be kept waits with overwrite and,
  // once approved, runs and leaves no undo.
  auto o = Run(*box, caller, "w", "file_write", {{"path", "docs://old.txt"}, {"content", "replaced"}, {"password", "p"}});
  EXPECT_TRUE(o.Pending);
  auto* s = conv.step("w");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Status, "waiting");
  EXPECT_EQ(s->Why, "overwrite");
  EXPECT_EQ(json::parse(s->Args), json({{"path", "docs://old.txt"}, {"content", "replaced"}}));
  EXPECT_EQ(slurp(dir_ + "/docs/old.txt"), "old bytes");
  o = Run(*box, caller, "w", "file_write", {{"path", "docs://old.txt"}, {"content", "replaced"}}, llm::Decision::kApprove);
  ASSERT_FALSE(o.IsError) << o.Text;
  s = conv.step("w");
  EXPECT_EQ(s->Status, "done");
  EXPECT_TRUE(s->Undo.empty());
  EXPECT_EQ(slurp(dir_ + "/docs/old.txt"), "replaced");
  EXPECT_EQ(conv.Steps.size(), 1u);

  // Deleting on a storage that keeps no trash: permanent, no undo.
  o = Run(*box, caller, "d", "file_delete", {{"path", "flat://f.txt"}});
  EXPECT_TRUE(o.Pending);
  EXPECT_EQ(conv.step("d")->Why, "permanent");
  (void)Run(*box, caller, "d", "file_delete", {{"path", "flat://f.txt"}}, llm::Decision::kApprove);
  EXPECT_NE(conv.step("d")->Status, "waiting");
  EXPECT_TRUE(conv.step("d")->Undo.empty());

  // A confirm tool always waits; declined, it is never called.
  o = Run(*box, caller, "sh", "file_share", {{"path", "docs://old.txt"}});
  EXPECT_TRUE(o.Pending);
  EXPECT_EQ(conv.step("sh")->Why, "irreversible");
  EXPECT_EQ(conv.step("sh")->Class, "confirm");
  size_t rows = Rows().size();
  o = Run(*box, caller, "sh", "file_share", {{"path", "docs://old.txt"}}, llm::Decision::kDeny);
  EXPECT_TRUE(o.IsError);
  EXPECT_EQ(o.Text, "DENIED: the person declined this action, so nothing was done. Do not try it again unless they ask.");
  EXPECT_EQ(conv.step("sh")->Status, "denied");
  EXPECT_EQ(Rows().size(), rows);

  // Asking everything: a change waits, a read of tags does not.
  box->confirmAll = true;
  o = Run(*box, caller, "mk", "file_mkdir", {{"path", "docs://made"}});
  EXPECT_TRUE(o.Pending);
  EXPECT_EQ(conv.step("mk")->Why, "confirm_all");
  EXPECT_FALSE(fs::exists(dir_ + "/docs/made"));
  o = Run(*box, caller, "mk", "file_mkdir", {{"path", "docs://made"}}, llm::Decision::kApprove);
  ASSERT_FALSE(o.IsError) << o.Text;
  EXPECT_TRUE(fs::is_directory(dir_ + "/docs/made"));
  ASSERT_EQ(conv.step("mk")->Undo.size(), 1u);
  EXPECT_EQ(conv.step("mk")->Undo[0].Tool, "file_delete");
  o = Run(*box, caller, "ls", "file_info", {{"path", "docs://made"}});
  EXPECT_FALSE(o.Pending);
  EXPECT_EQ(conv.step("ls")->Class, "read");
  EXPECT_TRUE(conv.step("ls")->Undo.empty());
}

TEST_F(AssistantToolsTest, TheGuardKeepsConfinedCallersInsideAndNeverTouchesEncryptedFiles) {
  base::Context confined = confine::withRoot(caller, confine::Root{"docs", "a"});
  auto box = Open(confined);
  ASSERT_TRUE(box);
  // A bare path is read on the root's storage.
  auto o = Run(*box, confined, "l1", "file_list", {{"path", "a/x"}});
  ASSERT_FALSE(o.IsError) << o.Text;
  struct Case {
    json args;
    std::string tool, want;
  } cases[] = {
      {{{"path", "other://y"}}, "file_list",
       "OUTSIDE_ROOT: other://y is outside the folder this explorer shows (docs://a). Use a path inside it."},
      {{{"path", "docs://old.txt"}}, "file_info",
       "OUTSIDE_ROOT: docs://old.txt is outside the folder this explorer shows (docs://a). Use a path inside it."},
      {{{"src", " docs://a/x "}, {"dst", "docs://elsewhere"}}, "file_move",
       "OUTSIDE_ROOT: docs://elsewhere is outside the folder this explorer shows (docs://a). Use a path inside it."},
      {{{"sources", {"docs://a/x", "flat://f.txt", "other://z"}}, {"dest", "docs://a/z.zip"}}, "file_zip",
       "OUTSIDE_ROOT: flat://f.txt is outside the folder this explorer shows (docs://a). Use a path inside it."},
      {{{"path", "docs://a/secret.tve"}}, "file_read",
       "ENCRYPTED: docs://a/secret.tve is an encrypted folder, inside one, an encrypted file or in the vault. The "
       "assistant never works there and its content never reaches you. Tell the person to open it in the explorer "
       "themselves."},
  };
  size_t rows = Rows().size();
  for (const auto& c : cases) {
    auto r = Run(*box, confined, "g-" + c.args.dump(), c.tool, c.args);
    EXPECT_TRUE(r.IsError);
    EXPECT_EQ(r.Text, c.want) << c.args.dump();
    EXPECT_EQ(conv.Steps.back().Status, "failed");
  }
  EXPECT_EQ(Rows().size(), rows);
  EXPECT_FALSE(fs::exists(dir_ + "/docs/elsewhere"));

  // The rewritten path is what the tool got.
  json args = {{"path", "a/x"}, {"paths", {"", "docs://a/x"}}};
  EXPECT_EQ(box->guard(confined, args), "");
  EXPECT_EQ(args["path"], "docs://a/x");
  EXPECT_EQ(args["paths"][0], "docs://a");
}

TEST_F(AssistantToolsTest, ALongFileReachesTheModelCutAndLogged) {
  std::string body(40000, 'a');
  body[32767] = '\xc3';  // a two-byte character across the cut
  body[32768] = '\xa9';
  std::ofstream(dir_ + "/docs/long.txt", std::ios::binary) << body;
  std::ofstream(dir_ + "/docs/exact.txt", std::ios::binary) << std::string(32768, 'b');
  auto box = Open(caller);
  ASSERT_TRUE(box);
  box->call.conversation = 77;
  auto o = Run(*box, caller, "r1", "file_read", {{"path", "docs://long.txt"}});
  ASSERT_FALSE(o.IsError) << o.Text.substr(0, 300);
  json sent = json::parse(o.Text);
  std::string content = sent["content"];
  const std::string mark = "\n[cut: the rest is not shown]";
  ASSERT_GT(content.size(), mark.size());
  EXPECT_EQ(content.substr(content.size() - mark.size()), mark);
  EXPECT_EQ(content.size() - mark.size(), 32767u);  // moved back off the character
  EXPECT_EQ(sent["note"], "Only the first 32 KiB of 40000 bytes are here.");
  std::vector<model::AuditEntry> logged;
  for (const auto& r : Rows()) {
    if (r.Action == "assistant.content_sent") logged.push_back(r);
  }
  ASSERT_EQ(logged.size(), 1u);
  json meta = json::parse(logged[0].Metadata.text);
  EXPECT_EQ(logged[0].TargetID, "docs://long.txt");
  EXPECT_EQ(logged[0].TargetType, "node");
  EXPECT_EQ(logged[0].UserID, user_id);
  EXPECT_EQ(meta["bytes"], 32767);
  EXPECT_EQ(meta["via"], "assistant");
  EXPECT_EQ(meta["tool"], "file_read");
  EXPECT_EQ(meta["paths"], json({"docs://long.txt"}));
  EXPECT_EQ(meta["ai_provider"], "anthropic");
  EXPECT_EQ(meta["conversation_id"], 77);

  // Exactly the limit: whole, no note, no log.
  o = Run(*box, caller, "r2", "file_read", {{"path", "docs://exact.txt"}});
  sent = json::parse(o.Text);
  EXPECT_EQ(sent["content"].get<std::string>().size(), 32768u);
  EXPECT_FALSE(sent.contains("note") && !sent["note"].is_null() && sent["note"] != "");
  size_t n = 0;
  for (const auto& r : Rows()) n += r.Action == "assistant.content_sent";
  EXPECT_EQ(n, 1u);
}

TEST_F(AssistantToolsTest, EncryptedEntriesInADoorAnswerNeverReachTheModel) {
  auto doors = std::make_shared<handlers::scopedops::AIDoors>();
  doors->TrashList = [](http::ResponseWriter& w, http::Request&) {
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    (void)w.Write(json({{"items",
                         {{{"path", "docs://sec"}, {"e2e_root", "docs://sec"}},
                          {{"path", "docs://sec/a.txt"}, {"e2e_root", "docs://sec"}},
                          {{"path", "docs://v/k.txt"}, {"encrypted", "vault"}},
                          {{"path", "docs://f"}, {"encrypted", "folder"}},
                          {{"path", "docs://flag.txt"}, {"encrypted", true}},
                          {{"path", "docs://plain.txt"}}}}})
                      .dump());
  };
  mcp.ops->AttachDoors(doors);
  auto box = Open(caller);
  ASSERT_TRUE(box);
  auto o = Run(*box, caller, "t1", "trash_list", json::object());
  ASSERT_FALSE(o.IsError) << o.Text;
  json sent = json::parse(o.Text);
  std::vector<std::string> paths;
  for (const json& e : sent["result"]["items"]) paths.push_back(e["path"]);
  EXPECT_EQ(paths, (std::vector<std::string>{"docs://sec", "docs://flag.txt", "docs://plain.txt"})) << o.Text;
}

TEST(AssistantToolTables, TiersAndHelpers) {
  using namespace handlers::assistant;
  int read = 0, change = 0, confirm = 0;
  for (const auto& t : assistantToolTiers()) {
    read += t.tier == kTierRead;
    change += t.tier == kTierChange;
    confirm += t.tier == kTierConfirm;
  }
  EXPECT_EQ(read, 14);
  EXPECT_EQ(change, 15);
  EXPECT_EQ(confirm, 9);
  EXPECT_EQ(assistantTierOf("file_share"), "confirm");
  EXPECT_EQ(assistantTierOf("file_upload_ticket"), "");

  EXPECT_EQ(assistantSchema(json({{"$schema", "x"}, {"properties", {{"password", 1}, {"path", 2}}},
                                  {"required", {"password"}}})),
            R"({"properties":{"path":2},"required":[],"type":"object"})");
  EXPECT_EQ(assistantSchema(json("nope")), R"({"properties":{},"type":"object"})");

  struct Parent {
    std::string in, want;
  } parents[] = {{"docs://a/b", "docs://a"}, {"docs://a", "docs://"}, {"docs://a/b/c/", "docs://a/b"}, {"docs://", "docs://"}};
  for (const auto& p : parents) EXPECT_EQ(aiParentPath(p.in), p.want) << p.in;

  json v = {{"result", {{"version", {{"id", 12}}}, {"f", 3.9}, {"s", "7"}}}};
  EXPECT_EQ(digID(v, {"result", "version", "id"}), 12);
  EXPECT_EQ(digID(v, {"result", "f"}), 3);
  EXPECT_EQ(digID(v, {"result", "s"}), 0);
  EXPECT_EQ(digID(v, {"result", "s", "x"}), 0);

  std::string longLine(301, 'x');
  EXPECT_EQ(firstLine(longLine + "\nrest"), std::string(300, 'x') + "…");
  EXPECT_EQ(firstLine("short\nsecond"), "short");
  std::string wide;
  for (int i = 0; i < 300; ++i) wide += "ş";
  EXPECT_EQ(firstLine(wide), wide);

  struct Target {
    json args;
    std::string target, to;
  } targets[] = {
      {{{"path", ""}, {"src", "docs://s"}, {"dst", "docs://d"}}, "docs://s", "docs://d"},
      {{{"sources", {"docs://1", "docs://2"}}, {"dest", "docs://z.zip"}}, "docs://1", "docs://z.zip"},
      {{{"id", 42}}, "42", ""},
      {{{"id", nullptr}, {"token", "tk"}}, "tk", ""},
      {{{"paths", {1}}, {"q", "find"}}, "find", ""},
  };
  for (const auto& t : targets) {
    std::string target, to;
    assistantTargets(t.args, target, to);
    EXPECT_EQ(target, t.target) << t.args.dump();
    EXPECT_EQ(to, t.to) << t.args.dump();
  }
}

}  // namespace
}  // namespace tavmo

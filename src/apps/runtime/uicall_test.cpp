// An interface's calls into its app's module and the new document types
// apps offer, through a registry over a SQLite catalogue with the test
// guest "uicall" (answers chosen by the method's name) as the module.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "apps/runtime/registry.h"
#include "apps/runtime/runtime_testkit.h"
#include "backends/storage/drivers/local/local.h"
#include "base/io.h"
#include "base/strings.h"
#include "base/testdir.h"
#include "catalogue/db/sqlstore/store_fixture.h"
#include "catalogue/db/store.h"
#include "content/appmanifest/manifest.h"
#include "edge/clientip/clientip.h"
#include "lib/crypto/hash.h"

namespace tavmo::runtime {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class UICallTest : public db::sqlstore::StoreTest {
 protected:
  void SetUp() override {
    db::sqlstore::StoreTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    root = base::MakeTestDir("uicall");
    files = root / "files";
    fs::create_directories(files / "docs");
    std::ofstream(files / "docs" / "a.txt") << "twelve bytes";
    model::Storage st;
    st.Name = "Files";
    st.Driver = "local";
    st.MountPath = "/Files";
    st.SyncMode = "poll";
    st.Enabled = true;
    st.ConfigJSON = json({{"path", files.string()}}).dump();
    storageID = store->CreateStorage(ctx, st).value().ID;
    user = store->CreateUser(ctx, "ada@t.test", "!", "user", "en", "UTC").value();

    RegistryOptions o;
    o.Store = store;
    o.Dir = (root / "app-plugins").string();
    o.Backend = wasmkernel::RuntimeSettings::Engine::kInterpret;
    o.StorageResolver = [this](int64_t id) -> base::Result<std::shared_ptr<storage::Driver>> {
      if (id != storageID) return base::Fail("no such storage");
      auto d = std::make_shared<storage::local::Driver>();
      TRY(d->Init(ctx, storage::Config{{"path", files.string()}}));
      return std::shared_ptr<storage::Driver>(d);
    };
    auto r = Registry::New(std::move(o));
    ASSERT_TRUE(r) << r.error().message();
    reg = std::move(*r);
    ASSERT_TRUE(reg->Load(ctx));
  }
  void TearDown() override {
    if (reg) reg->Close(ctx);
    reg.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
    db::sqlstore::StoreTest::TearDown();
  }

  std::string zipOf(const std::vector<std::pair<std::string, std::string>>& entries) {
    return testkit::ZipOf(root, entries);
  }

  // Installs the manifest with every permission it asks for granted.
  int64_t install(const json& m, const std::string& guest, std::string zip = "") {
    InstallInput in;
    in.Manifest = m.dump();
    if (!guest.empty()) in.Wasm = std::make_shared<base::StringReader>(base::ReadFile(testkit::Guest(guest)).value_or(""));
    if (zip.empty()) zip = zipOf({{"index.html", "<p>hi</p>"}});
    in.UI = std::make_shared<base::StringReader>(zip);
    auto parsed = appmanifest::ParseManifest(in.Manifest);
    EXPECT_TRUE(parsed) << parsed.error().message();
    if (!parsed) return 0;
    for (const auto& p : parsed->Perms) in.Granted.push_back(p);
    auto st = reg->Install(ctx, in);
    EXPECT_TRUE(st) << st.error().message();
    return st ? st->ID : 0;
  }

  static json uiApp(const std::string& name) {
    return {{"manifest_version", 1},
            {"name", name},
            {"version", "1.0.0"},
            {"label", {{"en", "UI calls"}}},
            {"permissions", {"files:read"}},
            {"ui", json::object()},
            // The 4 MiB answers take a while in the interpreter under a
            // sanitizer: the longest limit an app may have.
            {"limits", {{"call_timeout_s", 60}}},
            {"views",
             {{{"id", "board"}, {"label", {{"en", "Board"}}}, {"placement", "page"}, {"ui", "index.html"}},
              {{"id", "plain"}, {"label", {{"en", "Plain"}}}, {"placement", "page"}}}}};
  }

  base::Result<std::string> call(std::string_view app, std::string_view method, std::string_view params = "",
                                 std::string_view view = "board", std::string_view locale = "en") {
    return reg->UICall(ctx, app, view, 0, {}, nullptr, locale, method, params);
  }

  fs::path root, files;
  int64_t storageID = 0;
  model::User user;
  std::unique_ptr<Registry> reg;
  base::Context ctx = base::Background();
};

// Every refusal of a call, each before or after the module answered, and
// what passes.
TEST_F(UICallTest, CallsAreRefusedWithTheirCodes) {
  install(uiApp("uicall"), "uicall");
  json echoApp = uiApp("echo");
  echoApp["permissions"] = {"settings"};
  install(echoApp, "echo");
  json hello = uiApp("hello");
  hello["views"].erase(1);
  install(hello, "");
  json waiting = uiApp("uisetup");
  waiting["views"].push_back({{"id", "setup"}, {"label", {{"en", "Set up"}}}, {"placement", "setup"}});
  waiting["setup"] = {{"view", "setup"}};
  install(waiting, "uicall_setup");

  struct Case {
    std::string app, view, method, code, exportName, message;
  };
  const std::vector<Case> cases = {
      {"nobody", "board", "n", "unsupported", "", "no such plugin"},
      {"hello", "board", "n", "unsupported", "", "this app is only an interface; it has no module to call"},
      {"uisetup", "board", "n", "unsupported", "", "plugin is not running: it is waiting to be set up"},
      {"uicall", "plain", "n", "unsupported", "", "no such interface"},
      {"uicall", "missing", "n", "unsupported", "", "no such interface"},
      {"echo", "board", "n", "unsupported", "ui_call",
       "the app's module has no ui_call export (built with a pluginkit older than the interface bridge)"},
      {"uicall", "board", "", "refused", "", "method is 1-128 characters"},
      {"uicall", "board", "   ", "refused", "", "method is 1-128 characters"},
      {"uicall", "board", std::string(129, 'm'), "refused", "", "method is 1-128 characters"},
      {"uicall", "board", "over", "plugin_error", "ui_call",
       "the answer is larger than 4 MiB; hand the interface a file instead"},
      {"uicall", "board", "bad", "plugin_error", "ui_call", "ui_call returned malformed JSON"},
      {"uicall", "board", "err", "plugin_error", "ui_call", "no"},
      {"uicall", "board", "both", "plugin_error", "ui_call", "no"},
  };
  for (const Case& c : cases) {
    auto got = call(c.app, c.method, "", c.view);
    CallError e = testkit::CallErrorOf(got);
    EXPECT_EQ(e.Code, c.code) << c.app << " " << c.view << " " << c.method.substr(0, 10);
    EXPECT_EQ(e.Export, c.exportName) << c.app << " " << c.method.substr(0, 10);
    EXPECT_EQ(e.Message, c.message) << c.app << " " << c.method.substr(0, 10);
  }
  // The caller's language picks the error text.
  EXPECT_EQ(testkit::CallErrorOf(call("uicall", "err", "", "board", "tr")).Message, "hay\xc4\xb1r");
  EXPECT_EQ(testkit::CallErrorOf(call("uicall", "err", "", "board", "tr-TR")).Message, "hay\xc4\xb1r");
  EXPECT_EQ(testkit::CallErrorOf(call("uicall", "err", "", "board", "de")).Message, "no");
  // A method of 128 bytes is sent.
  auto longest = call("uicall", std::string(128, 'm'));
  ASSERT_TRUE(longest) << longest.error().message();
  EXPECT_EQ(json::parse(*longest)["method"], std::string(128, 'm'));
  // A switched-off app is not running.
  ASSERT_TRUE(reg->SetEnabled(ctx, (*reg->ByName("uicall"))->Row.ID, false));
  EXPECT_EQ(testkit::CallErrorOf(call("uicall", "n")).Code, "unsupported");
}

// The result comes back as the app wrote it, whatever its spelling; none
// and null are "null"; an answer of exactly 4 MiB passes.
TEST_F(UICallTest, TheResultIsAnsweredAsWritten) {
  install(uiApp("uicall"), "uicall");
  struct Case {
    std::string method, want;
  };
  for (const Case& c : std::vector<Case>{{"n", R"({"n":1})"},
                                         {"raw", R"({"b":2,  "a":1.50})"},
                                         {"null", "null"},
                                         {"none", "null"}}) {
    auto got = call("uicall", c.method);
    ASSERT_TRUE(got) << c.method << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.method;
  }
  auto exact = call("uicall", "exact");
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(exact->size(), size_t{4194304} - 10 - 1);
  EXPECT_EQ(exact->front(), '"');
}

// What the module is sent: the view, the trimmed method, the parameters
// as given, the inputs of the storage (a leading "/" dropped), the
// caller's language, the actor with the client address, the settings and
// the engines.
TEST_F(UICallTest, TheCallCarriesItsContext) {
  install(uiApp("uicall"), "uicall");
  base::Context withIP = clientip::WithIP(ctx, "203.0.113.9");
  auto got = reg->UICall(withIP, "uicall", "board", storageID, {"/docs/a.txt", "docs"}, &user, "tr", "  echo  ",
                         R"({"page": 2, "q": ["x"]})");
  ASSERT_TRUE(got) << got.error().message();
  json in = json::parse(*got);
  EXPECT_EQ(in["view_id"], "board");
  EXPECT_EQ(in["method"], "echo");
  EXPECT_EQ(in["params"], json::parse(R"({"page": 2, "q": ["x"]})"));
  const json& c = in["context"];
  EXPECT_EQ(c["locale"], "tr");
  ASSERT_EQ(c["inputs"].size(), 2u) << c.dump();
  EXPECT_EQ(c["inputs"][0]["path"], "Files://docs/a.txt") << c.dump();
  EXPECT_EQ(c["inputs"][0]["size"], 12);
  EXPECT_EQ(c["inputs"][1]["path"], "Files://docs");
  EXPECT_EQ(c["actor"]["email"], "ada@t.test");
  EXPECT_EQ(c["actor"]["ip"], "203.0.113.9");
  // Without parameters, a user or a storage none are sent.
  auto bare = call("uicall", "echo");
  ASSERT_TRUE(bare) << bare.error().message();
  json b = json::parse(*bare);
  EXPECT_FALSE(b.contains("params")) << *bare;
  EXPECT_FALSE(b["context"].contains("actor")) << *bare;
  EXPECT_FALSE(b["context"].contains("inputs") && !b["context"]["inputs"].empty()) << *bare;
}

// ---- new documents

class NewDocTest : public UICallTest {
 protected:
  static json notes(json more = json::object()) {
    json m = {{"manifest_version", 1},
              {"name", "notes"},
              {"version", "1.0.0"},
              {"label", {{"en", "Notes"}}},
              {"permissions", {"files:read", "files:write"}},
              {"ui", json::object()},
              {"views",
               {{{"id", "edit"},
                 {"label", {{"en", "Edit"}}},
                 {"placement", "viewer"},
                 {"ui", "index.html"},
                 {"applies", {{"kind", "file"}, {"ext", {"md", "dgm", "zzq"}}, {"mime", {"text/*", "application/x-dgm"}}}}}}},
              {"new_documents",
               {{{"ext", "md"}, {"label", {{"en", "New note"}, {"tr", "Yeni not"}}}, {"view", "edit"}, {"template", "t.md"}},
                {{"ext", "dgm"}, {"label", {{"en", "New diagram"}}}, {"view", "edit"}}}}};
    m.merge_patch(more);
    return m;
  }
};

TEST_F(NewDocTest, OfferedTypesFollowTheAppsStateAndGrants) {
  int64_t id = install(notes(), "", zipOf({{"index.html", "<p>n</p>"}, {"t.md", "# Title\n"}}));
  ASSERT_GT(id, 0);
  auto list = reg->NewDocuments();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(ToJSON(list[0]).dump(),
            R"({"key":"app:notes:md","plugin":"notes","view":"edit","ext":"md","label":{"en":"New note","tr":"Yeni not"},"mime":"text/markdown","template":true})");
  EXPECT_EQ(list[1].Key, "app:notes:dgm");
  EXPECT_EQ(list[1].Mime, "application/x-dgm") << "an extension the table does not know takes the view's first type";
  EXPECT_FALSE(list[1].Template);

  auto bytes = reg->NewDocumentBytes(ctx, "app:notes:md");
  ASSERT_TRUE(bytes) << bytes.error().message();
  EXPECT_EQ(*bytes, "# Title\n");
  auto empty = reg->NewDocumentBytes(ctx, "app:notes:dgm");
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(*empty, "");

  // Keys that name nothing.
  for (const char* key : {"app:notes", "app::md", "app:notes:", "notes:md", "app:nobody:md", "app:notes:MD"}) {
    EXPECT_FALSE(reg->NewDocument(key).second) << key;
    auto b = reg->NewDocumentBytes(ctx, key);
    ASSERT_FALSE(b) << key;
    EXPECT_EQ(b.error().message(), "no such new document: " + base::Quote(key));
  }
  EXPECT_TRUE(reg->NewDocument("app:notes:md").second);

  // Without its "ui-new" grant the type is not offered.
  InstalledPtr app = *reg->ByName("notes");
  appmanifest::Grants kept = app->Grants;
  std::vector<appmanifest::Permission> fewer;
  for (const std::string& p : kept.List())
    if (p != "ui-new:.md") fewer.push_back(p);
  app->Grants = appmanifest::Grants(fewer);
  ASSERT_EQ(reg->NewDocuments().size(), 1u);
  EXPECT_EQ(reg->NewDocuments()[0].Key, "app:notes:dgm");
  auto refused = reg->NewDocumentBytes(ctx, "app:notes:md");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "new document \"app:notes:md\" is not offered");
  app->Grants = kept;

  // Switched off: nothing is offered.
  ASSERT_TRUE(reg->SetEnabled(ctx, id, false));
  EXPECT_TRUE(reg->NewDocuments().empty());
  EXPECT_FALSE(reg->NewDocument("app:notes:md").second);
  ASSERT_TRUE(reg->SetEnabled(ctx, id, true));
  EXPECT_EQ(reg->NewDocuments().size(), 2u);
}

// A viewer whose types are only families gives an unknown extension the
// generic type; a template above 16 MiB (an install refuses one, so the
// bundle is swapped on disk) is refused.
TEST_F(NewDocTest, MediaTypeFallbackAndTheTemplateLimit) {
  json m = notes({{"new_documents",
                   {{{"ext", "zzq"}, {"label", {{"en", "New zzq"}}}, {"view", "edit"}},
                    {{"ext", "md"}, {"label", {{"en", "New note"}}}, {"view", "edit"}, {"template", "t.md"}}}}});
  m["views"][0]["applies"]["mime"] = {"text/*"};
  int64_t id = install(m, "", zipOf({{"index.html", "<p>n</p>"}, {"t.md", "x"}}));
  ASSERT_GT(id, 0);
  auto [doc, offered] = reg->NewDocument("app:notes:zzq");
  ASSERT_TRUE(offered);
  EXPECT_EQ(doc.Mime, "application/octet-stream");

  const std::string big = zipOf({{"index.html", "<p>n</p>"}, {"t.md", std::string((16 << 20) + 1, 'x')}});
  std::ofstream(root / "app-plugins" / "notes" / "ui.zip", std::ios::binary | std::ios::trunc) << big;
  InstalledPtr app = *reg->ByName("notes");
  app->Row.UISHA256 = crypto::Sha256Hex(big);
  ASSERT_TRUE(reg->SetEnabled(ctx, id, false));
  ASSERT_TRUE(reg->SetEnabled(ctx, id, true));
  ASSERT_TRUE(app->UI() || (*reg->ByName("notes"))->UI());
  auto refused = reg->NewDocumentBytes(ctx, "app:notes:md");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "template t.md is larger than 16 MiB");
}

}  // namespace
}  // namespace tavmo::runtime

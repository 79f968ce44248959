// Installing, switching and removing apps through a registry over a
// SQLite catalogue with the test guests as modules (echo starts, bad's
// describe traps): the row and folder an install leaves, every refusal
// leaving nothing behind, one of two installs of a name at once, and the
// signatures and pins an install is held to.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "apps/runtime/registry.h"
#include "apps/runtime/runtime_testkit.h"
#include "base/io.h"
#include "base/strings.h"
#include "base/testdir.h"
#include "catalogue/db/sqlstore/store_fixture.h"
#include "catalogue/db/store.h"
#include "content/appmanifest/ranges.h"
#include "content/notify/compose.h"
#include "content/notify/event.h"
#include "kit/plugsig/test_keys.h"
#include "lib/crypto/hash.h"
#include "lib/http/recorder.h"
#include "lib/http/request.h"

namespace tavmo::runtime {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string modeOf(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return "none";
  return fmt::format("{:o}", st.st_mode & 0777);
}

class AppInstallTest : public db::sqlstore::StoreTest {
 protected:
  void SetUp() override {
    db::sqlstore::StoreTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    root = base::MakeTestDir("install");
    dir = root / "app-plugins";
    fs::create_directories(root / "ui");
    std::ofstream(root / "ui" / "index.html") << "<p>hello</p>";
    base::CommandOutput("cd '" + (root / "ui").string() + "' && zip -q -X -r ../ui.zip .");
    uiZip = base::ReadFile((root / "ui.zip").string()).value_or("");
    open();
  }
  void TearDown() override {
    if (reg) reg->Close(ctx);
    reg.reset();
    appmanifest::SetHostVersion("dev");
    std::error_code ec;
    fs::remove_all(root, ec);
    db::sqlstore::StoreTest::TearDown();
  }
  void open(std::vector<std::string> keys = {}, int64_t max_wasm = 0) {
    if (reg) reg->Close(ctx);
    RegistryOptions o;
    o.Store = store;
    o.Dir = dir.string();
    o.Backend = wasmkernel::RuntimeSettings::Engine::kInterpret;
    o.TrustedKeys = std::move(keys);
    o.MaxWasmBytes = max_wasm;
    auto r = Registry::New(std::move(o));
    ASSERT_TRUE(r) << r.error().message();
    reg = std::move(*r);
    ASSERT_TRUE(reg->Load(ctx));
  }

  static std::string hello(json more = json::object()) {
    json m = {{"manifest_version", 1},
              {"name", "hello"},
              {"version", "1.0.0"},
              {"label", {{"en", "Hello"}}},
              {"permissions", {"files:read"}},
              {"ui", json::object()},
              {"views", {{{"id", "v"}, {"label", {{"en", "V"}}}, {"placement", "page"}, {"ui", "index.html"}}}}};
    m.merge_patch(more);
    return m.dump();
  }
  static std::string echo(json more = json::object()) {
    json m = {{"manifest_version", 1}, {"name", "echo"}, {"version", "1.0.0"}, {"label", {{"en", "echo"}}},
              {"permissions", {"settings"}}};
    m.merge_patch(more);
    return m.dump();
  }
  InstallInput helloInput() {
    InstallInput in;
    in.Manifest = hello();
    in.UI = std::make_shared<base::StringReader>(uiZip);
    in.Granted = {"files:read", "ui"};
    return in;
  }
  InstallInput echoInput(const std::string& guest = "echo") {
    InstallInput in;
    in.Manifest = echo();
    in.Wasm = std::make_shared<base::StringReader>(base::ReadFile(testkit::Guest(guest)).value_or(""));
    in.Granted = {"settings"};
    return in;
  }
  int64_t rows() { auto all = store->ListAppPlugins(ctx);
    return all ? static_cast<int64_t>(all->size()) : -1; }

  fs::path root, dir;
  std::string uiZip;
  std::unique_ptr<Registry> reg;
  base::Context ctx = base::Background();
};

// The code and message of a refusal; "ok" for none.
template <typename T>
std::pair<std::string, std::string> refusalOf(const base::Result<T>& r) {
  if (r) return {"ok", ""};
  const InstallError* e = AsInstallError(r.error());
  return e == nullptr ? std::pair{std::string("plain"), r.error().message()} : std::pair{e->Code, e->Message};
}

TEST_F(AppInstallTest, AnInterfaceOnlyAppAndAModuleInstallSwitchAndGo) {
  auto st = reg->Install(ctx, helloInput());
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->State, "running");
  auto row = store->GetAppPluginByName(ctx, "hello");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->WasmPath, "");
  EXPECT_EQ(row->SHA256, crypto::Sha256Hex(hello()));
  EXPECT_EQ(row->UISHA256, crypto::Sha256Hex(uiZip));
  EXPECT_EQ(row->PermissionsJSON, R"(["files:read","ui"])");
  EXPECT_FALSE(row->Signed);
  EXPECT_EQ(row->Source, "upload");
  EXPECT_EQ(row->ManifestJSON, hello());
  EXPECT_EQ(modeOf(dir / "hello"), "700");
  EXPECT_EQ(modeOf(dir / "hello" / "ui.zip"), "600");
  EXPECT_EQ(modeOf(dir / "hello" / "tavmo-app.json"), "600");
  ASSERT_TRUE(reg->ByName("hello"));
  EXPECT_TRUE((*reg->ByName("hello"))->UI());

  InstallInput e = echoInput();
  e.SHA256 = "  " + base::ToUpper(crypto::Sha256Hex(base::ReadFile(testkit::Guest("echo")).value())) + " ";
  e.Source = "somewhere";
  auto es = reg->Install(ctx, e);
  ASSERT_TRUE(es) << es.error().message();
  EXPECT_EQ(es->State, "running");
  auto erow = store->GetAppPluginByName(ctx, "echo").value();
  EXPECT_EQ(erow.WasmPath, "plugin.wasm");
  EXPECT_EQ(erow.Source, "upload");
  EXPECT_EQ(modeOf(dir / "echo" / "plugin.wasm"), "600");

  auto off = reg->SetEnabled(ctx, erow.ID, false);
  ASSERT_TRUE(off) << off.error().message();
  EXPECT_EQ(off->State, "disabled");
  EXPECT_FALSE(store->GetAppPlugin(ctx, erow.ID).value().Enabled);
  EXPECT_FALSE((*reg->ByID(erow.ID))->Running());
  auto on = reg->SetEnabled(ctx, erow.ID, true);
  ASSERT_TRUE(on);
  EXPECT_EQ(on->State, "running");
  EXPECT_TRUE((*reg->ByID(erow.ID))->Running());

  // What a start finds is what the install left.
  open();
  EXPECT_EQ((*reg->ByName("hello"))->State().Word, "running");
  EXPECT_EQ((*reg->ByName("echo"))->State().Word, "running");

  fs::create_directories(dir / "_versions" / "echo");
  ASSERT_TRUE(reg->Remove(ctx, erow.ID));
  EXPECT_FALSE(reg->ByID(erow.ID));
  EXPECT_FALSE(store->GetAppPluginByName(ctx, "echo"));
  EXPECT_FALSE(fs::exists(dir / "echo"));
  EXPECT_FALSE(fs::exists(dir / "_versions" / "echo"));
  for (auto gone : {refusalOf(reg->SetEnabled(ctx, erow.ID, true)), refusalOf(reg->Remove(ctx, erow.ID))}) {
    EXPECT_EQ(gone, (std::pair<std::string, std::string>{"not_found", "no such plugin"}));
  }
}

TEST_F(AppInstallTest, RefusalsLeaveNothingBehind) {
  InstallInput seven = echoInput();
  seven.Wasm = std::make_shared<base::StringReader>(std::string("\0asm\1\0\0", 7));
  InstallInput notWasm = echoInput();
  notWasm.Wasm = std::make_shared<base::StringReader>("#!/bin/sh echo");
  InstallInput ungranted = helloInput();
  ungranted.Granted = {};
  InstallInput badGrant = helloInput();
  badGrant.Granted = {"files:read", "nonsense"};
  InstallInput bad = echoInput("bad");
  InstallInput pinned = echoInput();
  pinned.SHA256 = "abc";
  InstallInput noModule = helloInput();
  noModule.Manifest = hello({{"actions", {{{"id", "a"}, {"label", {{"en", "A"}}}}}}});
  InstallInput noUI = helloInput();
  noUI.UI = nullptr;
  InstallInput strayUI = echoInput();
  strayUI.UI = std::make_shared<base::StringReader>(uiZip);
  InstallInput broken = helloInput();
  broken.Manifest = "{\"manifest_version\":2}";
  struct Case {
    std::string what;
    InstallInput in;
    std::string code, message;
  };
  const std::vector<Case> cases = {
      {"a module of 7 bytes", seven, "manifest_invalid", "module is not a WebAssembly binary"},
      {"not a module", notWasm, "manifest_invalid", "module is not a WebAssembly binary"},
      {"nothing granted", ungranted, "permissions_incomplete", "the manifest asks for permissions that were not granted"},
      {"a grant that is none", badGrant, "permissions_incomplete", "granted permission nonsense: "},
      {"a module whose describe traps", bad, "load_failed", "describe"},
      {"a pin of another module", pinned, "sha256_mismatch", "module sha256 "},
      {"an action without a module", noModule, "manifest_invalid",
       "no module supplied - this app has an interface, but it also needs a module: action a runs the module"},
      {"no bundle", noUI, "manifest_invalid", "the manifest declares an interface (ui) - supply its bundle"},
      {"a bundle without a ui block", strayUI, "manifest_invalid",
       "an interface bundle was supplied, but the manifest has no ui block"},
      {"an unreadable manifest", broken, "manifest_invalid", "manifest: manifest_version 2 is not supported"},
  };
  for (const Case& c : cases) {
    auto got = refusalOf(reg->Install(ctx, c.in));
    EXPECT_EQ(got.first, c.code) << c.what << ": " << got.second;
    EXPECT_TRUE(got.second.starts_with(c.message)) << c.what << ": " << got.second;
    EXPECT_EQ(rows(), 0) << c.what;
    EXPECT_FALSE(fs::exists(dir / "hello")) << c.what;
    EXPECT_FALSE(fs::exists(dir / "echo")) << c.what;
    EXPECT_FALSE(reg->ByName("echo")) << c.what;
  }
  InstallInput again = helloInput();
  again.Granted = {};
  InstallError missing = *AsInstallError(reg->Install(ctx, again).error());
  EXPECT_EQ(missing.Missing, (std::vector<std::string>{"files:read", "ui"}));

  // A host the range leaves out.
  appmanifest::SetHostVersion("1.2.0");
  InstallInput future = helloInput();
  future.Manifest = hello({{"tavmo", ">=99.0.0"}});
  auto old = reg->Install(ctx, future);
  ASSERT_FALSE(old);
  const InstallError* inc = AsInstallError(old.error());
  ASSERT_NE(inc, nullptr);
  EXPECT_EQ(inc->Code, "incompatible");
  EXPECT_EQ(inc->Requires, ">=99.0.0");
  EXPECT_EQ(inc->Tavmo, "1.2.0");
  EXPECT_EQ(rows(), 0);

  // The same name twice; a row that did not load counts as well.
  ASSERT_TRUE(reg->Install(ctx, helloInput()));
  EXPECT_EQ(refusalOf(reg->Install(ctx, helloInput())),
            (std::pair<std::string, std::string>{"name_taken", "a plugin named hello is already installed"}));
  reg->Drop(*reg->ByName("hello"));
  EXPECT_EQ(refusalOf(reg->Install(ctx, helloInput())).first, "name_taken");
  EXPECT_EQ(rows(), 1);
}

TEST_F(AppInstallTest, TwoInstallsOfOneNameAtOnceLeaveOneApp) {
  for (int round = 0; round < 3; ++round) {
    auto a = std::async(std::launch::async, [&] { return refusalOf(reg->Install(ctx, helloInput())).first; });
    auto b = std::async(std::launch::async, [&] { return refusalOf(reg->Install(ctx, helloInput())).first; });
    std::vector<std::string> got = {a.get(), b.get()};
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"name_taken", "ok"})) << round;
    EXPECT_EQ(rows(), 1);
    ASSERT_TRUE(reg->Remove(ctx, (*reg->ByName("hello"))->Row.ID));
  }
  // A folder left by a crash before its row is written over whole.
  fs::create_directories(dir / "hello" / "ui-ext");
  std::ofstream(dir / "hello" / "stale.wasm") << "old";
  ASSERT_TRUE(reg->Install(ctx, helloInput()));
  EXPECT_FALSE(fs::exists(dir / "hello" / "stale.wasm"));
  EXPECT_FALSE(fs::exists(dir / "hello" / "ui-ext"));
}

TEST_F(AppInstallTest, LimitsPinsAndSignatures) {
  const std::string wasm = base::ReadFile(testkit::Guest("echo")).value();
  open({}, static_cast<int64_t>(wasm.size()));
  EXPECT_EQ(refusalOf(reg->Install(ctx, echoInput())).first, "ok");
  ASSERT_TRUE(reg->Remove(ctx, (*reg->ByName("echo"))->Row.ID));
  open({}, static_cast<int64_t>(wasm.size()) - 1);
  auto over = refusalOf(reg->Install(ctx, echoInput()));
  EXPECT_EQ(over.first, "too_large");
  EXPECT_EQ(over.second, fmt::format("module exceeds {} MiB", (wasm.size() - 1) >> 20));

  // Without trusted keys a signature is not read, however it looks.
  open();
  InstallInput junk = echoInput();
  junk.Signature = "not a signature";
  ASSERT_TRUE(reg->Install(ctx, junk));
  EXPECT_FALSE(store->GetAppPluginByName(ctx, "echo").value().Signed);
  ASSERT_TRUE(reg->Remove(ctx, (*reg->ByName("echo"))->Row.ID));

  plugsig::TestKeys keys("install-keys", {"k", "other"});
  ASSERT_TRUE(keys.ok()) << "openssl could not make keys";
  open({keys.PublicHex("k")});
  const std::string digest = crypto::Sha256Hex(wasm);
  InstallInput unsigned_ = echoInput();
  auto required = refusalOf(reg->Install(ctx, unsigned_));
  EXPECT_EQ(required.first, "signature_required");
  EXPECT_EQ(required.second,
            "this instance only accepts signed apps (TAVMO_PLUGIN_TRUSTED_KEYS is set) - supply the detached signature "
            "over the module's sha256");
  InstallInput foreign = echoInput();
  foreign.Signature = keys.Sign("other", digest);
  EXPECT_EQ(refusalOf(reg->Install(ctx, foreign)).first, "signature_invalid");
  InstallInput good = echoInput();
  good.Signature = keys.Sign("k", digest);
  ASSERT_TRUE(reg->Install(ctx, good));
  EXPECT_TRUE(store->GetAppPluginByName(ctx, "echo").value().Signed);
  EXPECT_EQ(store->GetAppPluginByName(ctx, "echo").value().Signature, good.Signature);
}

TEST_F(AppInstallTest, AReviewShowsWhatWouldBeInstalledAndWritesNothing) {
  InstallInput in = helloInput();
  in.Lang = "tr";
  in.Manifest = hello({{"permission_reasons", {{"files:read", {{"en", "to show your files"}}}}}});
  auto review = reg->Review(ctx, in);
  ASSERT_TRUE(review) << review.error().message();
  json j = json::parse(ToJSON(*review).dump());
  EXPECT_EQ(j["kind"], "app");
  EXPECT_EQ(j["permissions"][0]["id"], "files:read");
  EXPECT_EQ(j["permissions"][0]["label"], appmanifest::Label("files:read", "tr"));
  EXPECT_NE(j["permissions"][0]["label"], appmanifest::Label("files:read", "en"));
  EXPECT_EQ(j["permissions"][0]["reason"]["en"], "to show your files");
  EXPECT_EQ(j["permissions"][1]["id"], "ui");
  EXPECT_EQ(j["manifest_sha256"], crypto::Sha256Hex(in.Manifest));
  EXPECT_EQ(j["wasm_sha256"], "");
  EXPECT_EQ(j["engine"], false);
  EXPECT_EQ(j["ui"]["sha256"], crypto::Sha256Hex(uiZip));
  EXPECT_EQ(j["ui"]["files"], 1);
  EXPECT_EQ(j["manifest"]["name"], "hello");
  EXPECT_FALSE(j.contains("installed"));
  EXPECT_FALSE(j.contains("from_manifest"));
  EXPECT_EQ(rows(), 0);
  EXPECT_FALSE(fs::exists(dir / "hello"));

  // Read from the manifest alone: the module known by its pin, the
  // interface by the manifest's; an engine this host lacks.
  const std::string pin = crypto::Sha256Hex("module");
  InstallInput pinned;
  pinned.Manifest = echo({{"name", "conv"}, {"permissions", {"engines:libreoffice"}},
                          {"ui", {{"bundle", {{"sha256", std::string(64, 'c')}}}}},
                          {"views", {{{"id", "v"}, {"label", {{"en", "V"}}}, {"ui", "index.html"}}}}});
  pinned.SHA256 = pin;
  pinned.ReviewOnly = pinned.ReviewModule = true;
  auto byPin = reg->Review(ctx, pinned);
  ASSERT_TRUE(byPin) << byPin.error().message();
  json p = json::parse(ToJSON(*byPin).dump());
  EXPECT_EQ(p["wasm_sha256"], pin);
  EXPECT_EQ(p["wasm_bytes"], 0);
  EXPECT_EQ(p["engine"], true);
  EXPECT_EQ(p["from_manifest"], true);
  EXPECT_EQ(p["ui"]["sha256"], std::string(64, 'c'));
  EXPECT_EQ(p["engines_missing"], json::parse(R"([{"id":"libreoffice","name":"ONLYOFFICE","kind":"office"}])"));
  // Not to be installed so.
  EXPECT_EQ(refusalOf(reg->Install(ctx, pinned)).first, "plain");

  // An installed name is reported, a row that did not load as well.
  ASSERT_TRUE(reg->Install(ctx, helloInput()));
  int64_t id = (*reg->ByName("hello"))->Row.ID;
  EXPECT_EQ(json::parse(ToJSON(reg->Review(ctx, helloInput()).value()).dump())["installed"],
            json::parse(R"({"id":)" + std::to_string(id) + R"(,"version":"1.0.0"})"));
  reg->Drop(*reg->ByName("hello"));
  EXPECT_EQ(json::parse(ToJSON(reg->Review(ctx, helloInput()).value()).dump())["installed"]["id"], id);
}

TEST_F(AppInstallTest, AnUpgradeReviewComparesPermissionsAndInterfaceFiles) {
  ASSERT_TRUE(reg->Install(ctx, helloInput()));
  InstalledPtr now = *reg->ByName("hello");
  // The next version changes its page, adds 250 files and asks for more.
  fs::path next = root / "next";
  fs::create_directories(next / "many");
  std::ofstream(next / "index.html") << "<p>hello again</p>";
  for (int i = 0; i < 250; ++i) std::ofstream(next / "many" / ("f" + std::to_string(1000 + i) + ".js")) << i;
  base::CommandOutput("cd '" + next.string() + "' && zip -q -X -D -r ../next.zip .");
  InstallInput in;
  in.Manifest = hello({{"version", "1.1.0"}, {"permissions", {"files:read", "files:write"}}, {"tavmo", ">=0.1.0"}});
  in.UI = std::make_shared<base::StringReader>(base::ReadFile((root / "next.zip").string()).value());
  auto staged = reg->Stage(ctx, in);
  ASSERT_TRUE(staged) << staged.error().message();
  DryRunAnswer a = reg->DryRun(ctx, *staged, "en", now.get(), "More files");
  ASSERT_TRUE(a.Upgrade);
  json u = json::parse(ToJSON(a).dump())["upgrade"];
  EXPECT_EQ(u["from"], "1.0.0");
  EXPECT_EQ(u["added"], json::parse(R"(["files:write"])"));
  EXPECT_FALSE(u.contains("removed"));
  EXPECT_EQ(u["ui_from"], crypto::Sha256Hex(uiZip));
  EXPECT_EQ(u["ui_to"], staged->UI->Idx.Sum);
  EXPECT_EQ(u["ui_files"]["added_count"], 250);
  EXPECT_EQ(u["ui_files"]["added"].size(), 200u);
  EXPECT_EQ(u["ui_files"]["added"][0], "many/f1000.js");
  EXPECT_EQ(u["ui_files"]["changed"], json::parse(R"(["index.html"])"));
  EXPECT_EQ(u["ui_files"]["removed_count"], 0);
  EXPECT_EQ(u["tavmo_to"], ">=0.1.0");
  EXPECT_FALSE(u.contains("tavmo_from"));
  EXPECT_EQ(u["signed_from"], false);
  EXPECT_EQ(u["notes"], "More files");

  // An engine granted under one name and asked for under the other is
  // neither added nor removed.
  Installed engine;
  engine.Row.Version = "1.0.0";
  engine.Perms = {"engines:libreoffice"};
  engine.Grants = appmanifest::Grants(engine.Perms);
  appmanifest::Manifest office;
  office.Perms = {"engines:office"};
  DryRunUpgrade same = UpgradeOf(engine, office);
  EXPECT_TRUE(same.Added.empty());
  EXPECT_TRUE(same.Removed.empty());
}

TEST_F(AppInstallTest, AnUpgradeCountsOnlyWhenTheNewVersionRuns) {
  ASSERT_TRUE(reg->Install(ctx, helloInput()));
  const int64_t hid = (*reg->ByName("hello"))->Row.ID;
  fs::create_directories(root / "v2");
  std::ofstream(root / "v2" / "index.html") << "<p>hello 2</p>";
  base::CommandOutput("cd '" + (root / "v2").string() + "' && zip -q -X -r ../v2.zip .");
  const std::string v2 = base::ReadFile((root / "v2.zip").string()).value();
  auto next = [&](json more) {
    InstallInput in;
    in.Manifest = hello(more);
    in.UI = std::make_shared<base::StringReader>(v2);
    return in;
  };
  // More permissions than the installed version was granted.
  auto more = reg->Upgrade(ctx, hid, next({{"version", "1.1.0"}, {"permissions", {"files:read", "files:write"}}}));
  ASSERT_FALSE(more);
  EXPECT_EQ(AsInstallError(more.error())->Code, "permissions_changed");
  EXPECT_EQ(AsInstallError(more.error())->Missing, (std::vector<std::string>{"files:write"}));
  EXPECT_EQ(refusalOf(reg->Upgrade(ctx, hid, next({{"name", "other"}}))),
            (std::pair<std::string, std::string>{"manifest_invalid",
                                                 "the new manifest names other, the installed plugin is hello"}));
  auto review = reg->ReviewUpgrade(ctx, hid, next({{"version", "1.1.0"}}));
  ASSERT_TRUE(review) << review.error().message();
  EXPECT_EQ(review->Upgrade->UIFiles->ChangedCount, 1);
  EXPECT_EQ(store->GetAppPlugin(ctx, hid).value().Version, "1.0.0");

  auto up = reg->Upgrade(ctx, hid, next({{"version", "1.1.0"}}));
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_EQ(up->State, "running");
  EXPECT_EQ(up->Version, "1.1.0");
  auto row = store->GetAppPlugin(ctx, hid).value();
  EXPECT_EQ(row.Version, "1.1.0");
  EXPECT_EQ(row.UISHA256, crypto::Sha256Hex(v2));
  EXPECT_FALSE(fs::exists(dir / "hello.prev"));
  InstalledPtr now = *reg->ByID(hid);
  EXPECT_EQ(now->UI()->Sum, crypto::Sha256Hex(v2));
  auto log = now->Logs()->After(0).Lines;
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const auto& l) { return l.Msg == "upgraded to 1.1.0"; }));
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const auto& l) { return l.Msg == "loaded hello 1.0.0 - an interface, no module"; }))
      << "the log goes on across versions";

  // A new module that does not start leaves the version that ran.
  ASSERT_TRUE(reg->Install(ctx, echoInput()));
  const int64_t eid = (*reg->ByName("echo"))->Row.ID;
  InstallInput bad = echoInput("bad");
  bad.Manifest = echo({{"version", "1.1.0"}});
  auto failed = reg->Upgrade(ctx, eid, bad);
  ASSERT_FALSE(failed);
  EXPECT_EQ(AsInstallError(failed.error())->Code, "load_failed");
  EXPECT_EQ(store->GetAppPlugin(ctx, eid).value().Version, "1.0.0");
  EXPECT_EQ(store->GetAppPlugin(ctx, eid).value().LastError, "");
  EXPECT_FALSE(fs::exists(dir / "echo.prev"));
  EXPECT_EQ(base::ReadFile((dir / "echo" / "plugin.wasm").string()).value(), base::ReadFile(testkit::Guest("echo")).value());
  InstalledPtr echoNow = *reg->ByID(eid);
  EXPECT_EQ(echoNow->Row.Version, "1.0.0");
  EXPECT_TRUE(echoNow->Running());
  auto elog = echoNow->Logs()->After(0).Lines;
  EXPECT_TRUE(std::any_of(elog.begin(), elog.end(),
                          [](const auto& l) { return l.Msg.starts_with("upgrade to 1.1.0 rolled back: "); }));

  // A switched-off app takes the new version and stays off.
  ASSERT_TRUE(reg->SetEnabled(ctx, hid, false));
  auto offUp = reg->Upgrade(ctx, hid, next({{"version", "1.2.0"}}));
  ASSERT_TRUE(offUp) << offUp.error().message();
  EXPECT_EQ(offUp->State, "disabled");
  EXPECT_EQ(store->GetAppPlugin(ctx, hid).value().Version, "1.2.0");
  EXPECT_FALSE(store->GetAppPlugin(ctx, hid).value().Enabled);
  EXPECT_EQ(refusalOf(reg->Upgrade(ctx, 999999, next({}))).first, "not_found");
}

TEST_F(AppInstallTest, KeptFolderNamesHoldOnlyPlainCharacters) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1.1.0", "7-1.1.0"},
      {"2.0.0+build 7", "7-2.0.0_build_7"},
      {"1.0/../../x", "7-1.0_.._.._x"},
      {"beta ~~ 3", "7-beta_3"},
      {"", "7-"},
  };
  for (const auto& [version, want] : cases) EXPECT_EQ(KeptFolderName(7, version), want) << version;
}

TEST_F(AppInstallTest, AnUpgradeKeepsTheReplacedVersionForOneRollback) {
  auto sink = std::make_shared<testkit::KeptNotices>();
  reg->SetNotifications(sink);
  std::vector<std::string> heard;
  reg->SetUpgradeListener([&](std::string_view name, std::string_view v) { heard.push_back(std::string(name) + " " + std::string(v)); });
  const int64_t admin = store->CreateUser(ctx, "ada@t.test", "!", "admin", "en", "UTC").value().ID;
  ASSERT_TRUE(reg->Install(ctx, echoInput()));
  const int64_t id = (*reg->ByName("echo"))->Row.ID;
  EXPECT_EQ(refusalOf(reg->Rollback(ctx, id, std::nullopt, "en")),
            (std::pair<std::string, std::string>{"not_found", "echo has no earlier version kept to go back to"}));
  EXPECT_EQ(refusalOf(reg->Rollback(ctx, 999999, std::nullopt, "en")).first, "not_found");
  auto version = [&](const std::string& v, json more = json::object()) {
    // echo_v11 and echo_v12 describe themselves as 1.1.0 and 1.2.0.
    InstallInput in = echoInput(v == "1.1.0" ? "echo_v11" : "echo_v12");
    json patch = {{"version", v}, {"label", {{"en", "Echo"}, {"tr", "Yankı"}}}};
    patch.merge_patch(more);
    in.Manifest = echo(patch);
    in.ActorID = admin;
    return in;
  };
  const fs::path kept = dir / "_versions" / "echo";
  auto keptFolders = [&] {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(kept, ec)) out.push_back(e.path().filename().string());
    return out;
  };
  auto keptRows = [&] { return store->ListAppPluginVersions(ctx, id).value(); };

  ASSERT_TRUE(reg->Upgrade(ctx, id, version("1.1.0")));
  ASSERT_TRUE(reg->Upgrade(ctx, id, version("1.2.0")));
  // One kept version: the one replaced last, with the row as it ran.
  ASSERT_EQ(keptFolders().size(), 1u);
  EXPECT_TRUE(keptFolders()[0].ends_with("-1.1.0")) << keptFolders()[0];
  EXPECT_EQ(modeOf(kept / keptFolders()[0]), "700");
  ASSERT_EQ(keptRows().size(), 1u);
  EXPECT_EQ(keptRows()[0].Version, "1.1.0");
  EXPECT_EQ(keptRows()[0].Dir, keptFolders()[0]);
  EXPECT_EQ(keptRows()[0].ReplacedBy, std::optional<int64_t>(admin));
  EXPECT_FALSE(fs::exists(dir / "echo.prev"));
  auto status = ToJSON(reg->StatusOf(**reg->ByID(id)));
  EXPECT_EQ(status["previous"]["version"], "1.1.0");
  EXPECT_FALSE(status["previous"].contains("ui")) << "echo has no interface";

  // The audit entries, the bell and the listener of both upgrades.
  auto audit = store->ListAuditRecent(ctx, 10).value();
  ASSERT_GE(audit.size(), 2u);
  EXPECT_EQ(audit[0].Action, "app_plugin.upgrade");
  EXPECT_EQ(audit[0].TargetType, "app_plugin");
  EXPECT_EQ(audit[0].TargetID, "echo");
  EXPECT_EQ(audit[0].UserID, std::optional<int64_t>(admin));
  auto meta = json::parse(audit[0].Metadata.text);
  EXPECT_EQ(meta["from"], "1.1.0");
  EXPECT_EQ(meta["to"], "1.2.0");
  EXPECT_EQ(meta["added"], json::array());
  ASSERT_EQ(sink->Sent.size(), 2u);
  EXPECT_EQ(sink->Sent[1].Event, "app_updated");
  EXPECT_EQ(sink->Sent[1].Severity, "info");
  EXPECT_FALSE(sink->Sent[1].UserID.has_value());
  EXPECT_EQ(*sink->Sent[1].Meta, (json{{"plugin", "echo"}, {"plugin_label_en", "Echo"}, {"plugin_label_tr", "Yankı"},
                                       {"version", "1.2.0"}, {"from", "1.1.0"}}));
  EXPECT_EQ(heard, (std::vector<std::string>{"echo 1.1.0", "echo 1.2.0"}));
  // The bell words the notice in each administrator's language.
  const notify::Said en = notify::SayEvent("en", sink->Sent[1]);
  EXPECT_EQ(en.Title, "Echo was updated to 1.2.0");
  EXPECT_EQ(en.Body, "It was 1.1.0 before.");
  const notify::Said tr = notify::SayEvent("tr", sink->Sent[1]);
  EXPECT_EQ(tr.Title, "Yankı 1.2.0 sürümüne güncellendi");
  EXPECT_EQ(tr.Body, "Önceki sürüm 1.1.0 idi.");

  // Back to 1.1, which keeps 1.2; back again gives 1.2.
  auto back = reg->Rollback(ctx, id, admin, "en");
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->Version, "1.1.0");
  EXPECT_EQ(back->State, "running");
  EXPECT_EQ(store->GetAppPlugin(ctx, id).value().Version, "1.1.0");
  ASSERT_EQ(keptRows().size(), 1u);
  EXPECT_EQ(keptRows()[0].Version, "1.2.0");
  ASSERT_EQ(keptFolders().size(), 1u);
  EXPECT_TRUE(keptFolders()[0].ends_with("-1.2.0"));
  EXPECT_EQ(store->ListAuditRecent(ctx, 1).value()[0].Action, "app_plugin.rollback");
  EXPECT_EQ(sink->Sent.back().Meta["rollback"], true);
  auto log = (*reg->ByID(id))->Logs()->After(0).Lines;
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const auto& l) { return l.Msg == "back to 1.1.0 (from 1.2.0)"; }));
  auto forward = reg->Rollback(ctx, id, admin, "en");
  ASSERT_TRUE(forward) << forward.error().message();
  EXPECT_EQ(forward->Version, "1.2.0");
  EXPECT_EQ(keptRows()[0].Version, "1.1.0");

  // A kept manifest edited on disk is refused and changes nothing.
  const std::string keptDir = keptFolders()[0];
  { std::ofstream(kept / keptDir / "tavmo-app.json", std::ios::app) << " "; }
  EXPECT_EQ(refusalOf(reg->Rollback(ctx, id, admin, "en")),
            (std::pair<std::string, std::string>{"sha256_mismatch",
                                                 "the kept version's manifest is not the one it ran with"}));
  EXPECT_EQ(store->GetAppPlugin(ctx, id).value().Version, "1.2.0");
  EXPECT_EQ(keptRows()[0].Version, "1.1.0");
  EXPECT_EQ(keptFolders(), std::vector<std::string>{keptDir});
  // An edited kept module passes the manifest but not the row's digest.
  ASSERT_TRUE(base::WriteFileAtomic(kept / keptDir / "tavmo-app.json", keptRows()[0].ManifestJSON, 0600));
  { std::ofstream(kept / keptDir / "plugin.wasm", std::ios::app) << "x"; }
  EXPECT_EQ(refusalOf(reg->Rollback(ctx, id, admin, "en")).first, "sha256_mismatch");
  EXPECT_EQ((*reg->ByID(id))->Row.Version, "1.2.0");
  EXPECT_TRUE((*reg->ByID(id))->Running());
  fs::remove(kept / keptDir / "plugin.wasm");
  EXPECT_TRUE(refusalOf(reg->Rollback(ctx, id, admin, "en")).second.starts_with("the kept version's module is gone: "));

  // A failed upgrade leaves the kept version as it was.
  InstallInput bad = echoInput("bad");
  bad.Manifest = echo({{"version", "1.3.0"}});
  EXPECT_EQ(refusalOf(reg->Upgrade(ctx, id, bad)).first, "load_failed");
  EXPECT_EQ(keptRows()[0].Version, "1.1.0");
  EXPECT_EQ(keptFolders(), std::vector<std::string>{keptDir});

  // A start forgets kept folders no row names and loads the kept row.
  fs::create_directories(kept / "1-0.9.0");
  open();
  EXPECT_EQ(keptFolders(), std::vector<std::string>{keptDir});
  ASSERT_TRUE((*reg->ByID(id))->PreviousInfo());
  EXPECT_EQ((*reg->ByID(id))->PreviousInfo()->Version, "1.1.0");

  // A removal takes the kept versions with it.
  ASSERT_TRUE(reg->Remove(ctx, id));
  EXPECT_FALSE(fs::exists(kept));
}

TEST_F(AppInstallTest, AKeptInterfaceIsServedByItsOwnShortIDWithItsOwnGrants) {
  ASSERT_TRUE(reg->Install(ctx, helloInput()));
  const int64_t id = (*reg->ByName("hello"))->Row.ID;
  const std::string oldSum = crypto::Sha256Hex(uiZip);
  fs::create_directories(root / "v2");
  std::ofstream(root / "v2" / "index.html") << "<p>hello 2</p>";
  base::CommandOutput("cd '" + (root / "v2").string() + "' && zip -q -X -r ../v2.zip .");
  InstallInput in;
  in.Manifest = hello({{"version", "1.1.0"}});
  in.UI = std::make_shared<base::StringReader>(base::ReadFile((root / "v2.zip").string()).value());
  ASSERT_TRUE(reg->Upgrade(ctx, id, in));
  InstalledPtr app = *reg->ByID(id);
  EXPECT_EQ(ToJSON(reg->StatusOf(*app))["previous"]["ui"], true);
  auto kept = reg->PreviousUIBundle(*app, oldSum.substr(0, 16));
  ASSERT_TRUE(kept);
  ASSERT_TRUE(kept->Bundle);
  EXPECT_EQ(kept->Bundle->Sum, oldSum);
  EXPECT_TRUE(kept->Grants.Has("files:read"));
  EXPECT_FALSE(kept->Grants.Has("files:write"));
  EXPECT_EQ(reg->PreviousUIBundle(*app, oldSum.substr(0, 16))->Bundle, kept->Bundle) << "loaded once";
  for (const std::string& other : {oldSum.substr(0, 15), app->Row.UISHA256.substr(0, 16), std::string(16, '0')}) {
    EXPECT_FALSE(reg->PreviousUIBundle(*app, other)) << other;
  }
  // A rollback brings the kept interface back under its pin.
  auto back = reg->Rollback(ctx, id, std::nullopt, "en");
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ((*reg->ByID(id))->UI()->Sum, oldSum);
  EXPECT_FALSE(reg->PreviousUIBundle(**reg->ByID(id), oldSum.substr(0, 16)));
}

// Stand-in engine programs (the worker's text varies the archive).
std::string standInEngine(const fs::path& root, const std::string& worker = "postMessage(1)") {
  const fs::path eng = root / "eng";
  fs::create_directories(eng / "layout");
  for (const char* w : {"x2t-server.wasm", "layout-host.wasm"}) std::ofstream(eng / w) << std::string("\0asm\1\0\0\0", 8);
  std::ofstream(eng / "layout" / "worker.js") << worker;
  fs::remove(root / "engine.zip");
  base::CommandOutput("cd '" + eng.string() + "' && zip -q -X -r ../engine.zip .");
  return base::ReadFile(root / "engine.zip").value();
}

// A zipped interface of the files named (each holding "x").
std::string zippedUI(const fs::path& root, const std::string& name, const std::vector<std::string>& files) {
  const fs::path d = root / name;
  for (const auto& f : files) {
    fs::create_directories((d / f).parent_path());
    std::ofstream(d / f) << "x";
  }
  base::CommandOutput("cd '" + d.string() + "' && zip -q -X -r ../" + name + ".zip .");
  return base::ReadFile(root / (name + ".zip")).value();
}

TEST_F(AppInstallTest, AnAppBringsItsOfficeEnginePinnedAndCheckedAtEveryStart) {
  // Stand-in engine programs and an interface with the editor's folders.
  const std::string engineZip = standInEngine(root);
  auto uiWith = [&](const std::string& name, std::vector<std::string> files) { return zippedUI(root, name, files); };
  const std::string fullUI = uiWith("office-ui", {"index.html", "editor/sdkjs/word.js", "editor/fonts/a.ttf"});
  const std::string noFonts = uiWith("office-nofonts", {"index.html", "editor/sdkjs/word.js"});
  auto input = [&](const std::string& ui, std::optional<std::string> engine, std::string pin) {
    InstallInput in;
    in.Manifest = hello({{"engines", {{"office", {{"sha256", pin}}}}}});
    in.UI = std::make_shared<base::StringReader>(ui);
    if (engine) in.Engine = std::make_shared<base::StringReader>(*engine);
    in.Granted = {"files:read", "ui", "office-engine"};
    return in;
  };
  const std::string pin = crypto::Sha256Hex(engineZip);
  const std::string other(64, 'b');
  EXPECT_EQ(refusalOf(reg->Install(ctx, input(fullUI, engineZip, other))),
            (std::pair<std::string, std::string>{"sha256_mismatch", "office engine sha256 " + pin.substr(0, 12) +
                                                                        "… does not match the manifest's bbbbbbbbbbbb…"}));
  EXPECT_EQ(refusalOf(reg->Install(ctx, input(noFonts, engineZip, pin))),
            (std::pair<std::string, std::string>{
                "manifest_invalid", "the office engine reads editor/fonts from the interface bundle, which holds no such "
                                    "directory"}));
  EXPECT_EQ(refusalOf(reg->Install(ctx, input(fullUI, std::nullopt, pin))).first, "manifest_invalid");
  EXPECT_EQ(refusalOf(reg->Install(ctx, input(fullUI, std::string("not a zip"), crypto::Sha256Hex("not a zip")))).second
                .rfind("the office engine is not a zip: ", 0),
            0u);
  InstallInput ungranted = input(fullUI, engineZip, pin);
  ungranted.Granted = {"files:read", "ui"};
  EXPECT_EQ(refusalOf(reg->Install(ctx, ungranted)).first, "permissions_incomplete");
  EXPECT_EQ(rows(), 0);
  EXPECT_FALSE(fs::exists(dir / "hello"));

  auto made = reg->Install(ctx, input(fullUI, engineZip, pin));
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->State, "running");
  EXPECT_EQ(base::ReadFile(dir / "hello" / "engine.zip").value(), engineZip);
  EXPECT_EQ(modeOf(dir / "hello" / "engine.zip"), "600");

  // An engine changed on disk: the app fails at the next start.
  { std::ofstream(dir / "hello" / "engine.zip", std::ios::app) << "x"; }
  const std::string edited = crypto::Sha256Hex(engineZip + "x");
  open();
  EXPECT_EQ((*reg->ByName("hello"))->State().Word, "failed");
  EXPECT_EQ(store->GetAppPlugin(ctx, made->ID).value().LastError,
            "office engine sha256 " + edited.substr(0, 12) + "… does not match the installed " + pin.substr(0, 12) + "…");
}

// What the engine host was told, in order: "release <app>" with the
// digest of the app's engine.zip at that moment, or "changed" with the
// apps OfficeEngines lists then.
class recordingHost final : public EngineHost {
 public:
  recordingHost(const Registry* reg, fs::path dir) : reg_(reg), dir_(std::move(dir)) {}
  void EnginesChanged() override {
    std::string line = "changed";
    for (const OfficeEnginePackage& p : reg_->OfficeEngines()) line += " " + p.App + "@" + p.Version;
    events.push_back(line);
  }
  void ReleaseEngine(std::string_view app) override {
    auto bytes = base::ReadFile(dir_ / std::string(app) / "engine.zip");
    events.push_back("release " + std::string(app) + " " + (bytes ? crypto::Sha256Hex(*bytes).substr(0, 12) : "-"));
  }
  std::vector<std::string> take() { return std::exchange(events, {}); }
  std::vector<std::string> events;

 private:
  const Registry* reg_;
  fs::path dir_;
};

TEST_F(AppInstallTest, TheEngineHostIsOfferedRunningEngineAppsAndLetsGoBeforeTheirFilesChange) {
  const std::string zip1 = standInEngine(root, "one");
  const std::string zip2 = standInEngine(root, "two");
  const std::string pin1 = crypto::Sha256Hex(zip1), pin2 = crypto::Sha256Hex(zip2);
  const std::string ui = zippedUI(root, "office-ui", {"index.html", "office/sdkjs/word.js", "office/fonts/a.ttf"});
  auto input = [&](const std::string& name, const std::string& version, const std::string& zip) {
    InstallInput in;
    in.Manifest = hello({{"name", name},
                         {"version", version},
                         {"label", {{"en", "Office " + name}}},
                         {"engines", {{"office", {{"sha256", crypto::Sha256Hex(zip)}, {"editor", "/office/"}}}}}});
    in.UI = std::make_shared<base::StringReader>(ui);
    in.Engine = std::make_shared<base::StringReader>(zip);
    in.Granted = {"files:read", "ui", "office-engine"};
    return in;
  };
  auto host = std::make_shared<recordingHost>(reg.get(), dir);
  reg->SetEngineHost(host);
  EXPECT_EQ(host->take(), std::vector<std::string>{"changed"});

  // Listed by name whatever the order of install; an app without an
  // engine is not.
  ASSERT_TRUE(reg->Install(ctx, helloInput()));
  auto zeta = reg->Install(ctx, input("zeta", "1.0.0", zip1));
  ASSERT_TRUE(zeta) << zeta.error().message();
  auto word = reg->Install(ctx, input("word", "1.0.0", zip1));
  ASSERT_TRUE(word) << word.error().message();
  EXPECT_EQ(host->take(), (std::vector<std::string>{"changed", "changed zeta@1.0.0", "changed word@1.0.0 zeta@1.0.0"}));
  const std::vector<OfficeEnginePackage> listed = reg->OfficeEngines();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0], (OfficeEnginePackage{"word", "1.0.0", {{"en", "Office word"}}, (dir / "word" / "engine.zip").string(),
                                            pin1, (dir / "word" / "ui.zip").string(),
                                            store->GetAppPlugin(ctx, word->ID).value().UISHA256, "office"}));
  EXPECT_EQ(reg->EngineHandlers(),
            (std::vector<assoc::AppHandler>{{{"app:word", "word", "", "1.0.0", {{"en", "Office word"}}}, {"office"}, {}},
                                            {{"app:zeta", "zeta", "", "1.0.0", {{"en", "Office zeta"}}}, {"office"}, {}}}));

  // Switched off: no longer offered; on again: offered.
  ASSERT_TRUE(reg->SetEnabled(ctx, zeta->ID, false));
  ASSERT_TRUE(reg->SetEnabled(ctx, zeta->ID, true));
  EXPECT_EQ(host->take(), (std::vector<std::string>{"changed word@1.0.0", "changed word@1.0.0 zeta@1.0.0"}));

  // An upgrade lets go of the old archive before it moves, and the new
  // version is offered after; a rollback the same way back.
  auto up = reg->Upgrade(ctx, word->ID, input("word", "1.1.0", zip2));
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_EQ(host->take(), (std::vector<std::string>{"release word " + pin1.substr(0, 12),
                                                    "changed word@1.1.0 zeta@1.0.0"}));
  EXPECT_EQ(reg->OfficeEngines()[0].EngineSHA256, pin2);
  ASSERT_TRUE(reg->Rollback(ctx, word->ID, std::nullopt, "en"));
  EXPECT_EQ(host->take(), (std::vector<std::string>{"release word " + pin2.substr(0, 12),
                                                    "changed word@1.0.0 zeta@1.0.0"}));
  // A refused upgrade (its new module does not load) still ends with the
  // engines offered again.
  InstallInput broken = input("word", "1.2.0", zip2);
  broken.Wasm = std::make_shared<base::StringReader>(base::ReadFile(testkit::Guest("bad")).value_or(""));
  broken.Granted = {};
  EXPECT_FALSE(reg->Upgrade(ctx, word->ID, broken));
  EXPECT_EQ(host->take(), (std::vector<std::string>{"release word " + pin1.substr(0, 12),
                                                    "changed word@1.0.0 zeta@1.0.0"}));

  // A failed app is not offered: its archive edited, switched off and on.
  { std::ofstream(dir / "zeta" / "engine.zip", std::ios::app) << "x"; }
  ASSERT_TRUE(reg->SetEnabled(ctx, zeta->ID, false));
  ASSERT_TRUE(reg->SetEnabled(ctx, zeta->ID, true));
  EXPECT_EQ((*reg->ByName("zeta"))->State().Word, "failed");
  EXPECT_EQ(host->take(), (std::vector<std::string>{"changed word@1.0.0", "changed word@1.0.0"}));

  // Removal lets go while the files are still there, then offers the rest.
  ASSERT_TRUE(reg->Remove(ctx, word->ID));
  EXPECT_EQ(host->take(), (std::vector<std::string>{"release word " + pin1.substr(0, 12), "changed"}));
  EXPECT_FALSE(fs::exists(dir / "word"));
}

// Mirrored copies are served from the registry folder under the type of
// their declared kind, immutable, with the policy of a static file; a
// name of another kind is not given its own type.
TEST_F(AppInstallTest, MirroredFilesAreServedByTheirDeclaredKind) {
  const std::string font = std::string("wOF2") + std::string(60, 'f');
  const std::string css = "body{color:red}";
  InstallInput in = helloInput();
  json ext = json::array();
  ext.push_back({{"url", "https://fonts.example.com/f.woff2"}, {"as", "font"}, {"sha256", crypto::Sha256Hex(font)},
                 {"reason", {{"en", "The page's type face."}}}});
  ext.push_back({{"url", "https://cdn.example.com/a.css"}, {"as", "img"}, {"sha256", crypto::Sha256Hex(css)},
                 {"reason", {{"en", "A picture that is not one."}}}});
  in.Manifest = hello({{"ui", {{"external", ext}}}});
  in.Mirrors = {{crypto::Sha256Hex(font), font}, {crypto::Sha256Hex(css), css}};
  auto st = reg->Install(ctx, in);
  ASSERT_TRUE(st) << st.error().message();
  const std::string shortID = crypto::Sha256Hex(uiZip).substr(0, 16);
  http::Handler serve = reg->UIHandler([](const http::Request&) { return std::optional<std::string>("http://h"); });
  auto get = [&](const std::string& method, const std::string& path) {
    http::ResponseRecorder w;
    http::Request r = http::NewRequest(method, "/_appui/hello/" + shortID + "/" + path);
    serve(w, r);
    return w;
  };
  struct Case {
    std::string path, type, body;
  };
  for (const Case& c : std::vector<Case>{{"ext/fonts.example.com/f.woff2", "font/woff2", font},
                                         {"ext/cdn.example.com/a.css", "application/octet-stream", css}}) {
    auto w = get("GET", c.path);
    EXPECT_EQ(w.code, 200) << c.path << w.body;
    EXPECT_EQ(w.Result().Get("Content-Type"), c.type) << c.path;
    EXPECT_EQ(w.Result().Get("Content-Security-Policy"), "default-src 'none'; sandbox");
    EXPECT_EQ(w.Result().Get("Cache-Control"), "public, max-age=31536000, immutable");
    EXPECT_EQ(w.Result().Get("Content-Length"), std::to_string(c.body.size()));
    EXPECT_EQ(w.body, c.body);
    auto head = get("HEAD", c.path);
    EXPECT_EQ(head.code, 200);
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(head.Result().Get("Content-Length"), std::to_string(c.body.size()));
  }
  // A stored copy that is gone is not found; so is a page of an app that
  // is switched off.
  fs::remove(dir / "hello" / "ui-ext" / crypto::Sha256Hex(css));
  EXPECT_EQ(get("GET", "ext/cdn.example.com/a.css").code, 404);
  EXPECT_EQ(get("GET", "index.html").code, 200);
  ASSERT_TRUE(reg->SetEnabled(ctx, st->ID, false));
  auto off = get("GET", "index.html");
  EXPECT_EQ(off.code, 404);
  EXPECT_EQ(off.body, "404 page not found\n");
}

}  // namespace
}  // namespace tavmo::runtime

// The app registry over a SQLite catalogue and a temporary registry
// folder: the option defaults, the folders a start prepares, the state
// every kind of row reaches (with the test guests as modules), upgrade
// recovery, the status record, lookups and closing.
#include "apps/runtime/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "apps/runtime/runtime_testkit.h"
#include "base/io.h"
#include "base/testdir.h"
#include "catalogue/db/sqlstore/store_fixture.h"
#include "kit/plugsig/test_keys.h"
#include "lib/crypto/hash.h"

namespace tavmo::runtime {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kMiB = int64_t{1} << 20;

TEST(RegistryOptions, ZeroAndNegativeNumbersGetTheDefaults) {
  struct Case {
    int64_t given;
    bool keep;
  };
  for (const Case& c : {Case{0, false}, Case{-5, false}, Case{3, true}}) {
    RegistryOptions o;
    o.MaxWasmBytes = o.MaxInputBytes = o.MaxOutputBytes = o.MaxUIBytes = c.given;
    o.PerPluginJobs = o.PerPluginCalls = c.given;
    RegistryOptions d = WithDefaults(o);
    EXPECT_EQ(d.MaxWasmBytes, c.keep ? c.given : 64 * kMiB) << c.given;
    EXPECT_EQ(d.MaxInputBytes, c.keep ? c.given : 256 * kMiB) << c.given;
    EXPECT_EQ(d.MaxOutputBytes, c.keep ? c.given : 512 * kMiB) << c.given;
    EXPECT_EQ(d.MaxUIBytes, c.keep ? c.given : 128 * kMiB) << c.given;
    EXPECT_EQ(d.PerPluginJobs, c.keep ? c.given : 2) << c.given;
    EXPECT_EQ(d.PerPluginCalls, c.keep ? c.given : 8) << c.given;
    EXPECT_TRUE(d.Log.has_value());
  }
}

TEST(RegistryPieces, LastErrorsAreCutAtACharacterAndNudgesNeverPileUp) {
  EXPECT_EQ(ClipLastError(std::string(1000, 'a')), std::string(1000, 'a'));
  EXPECT_EQ(ClipLastError(std::string(1200, 'a')), std::string(1000, 'a') + "…");
  // A two-byte letter across the cut is left out whole.
  std::string mixed = std::string(999, 'a') + "ş" + "tail";
  EXPECT_EQ(ClipLastError(mixed), std::string(999, 'a') + "…");

  Nudge n;
  n.Send();
  n.Send();
  EXPECT_TRUE(n.Wait(base::Background(), std::chrono::milliseconds(10)));
  EXPECT_FALSE(n.Wait(base::Background(), std::chrono::milliseconds(10)));
  n.Send();
  n.Close();
  EXPECT_FALSE(n.Wait(base::Background(), std::chrono::seconds(5)));
  EXPECT_TRUE(n.Closed());
}

// A log that keeps its lines.
struct Lines {
  std::mutex mu;
  std::vector<std::string> all;
  bool Has(const std::string& part) {
    std::lock_guard lock(mu);
    for (const auto& l : all)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
};

class RegistryTest : public db::sqlstore::StoreTest {
 protected:
  void SetUp() override {
    db::sqlstore::StoreTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    root = base::MakeTestDir("registry");
    dir = root / "app-plugins";
    lines = std::make_shared<Lines>();
    logger = base::Logger(base::NewTextHandler(
        [l = lines](std::string_view line) {
          std::lock_guard lock(l->mu);
          l->all.emplace_back(line);
        },
        base::Level::kDebug));
  }
  void TearDown() override {
    if (reg) reg->Close(ctx);
    reg.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
    db::sqlstore::StoreTest::TearDown();
  }

  RegistryOptions options() {
    RegistryOptions o;
    o.Store = store;
    o.Dir = dir.string();
    o.Log = logger;
    o.Backend = wasmkernel::RuntimeSettings::Engine::kInterpret;
    return o;
  }
  void open(RegistryOptions o) {
    auto r = Registry::New(std::move(o));
    ASSERT_TRUE(r) << r.error().message();
    reg = std::move(*r);
  }

  // The app folder with the manifest and, when given, a test guest as
  // its module; the row names both with their digests.
  model::AppPlugin row(const std::string& name, const nlohmann::json& manifest, const std::string& guest = "",
                       const std::string& perms = "[]") {
    model::AppPlugin p;
    p.Name = name;
    p.Version = manifest.value("version", "1.0.0");
    p.ManifestJSON = manifest.dump();
    p.PermissionsJSON = perms;
    p.Enabled = true;
    p.Source = "upload";
    fs::create_directories(dir / name);
    std::ofstream(dir / name / kManifestFile, std::ios::binary) << p.ManifestJSON;
    if (manifest.contains("ui")) {
      // An interface of one page, zipped as an author does.
      fs::create_directories(root / "ui-src");
      std::ofstream(root / "ui-src" / "index.html") << "<p>" << name << "</p>";
      base::CommandOutput("cd '" + (root / "ui-src").string() + "' && rm -f '" + (dir / name / "ui.zip").string() +
                          "' && zip -q -X -r '" + (dir / name / "ui.zip").string() + "' .");
      p.UISHA256 = FileSHA256((dir / name / "ui.zip").string()).value();
    }
    if (!guest.empty()) {
      fs::copy_file(testkit::Guest(guest), dir / name / "plugin.wasm", fs::copy_options::overwrite_existing);
      p.WasmPath = "plugin.wasm";
      p.SHA256 = FileSHA256((dir / name / "plugin.wasm").string()).value();
    } else {
      p.SHA256 = crypto::Sha256Hex(p.ManifestJSON);
    }
    return p;
  }
  int64_t insert(const model::AppPlugin& p) {
    auto made = store->CreateAppPlugin(ctx, p);
    EXPECT_TRUE(made) << made.error().message();
    return made ? made->ID : 0;
  }
  std::string lastError(int64_t id) { return store->GetAppPlugin(ctx, id).value().LastError; }

  static nlohmann::json manifest(const std::string& name, nlohmann::json extra = nlohmann::json::object()) {
    nlohmann::json m = {{"manifest_version", 1}, {"name", name}, {"version", "1.0.0"}, {"label", {{"en", name}}}};
    m.update(extra);
    // An interface is opened by a view.
    if (m.contains("ui") && !m.contains("views"))
      m["views"] = {{{"id", "main"}, {"label", {{"en", "Main"}}}, {"ui", "index.html"}}};
    return m;
  }
  static std::vector<std::string> logOf(const Installed& app) {
    std::vector<std::string> out;
    for (const auto& l : app.Logs()->After(0).Lines) out.push_back(l.Level + " " + l.Msg);
    return out;
  }

  base::Context ctx = base::Background();
  fs::path root, dir;
  std::shared_ptr<Lines> lines;
  base::Logger logger;
  std::unique_ptr<Registry> reg;
};

TEST_F(RegistryTest, NewRefusesWhatItCannotWorkWith) {
  RegistryOptions none = options();
  none.Store = nullptr;
  EXPECT_EQ(Registry::New(none).error().message(), "wasmplugin: store required");
  RegistryOptions nodir = options();
  nodir.Dir.clear();
  EXPECT_EQ(Registry::New(nodir).error().message(), "wasmplugin: dir required");
  RegistryOptions badkey = options();
  badkey.TrustedKeys = {"not-a-key"};
  auto r = Registry::New(badkey);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("wasmplugin: trusted key")) << r.error().message();
  // A file where the registry folder should be.
  std::ofstream(root / "blocked") << "x";
  RegistryOptions blocked = options();
  blocked.Dir = (root / "blocked").string();
  r = Registry::New(blocked);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("wasmplugin: dir: ")) << r.error().message();

  plugsig::TestKeys keys("registry-keys", {"k"});
  RegistryOptions keyed = options();
  if (keys.ok()) keyed.TrustedKeys = {keys.PublicHex("k")};
  open(keyed);
  EXPECT_EQ(reg->RequiresSignature(), keys.ok());
  EXPECT_EQ(reg->InstanceID().size(), 16u);
  ASSERT_TRUE(reg->FetchGuard().has_value());
  EXPECT_FALSE(reg->FetchGuard()->Loopback);
}

TEST_F(RegistryTest, AStartEmptiesTheSpoolKeepsTheCacheAndMakesPrivateFolders) {
  fs::create_directories(dir / "spool" / "call-x");
  std::ofstream(dir / "spool" / "call-x" / "f") << "left";
  fs::create_directories(dir / "cache");
  std::ofstream(dir / "cache" / "k") << "kept";
  fs::create_directories(dir / "public" / "p1");
  fs::create_directories(dir / "echo.broken-1");
  open(options());
  EXPECT_TRUE(fs::is_empty(dir / "spool"));
  EXPECT_TRUE(fs::exists(dir / "cache" / "k"));
  EXPECT_TRUE(fs::exists(dir / "public" / "p1"));
  EXPECT_FALSE(fs::exists(dir / "echo.broken-1"));
  for (const fs::path& p : {dir, dir / "cache", dir / "spool", dir / "public"}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
}

TEST_F(RegistryTest, EveryKindOfRowReachesItsState) {
  struct Case {
    std::string name;
    std::string extra;  // manifest keys, as JSON
    std::string guest;
    std::string perms;
    bool enabled;
    std::string word;        // "" for an app that is not registered
    std::string reason;      // a part of the reason
    std::string code;
    std::string lastError;   // a part of the stored last error ("" empty)
    std::string logLine;     // a part of a line in the app's log
  };
  const std::string tick =
      "tick (refused): the manifest asks for the schedule permission, but the module has no tick export - an app that "
      "cannot be woken must not ask to be";
  std::vector<Case> cases = {
      {"depack", R"({"ui_locales":{"de":{"nav.files":"Dateien"},"fr":{"nav.files":"Fichiers"}}})", "", "[]", true,
       "running", "", "", "", "info language pack depack 1.0.0 serves de, fr - no module, nothing runs"},
      {"uionly", R"({"ui":{}})", "", "[]", true, "running", "", "", "",
       "info loaded uionly 1.0.0 - an interface, no module"},
      {"empty", "{}", "", "[]", true, "failed", "the app has neither a module nor an interface", "",
       "the app has neither a module nor an interface", "error failed: the app has neither a module nor an interface"},
      {"echo", R"({"permissions":["settings"]})", "echo", R"(["settings"])", true, "running", "", "", "",
       "info loaded echo 1.0.0"},
      {"ticker", R"({"name":"echo","permissions":["settings","schedule"]})", "echo", R"(["schedule","settings"])", true,
       "refused", tick, "refused", tick, "error refused: " + tick},
      {"sayer", R"({"name":"echo","version":"2.0.0","permissions":["settings"]})", "echo", "[]", true, "refused",
       "describe (refused): describe says echo 1.0.0 (v1), the installed manifest says echo 2.0.0 (v1)", "refused",
       "describe (refused)", ""},
      {"exit", "{}", "exit", "[]", true, "failed", "describe (plugin_error): rrrr", "plugin_error",
       "describe (plugin_error)", ""},
      {"noroute", R"({"name":"echo","permissions":["settings","public_routes"],"routes":[{"id":"go","label":{"en":"Go"}}]})",
       "echo", R"(["public_routes","settings"])", true, "refused",
       "route (refused): the manifest needs a route export, but the module has none", "refused", "route (refused)", ""},
      {"nogrants", R"({"name":"echo","permissions":["settings"]})", "echo", "not json", true, "running", "", "", "", ""},
      {"unknown", "{}", "", R"(["nonsense"])", true, "", "", "", "", ""},
      {"badjson", R"({"manifest_version":7})", "", "[]", true, "", "", "", "", ""},
      {"off", R"({"ui":{}})", "", "[]", false, "disabled", "", "", "old", ""},
  };

  std::map<std::string, int64_t> ids;
  for (const Case& c : cases) {
    nlohmann::json m = manifest(c.name, nlohmann::json::parse(c.extra));
    model::AppPlugin p = row(c.name, m, c.guest, c.perms);
    p.Enabled = c.enabled;
    p.LastError = "old";
    auto made = store->CreateAppPlugin(ctx, p);
    if (!made && c.perms == "not json") continue;  // an engine that keeps only JSON there
    ASSERT_TRUE(made) << c.name << ": " << made.error().message();
    ids[c.name] = made->ID;
  }
  // An interface whose bundle is not the one recorded.
  model::AppPlugin swapped = row("swapped", manifest("swapped", nlohmann::json::parse(R"({"ui":{}})")));
  std::string recorded = swapped.UISHA256;
  swapped.UISHA256 = std::string(64, 'b');
  ids["swapped"] = insert(swapped);
  // A row whose module differs from its digest.
  model::AppPlugin tampered = row("tampered", manifest("tampered"), "echo");
  tampered.SHA256 = std::string(64, 'a');
  ids["tampered"] = insert(tampered);

  open(options());
  ASSERT_TRUE(reg->Load(ctx));
  for (const Case& c : cases) {
    if (!ids.contains(c.name)) continue;
    auto app = reg->ByName(c.name);
    if (c.word.empty()) {
      EXPECT_FALSE(app) << c.name;
      continue;
    }
    ASSERT_TRUE(app) << c.name;
    auto st = (*app)->State();
    EXPECT_EQ(st.Word, c.word) << c.name;
    if (c.reason.empty()) {
      EXPECT_EQ(st.Reason, "") << c.name;
    } else {
      EXPECT_TRUE(st.Reason.starts_with(c.reason)) << c.name << ": " << st.Reason;
    }
    EXPECT_EQ((*app)->StateCode(), c.code) << c.name;
    std::string stored = lastError(ids[c.name]);
    if (c.lastError.empty()) {
      EXPECT_EQ(stored, "") << c.name;
    } else {
      EXPECT_NE(stored.find(c.lastError), std::string::npos) << c.name << ": " << stored;
    }
    if (!c.logLine.empty()) {
      auto log = logOf(**app);
      EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const std::string& l) { return l.find(c.logLine) == 0; }))
          << c.name << ": " << nlohmann::json(log).dump();
    }
  }
  // The describe failure's reason was cut: 1,000 bytes and "…".
  std::string exitErr = lastError(ids["exit"]);
  EXPECT_EQ(exitErr.size(), 1000 + std::string("…").size());
  EXPECT_TRUE(exitErr.ends_with("…"));
  if (ids.contains("nogrants")) {
    EXPECT_TRUE((*reg->ByName("nogrants"))->Perms.empty());
  }
  EXPECT_TRUE((*reg->ByName("echo"))->Running());
  auto tamp = (*reg->ByName("tampered"))->State();
  EXPECT_EQ(tamp.Word, "failed");
  EXPECT_NE(tamp.Reason.find("sha256 mismatch"), std::string::npos) << tamp.Reason;
  auto sw = (*reg->ByName("swapped"))->State();
  EXPECT_EQ(sw.Word, "failed");
  EXPECT_EQ(sw.Reason, "interface bundle sha256 " + recorded.substr(0, 12) + "… does not match the installed bbbbbbbbbbbb…");
  EXPECT_EQ(lastError(ids["swapped"]), sw.Reason);
  auto ui = (*reg->ByName("uionly"))->UI();
  ASSERT_TRUE(ui);
  EXPECT_TRUE(ui->Open("index.html"));
  EXPECT_EQ((*reg->ByName("uionly"))->UIBundleFor(ui->Short), ui);
  EXPECT_FALSE((*reg->ByName("uionly"))->UIBundleFor("0123456789abcdef"));
  // The administration's summary: the loaded bundle's facts; an app whose
  // bundle did not load has only its manifest's.
  auto summary = (*reg->ByName("uionly"))->UISummary();
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->SHA256, ui->Sum);
  EXPECT_EQ(summary->Files, 1);
  EXPECT_EQ(summary->Bytes, static_cast<int64_t>(fs::file_size(dir / "uionly" / "ui.zip")));
  auto unloaded = (*reg->ByName("swapped"))->UISummary();
  ASSERT_TRUE(unloaded);
  EXPECT_EQ(unloaded->SHA256, "");
  EXPECT_EQ(unloaded->Files, 0);
  EXPECT_FALSE((*reg->ByName("echo"))->UISummary());
  EXPECT_TRUE(lines->Has("app-plugins: row unreadable"));
  EXPECT_TRUE(lines->Has("plugin=unknown"));
  EXPECT_TRUE(lines->Has("plugin=badjson"));

  // Calls to apps that do not run say why.
  struct Refusal {
    std::string name, message;
  };
  for (const Refusal& r : {Refusal{"depack", "a language pack has no module to call"},
                           Refusal{"empty", "plugin is not running: the app has neither a module nor an interface"},
                           Refusal{"off", "plugin is not running"}}) {
    auto got = (*reg->ByName(r.name))->Running();
    ASSERT_FALSE(got) << r.name;
    const CallError* c = AsCallError(got.error());
    ASSERT_NE(c, nullptr) << r.name;
    EXPECT_EQ(c->Code, "unsupported") << r.name;
    EXPECT_EQ(c->Message, r.message) << r.name;
  }

  // A later change of state clears the code; a good compile clears the
  // stored reason.
  auto ticker = *reg->ByName("ticker");
  ticker->Grants = appmanifest::Grants({"settings"});
  reg->Compile(ctx, ticker);
  EXPECT_EQ(ticker->State().Word, "running");
  EXPECT_EQ(ticker->StateCode(), "");
  EXPECT_EQ(lastError(ids["ticker"]), "");
}

TEST_F(RegistryTest, AnAppWithRoutesWaitsToBeSetUp) {
  nlohmann::json m = manifest("sleep", nlohmann::json::parse(R"({"permissions":["public_routes"],
                                                                    "routes":[{"id":"go","label":{"en":"Go"}}]})"));
  int64_t id = insert(row("sleep", m, "sleep", R"(["public_routes"])"));
  open(options());
  ASSERT_TRUE(reg->Load(ctx));
  auto app = *reg->ByID(id);
  EXPECT_EQ(app->State().Word, "setup");
  EXPECT_EQ(app->State().Reason, "waiting to be set up");
  nlohmann::ordered_json s = ToJSON(reg->StatusOf(*app));
  EXPECT_EQ(s["state"], "setup");
  EXPECT_FALSE(s.contains("state_error"));
  auto got = app->Running();
  ASSERT_FALSE(got);
  const CallError* c = AsCallError(got.error());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->Code, "unsupported");
  EXPECT_EQ(c->Message, "plugin is not running: it is waiting to be set up");
}

TEST_F(RegistryTest, AnInterruptedUpgradeIsSettledAtTheStart) {
  // Finished: the folder holds the row's version, ".prev" is left over.
  model::AppPlugin done = row("done", manifest("done", {{"ui", nlohmann::json::object()}}));
  insert(done);
  fs::create_directories(dir / "done.prev");
  std::ofstream(dir / "done.prev" / kManifestFile) << manifest("done", {{"version", "0.9.0"}}).dump();
  // Not finished: the folder holds a version the row never recorded.
  model::AppPlugin back = row("back", manifest("back", {{"ui", nlohmann::json::object()}}));
  insert(back);
  fs::rename(dir / "back", dir / "back.prev");
  fs::create_directories(dir / "back");
  std::ofstream(dir / "back" / kManifestFile) << manifest("back", {{"version", "2.0.0"}}).dump();

  open(options());
  ASSERT_TRUE(reg->Load(ctx));
  EXPECT_FALSE(fs::exists(dir / "done.prev"));
  EXPECT_EQ(base::ReadFile((dir / "done" / kManifestFile).string()).value(), done.ManifestJSON);
  EXPECT_FALSE(fs::exists(dir / "back.prev"));
  EXPECT_EQ(base::ReadFile((dir / "back" / kManifestFile).string()).value(), back.ManifestJSON);
  EXPECT_TRUE(DirMatchesRow((dir / "back").string(), back));
  EXPECT_TRUE(lines->Has("app-plugins: an upgrade was interrupted; the previous version is back"));
  EXPECT_TRUE(lines->Has("version=1.0.0"));
  EXPECT_EQ((*reg->ByName("back"))->State().Word, "running");
  // The version set aside goes at the next start.
  bool aside = false;
  for (const auto& e : fs::directory_iterator(dir)) aside |= e.path().filename().string().starts_with("back.broken-");
  EXPECT_TRUE(aside);
  reg->Close(ctx);
  reg.reset();
  open(options());
  for (const auto& e : fs::directory_iterator(dir))
    EXPECT_FALSE(e.path().filename().string().starts_with("back.broken-")) << e.path();
}

TEST_F(RegistryTest, DirMatchesRowHoldsManifestBytesAndDigest) {
  model::AppPlugin mod = row("echo", manifest("echo", {{"permissions", {"settings"}}}), "echo");
  model::AppPlugin plain = row("plain", manifest("plain", {{"ui", nlohmann::json::object()}}));
  struct Case {
    std::string what;
    model::AppPlugin r;
    bool match;
  };
  model::AppPlugin upper = mod;
  upper.SHA256 = base::ToUpper(mod.SHA256);
  model::AppPlugin otherBytes = mod;
  otherBytes.ManifestJSON += " ";
  model::AppPlugin otherDigest = plain;
  otherDigest.SHA256 = crypto::Sha256Hex("x");
  model::AppPlugin noModule = mod;
  noModule.WasmPath = "missing.wasm";
  model::AppPlugin outside = mod;
  outside.WasmPath = "../echo/plugin.wasm";
  for (const Case& c : {Case{"module", mod, true}, Case{"no module", plain, true}, Case{"digest in upper case", upper, true},
                        Case{"manifest bytes differ", otherBytes, false}, Case{"digest differs", otherDigest, false},
                        Case{"module missing", noModule, false}, Case{"module outside the folder", outside, false}}) {
    EXPECT_EQ(DirMatchesRow((dir / c.r.Name).string(), c.r), c.match) << c.what;
  }
}

TEST_F(RegistryTest, StatusListsLookupsLogsAndClose) {
  int64_t zeta = insert(row("zeta", manifest("zeta", {{"ui", nlohmann::json::object()}, {"homepage", "https://z.test/"}})));
  int64_t echo = insert(row("echo", manifest("echo", {{"permissions", {"settings"}}}), "echo", R"(["settings"])"));
  int64_t pack = insert(row("alpha", manifest("alpha", {{"ui_locales", {{"de", {{"nav.files", "Dateien"}}}}}})));
  open(options());
  ASSERT_TRUE(reg->Load(ctx));

  std::vector<std::string> names;
  for (const auto& a : reg->All()) names.push_back(a->Row.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "echo", "zeta"}));

  nlohmann::ordered_json e = ToJSON(reg->StatusOf(**reg->ByID(echo)));
  std::vector<std::string> keys;
  for (const auto& [k, _] : e.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "version", "label", "enabled", "state", "source", "sha256",
                                            "signed", "permissions", "scheduled", "actions", "views", "public_pages",
                                            "kind", "engine", "created_at", "updated_at"}));
  EXPECT_EQ(e["engine"], true);
  EXPECT_EQ(e["kind"], "app");
  EXPECT_EQ(e["permissions"], nlohmann::json::parse(R"(["settings"])"));
  nlohmann::ordered_json z = ToJSON(reg->StatusOf(**reg->ByID(zeta)));
  EXPECT_EQ(z["engine"], false);
  EXPECT_EQ(z["homepage"], "https://z.test/");
  EXPECT_EQ(z["permissions"], nlohmann::json::array());
  EXPECT_EQ(ToJSON(reg->StatusOf(**reg->ByID(pack)))["kind"], "language_pack");

  auto logs = reg->Logs(echo, 0);
  ASSERT_TRUE(logs);
  ASSERT_FALSE(logs->Lines.empty());
  EXPECT_EQ(logs->Lines.back().Msg, "loaded echo 1.0.0");
  EXPECT_TRUE(reg->Logs(echo, logs->Seq)->Lines.empty());
  auto missing = reg->Logs(999999, 0);
  ASSERT_FALSE(missing);
  ASSERT_NE(AsInstallError(missing.error()), nullptr);
  EXPECT_EQ(AsInstallError(missing.error())->Code, "not_found");
  EXPECT_EQ(missing.error().message(), "not_found: no such plugin");

  // The actor's app permissions only for an app that declares some.
  reg->SetHeldPermissions([](const model::User&, const Installed&) { return std::vector<std::string>{"approve"}; });
  model::User u;
  u.ID = 3;
  u.Email = "u@t.test";
  u.DisplayName = "U";
  u.Role = "user";
  auto actor = reg->WireActor(ctx, &**reg->ByID(echo), u, "10.0.0.1");
  EXPECT_EQ(actor.Name, "U");
  EXPECT_EQ(actor.IP, "10.0.0.1");
  EXPECT_TRUE(actor.Permissions.empty());
  reg->SetUIOrigin("https://apps.test//");
  EXPECT_EQ(reg->UIOrigin(), "https://apps.test");

  CompiledPtr module = (*reg->ByID(echo))->Running().value();
  reg->Close(ctx);
  EXPECT_TRUE(reg->Closing());
  EXPECT_FALSE(reg->ByName("echo"));
  EXPECT_FALSE(reg->ByID(echo));
  EXPECT_TRUE(reg->All().empty());
  EXPECT_FALSE(module->Call(ctx, "echo", "hi"));
}

TEST_F(RegistryTest, TheAppClockComesFromTheEnvironment) {
  ::setenv("TAVMO_APP_CLOCK", "yesterday", 1);
  open(options());
  EXPECT_TRUE(lines->Has("app-plugins: TAVMO_APP_CLOCK=\\\"yesterday\\\" is not an RFC 3339 time") ||
              lines->Has("app-plugins: TAVMO_APP_CLOCK=\"yesterday\" is not an RFC 3339 time"));
  EXPECT_TRUE(lines->Has("; the apps keep the real clock"));
  EXPECT_FALSE(reg->AppClock().On());
  reg->Close(ctx);
  ::setenv("TAVMO_APP_CLOCK", "2030-01-01T00:00:00Z", 1);
  open(options());
  ::unsetenv("TAVMO_APP_CLOCK");
  EXPECT_TRUE(reg->AppClock().On());
  EXPECT_TRUE(lines->Has("app-plugins: the apps' clock is moved (TAVMO_APP_CLOCK) - for screenshots and tests only"));
  EXPECT_TRUE(lines->Has("app_now=2030-01-01T00:00"));
}

}  // namespace
}  // namespace tavmo::runtime

namespace tavmo::runtime {
namespace {

TEST_F(RegistryTest, ASignedOnlyInstanceRefusesAModuleThatDescribesNoInterface) {
  plugsig::TestKeys keys("registry-described", {"k"});
  if (!keys.ok()) GTEST_SKIP() << "openssl cannot make a key here";
  nlohmann::json m = manifest("echo", nlohmann::json::parse(R"({"ui":{},"permissions":["settings"]})"));
  int64_t id = insert(row("echo", m, "echo", R"(["settings"])"));
  RegistryOptions o = options();
  o.TrustedKeys = {keys.PublicHex("k")};
  open(o);
  ASSERT_TRUE(reg->Load(ctx));
  auto st = (*reg->ByID(id))->State();
  EXPECT_EQ(st.Word, "refused");
  EXPECT_EQ(st.Reason,
            "this instance only runs signed apps and the signature covers the module: the module's describe must "
            "declare the same interface (ui) as the manifest, and it declares none");
  EXPECT_FALSE((*reg->ByID(id))->Running());
}


// The notes app of the settings and overrides cases: a secret token, a
// required mode, numbers and a switch with defaults, and three actions.
nlohmann::json notesManifest() {
  return nlohmann::json::parse(R"({
    "manifest_version": 1, "name": "notes", "version": "1.0.0", "label": {"en": "Notes"},
    "permissions": ["engines:office"],
    "settings": [
      {"key": "token", "type": "string", "label": "Token", "secret": true},
      {"key": "mode", "type": "select", "label": "Mode", "required": true, "options": [{"value": "a", "label": "A"}, {"value": "b", "label": "B"}]},
      {"key": "count", "type": "int", "label": "Count", "default": 1000000},
      {"key": "limit", "type": "int", "label": "Limit", "default": 30, "min": 1},
      {"key": "ratio", "type": "string", "label": "Ratio", "default": 0.00001},
      {"key": "flag", "type": "bool", "label": "Flag", "default": true},
      {"key": "note", "type": "string", "label": "Note"}
    ],
    "actions": [
      {"id": "conv", "label": {"en": "Convert"}, "applies": {"ext": ["txt"], "engine_ext": {"office": ["docx"]}}},
      {"id": "quiet", "label": {"en": "Quiet"}, "hidden": true, "applies": {"ext": ["txt"]}},
      {"id": "pdf", "label": {"en": "PDF"}, "applies": {"ext": ["pdf"]}}
    ]})");
}

constexpr std::string_view kSecretKey = "a secret key of thirty-two bytes!!";

TEST_F(RegistryTest, SettingsAreCheckedSealedAndNeverShown) {
  RegistryOptions o = options();
  o.SecretKey = std::string(kSecretKey);
  open(o);
  int64_t id = insert(row("notes", notesManifest(), "", R"(["engines:office"])"));
  ASSERT_TRUE(reg->Load(ctx));
  auto stored = [&] { return store->GetAppPluginSettings(ctx, id).value(); };

  ASSERT_TRUE(reg->PutSettings(ctx, id, {{"token", "s3cret"}, {"mode", "a"}, {"undeclared", "x"}}));
  auto first = stored();
  EXPECT_EQ(first.size(), 2u);
  EXPECT_EQ(first["mode"], "a");
  EXPECT_TRUE(first["token"].starts_with("enc:v1:")) << first["token"];
  auto view = reg->Settings(ctx, id);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->Values, (std::map<std::string, std::string>{{"mode", "a"}, {"token", "***"}}));
  ASSERT_EQ(view->Fields.size(), 7u);
  EXPECT_EQ(view->Fields[0].Key, "token");
  EXPECT_EQ(ToJSON(*view)["values"].dump(), R"({"mode":"a","token":"***"})");

  // "***" keeps the sealed text as it is; an omitted key keeps its value.
  ASSERT_TRUE(reg->PutSettings(ctx, id, {{"token", "***"}, {"note", "hi"}}));
  EXPECT_EQ(stored()["token"], first["token"]);
  EXPECT_EQ(stored()["mode"], "a");
  // A refused value changes nothing.
  struct Refusal {
    std::map<std::string, std::string> values;
    std::string text;
  } refusals[] = {
      {{{"mode", "c"}}, "setting mode: option"},
      {{{"mode", ""}, {"token", "new"}}, "setting mode: required"},
      {{{"token", "other"}, {"limit", "0"}}, "setting limit: min"},
      {{{"count", "12.5"}}, "setting count: int"},
  };
  auto before = stored();
  for (const Refusal& r : refusals) {
    auto st = reg->PutSettings(ctx, id, r.values);
    ASSERT_FALSE(st) << r.text;
    EXPECT_EQ(st.error().message(), r.text);
    ASSERT_NE(AsSettingError(st.error()), nullptr);
    EXPECT_EQ(stored(), before) << r.text;
  }
  EXPECT_EQ(AsSettingError(reg->PutSettings(ctx, id, {{"limit", "0"}}).error())->Problem,
            (appsurface::FieldProblem{"limit", "min", 1}));

  // Apps read the plain secret only through the settings host function;
  // every call context carries the rest with the defaults.
  auto app = *reg->ByID(id);
  auto opened = reg->OpenSettings(ctx, *app);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, (std::map<std::string, std::string>{{"count", "1e+06"}, {"flag", "true"}, {"limit", "30"},
                                                         {"mode", "a"}, {"note", "hi"}, {"ratio", "1e-05"},
                                                         {"token", "s3cret"}}));
  auto host = app->Host();
  ASSERT_TRUE(host->Settings);
  EXPECT_EQ(host->Settings(ctx).value().at("token"), "s3cret");
  auto pub = reg->PublicSettings(ctx, *app);
  EXPECT_FALSE(pub.contains("token"));
  EXPECT_EQ(pub.at("mode"), "a");

  // An empty secret clears it; a stored value wins over the default.
  ASSERT_TRUE(reg->PutSettings(ctx, id, {{"token", ""}, {"limit", "7"}}));
  EXPECT_FALSE(stored().contains("token"));
  EXPECT_FALSE(reg->Settings(ctx, id)->Values.contains("token"));
  EXPECT_EQ(reg->PublicSettings(ctx, *app).at("limit"), "7");
  // A plain value that looks sealed and does not open counts as unset.
  ASSERT_TRUE(store->PutAppPluginSettings(ctx, id, {{"mode", "a"}, {"note", "enc:v1:AAAA"}, {"limit", "enc:v1:!!"}}));
  pub = reg->PublicSettings(ctx, *app);
  EXPECT_FALSE(pub.contains("note"));
  EXPECT_EQ(pub.at("limit"), "30");
  // A secret stored empty is shown empty.
  ASSERT_TRUE(store->PutAppPluginSettings(ctx, id, {{"token", ""}}));
  EXPECT_EQ(reg->Settings(ctx, id)->Values, (std::map<std::string, std::string>{{"token", ""}}));

  EXPECT_EQ(reg->Settings(ctx, id + 99).error().message(), "not_found: no such plugin");
  EXPECT_EQ(reg->PutSettings(ctx, id + 99, {}).error().message(), "not_found: no such plugin");
  EXPECT_FALSE(lines->Has("s3cret"));
  for (const auto& l : app->Logs()->After(0).Lines) EXPECT_EQ(l.Msg.find("s3cret"), std::string::npos) << l.Msg;
}

TEST_F(RegistryTest, WithoutASecretKeySecretsAreRefusedAndNothingElse) {
  {
    RegistryOptions o = options();
    o.SecretKey = std::string(kSecretKey);
    open(o);
  }
  int64_t id = insert(row("notes", notesManifest(), "", R"(["engines:office"])"));
  ASSERT_TRUE(reg->Load(ctx));
  ASSERT_TRUE(reg->PutSettings(ctx, id, {{"token", "s3cret"}, {"mode", "a"}}));
  std::string sealed = store->GetAppPluginSettings(ctx, id).value().at("token");
  reg->Close(ctx);
  open(options());
  ASSERT_TRUE(reg->Load(ctx));

  auto st = reg->PutSettings(ctx, id, {{"token", "x"}, {"mode", "b"}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "manifest_invalid: secret settings need TAVMO_SECRET_KEY to be stored");
  EXPECT_EQ(store->GetAppPluginSettings(ctx, id).value().at("mode"), "a");
  ASSERT_TRUE(reg->PutSettings(ctx, id, {{"token", "***"}, {"mode", "b"}}));
  auto now = store->GetAppPluginSettings(ctx, id).value();
  EXPECT_EQ(now.at("mode"), "b");
  EXPECT_EQ(now.at("token"), sealed);
  // The sealed value cannot be opened here: the app finds no token.
  auto opened = reg->OpenSettings(ctx, **reg->ByID(id));
  ASSERT_TRUE(opened);
  EXPECT_FALSE(opened->contains("token"));

  reg->Close(ctx);
  RegistryOptions demo = options();
  demo.Demo = true;
  open(demo);
  ASSERT_TRUE(reg->Load(ctx));
  EXPECT_EQ(reg->PutSettings(ctx, id, {{"mode", "a"}}).error().message(),
            "demo_refused: app plugins cannot be changed on the demo instance");
  EXPECT_EQ(reg->PutOverrides(ctx, id, {}).error().message(),
            "demo_refused: app plugins cannot be changed on the demo instance");
}

TEST_F(RegistryTest, RouteCallsReadSettingsThroughAFiveSecondCache) {
  open(options());
  int64_t id = insert(row("notes", notesManifest(), "", R"(["engines:office"])"));
  ASSERT_TRUE(reg->Load(ctx));
  auto app = *reg->ByID(id);
  ASSERT_TRUE(reg->PutSettings(ctx, id, {{"mode", "a"}}));
  EXPECT_EQ(reg->RouteSettings(ctx, app).at("mode"), "a");
  // A write behind the registry's back is seen once the entry is old.
  ASSERT_TRUE(store->PutAppPluginSettings(ctx, id, {{"mode", "b"}}));
  EXPECT_EQ(reg->RouteSettings(ctx, app).at("mode"), "a");
  base::detail::StepWallClockForTest(std::chrono::seconds(6));
  EXPECT_EQ(reg->RouteSettings(ctx, app).at("mode"), "b");
  base::detail::StepWallClockForTest(-std::chrono::seconds(6));
  // PutSettings drops the entry: the change is seen at once.
  ASSERT_TRUE(reg->PutSettings(ctx, id, {{"mode", "a"}}));
  EXPECT_EQ(reg->RouteSettings(ctx, app).at("mode"), "a");
  // Another record of the app (an upgrade, a reinstall) computes anew.
  ASSERT_TRUE(store->PutAppPluginSettings(ctx, id, {{"mode", "b"}}));
  auto other = reg->EntryFor(store->GetAppPlugin(ctx, id).value());
  ASSERT_TRUE(other);
  EXPECT_EQ(reg->RouteSettings(ctx, *other).at("mode"), "b");
}

TEST_F(RegistryTest, OverridesAreStoredAsChangesAgainstTheManifest) {
  open(options());
  int64_t id = insert(row("notes", notesManifest(), "", R"(["engines:office"])"));
  ASSERT_TRUE(reg->Load(ctx));
  auto appliesOf = [&](const std::string& action) {
    auto rows = store->ListAppPluginOverrides(ctx, id).value();
    for (const auto& o : rows)
      if (o.ActionID == action) return o.AppliesJSON;
    return std::string("(none)");
  };

  auto rows = reg->Overrides(ctx, id);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);  // the hidden action is not offered
  EXPECT_EQ(ToJSON((*rows)[0]).dump(), R"({"id":"conv","enabled":true,"admin_only":false,"applies":null})");
  EXPECT_EQ((*rows)[1].ID, "pdf");

  auto edited = ParseOverrideRows(nlohmann::json::parse(R"([
    {"id":"conv","enabled":true,"admin_only":false,"applies":{"kind":"file","ext":["docx"]}},
    {"id":"pdf","enabled":false,"admin_only":true},
    {"id":"quiet","enabled":false},
    {"id":"nope","enabled":false}])"));
  ASSERT_TRUE(edited);
  ASSERT_TRUE(reg->PutOverrides(ctx, id, *edited));
  EXPECT_EQ(store->ListAppPluginOverrides(ctx, id).value().size(), 2u);
  EXPECT_EQ(appliesOf("conv"), R"({"v":2,"ext_remove":["txt"]})");
  EXPECT_EQ(appliesOf("pdf"), "");
  rows = reg->Overrides(ctx, id);
  ASSERT_TRUE(rows);
  EXPECT_EQ((*rows)[0].Applies->Ext, (std::vector<std::string>{"docx"}));
  EXPECT_FALSE((*rows)[1].Enabled);
  EXPECT_TRUE((*rows)[1].AdminOnly);

  // No office engine here: the action that kept only docx is off, and
  // administrators are told what it waits for.
  auto app = *reg->ByID(id);
  auto eff = reg->EffectiveActions(ctx, *app);
  ASSERT_TRUE(eff);
  ASSERT_EQ(eff->size(), 3u);
  EXPECT_FALSE((*eff)[0].Enabled);
  ASSERT_EQ((*eff)[0].Gated.size(), 1u);
  EXPECT_EQ(ToJSON((*eff)[0].Gated[0]).dump(), R"({"ext":["docx"],"needs":{"kind":"office","id":"office","name":"ONLYOFFICE"}})");
  EXPECT_TRUE((*eff)[1].Enabled);  // hidden: its row would be ignored
  EXPECT_FALSE((*eff)[2].Enabled);
  EXPECT_TRUE((*eff)[2].AdminOnly);
  EXPECT_FALSE(reg->EnginesFor(ctx, *app)["office"]);

  // The editor form saved unchanged, however it is spelled: no change.
  ASSERT_TRUE(reg->PutOverrides(ctx, id, ParseOverrideRows(nlohmann::json::parse(
      R"([{"id":"conv","enabled":true,"admin_only":false,"applies":{"kind":"file","ext":[".TXT"," docx"]}}])")).value()));
  EXPECT_EQ(appliesOf("conv"), "");
  EXPECT_TRUE(reg->EffectiveActions(ctx, *app).value()[0].Enabled);
  auto bad = reg->PutOverrides(ctx, id, ParseOverrideRows(nlohmann::json::parse(
      R"([{"id":"conv","applies":{"kind":"folder","ext":["x"]}}])")).value());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), R"(manifest_invalid: action conv: applies.kind "folder" must be file, dir or any)");
  EXPECT_EQ(appliesOf("conv"), "");
  // Two rows of one action: the store refuses, the rows stay.
  auto twice = ParseOverrideRows(nlohmann::json::parse(R"([{"id":"pdf","enabled":false},{"id":"pdf"}])")).value();
  EXPECT_FALSE(reg->PutOverrides(ctx, id, twice));
  EXPECT_EQ(store->ListAppPluginOverrides(ctx, id).value().size(), 1u);
  ASSERT_TRUE(reg->PutOverrides(ctx, id, {}));
  EXPECT_TRUE(store->ListAppPluginOverrides(ctx, id).value().empty());
  EXPECT_EQ(reg->Overrides(ctx, id + 9).error().message(), "not_found: no such plugin");

  // A row of an older server holds a whole rule; the next start stores
  // the change it amounts to, without removing the engine's extensions.
  model::AppPluginOverride legacy{id, "conv", true, false, R"({"kind":"file","ext":["md"]})"};
  model::AppPluginOverride hidden{id, "quiet", false, false, ""};
  model::AppPluginOverride junk{id, "pdf", true, true, "not a rule"};
  ASSERT_TRUE(store->PutAppPluginOverrides(ctx, id, {legacy, hidden, junk}));
  reg->Close(ctx);
  open(options());
  ASSERT_TRUE(reg->Load(ctx));
  EXPECT_EQ(appliesOf("conv"), R"({"v":2,"ext_add":["md"],"ext_remove":["txt"]})");
  EXPECT_EQ(appliesOf("pdf"), "not a rule");
  EXPECT_TRUE(lines->Has("app-plugins: overrides stored as changes against the manifest"));
  EXPECT_TRUE(lines->Has("rows=1"));
  eff = reg->EffectiveActions(ctx, **reg->ByID(id));
  ASSERT_TRUE(eff);
  EXPECT_EQ((*eff)[0].Applies.Ext, (std::vector<std::string>{"md"}));
  EXPECT_TRUE((*eff)[0].Enabled);
  EXPECT_TRUE((*eff)[1].Enabled);  // the hidden action's row is ignored
  EXPECT_TRUE((*eff)[2].AdminOnly);  // an unreadable rule keeps the flags
  EXPECT_EQ((*eff)[2].Applies.Ext, (std::vector<std::string>{"pdf"}));
}

}  // namespace
}  // namespace tavmo::runtime

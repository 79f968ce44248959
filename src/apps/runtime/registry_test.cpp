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
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "apps/runtime/runtime_testkit.h"
#include "base/io.h"
#include "base/testdir.h"
#include "catalogue/db/sqlstore/store_fixture.h"
#include "catalogue/db/store.h"
#include "catalogue/db/store_records.h"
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
  // Without a nudge a wait lasts its whole span on a live context (the
  // loops that wait on nudges must not spin).
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(n.Wait(base::Background(), std::chrono::milliseconds(300)));
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(300));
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
  fs::create_directories(dir / "pages" / "p1");
  fs::create_directories(dir / "echo.broken-1");
  open(options());
  EXPECT_TRUE(fs::is_empty(dir / "spool"));
  EXPECT_TRUE(fs::exists(dir / "cache" / "k"));
  EXPECT_TRUE(fs::exists(dir / "pages" / "p1"));
  EXPECT_FALSE(fs::exists(dir / "echo.broken-1"));
  for (const fs::path& p : {dir, dir / "cache", dir / "spool", dir / "pages"}) {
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

// The words of an app's locks: its label, and a reason that names one of
// its messages worded in every language the message has, the variables
// filled in; a plain reason as it is; nothing for a message or an app that
// is gone, or variables that do not read.
TEST_F(RegistryTest, LockWordsComeFromTheHoldingAppsMessages) {
  insert(row("sign", manifest("sign", {{"label", {{"en", "Sign"}, {"tr", "İmza"}}},
                                       {"messages", {{"waiting", {{"en", "waiting for signatures until {date}"},
                                                                  {"tr", "{date} tarihine kadar imza bekleniyor"}}}}}})));
  open(options());
  ASSERT_TRUE(reg->Load(ctx));
  EXPECT_EQ(reg->AppLabel("sign"), (pluginwire::Text{{"en", "Sign"}, {"tr", "İmza"}}));
  EXPECT_TRUE(reg->AppLabel("gone").empty());
  model::AppPluginLock lock;
  lock.PluginName = "sign";
  struct Case {
    std::string reason, text;
    pluginwire::Text texts;
  };
  const std::vector<Case> cases = {
      {"msg:waiting {\"date\":\"3 May\"}", "waiting for signatures until 3 May",
       {{"en", "waiting for signatures until 3 May"}, {"tr", "3 May tarihine kadar imza bekleniyor"}}},
      {"msg:waiting", "waiting for signatures until {date}",
       {{"en", "waiting for signatures until {date}"}, {"tr", "{date} tarihine kadar imza bekleniyor"}}},
      {"counting votes", "counting votes", {}},
      {"msg:unknown {}", "", {}},
      {"msg:waiting [1]", "", {}},
      {"msg:waiting {\"date\":3}", "", {}},
      {"msg:", "", {}},
  };
  for (const auto& c : cases) {
    lock.Reason = c.reason;
    auto [text, texts] = reg->LockReason(lock);
    EXPECT_EQ(text, c.text) << c.reason;
    EXPECT_EQ(texts, c.texts) << c.reason;
  }
  lock.PluginName = "gone";
  lock.Reason = "msg:waiting {}";
  EXPECT_EQ(reg->LockReason(lock).first, "");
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


// ---- setup and route bases

// The app "links": one route "r" (default prefix "go"), a setup view and a
// reset warning; guest gives it its module.
nlohmann::json linksManifest(bool view = true) {
  nlohmann::json m = {{"manifest_version", 1},
                      {"name", "links"},
                      {"version", "1.0.0"},
                      {"label", {{"en", "Links"}}},
                      {"permissions", {"public_routes"}},
                      {"routes", {{{"id", "r"}, {"label", {{"en", "Short links"}, {"tr", "Kısa bağlantılar"}}},
                                   {"default_prefix", "go"}}}}};
  if (view) {
    m["views"] = {{{"id", "setup"}, {"placement", "setup"}, {"label", {{"en", "Set up"}}}}};
    m["setup"] = {{"view", "setup"}, {"reset", {{"warning", {{"en", "Every link stops working."}}}}}};
  }
  return m;
}

class SetupTest : public RegistryTest {
 protected:
  // A registry with the router's hooks: own host "files.example.com",
  // reserved segment "api", tenant 7 existing.
  void start(bool multi = false, bool demo = false) {
    RegistryOptions o = options();
    o.MultiTenant = multi;
    o.Demo = demo;
    open(o);
    SetupHosts h;
    h.IsTavmoHost = [](const base::Context&, std::string_view host) { return host == "files.example.com"; };
    h.Reserved = [](std::string_view seg) { return seg == "api"; };
    h.OwnOrigin = [](const base::Context&, int64_t tenant) {
      return tenant == 0 ? std::string("http://127.0.0.1:8080/") : "https://t" + std::to_string(tenant) + ".example.com";
    };
    h.TenantExists = [](const base::Context&, int64_t tenant) { return tenant == 7; };
    reg->SetRouteHosts(h);
  }
  int64_t install(const std::string& name, nlohmann::json m, const std::string& guest = "links") {
    m["name"] = name;
    return insert(row(name, m, guest, R"(["public_routes"])"));
  }
  std::string word(int64_t id) { return reg->ByID(id).value()->State().Word; }
  static std::string fieldOf(const base::Error& e) {
    const RouteBaseError* f = AsRouteBaseError(e);
    return f ? f->Field : "";
  }
};

// The data key of a tenant: its id, 0 for the platform's own, for ids below
// 1 and on a single-tenant install; kept for a minute.
TEST_F(SetupTest, TenantKeysOfDataScopes) {
  model::Provider acme;
  acme.Slug = "acme";
  acme.Realm = "acme";
  acme = store->CreateProvider(ctx, acme).value();
  model::Provider platform;
  platform.Slug = "platform-own";
  platform.IsSupertenant = true;
  platform = store->CreateProvider(ctx, platform).value();
  start(true);
  EXPECT_EQ(reg->TenantKey(ctx, acme.ID), acme.ID);
  EXPECT_EQ(reg->TenantKey(ctx, platform.ID), 0);
  EXPECT_EQ(reg->TenantKey(ctx, 0), 0);
  EXPECT_EQ(reg->TenantKey(ctx, -3), 0);
  EXPECT_EQ(reg->TenantKey(ctx, 987654), 987654) << "a tenant that cannot be read keeps its id";
  auto [driver, local] = reg->DataInfo();
  EXPECT_EQ(driver, "");
  EXPECT_FALSE(local);
  EXPECT_EQ(reg->DataUsage(ctx, "anything"), appdata::UsageFigures{});
  reg->Close(ctx);
  reg.reset();
  start(false);
  EXPECT_EQ(reg->TenantKey(ctx, acme.ID), 0) << "single-tenant";
}

TEST_F(SetupTest, AddRouteBaseNormalisesAndRefuses) {
  struct Case {
    std::string route, host, prefix;
    int64_t tenant;
    bool multi;
    std::string want;  // the url, or the error and its field after " @"
  } cases[] = {
      {"r", "", "go", 0, false, "http://127.0.0.1:8080/go"},
      {"r", "", " /Go/Later/ ", 0, false, "http://127.0.0.1:8080/go/later"},
      {"r", "  ", "go", 0, false, "route_base_taken @prefix"},
      {"r", "", "", 0, false, "short_link_prefix_required @prefix"},
      {"r", "", "api", 0, false, "short_link_prefix_reserved @prefix"},
      {"r", "", "a b", 0, false, "short_link_prefix_invalid @prefix"},
      {"r", "Short.Example.ORG.", "", 0, false, "https://short.example.org"},
      {"r", "short.example.org", "", 0, false, "route_base_taken @prefix"},
      {"r", "short.example.org", "api", 0, false, "https://short.example.org/api"},
      {"r", "10.0.0.1", "", 0, false, "short_link_host_invalid @host"},
      {"r", "bad/host.org", "", 0, false, "short_link_host_invalid @host"},
      {"r", "FILES.example.com", "x", 0, false, "route_host_is_tavmo @host"},
      {"r", "other.example.org", "", 9, false, "https://other.example.org"},
      {"nope", "", "go", 0, false, "no_such_route"},
      // Multi-tenant: a dedicated host names an existing tenant.
      {"r", "t.example.org", "", 9, true, "no_such_tenant @tenant_id"},
      {"r", "t.example.org", "", 7, true, "https://t.example.org"},
      {"r", "", "own", 7, true, "http://127.0.0.1:8080/own"},
  };
  for (bool multi : {false, true}) {
    TearDown();
    SetUp();
    start(multi);
    int64_t id = install("links", linksManifest());
    int64_t other = install("other", linksManifest(false), "links");
    ASSERT_TRUE(reg->Load(ctx));
    for (const Case& c : cases) {
      if (c.multi != multi) continue;
      auto got = reg->AddRouteBase(ctx, id, c.route, c.host, c.prefix, c.tenant, false);
      std::string text = got ? got->URL : got.error().message() + (fieldOf(got.error()).empty() ? "" : " @" + fieldOf(got.error()));
      EXPECT_EQ(text, c.want) << c.host << "|" << c.prefix << (multi ? " multi" : "");
    }
    // Tenants: ignored on one tenant and on the own hosts.
    SetupRecord rec = reg->SetupOf(**reg->ByID(id));
    for (const auto& b : rec.Routes.at("r")) {
      if (b.Host.empty() || !multi) {
        EXPECT_EQ(b.TenantID, 0) << b.Host << b.Prefix;
      }
    }
    // Another app: the same address is taken, a host held by links is
    // refused whatever the prefix; a fresh host is free.
    std::string held = multi ? "t.example.org" : "short.example.org";
    auto taken = reg->AddRouteBase(ctx, other, "r", held, "else", multi ? 7 : 0, false);
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().message(), "route_host_taken");
    EXPECT_EQ(fieldOf(taken.error()), "host");
    auto same = reg->AddRouteBase(ctx, other, "r", "", multi ? "own" : "go", 0, false);
    ASSERT_FALSE(same);
    EXPECT_EQ(same.error().message(), "route_base_taken");
    EXPECT_TRUE(reg->AddRouteBase(ctx, other, "r", "", "theirs", 0, false));
    EXPECT_EQ(reg->AddRouteBase(ctx, 999, "r", "", "x", 0, false).error().message(), "not_found: no such plugin");
  }
}

TEST_F(SetupTest, BasesKeepOneDefaultAndIdsNeverComeBack) {
  start();
  int64_t id = install("links", linksManifest());
  ASSERT_TRUE(reg->Load(ctx));
  auto a = reg->AddRouteBase(ctx, id, "r", "", "a", 0, false).value();
  auto b = reg->AddRouteBase(ctx, id, "r", "", "b", 0, false).value();
  EXPECT_TRUE(a.Row.Default) << "the first base is the default unasked";
  EXPECT_FALSE(b.Row.Default);
  auto c = reg->AddRouteBase(ctx, id, "r", "", "c", 0, true).value();
  auto defaults = [&] {
    std::string out;
    SetupRecord rec = reg->SetupOf(**reg->ByID(id));
    for (const auto& r : rec.Routes.at("r"))
      out += std::to_string(r.ID) + (r.Default ? "*" : "") + (r.Enabled ? "" : "-") + " ";
    return out;
  };
  EXPECT_EQ(defaults(), "1 2 3* ");
  // Patching: disabling keeps the mark, make-default false changes nothing.
  EXPECT_FALSE(reg->PatchRouteBase(ctx, id, c.Row.ID, false, false).value().Row.Enabled);
  EXPECT_EQ(defaults(), "1 2 3*- ");
  EXPECT_EQ(reg->PatchRouteBase(ctx, id, 99, true, std::nullopt).error().message(), "no_such_base");
  // Deleting the default passes the mark to the first remaining base.
  ASSERT_TRUE(reg->DeleteRouteBase(ctx, id, c.Row.ID));
  EXPECT_EQ(defaults(), "1* 2 ");
  EXPECT_EQ(reg->DeleteRouteBase(ctx, id, c.Row.ID).error().message(), "no_such_base");
  EXPECT_EQ(reg->AddRouteBase(ctx, id, "r", "", "d", 0, false).value().Row.ID, 4);
  ASSERT_TRUE(reg->PatchRouteBase(ctx, id, b.Row.ID, std::nullopt, true));
  EXPECT_EQ(defaults(), "1 2* 4 ");
  // What is stored comes back at the next start.
  reg->Close(ctx);
  open(options());
  ASSERT_TRUE(reg->Load(ctx));
  EXPECT_EQ(defaults(), "1 2* 4 ");
  EXPECT_EQ(reg->SetupOf(**reg->ByID(id)).NextBase, 4);
}

TEST_F(SetupTest, CompletingNeedsTheAppStepAndAnEnabledBasePerRoute) {
  start();
  int64_t id = install("links", linksManifest());
  int64_t plain = insert(row("echo", manifest("echo", {{"permissions", {"settings"}}}), "echo", R"(["settings"])"));
  ASSERT_TRUE(reg->Load(ctx));
  EXPECT_EQ(word(id), "setup");
  EXPECT_EQ(word(plain), "running");
  auto app = *reg->ByID(id);
  EXPECT_EQ(app->Running().error().message().find("waiting to be set up") != std::string::npos, true);

  auto status = reg->SetupStatus(ctx, id, "tr").value();
  EXPECT_EQ(status.dump(),
            R"({"state":"setup","needed":true,"done":false,"app_step":{"view":"setup","done":false},)"
            R"("routes":[{"id":"r","label":"Kısa bağlantılar","default_prefix":"go","bases":[]}],"permissions":null,)"
            R"("data":{"uses":false},"warning":"Every link stops working.","own_hosts":["127.0.0.1:8080"]})");
  EXPECT_EQ(reg->CompleteSetup(ctx, plain, 1).error().message(), "setup_not_needed");
  EXPECT_EQ(reg->CompleteSetup(ctx, id, 1).error().message(), "setup_app_step");

  // The app step: a plain screen first, then "done" on submit; the setup
  // view cannot open files.
  pluginwire::ViewEventInput ev;
  ev.Event = "open";
  auto first = reg->SetupView(ctx, id, nullptr, "en", ev);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_FALSE(first->second);
  EXPECT_EQ(pluginwire::TextGet(first->first.Title, "en"), "Set up links");
  ev.Event = "submit";
  auto second = reg->SetupView(ctx, id, nullptr, "en", ev).value();
  EXPECT_TRUE(second.second);
  EXPECT_FALSE(second.first.Open.has_value());
  EXPECT_EQ(reg->SetupView(ctx, plain, nullptr, "en", ev).error().message(), "setup_not_needed");

  EXPECT_EQ(reg->CompleteSetup(ctx, id, 1).error().message(), "setup_no_base");
  auto b = reg->AddRouteBase(ctx, id, "r", "", "go", 0, false).value();
  ASSERT_TRUE(reg->PatchRouteBase(ctx, id, b.Row.ID, false, std::nullopt));
  EXPECT_EQ(reg->CompleteSetup(ctx, id, 1).error().message(), "setup_no_base") << "a disabled base does not count";
  ASSERT_TRUE(reg->PatchRouteBase(ctx, id, b.Row.ID, true, std::nullopt));
  ASSERT_TRUE(reg->CompleteSetup(ctx, id, 42));
  EXPECT_EQ(word(id), "running");
  EXPECT_TRUE(app->Running());
  EXPECT_EQ(logOf(*app).back(), "info setup finished");
  EXPECT_EQ(reg->DeleteRouteBase(ctx, id, b.Row.ID).error().message(), "setup_done");
  auto stored = nlohmann::json::parse(store->ListAppSetups(ctx).value().at("links"));
  EXPECT_EQ(stored["done"], true);
  EXPECT_EQ(stored["completed_by"], 42);
  EXPECT_TRUE(stored.contains("completed_at"));
}

TEST_F(SetupTest, RouteBasesServeSetUpRunningAppsLongestPrefixFirst) {
  start();
  int64_t a = install("links", linksManifest(false));
  int64_t b = install("links2", linksManifest(false), "links2");
  // Refused (its module is another app's): not served.
  int64_t waiting = install("gamma", linksManifest(false));
  ASSERT_TRUE(reg->Load(ctx));
  ASSERT_TRUE(reg->AddRouteBase(ctx, a, "r", "", "a", 0, false));
  ASSERT_TRUE(reg->AddRouteBase(ctx, a, "r", "host.example.org", "", 0, false));
  ASSERT_TRUE(reg->AddRouteBase(ctx, b, "r", "", "a/b", 0, false));
  auto off = reg->AddRouteBase(ctx, b, "r", "", "zz", 0, false).value();
  ASSERT_TRUE(reg->AddRouteBase(ctx, waiting, "r", "", "g", 0, false));
  ASSERT_TRUE(reg->CompleteSetup(ctx, a, 1));
  ASSERT_TRUE(reg->CompleteSetup(ctx, b, 1));
  ASSERT_TRUE(reg->PatchRouteBase(ctx, b, off.Row.ID, false, std::nullopt));
  // A route the manifest no longer declares stays in the record but is
  // not served.
  {
    auto app = *reg->ByID(b);
    SetupRecord rec = reg->SetupOf(*app);
    rec.Routes["gone"].push_back({99, "", "old", 0, true, true});
    ASSERT_TRUE(store->PutAppSetup(ctx, "links2", EncodeSetup(rec)));
  }
  reg->Close(ctx);
  open(options());
  ASSERT_TRUE(reg->Load(ctx));
  std::vector<std::string> got;
  for (const ServedBase& s : reg->RouteBases())
    got.push_back(s.App + ":" + s.Route + ":" + s.Host + "/" + s.Prefix + (s.Enabled ? "" : "(off)"));
  EXPECT_EQ(got, (std::vector<std::string>{"links2:r:/a/b", "links2:r:/zz(off)", "links:r:/a", "links:r:host.example.org/"}));
  // The old route's base still counts as taken.
  EXPECT_EQ(reg->AddRouteBase(ctx, a, "r", "", "old", 0, false).error().message(), "route_base_taken");

  // The app's own calls see its enabled bases.
  reg->SetRouteHosts({nullptr, nullptr, [](const base::Context&, int64_t t) { return "https://t" + std::to_string(t) + ".example"; }, nullptr});
  auto own = reg->AppRouteBases(ctx, **reg->ByID(b), "r", 3);
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0].URL, "https://t3.example/a/b");
  EXPECT_TRUE(own[0].Default);
}

TEST_F(SetupTest, TheRouterIsToldAtOnceOnChangesAndStopsAtClose) {
  start();
  int64_t id = install("links", linksManifest(false));
  ASSERT_TRUE(reg->Load(ctx));
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto last = std::make_shared<std::atomic<size_t>>(0);
  Registry* r = reg.get();
  reg->SetRoutesChanged([calls, last, r] {
    last->store(r->RouteBases().size());
    ++*calls;
  });
  EXPECT_GE(calls->load(), 1) << "called once at once";
  ASSERT_TRUE(reg->AddRouteBase(ctx, id, "r", "", "go", 0, false));
  ASSERT_TRUE(reg->CompleteSetup(ctx, id, 1));
  for (int i = 0; i < 200 && last->load() != 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(last->load(), 1u);
  reg->Close(ctx);
  int after = calls->load();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(calls->load(), after);
}

// ---- erasure

TEST_F(SetupTest, ConfirmWordsAndReconfigureRefusals) {
  start();
  int64_t id = install("links", linksManifest());
  int64_t plain = insert(row("echo", manifest("echo", {{"permissions", {"settings"}}}), "echo", R"(["settings"])"));
  ASSERT_TRUE(reg->Load(ctx));
  // Nothing kept: any word will do.
  auto empty = reg->ConfirmRemove(ctx, id, "", "en");
  ASSERT_TRUE(empty.Err);
  EXPECT_EQ(ToJSON(*empty.Facts).dump(),
            R"({"counts":{"data_keys":0,"data_bytes":0,"state_rows":0,"locks":0,"links":0},)"
            R"("warning":"Every link stops working.","confirm":"links"})");
  // One live link: the word must be the name, trimmed, case counting.
  auto storage = MakeStorage("s");
  auto node = MakeNode(storage.ID, "/a.txt");
  model::Share s;
  s.NodeID = node.ID;
  s.Token = "tok-links";
  s.PluginID = id;
  s.ExpiresAt = base::Now() + std::chrono::hours(24);
  ASSERT_TRUE(store->CreateShare(ctx, s));
  for (const auto& [w, ok] : std::vector<std::pair<std::string, bool>>{{"links", true}, {" links\n", true}, {"Links", false}, {"", false}, {"link", false}}) {
    auto c = reg->ConfirmRemove(ctx, id, w, "en");
    ASSERT_TRUE(c.Facts) << w;
    EXPECT_EQ(c.Facts->Counts.Links, 1) << w;
    EXPECT_EQ(static_cast<bool>(c.Err), ok) << "[" << w << "]";
    if (!ok) {
      EXPECT_EQ(c.Err.error().message(), "confirm_mismatch");
    }
  }
  EXPECT_EQ(reg->ConfirmRemove(ctx, 999, "x", "en").Err.error().message(), "not_found: no such plugin");
  EXPECT_EQ(reg->Reconfigure(ctx, plain, "echo", 1).error().message(), "setup_not_needed");
  EXPECT_EQ(reg->Reconfigure(ctx, id, "Links", 1).error().message(), "confirm_mismatch");
  reg->Close(ctx);
  start(false, true);
  ASSERT_TRUE(reg->Load(ctx));
  EXPECT_EQ(reg->Reconfigure(ctx, id, "Links", 1).error().message(), "confirm_mismatch");
  EXPECT_EQ(reg->Reconfigure(ctx, id, "links", 1).error().message(),
            "demo_refused: app plugins cannot be changed on the demo instance");
}

TEST_F(SetupTest, ReconfigureErasesKeepsBasesAndRevokesLinksInBatches) {
  for (std::string guest : {"links", "links_badreset"}) {
    TearDown();
    SetUp();
    start();
    int64_t id = install("links", linksManifest(), guest);
    ASSERT_TRUE(reg->Load(ctx));
    pluginwire::ViewEventInput ev;
    ev.Event = "submit";
    ASSERT_TRUE(reg->SetupView(ctx, id, nullptr, "en", ev));
    ASSERT_TRUE(reg->AddRouteBase(ctx, id, "r", "", "go", 0, false));
    ASSERT_TRUE(reg->AddRouteBase(ctx, id, "r", "", "go2", 0, false));
    ASSERT_TRUE(reg->CompleteSetup(ctx, id, 1));
    auto storage = MakeStorage("s");
    auto node = MakeNode(storage.ID, "/a.txt");
    for (int i = 0; i < 450; ++i) {
      model::Share s;
      s.NodeID = node.ID;
      s.Token = "tok-" + std::to_string(i);
      s.PluginID = id;
      s.ExpiresAt = base::Now() + std::chrono::hours(24);
      ASSERT_TRUE(store->CreateShare(ctx, s));
    }
    EXPECT_EQ(reg->EraseFacts(ctx, id, "en")->Counts.Links, 450);
    auto st = reg->Reconfigure(ctx, id, " links ", 7);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(store->ListAppPluginShares(ctx, id, true, 10, 0)->Total, 0);
    EXPECT_EQ(store->ListAppPluginShares(ctx, id, false, 10, 0)->Total, 450) << "revoked, not deleted";
    EXPECT_EQ(word(id), "setup");
    SetupRecord rec = reg->SetupOf(**reg->ByID(id));
    EXPECT_FALSE(rec.Done);
    EXPECT_FALSE(rec.AppDone);
    EXPECT_FALSE(rec.CompletedAt.has_value());
    EXPECT_EQ(rec.CompletedBy, 0);
    EXPECT_EQ(rec.Routes.at("r").size(), 2u);
    EXPECT_EQ(rec.NextBase, 2);
    EXPECT_TRUE(reg->RouteBases().empty()) << "kept bases are not served until set up again";
    EXPECT_EQ(reg->AddRouteBase(ctx, id, "r", "", "go3", 0, false)->Row.ID, 3);
    auto lines = logOf(**reg->ByID(id));
    EXPECT_EQ(lines.back(), "info reconfigured: its data was erased (by account 7)");
    bool resetWarned = false;
    for (const auto& l : lines)
      if (l.starts_with("warn reset: ") && l.ends_with(" (the data is erased anyway)")) resetWarned = true;
    EXPECT_EQ(resetWarned, guest == "links_badreset") << testing::PrintToString(lines);
  }
}

}  // namespace
}  // namespace tavmo::runtime

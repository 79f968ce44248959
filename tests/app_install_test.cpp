// test-peer: wasm
//
// Apps installed, reviewed, switched and removed by the test tool on a
// stopped server's data folder, with the registry's own code, and the
// real executable started on what it wrote: an interface-only app with
// its row and private files, a review in Turkish that writes nothing, the
// refusals with their sentences (no row, no folder left), two installs of
// one name at once, a switched-off and a removed app at the next start,
// and the kept version of an upgrade gone back to and forth, also when the
// tool is killed in the middle; an app's office engine offered to the
// server's runner until it fails or is removed.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/crypto/hash.h"
#include "support/cli_run.h"
#include "support/fm_server.h"

namespace {

namespace fs = std::filesystem;
using namespace tavmo;
using namespace std::chrono_literals;
using nlohmann::json;

std::string trimmedOut(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

std::string modeOf(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return "none";
  char buf[8];
  std::snprintf(buf, sizeof buf, "%o", st.st_mode & 0777);
  return buf;
}

class AppInstallExe : public ::testing::Test {
 protected:
  void SetUp() override {
    srv = std::make_unique<testproc::FmServer>("app_install");
    srv->Start();
    if (HasFatalFailure()) return;
    srv->Signal(SIGTERM);
    srv->AwaitExit();
    work = srv->root() / "work";
    fs::create_directories(work / "ui");
    std::ofstream(work / "ui" / "index.html") << "<p>hello</p>";
    testcli::Run("/bin/sh", {"-c", "cd '" + (work / "ui").string() + "' && zip -q -X -r ../ui.zip ."},
                 {"PATH=/usr/bin:/bin"}, "", 60s);
    json hello = {{"manifest_version", 1},
                  {"name", "hello"},
                  {"version", "1.0.0"},
                  {"label", {{"en", "Hello"}}},
                  {"permissions", {"files:read"}},
                  {"ui", json::object()},
                  {"views", {{{"id", "v"}, {"label", {{"en", "V"}}}, {"placement", "page"}, {"ui", "index.html"}}}}};
    helloText = hello.dump();
    std::ofstream(work / "hello.json") << helloText;
    std::ofstream(work / "echo.json")
        << json{{"manifest_version", 1}, {"name", "echo"}, {"version", "1.0.0"}, {"label", {{"en", "echo"}}},
                {"permissions", {"settings"}}}
               .dump();
    std::ofstream(work / "seven.wasm", std::ios::binary) << std::string("\0asm\1\0\0", 7);
  }
  void TearDown() override { srv.reset(); }

  fs::path apps() { return srv->data() / "app-plugins"; }
  testcli::Result apptool(std::vector<std::string> args) {
    args.insert(args.begin() + 1, srv->data().string());
    return testcli::Run(APPTOOL, args, {"PATH=/usr/bin:/bin", "TAVMO_TEST_TMP=" + work.string()}, "", 120s);
  }
  json out(const testcli::Result& r) {
    auto j = json::parse(r.out, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << r.out << r.err;
    return j;
  }
  std::string sql(const std::string& q) { return trimmedOut(srv->SQL(q)); }
  std::string guest(const std::string& name) { return std::string(TAVMO_GUESTS_DIR) + "/" + name + ".wasm"; }

  std::unique_ptr<testproc::FmServer> srv;
  fs::path work;
  std::string helloText;
};

TEST_F(AppInstallExe, AnInterfaceOnlyAppIsReviewedInstalledAndStarts) {
  const std::string hello = (work / "hello.json").string();
  const std::string ui = (work / "ui.zip").string();
  auto review = apptool({"install", "--manifest", hello, "--ui", ui, "--grant", "files:read", "--grant", "ui",
                         "--dry-run", "--lang", "tr"});
  ASSERT_EQ(review.code, 0) << review.out << review.err;
  json r = out(review);
  EXPECT_EQ(r["kind"], "app");
  EXPECT_EQ(r["permissions"][0]["id"], "files:read");
  EXPECT_NE(r["permissions"][0]["label"].get<std::string>().find("dosya"), std::string::npos) << r.dump();
  EXPECT_TRUE(r.contains("ui"));
  EXPECT_EQ(sql("SELECT count(*) FROM app_plugins"), "0");
  EXPECT_FALSE(fs::exists(apps() / "hello"));

  auto installed = apptool({"install", "--manifest", hello, "--ui", ui, "--grant", "files:read", "--grant", "ui"});
  ASSERT_EQ(installed.code, 0) << installed.out << installed.err;
  EXPECT_EQ(out(installed)["state"], "running");
  const std::string uiSum = crypto::Sha256Hex(testproc::ReadText(work / "ui.zip"));
  EXPECT_EQ(sql("SELECT name||'|'||wasm_path||'|'||sha256||'|'||ui_sha256||'|'||permissions_json||'|'||signed FROM "
                "app_plugins"),
            "hello||" + crypto::Sha256Hex(helloText) + "|" + uiSum + "|[\"files:read\",\"ui\"]|0");
  EXPECT_EQ(modeOf(apps() / "hello"), "700");
  EXPECT_EQ(modeOf(apps() / "hello" / "ui.zip"), "600");

  srv->Relaunch();
  EXPECT_EQ(sql("SELECT last_error FROM app_plugins WHERE name='hello'"), "");
}

TEST_F(AppInstallExe, RefusalsAreSentencesAndLeaveNothing) {
  const std::string echo = (work / "echo.json").string();
  auto seven = apptool({"install", "--manifest", echo, "--wasm", (work / "seven.wasm").string(), "--grant", "settings"});
  EXPECT_EQ(seven.code, 1);
  json s = out(seven);
  EXPECT_EQ(s["error"], "manifest_invalid");
  EXPECT_EQ(s["detail"], "module is not a WebAssembly binary");
  EXPECT_EQ(s["message"], "The manifest is not a valid tavmo-app.json: module is not a WebAssembly binary");

  const std::string hello = (work / "hello.json").string();
  const std::string ui = (work / "ui.zip").string();
  for (const char* lang : {"en", "tr"}) {
    auto ungranted = apptool({"install", "--manifest", hello, "--ui", ui, "--lang", lang});
    EXPECT_EQ(ungranted.code, 1);
    json u = out(ungranted);
    EXPECT_EQ(u["error"], "permissions_incomplete");
    EXPECT_EQ(u["missing"], json::parse(R"(["files:read","ui"])"));
    EXPECT_EQ(u["message"], std::string(lang) == "en"
                                ? "Every permission in the manifest has to be granted; missing: files:read, ui. Review "
                                  "the list again and retry."
                                : "Bildirim dosyasındaki her izin verilmeli; eksik olanlar: files:read, ui. Listeyi "
                                  "yeniden gözden geçirip tekrar deneyin.");
  }

  auto bad = apptool({"install", "--manifest", echo, "--wasm", guest("bad"), "--grant", "settings"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(out(bad)["error"], "load_failed") << bad.out;
  EXPECT_EQ(sql("SELECT count(*) FROM app_plugins"), "0");
  EXPECT_FALSE(fs::exists(apps() / "echo"));

  auto first = apptool({"install", "--manifest", echo, "--wasm", guest("echo"), "--grant", "settings"});
  ASSERT_EQ(first.code, 0) << first.out << first.err;
  auto again = apptool({"install", "--manifest", echo, "--wasm", guest("echo"), "--grant", "settings"});
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(out(again)["error"], "name_taken");
  EXPECT_EQ(sql("SELECT count(*) FROM app_plugins"), "1");
}

TEST_F(AppInstallExe, TwoInstallsOfOneNameAtOnceLeaveOneRunningApp) {
  const std::vector<std::string> args = {"install", "--manifest", (work / "hello.json").string(), "--ui",
                                         (work / "ui.zip").string(), "--grant", "files:read", "--grant", "ui"};
  auto a = std::async(std::launch::async, [&] { return apptool(args); });
  auto b = std::async(std::launch::async, [&] { return apptool(args); });
  std::vector<testcli::Result> both = {a.get(), b.get()};
  std::vector<std::string> said;
  for (const auto& r : both) {
    json j = out(r);
    said.push_back(j.contains("state") ? j["state"].get<std::string>() : j.value("error", r.err));
  }
  std::sort(said.begin(), said.end());
  EXPECT_EQ(said, (std::vector<std::string>{"name_taken", "running"}));
  EXPECT_EQ(sql("SELECT count(*) FROM app_plugins"), "1");
  EXPECT_TRUE(fs::exists(apps() / "hello" / "ui.zip"));
  srv->Relaunch();
  EXPECT_EQ(sql("SELECT last_error FROM app_plugins WHERE name='hello'"), "");
}

TEST_F(AppInstallExe, ASwitchedOffAppStaysOffAndARemovedOneIsGone) {
  auto made = apptool({"install", "--manifest", (work / "echo.json").string(), "--wasm", guest("echo"), "--grant",
                       "settings"});
  ASSERT_EQ(made.code, 0) << made.out << made.err;
  const std::string id = std::to_string(out(made)["id"].get<int64_t>());
  auto off = apptool({"disable", id});
  ASSERT_EQ(off.code, 0) << off.out << off.err;
  EXPECT_EQ(out(off)["state"], "disabled");
  EXPECT_EQ(sql("SELECT enabled FROM app_plugins"), "0");
  srv->Relaunch();
  srv->Signal(SIGTERM);
  srv->AwaitExit();
  EXPECT_EQ(sql("SELECT enabled FROM app_plugins"), "0");
  fs::create_directories(apps() / "_versions" / "echo");
  auto gone = apptool({"remove", id});
  ASSERT_EQ(gone.code, 0) << gone.out << gone.err;
  EXPECT_EQ(sql("SELECT count(*) FROM app_plugins"), "0");
  EXPECT_FALSE(fs::exists(apps() / "echo"));
  EXPECT_FALSE(fs::exists(apps() / "_versions" / "echo"));
  auto missing = apptool({"remove", id});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(out(missing)["message"], "That app is no longer installed.");
}

TEST_F(AppInstallExe, AnUpgradeThatDoesNotStartOrIsCutShortLeavesTheVersionThatRan) {
  auto made = apptool({"install", "--manifest", (work / "echo.json").string(), "--wasm", guest("echo"), "--grant",
                       "settings"});
  ASSERT_EQ(made.code, 0) << made.out << made.err;
  const std::string id = std::to_string(out(made)["id"].get<int64_t>());
  std::ofstream(work / "echo-1.1.json")
      << json{{"manifest_version", 1}, {"name", "echo"}, {"version", "1.1.0"}, {"label", {{"en", "echo"}}},
              {"permissions", {"settings"}}}
             .dump();
  const std::string next = (work / "echo-1.1.json").string();
  auto bad = apptool({"upgrade", id, "--manifest", next, "--wasm", guest("bad")});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(out(bad)["error"], "load_failed") << bad.out;
  EXPECT_EQ(sql("SELECT version FROM app_plugins"), "1.0.0");
  EXPECT_FALSE(fs::exists(apps() / "echo.prev"));
  srv->Relaunch();
  EXPECT_EQ(sql("SELECT version||'|'||last_error FROM app_plugins"), "1.0.0|");
  srv->Signal(SIGTERM);
  srv->AwaitExit();

  // Killed right after the previous folder was set aside: the next start
  // puts it back and runs it.
  auto cut = testcli::Run(APPTOOL, {"upgrade", srv->data().string(), id, "--manifest", next, "--wasm", guest("echo")},
                          {"PATH=/usr/bin:/bin", "APPTOOL_KILL_AFTER_STASH=1"}, "", 120s);
  EXPECT_EQ(cut.code, 128 + SIGKILL) << cut.out << cut.err;
  EXPECT_TRUE(fs::exists(apps() / "echo.prev"));
  EXPECT_FALSE(fs::exists(apps() / "echo"));
  srv->Relaunch();
  EXPECT_NE(srv->log().find("app-plugins: an upgrade was interrupted; the previous version is back"), std::string::npos)
      << srv->log();
  EXPECT_EQ(sql("SELECT version||'|'||last_error FROM app_plugins"), "1.0.0|");
  EXPECT_TRUE(fs::exists(apps() / "echo" / "plugin.wasm"));
  EXPECT_FALSE(fs::exists(apps() / "echo.prev"));
}

TEST_F(AppInstallExe, AnUpgradeKeepsOneVersionToGoBackToAndACutShortRollbackLosesNothing) {
  // The guest describing each version.
  const std::map<std::string, std::string> guests = {
      {"1.0.0", "echo"}, {"1.1.0", "echo_v11"}, {"1.2.0", "echo_v12"}, {"2.0.0+build 7", "echo_v20"}};
  auto version = [&](const std::string& v) {
    const fs::path f = work / ("echo-" + std::to_string(std::hash<std::string>{}(v)) + ".json");
    std::ofstream(f) << json{{"manifest_version", 1}, {"name", "echo"}, {"version", v}, {"label", {{"en", "echo"}}},
                             {"permissions", {"settings"}}}
                            .dump();
    return f.string();
  };
  auto upgrade = [&](const std::string& id, const std::string& v) {
    return apptool({"upgrade", id, "--manifest", version(v), "--wasm", guest(guests.at(v))});
  };
  auto made = apptool({"install", "--manifest", version("1.0.0"), "--wasm", guest("echo"), "--grant", "settings"});
  ASSERT_EQ(made.code, 0) << made.out << made.err;
  const std::string id = std::to_string(out(made)["id"].get<int64_t>());
  auto never = apptool({"rollback", id});
  EXPECT_EQ(never.code, 1);
  EXPECT_EQ(out(never)["error"], "not_found");
  EXPECT_EQ(out(never)["detail"], "echo has no earlier version kept to go back to") << never.out;

  for (const std::string v : {"1.1.0", "1.2.0"}) {
    auto up = upgrade(id, v);
    ASSERT_EQ(up.code, 0) << up.out << up.err;
  }
  const fs::path kept = apps() / "_versions" / "echo";
  auto keptFolders = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(kept)) names.push_back(e.path().filename().string());
    return names;
  };
  ASSERT_EQ(keptFolders().size(), 1u);
  EXPECT_TRUE(keptFolders()[0].ends_with("-1.1.0")) << keptFolders()[0];
  EXPECT_EQ(sql("SELECT version FROM app_plugin_versions"), "1.1.0");
  EXPECT_EQ(sql("SELECT group_concat(a, ' ') FROM (SELECT action||'|'||target_id AS a FROM audit_log ORDER BY id DESC "
                "LIMIT 2)"),
            "app_plugin.upgrade|echo app_plugin.upgrade|echo");
  EXPECT_EQ(sql("SELECT count(*) FROM notifications WHERE event='app_updated'"), "2");

  auto back = apptool({"rollback", id});
  ASSERT_EQ(back.code, 0) << back.out << back.err;
  EXPECT_EQ(out(back)["version"], "1.1.0");
  EXPECT_EQ(out(back)["previous"]["version"], "1.2.0");
  EXPECT_EQ(sql("SELECT version FROM app_plugin_versions"), "1.2.0");
  EXPECT_EQ(sql("SELECT action FROM audit_log ORDER BY id DESC LIMIT 1"), "app_plugin.rollback");

  // Killed in the middle of the second rollback: the next start runs 1.1
  // and 1.2 is still kept, so the rollback can be asked for again.
  auto cut = testcli::Run(APPTOOL, {"rollback", srv->data().string(), id},
                          {"PATH=/usr/bin:/bin", "APPTOOL_KILL_AFTER_STASH=1"}, "", 120s);
  EXPECT_EQ(cut.code, 128 + SIGKILL) << cut.out << cut.err;
  srv->Relaunch();
  EXPECT_EQ(sql("SELECT version||'|'||last_error FROM app_plugins"), "1.1.0|");
  EXPECT_EQ(sql("SELECT version FROM app_plugin_versions"), "1.2.0");
  ASSERT_EQ(keptFolders().size(), 1u);
  EXPECT_TRUE(keptFolders()[0].ends_with("-1.2.0"));
  srv->Signal(SIGTERM);
  srv->AwaitExit();
  auto forward = apptool({"rollback", id});
  ASSERT_EQ(forward.code, 0) << forward.out << forward.err;
  EXPECT_EQ(out(forward)["version"], "1.2.0");
  EXPECT_EQ(sql("SELECT version FROM app_plugin_versions"), "1.1.0");

  // A kept manifest edited on disk: refused, nothing changes.
  const std::string keptDir = keptFolders()[0];
  { std::ofstream(kept / keptDir / "tavmo-app.json", std::ios::app) << "\n"; }
  auto edited = apptool({"rollback", id});
  EXPECT_EQ(edited.code, 1);
  EXPECT_EQ(out(edited)["error"], "sha256_mismatch");
  EXPECT_EQ(out(edited)["detail"], "the kept version's manifest is not the one it ran with") << edited.out;
  EXPECT_EQ(out(edited)["message"], "The kept earlier version's files were changed on disk, so it cannot be brought back.");
  EXPECT_EQ(sql("SELECT version FROM app_plugins"), "1.2.0");
  EXPECT_EQ(sql("SELECT version FROM app_plugin_versions"), "1.1.0");
  EXPECT_EQ(keptFolders(), std::vector<std::string>{keptDir});

  // A version with a "+" and a blank is kept in a plain folder name.
  ASSERT_EQ(upgrade(id, "2.0.0+build 7").code, 0);
  ASSERT_EQ(upgrade(id, "1.1.0").code, 0);
  ASSERT_EQ(keptFolders().size(), 1u);
  EXPECT_TRUE(keptFolders()[0].ends_with("-2.0.0_build_7")) << keptFolders()[0];
  srv->Relaunch();
  EXPECT_EQ(sql("SELECT version||'|'||last_error FROM app_plugins"), "1.1.0|");
}

TEST_F(AppInstallExe, AnOfficeEngineAppIsOfferedToTheServerUntilItFailsOrGoes) {
  // Stand-in engine programs and an interface with the editor's folders.
  auto zipOf = [&](const std::string& name, const std::map<std::string, std::string>& files) {
    const fs::path d = work / name;
    for (const auto& [f, body] : files) {
      fs::create_directories((d / f).parent_path());
      std::ofstream(d / f, std::ios::binary) << body;
    }
    testcli::Run("/bin/sh", {"-c", "cd '" + d.string() + "' && zip -q -X -r ../" + name + ".zip ."},
                 {"PATH=/usr/bin:/bin"}, "", 60s);
    return (work / (name + ".zip")).string();
  };
  const std::string wasm("\0asm\1\0\0\0", 8);
  auto engineZip = [&](const std::string& name, const std::string& worker) {
    return zipOf(name, {{"x2t-server.wasm", wasm}, {"layout-host.wasm", wasm}, {"layout/worker.js", worker}});
  };
  const std::string e1 = engineZip("engine1", "one"), e2 = engineZip("engine2", "two");
  const std::string ui = zipOf("officeui", {{"index.html", "<p>word</p>"}, {"editor/sdkjs/word.js", "x"},
                                            {"editor/fonts/a.ttf", "x"}});
  auto manifest = [&](const std::string& version, const std::string& engine, json perms) {
    const fs::path f = work / ("word-" + version + ".json");
    json m = json::parse(helloText);
    m["name"] = "word";
    m["version"] = version;
    m["permissions"] = std::move(perms);
    m["engines"] = {{"office", {{"sha256", crypto::Sha256Hex(testproc::ReadText(engine))}}}};
    std::ofstream(f) << m.dump();
    return f.string();
  };
  const json perms = {"files:read"};

  auto listed = apptool({"engines"});
  ASSERT_EQ(listed.code, 0) << listed.err;
  EXPECT_EQ(out(listed), json::array());
  auto derived = apptool({"install", "--manifest", manifest("1.0.0", e1, {"files:read", "office-engine"}), "--ui", ui,
                          "--engine", e1, "--grant", "files:read", "--grant", "ui", "--grant", "office-engine"});
  EXPECT_EQ(derived.code, 1);
  EXPECT_EQ(out(derived)["detail"], "manifest: permission \"office-engine\" is derived from the engines.office block - "
                                    "leave it out of permissions")
      << derived.out;

  auto made = apptool({"install", "--manifest", manifest("1.0.0", e1, perms), "--ui", ui, "--engine", e1, "--grant",
                       "files:read", "--grant", "ui", "--grant", "office-engine"});
  ASSERT_EQ(made.code, 0) << made.out << made.err;
  const std::string id = std::to_string(out(made)["id"].get<int64_t>());
  const std::string pin1 = crypto::Sha256Hex(testproc::ReadText(e1));
  listed = apptool({"engines"});
  EXPECT_EQ(out(listed), (json{{{"app", "word"},
                                {"version", "1.0.0"},
                                {"label", {{"en", "Hello"}}},
                                {"engine", (apps() / "word" / "engine.zip").string()},
                                {"engine_sha256", pin1},
                                {"ui", (apps() / "word" / "ui.zip").string()},
                                {"ui_sha256", crypto::Sha256Hex(testproc::ReadText(ui))},
                                {"editor", "editor"}}}));

  // The server hands the app's engine to its office engine runner.
  const std::string drawnBy = "office documents are drawn by an app's office engine";
  srv->Relaunch();
  EXPECT_NE(srv->log().find(drawnBy), std::string::npos) << srv->log();
  EXPECT_NE(srv->log().find("app=word version=1.0.0"), std::string::npos) << srv->log();
  srv->Signal(SIGTERM);
  srv->AwaitExit();

  // Upgraded: the new version's archive is the one offered.
  auto up = apptool({"upgrade", id, "--manifest", manifest("1.1.0", e2, perms), "--ui", ui, "--engine", e2});
  ASSERT_EQ(up.code, 0) << up.out << up.err;
  EXPECT_EQ(out(apptool({"engines"}))[0]["engine_sha256"], crypto::Sha256Hex(testproc::ReadText(e2)));
  srv->Relaunch();
  EXPECT_NE(srv->log().find("app=word version=1.1.0"), std::string::npos) << srv->log();
  srv->Signal(SIGTERM);
  srv->AwaitExit();

  // Its archive edited on disk: failed at the next start, not offered.
  const fs::path installed = apps() / "word" / "engine.zip";
  { std::ofstream(installed, std::ios::app | std::ios::binary) << "x"; }
  const std::string edited = crypto::Sha256Hex(testproc::ReadText(installed));
  const std::string pin2 = crypto::Sha256Hex(testproc::ReadText(e2));
  srv->Relaunch();
  EXPECT_EQ(sql("SELECT last_error FROM app_plugins WHERE name='word'"),
            "office engine sha256 " + edited.substr(0, 12) + "… does not match the installed " + pin2.substr(0, 12) +
                "…");
  EXPECT_EQ(srv->log().find(drawnBy), std::string::npos) << srv->log();
  srv->Signal(SIGTERM);
  srv->AwaitExit();
  EXPECT_EQ(out(apptool({"engines"})), json::array());

  // Removed: gone with its files.
  auto removed = apptool({"remove", id});
  ASSERT_EQ(removed.code, 0) << removed.out << removed.err;
  EXPECT_FALSE(fs::exists(apps() / "word"));
  srv->Relaunch();
  EXPECT_EQ(srv->log().find(drawnBy), std::string::npos) << srv->log();
}

}  // namespace

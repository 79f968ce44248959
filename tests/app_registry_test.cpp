// test-peer: wasm
//
// The running server loads its installed apps at start: rows written into
// its catalogue and app folders made by hand, the way an operator or a
// crashed upgrade leaves them, come out in the states and last errors the
// catalogue then shows (an interface bundle replaced on disk among
// them); the app plug-in folder is prepared (spool emptied,
// cache kept, 0700); an interrupted upgrade is settled; the app clock is
// read from the environment; and with app plug-ins off nothing is touched.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testdir.h"
#include "support/fm_server.h"
#include "support/program.h"

namespace {

namespace fs = std::filesystem;
using namespace tavmo;

std::string mode(const fs::path& p) { return testprog::Trimmed(base::CommandOutput("stat -c %a '" + p.string() + "'")); }

// An app folder as an install leaves it: 0700, files 0600.
void writeFile(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  ::chmod(p.parent_path().c_str(), 0700);
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
  ::chmod(p.c_str(), 0600);
}

std::string manifest(const std::string& name, const std::string& extra = "") {
  return R"({"manifest_version":1,"name":")" + name + R"(","version":"1.0.0","label":{"en":")" + name + "\"}" + extra +
         "}";
}

// The manifest keys of an interface with one page.
const std::string kOnePage = R"(,"ui":{},"views":[{"id":"main","label":{"en":"Main"},"ui":"index.html"}])";

// One app row, bound rather than spliced.
struct Row {
  Row(std::string n, std::string m) : name(std::move(n)), manifest(std::move(m)) {}
  std::string name, manifest, wasm, sha, perms = "[]", lastError, uiSha;
};

class AppRegistryExe : public ::testing::Test {
 protected:
  fs::path apps(testproc::FmServer& srv) { return srv.data() / "app-plugins"; }

  // Writes the folder of the row (the manifest and, when named, a test
  // guest as the module) and answers the INSERT of its row.
  void install(testproc::FmServer& srv, Row& r, const std::string& guest = "") {
    fs::path dir = apps(srv) / r.name;
    writeFile(dir / "tavmo-app.json", r.manifest);
    if (r.manifest.find("\"ui\":") != std::string::npos) {
      // One page, zipped as an author does: cd ui && zip -X -r ../ui.zip .
      fs::path src = srv.root() / ("ui-" + r.name);
      fs::create_directories(src);
      std::ofstream(src / "index.html") << "<p>" << r.name << "</p>";
      base::CommandOutput("cd '" + src.string() + "' && zip -q -X -r '" + (dir / "ui.zip").string() + "' .");
      ::chmod((dir / "ui.zip").c_str(), 0600);
      r.uiSha = testprog::Sha256Sum(dir / "ui.zip");
    }
    if (!guest.empty()) {
      fs::copy_file(fs::path(TAVMO_GUESTS_DIR) / (guest + ".wasm"), dir / "plugin.wasm",
                    fs::copy_options::overwrite_existing);
      ::chmod((dir / "plugin.wasm").c_str(), 0600);
      r.wasm = "plugin.wasm";
      r.sha = testprog::Sha256Sum(dir / "plugin.wasm");
    } else {
      r.sha = testprog::Sha256Sum(dir / "tavmo-app.json");
    }
  }
  void insert(testproc::FmServer& srv, const Row& r) {
    std::string out = srv.SQL(
        "INSERT INTO app_plugins (name, version, label_json, manifest_json, wasm_path, sha256, source, permissions_json,"
        " enabled, last_error, ui_sha256) VALUES (?, '1.0.0', '{}', ?, ?, ?, 'upload', ?, 1, ?, ?)",
        {r.name, r.manifest, r.wasm, r.sha, r.perms, r.lastError, r.uiSha});
    ASSERT_FALSE(out.starts_with("error:")) << r.name << ": " << out;
  }
  std::string lastError(testproc::FmServer& srv, const std::string& name) {
    return testprog::Trimmed(srv.SQL("SELECT last_error FROM app_plugins WHERE name = ?", {name}));
  }
};

TEST_F(AppRegistryExe, AStartLoadsEveryRowIntoItsStateAndSettlesInterruptedUpgrades) {
  testproc::FmServer srv("app_registry");
  srv.Start();
  // What a crash leaves in the app plug-in folder.
  fs::create_directories(apps(srv) / "spool" / "call-x");
  fs::create_directories(apps(srv) / "cache");
  std::ofstream(apps(srv) / "cache" / "k") << "";

  Row depack{"depack", manifest("depack", R"(,"ui_locales":{"de":{"nav.files":"Dateien"}})")};
  depack.lastError = "old";
  install(srv, depack);
  Row badperm{"badperm", manifest("badperm", kOnePage)};
  badperm.perms = R"(["nonsense"])";
  install(srv, badperm);
  Row nojson{"nojson", manifest("nojson", kOnePage)};
  nojson.perms = "not json";
  install(srv, nojson);
  Row bare{"bare", manifest("bare")};
  install(srv, bare);
  Row longfail{"longfail", manifest("longfail")};
  install(srv, longfail, "exit");
  Row ticker{"ticker", manifest("echo", R"(,"permissions":["settings","schedule"])")};
  ticker.perms = R"(["schedule","settings"])";
  install(srv, ticker, "echo");
  Row echoer{"echoer", manifest("echo", R"(,"permissions":["settings"])")};
  echoer.perms = R"(["settings"])";
  install(srv, echoer, "echo");
  // An upgrade that had finished: the folder is the row's, ".prev" is left.
  writeFile(apps(srv) / "depack.prev" / "tavmo-app.json", manifest("depack", kOnePage));

  srv.Signal(SIGTERM);
  srv.AwaitExit();
  for (const Row* r : {&depack, &badperm, &nojson, &bare, &longfail, &ticker, &echoer}) insert(srv, *r);
  srv.Relaunch();

  EXPECT_TRUE(fs::is_empty(apps(srv) / "spool"));
  EXPECT_TRUE(fs::exists(apps(srv) / "cache" / "k"));
  EXPECT_EQ(mode(apps(srv)), "700");
  EXPECT_EQ(lastError(srv, "depack"), "");
  EXPECT_NE(srv.log().find("app-plugins: row unreadable"), std::string::npos) << srv.log();
  EXPECT_NE(srv.log().find("plugin=badperm"), std::string::npos) << srv.log();
  EXPECT_EQ(lastError(srv, "nojson"), "");
  EXPECT_EQ(lastError(srv, "bare"), "the app has neither a module nor an interface");
  EXPECT_EQ(testprog::Trimmed(srv.SQL("SELECT length(last_error) FROM app_plugins WHERE name = 'longfail'")), "1001");
  EXPECT_TRUE(lastError(srv, "longfail").ends_with("…"));
  EXPECT_EQ(lastError(srv, "ticker"),
            "tick (refused): the manifest asks for the schedule permission, but the module has no tick export - an app "
            "that cannot be woken must not ask to be");
  EXPECT_EQ(lastError(srv, "echoer"), "");
  EXPECT_FALSE(fs::exists(apps(srv) / "depack.prev"));

  // An upgrade that had not finished: the folder holds a version the row
  // never recorded, ".prev" the row's.
  srv.Signal(SIGTERM);
  srv.AwaitExit();
  // An interface bundle replaced behind the catalogue's back.
  fs::path other = srv.root() / "ui-other";
  fs::create_directories(other);
  std::ofstream(other / "index.html") << "<p>another</p>";
  fs::remove(apps(srv) / "nojson" / "ui.zip");
  base::CommandOutput("cd '" + other.string() + "' && zip -q -X -r '" + (apps(srv) / "nojson" / "ui.zip").string() +
                      "' .");
  const std::string replaced = testprog::Sha256Sum(apps(srv) / "nojson" / "ui.zip");
  fs::rename(apps(srv) / "depack", apps(srv) / "depack.prev");
  writeFile(apps(srv) / "depack" / "tavmo-app.json", manifest("depack", R"(,"ui_locales":{"fr":{"nav.files":"F"}})"));
  srv.Relaunch();
  std::ifstream in(apps(srv) / "depack" / "tavmo-app.json", std::ios::binary);
  std::string now((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(now, depack.manifest);
  EXPECT_FALSE(fs::exists(apps(srv) / "depack.prev"));
  EXPECT_NE(srv.log().find("app-plugins: an upgrade was interrupted; the previous version is back"), std::string::npos)
      << srv.log();
  EXPECT_NE(srv.log().find("version=1.0.0"), std::string::npos);
  EXPECT_EQ(lastError(srv, "nojson"), "interface bundle sha256 " + replaced.substr(0, 12) +
                                          "… does not match the installed " + nojson.uiSha.substr(0, 12) + "…");
}

TEST_F(AppRegistryExe, TheAppClockIsReadFromTheEnvironment) {
  {
    testproc::FmServer srv("app_registry_clock_bad");
    srv.Start({}, {"TAVMO_APP_CLOCK=yesterday"});
    const std::string log = srv.log();
    EXPECT_NE(log.find("is not an RFC 3339 time: "), std::string::npos) << log;
    EXPECT_NE(log.find("yesterday"), std::string::npos) << log;
    EXPECT_NE(log.find("; the apps keep the real clock"), std::string::npos) << log;
  }
  testproc::FmServer srv("app_registry_clock");
  srv.Start({}, {"TAVMO_APP_CLOCK=2030-01-01T00:00:00Z"});
  const std::string log = srv.log();
  EXPECT_NE(log.find("app-plugins: the apps' clock is moved (TAVMO_APP_CLOCK) - for screenshots and tests only"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("app_now=2030-01-01T00:0"), std::string::npos) << log;
}

TEST_F(AppRegistryExe, WithAppsOffNothingInTheirFolderIsTouched) {
  testproc::FmServer srv("app_registry_off");
  srv.Start({}, {"TAVMO_APP_PLUGINS_DISABLED=1"});
  fs::create_directories(apps(srv) / "spool" / "call-x");
  srv.Restart();
  EXPECT_TRUE(fs::exists(apps(srv) / "spool" / "call-x"));
  EXPECT_FALSE(fs::exists(apps(srv) / "cache"));
  EXPECT_EQ(srv.Get("/_appui/depack/0123456789abcdef/x.html").status, 404);
  EXPECT_NE(srv.log().find("app-plugins: app plug-ins are off"), std::string::npos) << srv.log();
}

}  // namespace

// test-peer: wasm
//
// App interfaces read files through the server, on the real executable
// with curl: apps with an interface installed by the app tool on the
// stopped server's data folder, then the server started on what it wrote.
// A read streams the file with the version the catalogue knows and, for a
// CSV file, the dialect it is written in; refusals name the app, view,
// grant or path at fault; files of encrypted folders reach an app only
// through the end-to-end door, as ciphertext, with an audit row, when the
// app holds the grant and the instance allows it.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/cli_run.h"
#include "support/curl_answer.h"
#include "support/fm_server.h"

namespace appuiread {

namespace fs = std::filesystem;
using namespace tavmo;
using namespace std::chrono_literals;
using nlohmann::json;
using testproc::FmServer;

// A curl answer, its body read as JSON when asked.
struct Seen : testproc::CurlAnswer {
  json JSON() const { return json::parse(body, nullptr, false); }
};
Seen readCurl(const std::string& out) { return Seen{testproc::ParseCurlAnswer(out)}; }

// An app with one interface view "grid" for CSV and text files; e2e adds
// the encrypted_folders block (and so the files:e2e-plaintext grant).
json appManifest(const std::string& name, bool reads, bool e2e) {
  json m{{"manifest_version", 1},
         {"name", name},
         {"version", "1.0.0"},
         {"label", {{"en", name}}},
         {"permissions", reads ? json{"files:read"} : json::array()},
         {"ui", json::object()},
         {"views", json::array({json{{"id", "grid"},
                                     {"label", {{"en", "Grid"}}},
                                     {"placement", "viewer"},
                                     {"applies", {{"kind", "file"}, {"ext", {"csv", "txt"}}}},
                                     {"ui", "index.html"}}})}};
  if (e2e) m["encrypted_folders"] = {{"open", true}};
  return m;
}

// The key file of a vault: an encrypted folder's key file with a vault
// block.
const std::string kVaultKeyFile =
    "{\"v\":3,\"req\":[\"vault\"],\"salt\":\"s\",\"iter\":600000,\"verify\":\"x\",\"fmk\":\"wrapped\",\"fmk_pw\":\"p\","
    "\"rk\":{\"salt\":\"r\",\"blob\":\"b\"},\"esc\":{\"kid\":\"k\"},"
    "\"vault\":{\"v\":1,\"id\":\"AAECAwQFBgcICQoLDA0ODw\",\"pack\":16}}";

// A CSV file as a Windows spreadsheet writes it: semicolons, CR LF, a
// code page byte.
const std::string kWindowsCSV = "Name;Caf\xE9\r\nx;1\r\ny;2\r\n";

class AppUIRead : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    srv_ = new FmServer("app_ui_read");
    srv_->Write("files/docs/t.csv", kWindowsCSV);
    srv_->Write("files/docs/notes.txt", "plain words\n");
    srv_->Write("files/docs/sub/keep.txt", "x\n");
    srv_->Write("files/safe/.tavmo-e2e.json", "{\"v\":2}");
    srv_->Write("files/safe/s.csv", std::string("tavmoe2e\x02") + "sealed bytes");
    srv_->Write("files/loose/x.tve", "tavmotve sealed\n");
    srv_->Write("files/vault/.tavmo-e2e.json", kVaultKeyFile);
    srv_->Write("files/vault/v.csv", std::string("tavmoe2e\x02") + "vault bytes");
    srv_->Start({FmServer::AccountRow("jay@read.test", "jay", "user")}, {"TAVMO_E2E_VAULT=1"});
    if (::testing::Test::HasFatalFailure()) return;
    srv_->Signal(SIGTERM);
    srv_->AwaitExit();
    const fs::path work = srv_->root() / "work";
    fs::create_directories(work / "ui");
    std::ofstream(work / "ui" / "index.html") << "<!DOCTYPE html>\n<html><body>grid</body></html>\n";
    auto zipped = testcli::Run("/bin/sh", {"-c", "cd '" + (work / "ui").string() + "' && zip -q -X -r ../ui.zip ."},
                               {"PATH=/usr/bin:/bin"}, "", 60s);
    ASSERT_EQ(zipped.code, 0) << zipped.err;
    struct app {
      const char* name;
      bool reads, e2e;
    };
    for (const app& a : {app{"testapp", true, false}, app{"e2eapp", true, true}, app{"noread", false, false},
                         app{"stopped", true, false}}) {
      const fs::path manifest = work / (std::string(a.name) + ".json");
      std::ofstream(manifest) << appManifest(a.name, a.reads, a.e2e).dump();
      std::vector<std::string> args = {"install", srv_->data().string(), "--manifest", manifest.string(),
                                       "--ui", (work / "ui.zip").string(), "--grant", "ui",
                                       "--grant", "ui-viewer:.csv", "--grant", "ui-viewer:.txt"};
      if (a.reads) args.insert(args.end(), {"--grant", "files:read"});
      if (a.e2e) args.insert(args.end(), {"--grant", "files:e2e-plaintext"});
      auto r = testcli::Run(APPTOOL, args, {"PATH=/usr/bin:/bin", "TAVMO_TEST_TMP=" + work.string()}, "", 120s);
      ASSERT_EQ(r.code, 0) << a.name << ": " << r.out << r.err;
    }
    // An administrator switched one off.
    ASSERT_FALSE(srv_->SQL("UPDATE app_plugins SET enabled = 0 WHERE name = 'stopped'").starts_with("error:"));
    srv_->Relaunch();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    admin_ = new std::string(srv_->SignIn("admin"));
    j_ = new std::string(srv_->SignIn("jay"));
    // The folders are catalogued as a person browses them.
    for (const char* f : {"Files://", "Files://docs", "Files://safe", "Files://loose", "Files://vault"}) {
      srv_->List(*admin_, f);
    }
  }
  static void TearDownTestSuite() {
    delete admin_;
    delete j_;
    delete srv_;
    srv_ = nullptr;
  }

  // GET the read of app/view with the query, as the session's cookie.
  static Seen read(const std::string& app, const std::string& view, const std::string& query,
                   const std::string& cookie = "") {
    const std::string& who = cookie.empty() ? *j_ : cookie;
    std::string header = who.substr(0, who.size() - 2);  // without the line end
    auto r = testcli::Run("/usr/bin/curl",
                          {"-s", "-i", "--max-time", "60", "-H", header,
                           "http://127.0.0.1:" + std::to_string(srv_->port()) + "/api/files/plugins/ui/" + app + "/" +
                               view + "/read?" + query},
                          {"PATH=/usr/bin:/bin"}, "", 90s);
    EXPECT_EQ(r.code, 0) << r.err;
    return readCurl(r.out);
  }
  static std::string sql(const std::string& q) {
    std::string s = srv_->SQL(q);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }
  // The version the catalogue row of the file gives: its size and its
  // backend time in milliseconds.
  static std::string catalogued(const std::string& name) {
    const std::string size = sql("SELECT size FROM nodes WHERE name = '" + name + "' AND deleted_at IS NULL");
    const std::string disk = onDisk(name);
    return size + disk.substr(disk.find(':'));
  }

  // PUT apps.e2e_plaintext as the administrator: the answer's status.
  static std::string setPlaintext(const std::string& value) {
    auto put = testcli::Run("/usr/bin/curl",
                            {"-s", "-o", "/dev/null", "-w", "%{http_code}", "-X", "PUT", "-H",
                             admin_->substr(0, admin_->size() - 2), "-H", "Content-Type: application/json", "--data",
                             json{{"value", value}}.dump(),
                             "http://127.0.0.1:" + std::to_string(srv_->port()) + "/api/admin/settings/apps.e2e_plaintext"},
                            {"PATH=/usr/bin:/bin"}, "", 60s);
    EXPECT_EQ(put.code, 0) << put.err;
    return put.out;
  }
  // The version of a file of docs as the disk has it.
  static std::string onDisk(const std::string& name) {
    const fs::path p = srv_->root() / "files" / "docs" / name;
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    const int64_t ms = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
    return std::to_string(st.st_size) + ":" + std::to_string(ms);
  }

  static FmServer* srv_;
  static std::string* admin_;
  static std::string* j_;
};
FmServer* AppUIRead::srv_ = nullptr;
std::string* AppUIRead::admin_ = nullptr;
std::string* AppUIRead::j_ = nullptr;

TEST_F(AppUIRead, AReadStreamsTheFileWithItsVersionAndItsCSVDialect) {
  Seen csv = read("testapp", "grid", "path=Files://docs/t.csv");
  ASSERT_EQ(csv.status, 200) << csv.head << csv.body;
  EXPECT_EQ(csv.body, kWindowsCSV);
  EXPECT_EQ(sql("SELECT size FROM nodes WHERE name = 't.csv' AND deleted_at IS NULL"), std::to_string(kWindowsCSV.size()));
  EXPECT_EQ(csv.Header("x-tavmo-version"), catalogued("t.csv"));
  EXPECT_EQ(csv.Header("x-tavmo-text-dialect"),
            R"({"delimiter":";","bom":false,"crlf":true,"encoding":"windows-1252"})");

  // Back-slashes name the same file.
  Seen slashed = read("testapp", "grid", "path=Files://docs%5Ct.csv");
  EXPECT_EQ(slashed.status, 200) << slashed.body;
  EXPECT_EQ(slashed.body, kWindowsCSV);
  EXPECT_EQ(slashed.Header("x-tavmo-version"), csv.Header("x-tavmo-version"));

  // Another kind carries the version only.
  Seen txt = read("testapp", "grid", "path=Files://docs/notes.txt");
  ASSERT_EQ(txt.status, 200) << txt.body;
  EXPECT_EQ(txt.body, "plain words\n");
  EXPECT_EQ(txt.Header("x-tavmo-version"), catalogued("notes.txt"));
  EXPECT_FALSE(txt.Has("x-tavmo-text-dialect"));

  // The end-to-end door at a file of no encrypted folder is a plain read
  // without either header; only "1" asks for it.
  Seen door = read("testapp", "grid", "path=Files://docs/t.csv&e2e=1");
  ASSERT_EQ(door.status, 200) << door.body;
  EXPECT_EQ(door.body, kWindowsCSV);
  EXPECT_FALSE(door.Has("x-tavmo-version"));
  EXPECT_FALSE(door.Has("x-tavmo-text-dialect"));
  Seen notDoor = read("testapp", "grid", "path=Files://docs/t.csv&e2e=true");
  EXPECT_EQ(notDoor.status, 200);
  EXPECT_TRUE(notDoor.Has("x-tavmo-version"));
}

TEST_F(AppUIRead, AFileTheCatalogueHasNotSeenGetsItsVersionFromTheStorage) {
  srv_->Write("files/docs/fresh.csv", "a,b\nc,d\n");
  Seen fresh = read("testapp", "grid", "path=Files://docs/fresh.csv");
  ASSERT_EQ(fresh.status, 200) << fresh.body;
  EXPECT_EQ(fresh.body, "a,b\nc,d\n");
  EXPECT_EQ(fresh.Header("x-tavmo-version"), onDisk("fresh.csv"));
  EXPECT_EQ(fresh.Header("x-tavmo-text-dialect"), R"({"delimiter":",","bom":false,"crlf":false,"encoding":"utf-8"})");
}

TEST_F(AppUIRead, RefusalsNameWhatIsAtFaultAndAFailedPreviewCarriesNoHeader) {
  struct Case {
    const char* what;
    std::string app, view, query;
    int status;
    std::string error, message;
  };
  const std::vector<Case> cases = {
      {"blank path", "testapp", "grid", "path=%20%20", 400, "bad_path", "Give the file's path as storage://path."},
      {"no path", "testapp", "grid", "", 400, "bad_path", ""},
      {"no such app", "nobody", "grid", "path=Files://docs/t.csv", 404, "not_found",
       "This app is not installed any more."},
      {"no such view", "testapp", "nosuch", "path=Files://docs/t.csv", 404, "not_found",
       "This app has no such screen. It may have been updated: reload the page."},
      {"a stopped app", "stopped", "grid", "path=Files://docs/t.csv", 404, "unsupported",
       "This app is not running. An administrator can start it under Plugins."},
      {"no files:read", "noread", "grid", "path=Files://docs/t.csv", 403, "not_granted",
       "This app was not given the files:read right when it was installed."},
      {"a missing file", "testapp", "grid", "path=Files://docs/gone.csv", 404, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Seen s = read(c.app, c.view, c.query);
    EXPECT_EQ(s.status, c.status) << s.body;
    json body = s.JSON();
    if (!c.error.empty()) {
      EXPECT_EQ(body.value("error", ""), c.error) << s.body;
    }
    if (!c.message.empty()) {
      EXPECT_EQ(body.value("message", ""), c.message) << s.body;
    }
    EXPECT_FALSE(s.Has("x-tavmo-version"));
    EXPECT_FALSE(s.Has("x-tavmo-text-dialect"));
  }
  Seen noGrant = read("noread", "grid", "path=Files://docs/t.csv");
  EXPECT_EQ(noGrant.JSON()["params"].value("permission", ""), "files:read") << noGrant.body;
  // A folder is no file: the preview answers, without a version.
  Seen folder = read("testapp", "grid", "path=Files://docs/sub");
  EXPECT_NE(folder.status, 200) << folder.body;
  EXPECT_FALSE(folder.Has("x-tavmo-version"));
  // Nobody signed in.
  auto anon = srv_->Get("/api/files/plugins/ui/testapp/grid/read?path=Files://docs/t.csv");
  EXPECT_EQ(anon.status, 401) << anon.body;
}

TEST_F(AppUIRead, EncryptedFilesReachAnAppOnlyThroughTheDoor) {
  // A plain read of a file of an encrypted folder, and of an encrypted
  // file, is refused whatever the app holds.
  for (const char* app : {"testapp", "e2eapp"}) {
    SCOPED_TRACE(app);
    Seen plain = read(app, "grid", "path=Files://safe/s.csv");
    ASSERT_TRUE(plain.JSON().is_object()) << plain.head << plain.body;
    EXPECT_EQ(plain.status, 403) << plain.body;
    EXPECT_EQ(plain.JSON().value("error", ""), "encrypted");
    EXPECT_EQ(plain.JSON().value("message", ""),
              "An app cannot read \xE2\x80\x9Csafe/s.csv\xE2\x80\x9D: it is in an encrypted folder, and the server has "
              "no key to it.");
  }
  for (const char* query : {"path=Files://loose/x.tve", "path=Files://loose/x.tve&e2e=1"}) {
    SCOPED_TRACE(query);
    Seen tve = read("e2eapp", "grid", query);
    ASSERT_TRUE(tve.JSON().is_object()) << tve.head << tve.body;
    EXPECT_EQ(tve.status, 403) << tve.body;
    EXPECT_EQ(tve.JSON().value("error", ""), "encrypted");
    EXPECT_NE(tve.JSON().value("message", "").find("the file is encrypted"), std::string::npos) << tve.body;
  }
  // Without the grant the door stays shut.
  Seen ungranted = read("testapp", "grid", "path=Files://safe/s.csv&e2e=1");
  ASSERT_TRUE(ungranted.JSON().is_object()) << ungranted.head << ungranted.body;
  EXPECT_EQ(ungranted.status, 403) << ungranted.body;
  EXPECT_EQ(ungranted.JSON().value("error", ""), "not_granted");
  EXPECT_EQ(ungranted.JSON()["params"].value("permission", ""), "files:e2e-plaintext");
  EXPECT_EQ(sql("SELECT count(*) FROM audit_log WHERE action = 'app_plugin.e2e_read'"), "0");

  // With it: the ciphertext as stored, no version, one audit row.
  Seen door = read("e2eapp", "grid", "path=Files://safe/s.csv&e2e=1");
  ASSERT_EQ(door.status, 200) << door.body;
  EXPECT_EQ(door.body, std::string("tavmoe2e\x02") + "sealed bytes");
  EXPECT_FALSE(door.Has("x-tavmo-version"));
  EXPECT_FALSE(door.Has("x-tavmo-text-dialect"));
  EXPECT_EQ(sql("SELECT count(*) FROM audit_log WHERE action = 'app_plugin.e2e_read'"), "1");
  json meta = json::parse(sql("SELECT metadata_json FROM audit_log WHERE action = 'app_plugin.e2e_read'"), nullptr, false);
  ASSERT_TRUE(meta.is_object()) << sql("SELECT metadata_json FROM audit_log WHERE action = 'app_plugin.e2e_read'");
  EXPECT_EQ(meta.value("path", ""), "safe/s.csv") << meta.dump();
  EXPECT_EQ(meta.value("view", ""), "grid");
  EXPECT_EQ(sql("SELECT target_type || '|' || target_id || '|' || (user_id = (SELECT id FROM users WHERE username = 'jay')) "
                "FROM audit_log WHERE action = 'app_plugin.e2e_read'"),
            "app_plugin|e2eapp|1");

  // An administrator turns the door off.
  ASSERT_EQ(setPlaintext("false"), "200");
  Seen shut = read("e2eapp", "grid", "path=Files://safe/s.csv&e2e=1");
  ASSERT_TRUE(shut.JSON().is_object()) << shut.head << shut.body;
  EXPECT_EQ(shut.status, 403) << shut.body;
  EXPECT_EQ(shut.JSON().value("error", ""), "encrypted");
  EXPECT_EQ(shut.JSON().value("message", ""),
            "Apps may not open files in encrypted folders on this server: an administrator turned it off.");
  EXPECT_EQ(sql("SELECT count(*) FROM audit_log WHERE action = 'app_plugin.e2e_read'"), "1");
  ASSERT_EQ(setPlaintext("true"), "200");
  EXPECT_EQ(read("e2eapp", "grid", "path=Files://safe/s.csv&e2e=1").status, 200);

  // A vault's files are the browser's alone, grant and setting or not.
  Seen vault = read("e2eapp", "grid", "path=Files://vault/v.csv&e2e=1");
  EXPECT_EQ(vault.status, 403) << vault.body;
  ASSERT_TRUE(vault.JSON().is_object()) << vault.head << vault.body;
  EXPECT_EQ(vault.JSON().value("error", ""), "encrypted");
  EXPECT_EQ(vault.JSON()["params"].value("name", ""), "vault/v.csv") << vault.body;
  EXPECT_NE(vault.JSON().value("message", "").find("it is in a vault"), std::string::npos) << vault.body;
}

// With apps switched off every read says so, and the new-document list of
// the capabilities has no app types.
TEST(AppUIReadOff, AppsSwitchedOffAnswerDisabled) {
  FmServer srv("app_ui_read_off");
  srv.Write("files/docs/t.csv", "a,b\n");
  srv.Start({}, {"TAVMO_APP_PLUGINS_DISABLED=1"});
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  const std::string admin = srv.SignIn("admin");
  auto off = srv.Get("/api/files/plugins/ui/testapp/grid/read?path=Files://docs/t.csv", admin);
  EXPECT_EQ(off.status, 404) << off.body;
  json body = json::parse(off.body, nullptr, false);
  ASSERT_TRUE(body.is_object()) << off.body;
  EXPECT_EQ(body.value("error", ""), "app_plugins_disabled");
  EXPECT_EQ(body.value("message", ""), "Apps are turned off on this server.");
  auto caps = srv.Get("/api/capabilities", admin);
  ASSERT_EQ(caps.status, 200) << caps.body;
  json c = json::parse(caps.body, nullptr, false);
  ASSERT_TRUE(c.contains("newdoc_types")) << caps.body;
  ASSERT_FALSE(c["newdoc_types"].empty());
  for (const auto& t : c["newdoc_types"]) EXPECT_NE(t.value("group", ""), "app") << t.dump();
}

}  // namespace appuiread

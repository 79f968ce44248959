// test-peer: wasm
//
// App interfaces save files through the server, on the real executable
// with curl: over the file they opened when the version they read still
// holds (the old bytes kept as a version, one audit row), or as a new file
// in a folder; refusals name the grant, version, name, kind, quota or
// storage at fault and write nothing. Bodies of unknown length are
// spooled first and held to the same limits.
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

namespace appuisave {

namespace fs = std::filesystem;
using namespace tavmo;
using namespace std::chrono_literals;
using nlohmann::json;
using testproc::FmServer;

struct Seen : testproc::CurlAnswer {
  json JSON() const { return json::parse(body, nullptr, false); }
};

// An app with one interface view "edit" for CSV and text files; writes
// adds the files:write grant.
json saveManifest(const std::string& name, bool writes) {
  json perms = json::array({"files:read"});
  if (writes) perms.push_back("files:write");
  return json{{"manifest_version", 1},
              {"name", name},
              {"version", "1.0.0"},
              {"label", {{"en", name}}},
              {"permissions", perms},
              {"ui", json::object()},
              {"views", json::array({json{{"id", "edit"},
                                          {"label", {{"en", "Edit"}}},
                                          {"placement", "viewer"},
                                          {"applies", {{"kind", "file"}, {"ext", {"csv", "txt"}}}},
                                          {"ui", "index.html"}}})}};
}

const std::string kWindowsCSV = "Name;Caf\xE9\r\nx;1\r\ny;2\r\n";

class AppUISave : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    srv_ = new FmServer("app_ui_save");
    srv_->Write("files/docs/t.txt", "old words\n");
    srv_->Write("files/docs/w.csv", kWindowsCSV);
    srv_->Write("files/docs/q.txt", "q\n");
    srv_->Write("files/docs/keep.txt", "keep\n");
    srv_->Write("ro/r.txt", "read only\n");
    srv_->Start({FmServer::AccountRow("jay@save.test", "jay", "user"),
                 FmServer::AccountRow("quin@save.test", "quin", "user"),
                 "UPDATE users SET quota_bytes = 1048576 WHERE username = 'quin'",
                 FmServer::StorageRow("ro", srv_->root() / "ro", false),
                 "UPDATE storages SET read_only = 1 WHERE name = 'ro'"});
    if (::testing::Test::HasFatalFailure()) return;
    srv_->Signal(SIGTERM);
    srv_->AwaitExit();
    const fs::path work = srv_->root() / "work";
    fs::create_directories(work / "ui");
    std::ofstream(work / "ui" / "index.html") << "<!DOCTYPE html>\n<html><body>edit</body></html>\n";
    auto zipped = testcli::Run("/bin/sh", {"-c", "cd '" + (work / "ui").string() + "' && zip -q -X -r ../ui.zip ."},
                               {"PATH=/usr/bin:/bin"}, "", 60s);
    ASSERT_EQ(zipped.code, 0) << zipped.err;
    for (bool writes : {true, false}) {
      const std::string name = writes ? "testapp" : "reader";
      const fs::path manifest = work / (name + ".json");
      std::ofstream(manifest) << saveManifest(name, writes).dump();
      std::vector<std::string> args = {"install", srv_->data().string(), "--manifest", manifest.string(),
                                       "--ui", (work / "ui.zip").string(), "--grant", "ui",
                                       "--grant", "ui-viewer:.csv", "--grant", "ui-viewer:.txt",
                                       "--grant", "files:read"};
      if (writes) args.insert(args.end(), {"--grant", "files:write"});
      auto r = testcli::Run(APPTOOL, args, {"PATH=/usr/bin:/bin", "TAVMO_TEST_TMP=" + work.string()}, "", 120s);
      ASSERT_EQ(r.code, 0) << name << ": " << r.out << r.err;
    }
    srv_->Relaunch();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    admin_ = new std::string(srv_->SignIn("admin"));
    j_ = new std::string(srv_->SignIn("jay"));
    q_ = new std::string(srv_->SignIn("quin"));
    for (const char* f : {"Files://", "Files://docs"}) srv_->List(*admin_, f);
  }
  static void TearDownTestSuite() {
    delete admin_;
    delete j_;
    delete q_;
    delete srv_;
    srv_ = nullptr;
  }

  static std::string url(const std::string& app, const std::string& verb, const std::string& query) {
    return "http://127.0.0.1:" + std::to_string(srv_->port()) + "/api/files/plugins/ui/" + app + "/edit/" + verb +
           "?" + query;
  }
  // PUT the file's bytes to the save of app with the query; chunked: of
  // no declared length.
  static Seen save(const std::string& query, const fs::path& body, const std::string& app = "testapp",
                   const std::string& cookie = "", bool chunked = false) {
    const std::string& who = cookie.empty() ? *j_ : cookie;
    std::vector<std::string> args = {"-s", "-i", "--max-time", "120", "-X", "PUT", "-H", who.substr(0, who.size() - 2),
                                     "--data-binary", "@" + body.string(), "-H", "Expect:"};
    if (chunked) args.insert(args.end(), {"-H", "Transfer-Encoding: chunked"});
    args.push_back(url(app, "save", query));
    auto r = testcli::Run("/usr/bin/curl", args, {"PATH=/usr/bin:/bin"}, "", 150s);
    EXPECT_EQ(r.code, 0) << r.err;
    return Seen{testproc::ParseCurlAnswer(r.out)};
  }
  static Seen read(const std::string& query) {
    auto r = testcli::Run("/usr/bin/curl",
                          {"-s", "-i", "--max-time", "60", "-H", j_->substr(0, j_->size() - 2), url("testapp", "read", query)},
                          {"PATH=/usr/bin:/bin"}, "", 90s);
    EXPECT_EQ(r.code, 0) << r.err;
    return Seen{testproc::ParseCurlAnswer(r.out)};
  }
  static fs::path body(const std::string& name, const std::string& bytes) {
    const fs::path p = srv_->root() / "bodies" / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  static std::string disk(const std::string& rel) {
    std::ifstream in(srv_->root() / rel, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static std::string sql(const std::string& q) {
    std::string s = srv_->SQL(q);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }
  static std::string saves() { return sql("SELECT count(*) FROM audit_log WHERE action = 'app_plugin.ui_save'"); }

  static FmServer* srv_;
  static std::string* admin_;
  static std::string* j_;
  static std::string* q_;
};
FmServer* AppUISave::srv_ = nullptr;
std::string* AppUISave::admin_ = nullptr;
std::string* AppUISave::j_ = nullptr;
std::string* AppUISave::q_ = nullptr;

TEST_F(AppUISave, ASaveOverTheFileKeepsTheOldBytesAsAVersionAndIsAudited) {
  Seen opened = read("path=Files://docs/t.txt");
  ASSERT_EQ(opened.status, 200) << opened.body;
  const std::string v = opened.Header("x-tavmo-version");
  ASSERT_FALSE(v.empty());
  const std::string before = saves();
  const std::string edit = "new words, longer than before\n";
  Seen s = save("path=Files://docs/t.txt&expect=" + v, body("new.txt", edit));
  ASSERT_EQ(s.status, 200) << s.body;
  json j = s.JSON();
  EXPECT_EQ(j.value("saved", false), true);
  EXPECT_EQ(j.value("path", ""), "Files://docs/t.txt");
  EXPECT_EQ(j.value("name", ""), "t.txt");
  EXPECT_EQ(j.value("size", -1), static_cast<int64_t>(edit.size()));
  ASSERT_TRUE(j.contains("modified")) << s.body;
  EXPECT_FALSE(j.contains("conflict"));
  EXPECT_FALSE(j.contains("beside"));
  EXPECT_EQ(disk("files/docs/t.txt"), edit);
  // The version a new read gives is what the answer told.
  Seen again = read("path=Files://docs/t.txt");
  EXPECT_EQ(again.Header("x-tavmo-version"), std::to_string(edit.size()) + ":" + std::to_string(j.value("modified", int64_t{0})));

  EXPECT_EQ(std::stoi(saves()), std::stoi(before) + 1);
  json meta = json::parse(sql("SELECT metadata_json FROM audit_log WHERE action = 'app_plugin.ui_save' ORDER BY id DESC LIMIT 1"),
                          nullptr, false);
  EXPECT_EQ(meta.value("how", ""), "version") << meta.dump();
  EXPECT_EQ(meta.value("path", ""), "docs/t.txt");
  EXPECT_EQ(meta.value("size", -1), static_cast<int64_t>(edit.size()));
  EXPECT_EQ(sql("SELECT target_type || ' ' || target_id FROM audit_log WHERE action = 'app_plugin.ui_save' "
                "ORDER BY id DESC LIMIT 1"),
            "app_plugin testapp");
  EXPECT_EQ(sql("SELECT v.size FROM node_versions v JOIN nodes n ON n.id = v.node_id WHERE n.name = 't.txt' "
                "ORDER BY v.id DESC LIMIT 1"),
            std::to_string(std::string("old words\n").size()));

  // The version read before that save no longer holds: nothing written.
  Seen stale = save("path=Files://docs/t.txt&expect=" + v, body("stale.txt", "lost\n"));
  EXPECT_EQ(stale.status, 412) << stale.body;
  EXPECT_EQ(stale.JSON().value("error", ""), "changed");
  EXPECT_NE(stale.JSON().value("message", "").find("docs/t.txt"), std::string::npos) << stale.body;
  EXPECT_EQ(disk("files/docs/t.txt"), edit);
  // No expect: the save goes over whatever is there; path wins over name.
  Seen plain = save("path=Files://docs/t.txt&dir=Files://docs&name=other.txt", body("plain.txt", "plain\n"));
  EXPECT_EQ(plain.status, 200) << plain.body;
  EXPECT_EQ(disk("files/docs/t.txt"), "plain\n");
  EXPECT_FALSE(fs::exists(srv_->root() / "files/docs/other.txt"));
}

TEST_F(AppUISave, ASaveOfUnknownLengthIsSpooledAndHeldToTheSameRules) {
  Seen s = save("path=Files://docs/q.txt", body("chunked.txt", "sent in chunks\n"), "testapp", "", true);
  ASSERT_EQ(s.status, 200) << s.body;
  EXPECT_EQ(s.JSON().value("size", -1), 15);
  EXPECT_EQ(disk("files/docs/q.txt"), "sent in chunks\n");
}

TEST_F(AppUISave, ACSVSaveOverTheFileKeepsItsDialect) {
  Seen s = save("path=Files://docs/w.csv", body("w.csv", "Name,Caf\xC3\xA9\nx,1\ny,3\n"));
  ASSERT_EQ(s.status, 200) << s.body;
  EXPECT_EQ(disk("files/docs/w.csv"), "Name;Caf\xE9\r\nx;1\r\ny;3\r\n");
  EXPECT_EQ(s.JSON().value("size", -1), static_cast<int64_t>(disk("files/docs/w.csv").size()));
  Seen bad = save("path=Files://docs/w.csv&csv_delimiter=%3B%3B", body("w2.csv", "a,b\n"));
  EXPECT_EQ(bad.status, 400) << bad.body;
  EXPECT_EQ(bad.JSON().value("error", ""), "csv_declaration");
  // A character the file's code page has no byte for.
  Seen euro = save("path=Files://docs/w.csv", body("w3.csv", "Name,Caf\xC3\xA9\nx,\xE2\x9C\x93\n"));
  EXPECT_EQ(euro.status, 422) << euro.body;
  EXPECT_EQ(euro.JSON().value("error", ""), "csv_encoding");
  EXPECT_EQ(disk("files/docs/w.csv"), "Name;Caf\xE9\r\nx;1\r\ny;3\r\n");
}

TEST_F(AppUISave, ANewFileIsWrittenInTheFolderUnderAFreeName) {
  const std::string before = saves();
  Seen s = save("dir=Files://docs&name=made.txt&expect=none", body("made.txt", "made\n"));
  ASSERT_EQ(s.status, 201) << s.body;
  json j = s.JSON();
  EXPECT_EQ(j.value("path", ""), "Files://docs/made.txt");
  EXPECT_EQ(j.value("name", ""), "made.txt");
  EXPECT_EQ(j.value("size", -1), 5);
  EXPECT_EQ(disk("files/docs/made.txt"), "made\n");
  EXPECT_EQ(std::stoi(saves()), std::stoi(before) + 1);
  json meta = json::parse(sql("SELECT metadata_json FROM audit_log WHERE action = 'app_plugin.ui_save' ORDER BY id DESC LIMIT 1"),
                          nullptr, false);
  EXPECT_EQ(meta.value("how", ""), "new") << meta.dump();

  // The name taken: the next free one, as the answer says.
  Seen twice = save("dir=Files://docs&name=made.txt", body("made2.txt", "second\n"));
  ASSERT_EQ(twice.status, 201) << twice.body;
  const std::string name = twice.JSON().value("name", "");
  EXPECT_NE(name, "made.txt");
  EXPECT_EQ(twice.JSON().value("path", ""), "Files://docs/" + name);
  EXPECT_EQ(disk("files/docs/" + name), "second\n");
  EXPECT_EQ(disk("files/docs/made.txt"), "made\n");

  // A name of 255 bytes is a name; 256 is not.
  const std::string longest = std::string(251, 'n') + ".txt";
  Seen at = save("dir=Files://docs&name=" + longest, body("long.txt", "long\n"));
  EXPECT_EQ(at.status, 201) << at.body;
  EXPECT_EQ(disk("files/docs/" + longest), "long\n");
  Seen over = save("dir=Files://docs&name=n" + longest, body("long.txt", "long\n"));
  EXPECT_EQ(over.status, 400) << over.body;
  EXPECT_EQ(over.JSON().value("error", ""), "bad_name");
}

TEST_F(AppUISave, RefusedSavesNameWhatIsAtFaultAndWriteNothing) {
  const fs::path edit = body("refused.txt", "should not land\n");
  struct Case {
    const char* what;
    std::string app, query, cookie;
    int status;
    std::string error, message;
  };
  const std::vector<Case> cases = {
      {"no files:write", "reader", "path=Files://docs/keep.txt", "", 403, "not_granted", ""},
      {"expect none on a file", "testapp", "path=Files://docs/keep.txt&expect=none", "", 412, "changed", ""},
      {"expect not a version", "testapp", "path=Files://docs/keep.txt&expect=5:x", "", 412, "changed", ""},
      {"expect another size", "testapp", "path=Files://docs/keep.txt&expect=99:1", "", 412, "changed", ""},
      {"a missing file", "testapp", "path=Files://docs/gone.txt", "", 404, "file not found", ""},
      {"a folder", "testapp", "path=Files://docs", "", 404, "file not found", ""},
      {"an unknown storage", "testapp", "path=Nowhere://a.txt", "", 400, "bad_path", ""},
      {"no folder", "testapp", "name=x.txt", "", 400, "bad_name", ""},
      {"no name", "testapp", "dir=Files://docs&name=%20", "", 400, "bad_name", ""},
      {"a name with a separator", "testapp", "dir=Files://docs&name=a%5Cb.txt", "", 400, "bad_name", ""},
      {"a dot-dot name", "testapp", "dir=Files://docs&name=..", "", 400, "bad_name", ""},
      {"a kind the view does not save", "testapp", "dir=Files://docs&name=x.bin", "", 422, "not_applicable", ""},
      {"a read-only storage", "testapp", "path=ro://r.txt", "", 409, "read_only", "This storage is read-only."},
      {"not built: beside", "testapp", "path=Files://docs/keep.txt&beside=DOCX%20", "", 501, "not_implemented", ""},
      {"beside no office format", "testapp", "path=Files://docs/keep.txt&beside=txt", "", 400, "bad_request", ""},
      {"conflict not copy", "testapp", "path=Files://docs/keep.txt&conflict=Copy", "", 400, "bad_request", ""},
      {"conflict empty", "testapp", "path=Files://docs/keep.txt&conflict=", "", 400, "bad_request", ""},
      {"not built: chunks", "testapp", "path=Files://docs/keep.txt&chunk=start", "", 501, "not_implemented", ""},
      {"not built: conflict copies", "testapp", "path=Files://docs/keep.txt&conflict=copy", "", 501, "not_implemented", ""},
      {"not built: the end-to-end door", "testapp", "path=Files://docs/keep.txt&e2e=1", "", 501, "not_implemented", ""},
  };
  const std::string before = saves();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Seen s = save(c.query, edit, c.app, c.cookie);
    EXPECT_EQ(s.status, c.status) << s.body;
    EXPECT_EQ(s.JSON().value("error", ""), c.error) << s.body;
    if (!c.message.empty()) {
      EXPECT_EQ(s.JSON().value("message", ""), c.message) << s.body;
    }
  }
  EXPECT_EQ(disk("files/docs/keep.txt"), "keep\n");
  EXPECT_EQ(disk("ro/r.txt"), "read only\n");
  EXPECT_FALSE(fs::exists(srv_->root() / "files/docs/x.txt"));
  EXPECT_FALSE(fs::exists(srv_->root() / "files/docs/x.bin"));
  EXPECT_EQ(saves(), before);
}

TEST_F(AppUISave, AQuotaTooSmallForTheSaveRefusesItBeforeAByteLands) {
  const std::string big(2 << 20, 'q');
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "unknown length" : "declared length");
    Seen s = save("dir=Files://docs&name=big.txt", body("big.txt", big), "testapp", *q_, chunked);
    EXPECT_EQ(s.status, 507) << s.body;
    EXPECT_EQ(s.JSON().value("error", ""), "quota_exceeded") << s.body;
    EXPECT_FALSE(fs::exists(srv_->root() / "files/docs/big.txt"));
  }
  // Within it the same person saves; a save over a file that adds less
  // than what is left passes though the whole file would not fit again.
  const std::string most(700 << 10, 'm');
  Seen first = save("dir=Files://docs&name=most.txt", body("most.txt", most), "testapp", *q_);
  ASSERT_EQ(first.status, 201) << first.body;
  Seen shrunk = save("path=Files://docs/most.txt", body("less.txt", most.substr(100)), "testapp", *q_);
  EXPECT_EQ(shrunk.status, 200) << shrunk.body;
  EXPECT_EQ(disk("files/docs/most.txt"), most.substr(100));
  Seen grown = save("path=Files://docs/most.txt", body("more.txt", most + most), "testapp", *q_);
  EXPECT_EQ(grown.status, 507) << grown.body;
  EXPECT_EQ(disk("files/docs/most.txt"), most.substr(100));
}

}  // namespace appuisave

// test-peer: wasm
//
// App interfaces save files through the server, on the real executable
// with curl: over the file they opened when the version they read still
// holds (the old bytes kept as a version, one audit row), or as a new file
// in a folder; beside the file in another office format, or as a conflict
// copy when the file changed meanwhile (the person told in the bell); in
// parts gathered by a chunk session, which a client gone, a part too
// large, a failed final save or a killed server ends; and through the
// end-to-end door, which takes only ciphertext into an encrypted folder.
// Refusals name the grant, version, name, kind, quota or storage at fault
// and write nothing. Bodies of unknown length are spooled first and held
// to the same limits.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/cli_run.h"
#include "support/curl_answer.h"
#include "support/fm_server.h"
#include "support/within.h"

namespace appuisave {

namespace fs = std::filesystem;
using namespace tavmo;
using namespace std::chrono_literals;
using nlohmann::json;
using testproc::FmServer;

struct Seen : testproc::CurlAnswer {
  json JSON() const { return json::parse(body, nullptr, false); }
};

// An app with one interface view "edit" for CSV, text and Word files;
// writes adds the files:write grant.
json saveManifest(const std::string& name, bool writes, bool e2e = false) {
  json perms = json::array({"files:read"});
  if (writes) perms.push_back("files:write");
  json m{{"manifest_version", 1},
              {"name", name},
              {"version", "1.0.0"},
              {"label", {{"en", name}}},
              {"permissions", perms},
              {"ui", json::object()},
              {"views", json::array({json{{"id", "edit"},
                                          {"label", {{"en", "Edit"}}},
                                          {"placement", "viewer"},
                                          {"applies", {{"kind", "file"}, {"ext", {"csv", "txt", "doc", "docx"}}}},
                                          {"ui", "index.html"}}})}};
  if (e2e) m["encrypted_folders"] = {{"open", true}};
  return m;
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
    srv_->Write("files/docs/letter.doc", "the old letter");
    srv_->Write("files/docs/memo.txt", "memo as it was\n");
    srv_->Write("ro/r.txt", "read only\n");
    srv_->Write("files/safe/.tavmo-e2e.json", "{\"v\":2}");
    srv_->Write("files/safe/s.txt", std::string("tavmoe2e\x02") + "sealed bytes");
    srv_->Write("files/loose/x.tve", "tavmotve sealed\n");
    srv_->Write("team/docs/memo.doc", "jay may change this letter");
    // A storage on another file system than the server's spools, where
    // there is one: a spool cannot be linked into it.
    std::vector<std::string> elsewhere;
    struct stat shm {}, own {};
    if (::stat("/dev/shm", &shm) == 0 && S_ISDIR(shm.st_mode) && ::stat(srv_->root().c_str(), &own) == 0 &&
        shm.st_dev != own.st_dev) {
      const fs::path dir = fs::path("/dev/shm") / ("app_ui_save_" + std::to_string(::getpid()));
      std::error_code ec;
      fs::remove_all(dir, ec);
      if (fs::create_directories(dir, ec) && !ec) {
        shm_ = new fs::path(dir);
        elsewhere.push_back(FmServer::StorageRow("Shm", dir, false));
      }
    }
    std::vector<std::string> setup = {FmServer::AccountRow("jay@save.test", "jay", "user"),
                                      FmServer::AccountRow("quin@save.test", "quin", "user"),
                     "UPDATE users SET quota_bytes = 1048576 WHERE username = 'quin'",
                     FmServer::StorageRow("ro", srv_->root() / "ro", false),
                     "UPDATE storages SET read_only = 1 WHERE name = 'ro'",
                     // Jay may change one file of Team, and make nothing beside it.
                     FmServer::StorageRow("Team", srv_->root() / "team", true),
                     "INSERT INTO file_grants (storage_id, path_prefix, is_dir, user_id, level) SELECT s.id, "
                     "'docs/memo.doc', 0, u.id, 'editor' FROM storages s, users u WHERE s.name = 'Team' AND "
                     "u.username = 'jay'"};
    setup.insert(setup.end(), elsewhere.begin(), elsewhere.end());
    srv_->Start(setup);
    if (::testing::Test::HasFatalFailure()) return;
    srv_->Signal(SIGTERM);
    srv_->AwaitExit();
    const fs::path work = srv_->root() / "work";
    fs::create_directories(work / "ui");
    std::ofstream(work / "ui" / "index.html") << "<!DOCTYPE html>\n<html><body>edit</body></html>\n";
    auto zipped = testcli::Run("/bin/sh", {"-c", "cd '" + (work / "ui").string() + "' && zip -q -X -r ../ui.zip ."},
                               {"PATH=/usr/bin:/bin"}, "", 60s);
    ASSERT_EQ(zipped.code, 0) << zipped.err;
    for (const std::string name : {"testapp", "reader", "e2eapp"}) {
      const bool writes = name != "reader", e2e = name == "e2eapp";
      const fs::path manifest = work / (name + ".json");
      std::ofstream(manifest) << saveManifest(name, writes, e2e).dump();
      std::vector<std::string> args = {"install", srv_->data().string(), "--manifest", manifest.string(),
                                       "--ui", (work / "ui.zip").string(), "--grant", "ui",
                                       "--grant", "ui-viewer:.csv", "--grant", "ui-viewer:.txt", "--grant", "ui-viewer:.doc", "--grant", "ui-viewer:.docx",
                                       "--grant", "files:read"};
      if (writes) args.insert(args.end(), {"--grant", "files:write"});
      if (e2e) args.insert(args.end(), {"--grant", "files:e2e-plaintext"});
      auto r = testcli::Run(APPTOOL, args, {"PATH=/usr/bin:/bin", "TAVMO_TEST_TMP=" + work.string()}, "", 120s);
      ASSERT_EQ(r.code, 0) << name << ": " << r.out << r.err;
    }
    srv_->Relaunch();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    admin_ = new std::string(srv_->SignIn("admin"));
    j_ = new std::string(srv_->SignIn("jay"));
    q_ = new std::string(srv_->SignIn("quin"));
    for (const char* f : {"Files://", "Files://docs", "Files://safe", "Files://loose"}) srv_->List(*admin_, f);
  }
  static void TearDownTestSuite() {
    delete admin_;
    delete j_;
    delete q_;
    delete srv_;
    srv_ = nullptr;
    if (shm_ != nullptr) {
      std::error_code ec;
      fs::remove_all(*shm_, ec);
      delete shm_;
      shm_ = nullptr;
    }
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
  // The metadata of the newest audit row of an action.
  static json lastAuditMeta(const std::string& action) {
    return json::parse(sql("SELECT metadata_json FROM audit_log WHERE action = '" + action + "' ORDER BY id DESC LIMIT 1"),
                       nullptr, false);
  }
  static std::string saves() { return sql("SELECT count(*) FROM audit_log WHERE action = 'app_plugin.ui_save'"); }

  static FmServer* srv_;
  static fs::path* shm_;
  static std::string* admin_;
  static std::string* j_;
  static std::string* q_;
};
FmServer* AppUISave::srv_ = nullptr;
fs::path* AppUISave::shm_ = nullptr;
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
  EXPECT_EQ(j.value("version", ""), again.Header("x-tavmo-version")) << s.body;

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
  // The version the save answered is the one the next save expects.
  Seen next = save("path=Files://docs/t.txt&expect=" + j.value("version", ""), body("next.txt", "next words\n"));
  ASSERT_EQ(next.status, 200) << next.body;
  EXPECT_EQ(disk("files/docs/t.txt"), "next words\n");
  Seen third = save("path=Files://docs/t.txt&expect=" + next.JSON().value("version", ""), body("third.txt", "3\n"));
  EXPECT_EQ(third.status, 200) << third.body;
  // No expect: the save goes over whatever is there (a co-editing session
  // nobody holds changes nothing); path wins over name.
  Seen plain = save("path=Files://docs/t.txt&dir=Files://docs&name=other.txt&coedit=nosuch&client=c&token=t",
                    body("plain.txt", "plain\n"));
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
  // The version told is that of the bytes kept, not of those sent.
  EXPECT_EQ(s.JSON().value("version", ""), read("path=Files://docs/w.csv").Header("x-tavmo-version")) << s.body;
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
      {"a co-editing session nobody holds leaves it to expect", "testapp",
       "path=Files://docs/keep.txt&coedit=nosuch&client=c&token=t&through=1&expect=99:1", "", 412, "changed", ""},
      {"a missing file", "testapp", "path=Files://docs/gone.txt", "", 404, "file not found", ""},
      {"a folder", "testapp", "path=Files://docs", "", 404, "file not found", ""},
      {"an unknown storage", "testapp", "path=Nowhere://a.txt", "", 400, "bad_path", ""},
      {"no folder", "testapp", "name=x.txt", "", 400, "bad_name", ""},
      {"no name", "testapp", "dir=Files://docs&name=%20", "", 400, "bad_name", ""},
      {"a name with a separator", "testapp", "dir=Files://docs&name=a%5Cb.txt", "", 400, "bad_name", ""},
      {"a dot-dot name", "testapp", "dir=Files://docs&name=..", "", 400, "bad_name", ""},
      {"a kind the view does not save", "testapp", "dir=Files://docs&name=x.bin", "", 422, "not_applicable", ""},
      {"a read-only storage", "testapp", "path=ro://r.txt", "", 409, "read_only", "This storage is read-only."},
      {"beside no office format", "testapp", "path=Files://docs/keep.txt&beside=txt", "", 400, "bad_request", ""},
      {"conflict not copy", "testapp", "path=Files://docs/keep.txt&conflict=Copy", "", 400, "bad_request", ""},
      {"conflict empty", "testapp", "path=Files://docs/keep.txt&conflict=", "", 400, "bad_request", ""},
      {"chunks without a folder", "testapp", "chunk=start&name=x.txt", "", 400, "bad_name", ""},
      {"a session nobody opened", "testapp", "path=Files://docs/keep.txt&session=abc&offset=0", "", 404, "not_found", ""},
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

TEST_F(AppUISave, ASaveInAnotherFormatGoesBesideTheFileAndLeavesItAsItWas) {
  const std::string docx = std::string("PK\x03\x04", 4) + "word document parts";
  // What the app sent is no office package: refused before anything is
  // written, a body too short to tell included.
  for (const std::string& bytes : {std::string("plain text, not a package"), std::string("PK")}) {
    SCOPED_TRACE(bytes);
    Seen bad = save("path=Files://docs/letter.doc&beside=DOCX%20", body("bad.docx", bytes));
    EXPECT_EQ(bad.status, 422) << bad.body;
    EXPECT_EQ(bad.JSON().value("error", ""), "not_applicable");
    EXPECT_NE(bad.JSON().value("message", "").find("DOCX"), std::string::npos) << bad.body;
    EXPECT_FALSE(fs::exists(srv_->root() / "files/docs/letter.docx"));
  }

  const std::string before = saves();
  Seen s = save("path=Files://docs/letter.doc&beside=DOCX%20", body("good.docx", docx));
  ASSERT_EQ(s.status, 200) << s.body;
  json j = s.JSON();
  EXPECT_EQ(j.value("beside", false), true) << s.body;
  EXPECT_FALSE(j.contains("conflict"));
  EXPECT_EQ(j.value("path", ""), "Files://docs/letter.docx");
  EXPECT_EQ(j.value("name", ""), "letter.docx");
  EXPECT_EQ(j.value("size", -1), static_cast<int64_t>(docx.size()));
  EXPECT_TRUE(j.contains("modified")) << s.body;
  // Beside the file: no version of the file the page has open.
  EXPECT_FALSE(j.contains("version")) << s.body;
  EXPECT_EQ(disk("files/docs/letter.docx"), docx);
  EXPECT_EQ(disk("files/docs/letter.doc"), "the old letter");
  EXPECT_EQ(std::stoi(saves()), std::stoi(before) + 1);
  EXPECT_EQ(lastAuditMeta("app_plugin.ui_save").value("how", ""), "beside");
  EXPECT_EQ(lastAuditMeta("app_plugin.ui_save").value("path", ""), "docs/letter.docx");
  // The office save's own row, and the catalogue row of the new file.
  EXPECT_EQ(lastAuditMeta("file.app_saved_beside").value("original", ""), "/docs/letter.doc");
  EXPECT_EQ(sql("SELECT size FROM nodes WHERE name = 'letter.docx' AND deleted_at IS NULL"), std::to_string(docx.size()));
  // The person is told where the edit went, in the bell, in each language.
  EXPECT_TRUE(testproc::Within(60s, [] {
    return sql("SELECT json_extract(n.meta_json, '$.title_tr') FROM notifications n JOIN users u ON u.id = n.user_id "
               "WHERE u.username = 'jay' AND json_extract(n.meta_json, '$.title_en') = "
               "'Your edit was saved as letter.docx'") == "Düzenlemeniz letter.docx olarak kaydedildi";
  })) << sql("SELECT event || '|' || coalesce(user_id, '-') || '|' || meta_json FROM notifications");

  // Saved again: beside it on the next free name, the first copy kept.
  Seen again = save("path=Files://docs/letter.doc&beside=docx", body("good2.docx", docx + " again"));
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.JSON().value("name", ""), "letter (2).docx");
  EXPECT_EQ(disk("files/docs/letter (2).docx"), docx + " again");
  EXPECT_EQ(disk("files/docs/letter.docx"), docx);

}

TEST_F(AppUISave, AnEditThatLostTheVersionCheckIsKeptAsAConflictCopy) {
  Seen opened = read("path=Files://docs/memo.txt");
  ASSERT_EQ(opened.status, 200) << opened.body;
  const std::string v = opened.Header("x-tavmo-version");
  // Someone else changes the file meanwhile.
  Seen other = save("path=Files://docs/memo.txt", body("other.txt", "the other change, longer\n"));
  ASSERT_EQ(other.status, 200) << other.body;

  const std::string before = saves();
  Seen s = save("path=Files://docs/memo.txt&conflict=copy&expect=" + v, body("mine.txt", "my edit\n"));
  ASSERT_EQ(s.status, 200) << s.body;
  json j = s.JSON();
  const std::string name = j.value("conflict", "");
  EXPECT_TRUE(name.starts_with("memo.tavmo-conflict-") && name.ends_with(".txt")) << s.body;
  EXPECT_EQ(name.size(), std::string("memo.tavmo-conflict-20261231T000000.txt").size()) << name;
  EXPECT_EQ(j.value("name", ""), name);
  EXPECT_EQ(j.value("path", ""), "Files://docs/" + name);
  EXPECT_FALSE(j.contains("beside"));
  EXPECT_EQ(disk("files/docs/" + name), "my edit\n");
  EXPECT_EQ(disk("files/docs/memo.txt"), "the other change, longer\n");
  EXPECT_EQ(std::stoi(saves()), std::stoi(before) + 1);
  EXPECT_EQ(lastAuditMeta("app_plugin.ui_save").value("how", ""), "conflict");
  EXPECT_TRUE(testproc::Within(60s, [] {
        return sql("SELECT count(*) FROM notifications n JOIN users u ON u.id = n.user_id WHERE u.username = 'jay' AND "
                   "json_extract(n.meta_json, '$.title_en') = 'memo.txt changed while you were editing it'") != "0";
  })) << sql("SELECT event || '|' || coalesce(user_id, '-') || '|' || meta_json FROM notifications");

  // A conflict copy of a Word file saved in another format takes that
  // format's extension; its body is taken as it came.
  Seen doc = save("path=Files://docs/letter.doc&conflict=copy&beside=docx&expect=none", body("c.docx", "any bytes"));
  ASSERT_EQ(doc.status, 200) << doc.body;
  const std::string copied = doc.JSON().value("conflict", "");
  EXPECT_TRUE(copied.starts_with("letter.tavmo-conflict-") && copied.ends_with(".docx")) << doc.body;
  EXPECT_EQ(disk("files/docs/" + copied), "any bytes");
  EXPECT_EQ(disk("files/docs/letter.doc"), "the old letter");

  // Where the person may change the file but create nothing beside it,
  // neither a file in another format nor a conflict copy is made.
  const fs::path docx = body("denied.docx", std::string("PK\x03\x04", 4) + "parts");
  struct Denied {
    const char* what;
    std::string query, message;
  };
  for (const Denied& c : std::vector<Denied>{
           {"another format", "path=Team://docs/memo.doc&beside=docx", "you cannot create files in this folder"},
           {"a conflict copy", "path=Team://docs/memo.doc&conflict=copy&expect=none",
            "you cannot create files in its folder"},
       }) {
    SCOPED_TRACE(c.what);
    Seen refused = save(c.query, docx);
    EXPECT_EQ(refused.status, 403) << refused.body;
    EXPECT_EQ(refused.JSON().value("error", ""), "permission_denied") << refused.body;
    EXPECT_NE(refused.JSON().value("message", "").find(c.message), std::string::npos) << refused.body;
    EXPECT_EQ(refused.JSON()["params"].value("name", ""), "Team://docs/memo.doc") << refused.body;
  }
  EXPECT_EQ(disk("team/docs/memo.doc"), "jay may change this letter");
  EXPECT_EQ(std::distance(fs::directory_iterator(srv_->root() / "team/docs"), fs::directory_iterator()), 1);
  // Over the file itself the save goes.
  Seen over = save("path=Team://docs/memo.doc", body("memo.doc", "changed by jay"));
  EXPECT_EQ(over.status, 200) << over.body;

  // A conflict copy is held to the quota of the person saving.
  const std::string big(2 << 20, 'c');
  Seen full = save("path=Files://docs/memo.txt&conflict=copy&expect=none", body("big.txt", big), "testapp", *q_);
  EXPECT_EQ(full.status, 507) << full.body;
  EXPECT_EQ(sql("SELECT count(*) FROM nodes WHERE name LIKE 'memo.tavmo-conflict-%' AND deleted_at IS NULL"), "1");
}

TEST_F(AppUISave, TheEndToEndDoorTakesOnlyCiphertextIntoAnEncryptedFolder) {
  const std::string sealed = std::string("tavmoe2e\x02") + "new sealed bytes";
  const fs::path cipher = body("sealed.bin", sealed);
  const fs::path plain = body("plain.bin", "not sealed at all");
  struct Case {
    const char* what;
    std::string app, query;
    const fs::path* body;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no door: the folder is encrypted", "testapp", "path=Files://safe/s.txt", &cipher, 403, "encrypted"},
      {"e2e other than 1 is no door", "e2eapp", "path=Files://safe/s.txt&e2e=true", &cipher, 403, "encrypted"},
      {"the app lacks the grant", "testapp", "path=Files://safe/s.txt&e2e=1", &cipher, 403, "not_granted"},
      {"a path outside encrypted folders", "e2eapp", "path=Files://docs/keep.txt&e2e=1", &cipher, 409, "changed"},
      {"an encrypted single file", "e2eapp", "path=Files://loose/x.tve&e2e=1", &cipher, 403, "encrypted"},
      {"a body that is not ciphertext", "e2eapp", "path=Files://safe/s.txt&e2e=1", &plain, 422, "not_encrypted"},
      {"another format beside it", "e2eapp", "path=Files://safe/s.txt&e2e=1&beside=docx", &cipher, 422, "encrypted"},
      {"no conflict copy through the door", "e2eapp", "path=Files://safe/s.txt&e2e=1&conflict=copy&expect=1:1",
       &cipher, 412, "changed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Seen s = save(c.query, *c.body, c.app);
    EXPECT_EQ(s.status, c.status) << s.body;
    EXPECT_EQ(s.JSON().value("error", ""), c.error) << s.body;
  }
  EXPECT_EQ(disk("files/safe/s.txt"), std::string("tavmoe2e\x02") + "sealed bytes");
  EXPECT_EQ(sql("SELECT count(*) FROM nodes WHERE name LIKE 's.tavmo-conflict-%'"), "0");
  EXPECT_EQ(sql("SELECT count(*) FROM audit_log WHERE action = 'app_plugin.e2e_save'"), "0");

  const std::string before = saves();
  Seen ok = save("path=Files://safe/s.txt&e2e=1", cipher, "e2eapp");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(disk("files/safe/s.txt"), sealed);
  // One row of an end-to-end save, in place of the plain save's.
  EXPECT_EQ(saves(), before);
  json meta = lastAuditMeta("app_plugin.e2e_save");
  EXPECT_EQ(meta.value("path", ""), "safe/s.txt") << meta.dump();
  EXPECT_EQ(meta.value("view", ""), "edit");
  EXPECT_EQ(meta.value("size", -1), static_cast<int64_t>(sealed.size()));

  // In parts: every part carries the flag, or it is not this save.
  Seen opened = save("chunk=start&e2e=1&path=Files://safe/s.txt", body("c1.bin", sealed.substr(0, 5)), "e2eapp");
  ASSERT_EQ(opened.status, 202) << opened.body;
  const std::string next = "session=" + opened.JSON().value("session", "") + "&path=Files://safe/s.txt&offset=5";
  EXPECT_EQ(save(next, body("c2.bin", sealed.substr(5)), "e2eapp").status, 404);
  Seen last = save(next + "&e2e=1&final=1", body("c2.bin", sealed.substr(5) + "!"), "e2eapp");
  ASSERT_EQ(last.status, 200) << last.body;
  EXPECT_EQ(disk("files/safe/s.txt"), sealed + "!");
}

// Sends the head of a PUT that declares declared bytes and then only sent
// of them, and goes away.
void saveAndVanish(int port, const std::string& target, const std::string& cookie, size_t declared, size_t sent) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const std::string all = "PUT " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + cookie +
                          "Content-Length: " + std::to_string(declared) + "\r\n\r\n" + std::string(sent, 'v');
  size_t off = 0;
  while (off < all.size()) {
    ssize_t k = ::send(fd, all.data() + off, all.size() - off, MSG_NOSIGNAL);
    if (k <= 0) break;
    off += static_cast<size_t>(k);
  }
  ::close(fd);
}

// Names the spool of a save has left in the folder, or below it when deep
// (none: a spool never has a name).
std::vector<std::string> spoolNames(const fs::path& dir, bool deep = true) {
  std::vector<std::string> out;
  std::error_code ec;
  auto seen = [&](const fs::path& p) {
    if (p.filename().string().starts_with("tavmo-ui-save-")) out.push_back(p.string());
  };
  if (!deep) {
    for (auto it = fs::directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::directory_iterator(); it.increment(ec)) {
      seen(it->path());
    }
    return out;
  }
  for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    seen(it->path());
  }
  return out;
}

TEST_F(AppUISave, AChunkedSaveGathersItsPartsInOrderAndSavesOnTheLast) {
  const std::string first(8 << 20, 'a');
  const std::string second = "and the tail\n";
  const fs::path p1 = body("part1.txt", first), p2 = body("part2.txt", second);
  Seen opened = save("chunk=start&dir=Files://docs&name=parts.txt", p1);
  ASSERT_EQ(opened.status, 202) << opened.body;
  const std::string id = opened.JSON().value("session", "");
  EXPECT_EQ(id.size(), 32u) << opened.body;
  EXPECT_EQ(opened.JSON().value("received", int64_t{-1}), int64_t{8} << 20);
  // Nothing of the save is there yet, and its parts wait in no named file.
  EXPECT_FALSE(fs::exists(srv_->root() / "files/docs/parts.txt"));
  EXPECT_EQ(spoolNames(srv_->root()), std::vector<std::string>{});
  EXPECT_EQ(spoolNames(fs::temp_directory_path(), false), std::vector<std::string>{});

  const std::string next = "session=" + id + "&dir=Files://docs&name=parts.txt";
  // A part at the wrong offset is refused with where the save stands; the
  // session goes on.
  Seen wrong = save(next + "&offset=0", p2);
  EXPECT_EQ(wrong.status, 409) << wrong.body;
  EXPECT_EQ(wrong.JSON().value("error", ""), "offset");
  EXPECT_EQ(wrong.JSON().value("received", int64_t{-1}), int64_t{8} << 20) << wrong.body;
  EXPECT_EQ(wrong.JSON()["params"].value("received", ""), "8388608") << wrong.body;
  // Another person, another target, another view's flag: not this save.
  struct Stranger {
    const char* what;
    std::string query, cookie;
  };
  for (const Stranger& c : std::vector<Stranger>{
           {"another person", next + "&offset=8388608", *q_},
           {"another target", "session=" + id + "&dir=Files://docs&name=other.txt&offset=8388608", ""},
           {"an unknown session", "session=00" + id.substr(2) + "&dir=Files://docs&name=parts.txt&offset=8388608", ""},
       }) {
    SCOPED_TRACE(c.what);
    Seen gone = save(c.query, p2, "testapp", c.cookie);
    EXPECT_EQ(gone.status, 404) << gone.body;
    EXPECT_EQ(gone.JSON().value("error", ""), "not_found") << gone.body;
  }

  Seen last = save(next + "&offset=8388608&final=1&expect=none", p2);
  ASSERT_EQ(last.status, 201) << last.body;
  EXPECT_EQ(last.JSON().value("size", int64_t{-1}), static_cast<int64_t>(first.size() + second.size()));
  EXPECT_TRUE(disk("files/docs/parts.txt") == first + second);
  EXPECT_EQ(lastAuditMeta("app_plugin.ui_save").value("how", ""), "new");
  // The session ended with its save.
  Seen after = save(next + "&offset=" + std::to_string(first.size() + second.size()), p2);
  EXPECT_EQ(after.status, 404) << after.body;

  // One request that opens and ends the save saves like a plain one, over
  // the file too.
  Seen whole = save("chunk=start&final=1&path=Files://docs/parts.txt", body("whole.txt", "in one\n"));
  ASSERT_EQ(whole.status, 200) << whole.body;
  EXPECT_EQ(disk("files/docs/parts.txt"), "in one\n");
}

TEST_F(AppUISave, APartTooLargeOrAFailedFinalSaveEndsTheSession) {
  const fs::path exact = body("exact.txt", std::string(8 << 20, 'e'));
  const fs::path over = body("over.txt", std::string((8 << 20) + 1, 'o'));
  Seen opened = save("chunk=start&path=Files://docs/keep.txt", exact);
  ASSERT_EQ(opened.status, 202) << opened.body;
  const std::string id = opened.JSON().value("session", "");
  Seen big = save("session=" + id + "&path=Files://docs/keep.txt&offset=8388608", over);
  EXPECT_EQ(big.status, 413) << big.body;
  EXPECT_EQ(big.JSON().value("error", ""), "too_large");
  EXPECT_EQ(big.JSON()["params"].value("max", ""), "8.39 MB") << big.body;
  Seen gone = save("session=" + id + "&path=Files://docs/keep.txt&offset=8388608", body("one.txt", "1"));
  EXPECT_EQ(gone.status, 404) << gone.body;
  EXPECT_EQ(gone.JSON().value("error", ""), "not_found");
  EXPECT_NE(gone.JSON().value("message", "").find("no longer in progress"), std::string::npos) << gone.body;

  // A final part whose save is refused (the version changed) ends it too.
  Seen second = save("chunk=start&path=Files://docs/keep.txt", body("k1.txt", "x"));
  ASSERT_EQ(second.status, 202) << second.body;
  const std::string id2 = second.JSON().value("session", "");
  Seen refused = save("session=" + id2 + "&path=Files://docs/keep.txt&offset=1&final=1&expect=1:1", body("k2.txt", "y"));
  EXPECT_EQ(refused.status, 412) << refused.body;
  Seen again = save("session=" + id2 + "&path=Files://docs/keep.txt&offset=2&final=1", body("k3.txt", "z"));
  EXPECT_EQ(again.status, 404) << again.body;
  EXPECT_EQ(disk("files/docs/keep.txt"), "keep\n");
}

TEST_F(AppUISave, AClientGoneMidPartEndsTheSessionAndOnePersonHoldsFewSessions) {
  Seen opened = save("chunk=start&dir=Files://docs&name=vanish.txt", body("v1.txt", "first\n"));
  ASSERT_EQ(opened.status, 202) << opened.body;
  const std::string id = opened.JSON().value("session", "");
  const std::string q = "session=" + id + "&dir=Files://docs&name=vanish.txt";
  saveAndVanish(srv_->port(), "/api/files/plugins/ui/testapp/edit/save?" + q + "&offset=6", *j_, 4 << 20, 1 << 20);
  if (HasFatalFailure()) return;
  // Once the server has seen the client go, the session is gone.
  EXPECT_TRUE(testproc::Within(60s, [&] { return save(q + "&offset=0", body("v2.txt", "x")).status == 404; }));
  EXPECT_FALSE(fs::exists(srv_->root() / "files/docs/vanish.txt"));

  // At most eight saves in parts at once per person.
  std::vector<std::string> ids;
  for (int i = 0; i < 8; ++i) {
    Seen s = save("chunk=start&dir=Files://docs&name=n" + std::to_string(i) + ".txt", body("n.txt", "n"), "testapp", *q_);
    ASSERT_EQ(s.status, 202) << i << ": " << s.body;
    ids.push_back(s.JSON().value("session", ""));
  }
  Seen ninth = save("chunk=start&dir=Files://docs&name=n8.txt", body("n.txt", "n"), "testapp", *q_);
  EXPECT_EQ(ninth.status, 429) << ninth.body;
  EXPECT_EQ(ninth.JSON().value("error", ""), "too_many_saves");
  EXPECT_EQ(ninth.JSON().value("message", ""), "Finish or cancel your other saves first.");
  // Another person is not held to them.
  Seen other = save("chunk=start&dir=Files://docs&name=mine.txt", body("m.txt", "m"));
  EXPECT_EQ(other.status, 202) << other.body;
  for (size_t i = 0; i < ids.size(); ++i) {
    Seen end = save("session=" + ids[i] + "&dir=Files://docs&name=n" + std::to_string(i) + ".txt&offset=1&final=1",
                    body("n.txt", "n"), "testapp", *q_);
    EXPECT_EQ(end.status, 201) << end.body;
  }
  // Once they are saved, there is room for another.
  Seen room = save("chunk=start&dir=Files://docs&name=n9.txt", body("n.txt", "n"), "testapp", *q_);
  EXPECT_EQ(room.status, 202) << room.body;
  // A declared total beyond the person's quota is refused at the start.
  Seen total = save("chunk=start&total=2097152&dir=Files://docs&name=big.txt", body("n.txt", "n"), "testapp", *q_);
  EXPECT_EQ(total.status, 507) << total.body;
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

// The server's open file that holds the named size bytes and has no name
// (a spool): its device and inode, or none.
std::optional<std::pair<dev_t, ino_t>> unnamedOpenFile(pid_t pid, int64_t size) {
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    struct stat st {};
    if (::stat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 0 && st.st_size == size) {
      return std::make_pair(st.st_dev, st.st_ino);
    }
  }
  return std::nullopt;
}

// The final part hands the file that gathered the parts to the storage: a
// local storage on the spool's file system takes that very file, one on
// another file system is given a copy; either way the old bytes are kept
// as a version, the row and the audit follow, and no temporary name is left.
TEST_F(AppUISave, TheFinalPartHandsItsSpoolToTheStorage) {
  struct Case {
    const char* what;
    std::string storage;
    fs::path dir;
    bool linked;
  };
  std::vector<Case> cases = {{"a local storage on the spool's file system", "Files", srv_->root() / "files", true}};
  if (shm_ != nullptr) cases.push_back({"a local storage on another file system", "Shm", *shm_, false});
  const std::string first(3 << 20, 'h'), second = "and its end\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // In a folder listed once, so the catalogue knows the file it replaces.
    const fs::path dir = c.dir / "handed";
    fs::create_directories(dir);
    std::ofstream(dir / "handed.txt", std::ios::binary) << "before the parts\n";
    srv_->List(*admin_, c.storage + "://handed");
    const std::string at = "path=" + c.storage + "://handed/handed.txt";
    Seen opened = save("chunk=start&" + at, body("h1.txt", first));
    ASSERT_EQ(opened.status, 202) << opened.body;
    const std::optional<std::pair<dev_t, ino_t>> spool = unnamedOpenFile(srv_->pid(), first.size());
    ASSERT_TRUE(spool.has_value()) << "no unnamed file of the part's size is open in the server";
    Seen last = save("session=" + opened.JSON().value("session", "") + "&" + at + "&offset=" +
                         std::to_string(first.size()) + "&final=1",
                     body("h2.txt", second));
    ASSERT_EQ(last.status, 200) << last.body;
    EXPECT_EQ(last.JSON().value("size", int64_t{-1}), static_cast<int64_t>(first.size() + second.size()));
    std::ifstream in(dir / "handed.txt", std::ios::binary);
    EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == first + second);
    struct stat stored {};
    ASSERT_EQ(::stat((dir / "handed.txt").c_str(), &stored), 0);
    EXPECT_EQ(stored.st_dev == spool->first && stored.st_ino == spool->second, c.linked);
    EXPECT_EQ(stored.st_nlink, 1u);
    EXPECT_EQ(sql("SELECT v.size FROM node_versions v JOIN nodes n ON n.id = v.node_id JOIN storages s ON "
                  "s.id = n.storage_id WHERE n.name = 'handed.txt' AND s.name = '" + c.storage +
                  "' ORDER BY v.id DESC LIMIT 1"),
              std::to_string(std::string("before the parts\n").size()));
    EXPECT_EQ(sql("SELECT n.size FROM nodes n JOIN storages s ON s.id = n.storage_id WHERE n.name = 'handed.txt' "
                  "AND s.name = '" + c.storage + "' AND n.deleted_at IS NULL"),
              std::to_string(first.size() + second.size()));
    json meta = lastAuditMeta("app_plugin.ui_save");
    EXPECT_EQ(meta.value("how", ""), "version") << meta.dump();
    EXPECT_EQ(meta.value("path", ""), "handed/handed.txt");
    // It may be read as any file the server stores.
    Seen plain = save("dir=" + c.storage + "://handed&name=streamed.txt", body("s.txt", "streamed\n"));
    ASSERT_EQ(plain.status, 201) << plain.body;
    struct stat streamed {};
    ASSERT_EQ(::stat((dir / "streamed.txt").c_str(), &streamed), 0);
    EXPECT_EQ(stored.st_mode & 07777, streamed.st_mode & 07777);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with(".tavmo-link-") || name.starts_with(".tavmo-part-")) left.push_back(e.path().string());
    }
    EXPECT_EQ(left, std::vector<std::string>{});
  }
  if (shm_ == nullptr) GTEST_SKIP() << "no file system other than the spools' to store on (/dev/shm)";
}

// Last: the server is killed.
TEST_F(AppUISave, ChunkSessionsDoNotOutliveTheServer) {
  Seen opened = save("chunk=start&dir=Files://docs&name=killed.txt", body("k.txt", std::string(1 << 20, 'k')));
  ASSERT_EQ(opened.status, 202) << opened.body;
  const std::string id = opened.JSON().value("session", "");
  srv_->Signal(SIGKILL);
  srv_->Relaunch();
  ASSERT_FALSE(HasFatalFailure());
  Seen gone = save("session=" + id + "&dir=Files://docs&name=killed.txt&offset=1048576&final=1", body("k2.txt", "k"));
  EXPECT_EQ(gone.status, 404) << gone.body;
  EXPECT_FALSE(fs::exists(srv_->root() / "files/docs/killed.txt"));
  EXPECT_EQ(spoolNames(srv_->root()), std::vector<std::string>{});
}

}  // namespace appuisave

// test-peer: docserver
// Office documents through the real executable and the test document
// server (tests/docserver_fake.py, started by
// scripts/docserver-fake-private.sh): the editor configuration and its
// signed token (checked by python3-jwt), the signed fetch links and their
// diagnosis, saves over the document, beside it, as conflict copies and in
// a CSV file's own form, a person's answer to a stale session, saved files
// behind hostile redirects, and CSV saves sharing a memory budget.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "content/onlyoffice/service.h"
#include "lib/crypto/hash.h"
#include "support/command.h"
#include "support/docserver_peer.h"
#include "support/team_server.h"

namespace {

namespace testproc = tavmo::testproc;
namespace testcmd = tavmo::testcmd;
namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using testproc::Answer;

// Long enough that finding it in a log means it leaked.
constexpr const char* kOfficeSecret = "office-Test-Secret-7F3k29";

// The test document server signing with the office secret, and the
// stub editor's save of a configuration (status 2 when closing).
class Docserver : public testproc::Docserver {
 public:
  Docserver(const std::string& name, const std::vector<std::string>& env)
      : testproc::Docserver(name, env, kOfficeSecret) {}
  json Save(const json& config, const json& extra = json::object()) const {
    json body{{"token", config.value("token", "")}, {"config", config}, {"close", true}, {"dirty", true}, {"text", ""}};
    body.update(extra);
    Answer a = testproc::SendAsWithin(300, port_, "127.0.0.1", "POST", "/fake/save",
                                      "Content-Type: application/json\r\n", body.dump());
    return json::parse(a.body, nullptr, false);
  }
};

std::string pyDecode(const std::string& token, const std::string& secret) {
  auto r = testcmd::Run({"/usr/bin/python3", "-c",
                         "import jwt,json,sys;print(json.dumps(jwt.decode(sys.argv[1],sys.argv[2],algorithms=['HS256'])))",
                         token, secret});
  return r.code == 0 ? r.out : "";
}

std::string makeDocx(const fs::path& p, const std::string& text) {
  auto r = testcmd::Run({"/usr/bin/python3", "-c",
                         "import zipfile,sys\n"
                         "z=zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_DEFLATED)\n"
                         "z.writestr('[Content_Types].xml','<?xml version=\"1.0\"?><Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"/>')\n"
                         "z.writestr('word/document.xml','<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body><w:p><w:r><w:t>'+sys.argv[2]+'</w:t></w:r></w:p></w:body></w:document>')\n"
                         "z.close()",
                         p.string(), text});
  return r.code == 0 ? "" : r.out;
}

class OfficeDocuments : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists("/usr/bin/python3") || testcmd::Run({"/usr/bin/python3", "-c", "import jwt"}).code != 0) {
      GTEST_SKIP() << "python3-jwt under /usr/bin/python3 is not installed (scripts/deps.sh installs it)";
    }
    ds = std::make_unique<Docserver>("main", std::vector<std::string>{});
    if (!ds->skip_.empty()) GTEST_SKIP() << ds->skip_;
    ASSERT_EQ(ds->error_, "");
    team = std::make_unique<testproc::TeamServer>(
        "office", std::vector<std::string>{"TAVMO_ONLYOFFICE_URL=" + ds->base(),
                                           std::string("TAVMO_ONLYOFFICE_JWT=") + kOfficeSecret,
                                           "TAVMO_APP_UI_ORIGIN=http://apps.office.test", "TAVMO_NOTIFY_ENABLED=1",
                                           "TAVMO_SECRET_KEY=office test secret key of 32 bytes",
                                           "TAVMO_LOG_LEVEL=debug"});
    std::string why;
    ASSERT_TRUE(team->Start(why)) << why;
  }

  // Uploads a file through the file manager; its node id.
  std::string upload(const std::string& name, const std::string& bytes) {
    const std::string boundary = "officeBoundary42";
    std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"path\"\r\n\r\nteam://\r\n" + "--" +
                       boundary + "\r\nContent-Disposition: form-data; name=\"file[]\"; filename=\"" + name +
                       "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + bytes + "\r\n--" + boundary + "--\r\n";
    Answer a = testproc::Send(team->server->port(), "POST", "/api/files/manager?q=upload",
                              team->auth + "Content-Type: multipart/form-data; boundary=" + boundary + "\r\n", body);
    EXPECT_EQ(a.status, 200) << a.body;
    return team->SQL("SELECT id FROM nodes WHERE storage_id=? AND path=? AND deleted_at IS NULL",
                     {team->storage, "/" + name});
  }
  std::string bytesOf(const std::string& name) { return testproc::ReadText(team->files / name); }
  json config(const std::string& id) {
    Answer a = team->Call("GET", "/api/files/onlyoffice/config?id=" + id);
    EXPECT_EQ(a.status, 200) << a.body;
    return json::parse(a.body, nullptr, false);
  }
  json post(const std::string& path, const json& body) {
    Answer a = team->Call("POST", path, body.dump());
    json j = json::parse(a.body, nullptr, false);
    j["_status"] = a.status;
    return j;
  }
  // Waits for the server log to hold text.
  bool logHas(const std::string& text, std::chrono::seconds within = 20s) {
    for (auto until = std::chrono::steady_clock::now() + within; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(50ms)) {
      if (team->server->Log().find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::string davAuth() {
    std::string user = team->SQL("SELECT username FROM users WHERE id=?", {team->admin});
    return "Authorization: Basic " + tavmo::base::Base64Encode(user + ":" + std::string("office-dav-token")) + "\r\n";
  }

  std::unique_ptr<Docserver> ds;
  std::unique_ptr<testproc::TeamServer> team;
};

// With the document server configured it draws office documents' first
// pages: the start log says so, and an uploaded document gets its
// thumbnail, asked of the document server as a PNG conversion.
TEST_F(OfficeDocuments, UploadedDocumentsGetThumbnailsFromTheDocumentServer) {
  ASSERT_TRUE(logHas("thumbs: office documents are drawn by OnlyOffice"));
  EXPECT_EQ(team->server->Log().find("no office engine runs here"), std::string::npos);
  ASSERT_EQ(makeDocx(team->files / "seed.docx", "a page to draw"), "");
  const std::string docx = testproc::ReadText(team->files / "seed.docx");
  fs::remove(team->files / "seed.docx");
  const std::string id = upload("a.docx", docx);
  ASSERT_FALSE(id.empty());
  std::string state;
  for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(100ms)) {
    state = team->SQL("SELECT state FROM thumbnails WHERE node_id=?", {id});
    if (!state.empty() && state != "pending") break;
  }
  EXPECT_EQ(state, "ready") << team->SQL("SELECT error FROM thumbnails WHERE node_id=?", {id});
  EXPECT_EQ(team->SQL("SELECT generator FROM thumbnails WHERE node_id=?", {id}), "onlyoffice");
  bool asked = false;
  for (const json& l : ds->Log())
    if (l.dump().find("\"png\"") != std::string::npos) asked = true;
  EXPECT_TRUE(asked) << ds->RawLog();
}

TEST_F(OfficeDocuments, ConfigurationFetchLinksAndTheirDiagnosis) {
  ASSERT_EQ(makeDocx(team->files / "seed.docx", "seed"), "");
  const std::string docx = testproc::ReadText(team->files / "seed.docx");
  fs::remove(team->files / "seed.docx");
  const std::string id = upload("doc.docx", docx);
  ASSERT_FALSE(id.empty());

  json cfg = config(id);
  EXPECT_EQ(cfg.value("documentServerUrl", ""), ds->base());
  ASSERT_TRUE(cfg["config"].is_object()) << cfg.dump();
  const std::string token = cfg["config"].value("token", "");
  json claims = json::parse(pyDecode(token, kOfficeSecret), nullptr, false);
  ASSERT_TRUE(claims.is_object()) << "python3-jwt did not verify the configuration's token";
  EXPECT_EQ(claims["document"]["key"], cfg["config"]["document"]["key"]);
  EXPECT_EQ(claims["editorConfig"]["mode"], "edit");
  EXPECT_TRUE(pyDecode(token, "another secret").empty());
  EXPECT_TRUE(cfg.value("frame", "").ends_with("/_appui/_onlyoffice/editor")) << cfg.dump();

  // The document server's download through the signed link, with curl.
  const std::string url = cfg["config"]["document"].value("url", "");
  const fs::path got = team->root / "fetched.docx";
  auto fetched = testcmd::Run({"curl", "-s", "-o", got.string(), "-w", "%{http_code}", url});
  EXPECT_EQ(fetched.out, "200");
  EXPECT_EQ(testproc::ReadText(got), docx);
  std::string bad = url;
  const size_t sigAt = bad.find("sig=") + 4;
  ASSERT_LT(sigAt, bad.size());
  bad[sigAt] = bad[sigAt] == 'A' ? 'B' : 'A';
  auto refused = testcmd::Run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", bad});
  EXPECT_EQ(refused.out, "401");
  Answer diag = team->Call("GET", "/api/files/onlyoffice/diagnose?id=" + id);
  ASSERT_EQ(diag.status, 200) << diag.body;
  json d = json::parse(diag.body);
  EXPECT_EQ(d.value("verdict", ""), "refused") << diag.body;
  EXPECT_EQ(d["fetch"].value("reason_code", ""), "signature_bad") << diag.body;

  // Paths on the wire: an unknown storage name finds nothing; no name is
  // the first storage.
  for (const char* path : {"doc.docx", "://doc.docx", "team://doc.docx"}) {
    json c = post("/api/files/onlyoffice/config", {{"path", path}});
    EXPECT_EQ(c["_status"], 200) << path << " " << c.dump();
  }
  json nope = post("/api/files/onlyoffice/config", {{"path", "Nope://doc.docx"}});
  EXPECT_EQ(nope["_status"], 404);
  EXPECT_EQ(nope.value("error", ""), "not found");
  json nopeSession = post("/api/files/onlyoffice/session", {{"path", "Nope://doc.docx"}, {"key", "k"}});
  EXPECT_EQ(nopeSession["_status"], 404);
  EXPECT_EQ(nopeSession.value("error", ""), "not found");

  // An end-to-end encrypted file is never handed to the document server.
  const std::string sealed = upload("sealed.docx", std::string("tavmoe2e") + std::string(64, '\x01'));
  Answer e2e = team->Call("GET", "/api/files/onlyoffice/config?id=" + sealed);
  EXPECT_EQ(e2e.status, 415);
  EXPECT_EQ(json::parse(e2e.body, nullptr, false).value("error", ""), "file is e2e-encrypted");
  // Its conversion link (signed as the server signs one) is refused too,
  // and the refusal is noted as "encrypted".
  auto signer = tavmo::onlyoffice::Service::New(nullptr, {}, ds->base(), kOfficeSecret,
                                                "http://127.0.0.1:" + std::to_string(team->server->port()), {});
  auto purpose = signer->PurposeFetchURL(tavmo::base::Background(), std::stoll(sealed), "convert");
  ASSERT_TRUE(purpose) << purpose.error().message();
  auto conv = testcmd::Run({"curl", "-s", "-w", "\n%{http_code}", *purpose});
  EXPECT_TRUE(conv.out.ends_with("\n415")) << conv.out;
  EXPECT_NE(conv.out.find("file is e2e-encrypted"), std::string::npos) << conv.out;
  EXPECT_TRUE(logHas("the document server could not download this file for a conversion"));
  EXPECT_NE(team->server->Log().find("reason=\"the file is end-to-end encrypted\""), std::string::npos);

  // A callback with a bad token changes nothing and logs no secret.
  const std::string before = bytesOf("doc.docx");
  Answer cb = testproc::Send(team->server->port(), "POST", "/api/files/onlyoffice/callback?node=" + id,
                             "Content-Type: application/json\r\n",
                             json{{"token", "eyJhbGciOiJIUzI1NiJ9.eyJrZXkiOiJrIiwic3RhdHVzIjoyfQ.AAAA"}}.dump());
  EXPECT_EQ(cb.status, 200);
  EXPECT_EQ(json::parse(cb.body, nullptr, false), json({{"error", 1}, {"message", "token: jwt: bad signature"}}));
  EXPECT_EQ(bytesOf("doc.docx"), before);
  const std::string log = team->server->Log();
  EXPECT_EQ(log.find(kOfficeSecret), std::string::npos);
  std::smatch sig;
  ASSERT_TRUE(std::regex_search(url, sig, std::regex("sig=([A-Za-z0-9_-]+)")));
  EXPECT_EQ(log.find(sig[1].str()), std::string::npos) << "a fetch signature in the server log";
}

TEST_F(OfficeDocuments, SavesOverBesideAndAroundTheDocument) {
  ASSERT_EQ(makeDocx(team->files / "seed.docx", "first"), "");
  const std::string docx = testproc::ReadText(team->files / "seed.docx");
  fs::remove(team->files / "seed.docx");
  const std::string doc = upload("doc.docx", docx);

  // A save of the same format goes over the document and keeps a version.
  json cfg = config(doc);
  json saved = ds->Save(cfg["config"], {{"text", "second"}});
  EXPECT_EQ(saved["callback"], json({{"error", 0}})) << saved.dump();
  const std::string key = cfg["config"]["document"]["key"];
  Answer offered = testproc::Send(ds->port_, "GET", "/cache/files/" + key + "/output.docx");
  EXPECT_EQ(bytesOf("doc.docx"), offered.body);
  EXPECT_NE(bytesOf("doc.docx"), docx);
  EXPECT_EQ(team->SQL("SELECT count(*) FROM office_sessions"), "0");
  Answer versions = team->Call("GET", "/api/files/versions?node_id=" + doc);
  ASSERT_EQ(versions.status, 200) << versions.body;
  EXPECT_GE(json::parse(versions.body)["versions"].size(), 1u) << versions.body;

  // Another format is written beside the document.
  const std::string sheet = upload("Sheet.xlsx", docx);
  json sheetCfg = config(sheet);
  json beside = ds->Save(sheetCfg["config"], {{"filetype", "ods"}});
  EXPECT_EQ(beside["callback"], json({{"error", 0}})) << beside.dump();
  EXPECT_TRUE(fs::exists(team->files / "Sheet.ods"));
  EXPECT_EQ(bytesOf("Sheet.xlsx"), docx);
  bool told = false;
  for (auto until = std::chrono::steady_clock::now() + 20s; !told && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(100ms)) {
    told = team->Call("GET", "/api/notifications/").body.find("Your edit was saved as Sheet.ods") != std::string::npos;
  }
  EXPECT_TRUE(told) << team->Call("GET", "/api/notifications/").body;
  EXPECT_NE(config(sheet)["config"]["document"]["key"], sheetCfg["config"]["document"]["key"]);

  // A change made meanwhile (here over WebDAV) gives a conflict copy.
  ASSERT_EQ(team->SQL("INSERT INTO api_tokens (user_id, label, token_hash, scopes) VALUES (?, 'dav', ?, "
                      "'read,write,delete')",
                      {team->admin, tavmo::crypto::Sha256Hex("office-dav-token")}),
            "");
  const std::string plan = upload("plan.docx", docx);
  json planCfg = config(plan);
  Answer put = testproc::Send(team->server->port(), "PUT", "/dav/team/plan.docx", davAuth(), "PK\x03\x04 over WebDAV");
  ASSERT_TRUE(put.status == 201 || put.status == 204) << put.status << put.body;
  json conflicted = ds->Save(planCfg["config"], {{"text", "the session's edit"}});
  EXPECT_EQ(conflicted["callback"], json({{"error", 0}})) << conflicted.dump();
  EXPECT_EQ(bytesOf("plan.docx"), "PK\x03\x04 over WebDAV");
  int copies = 0;
  for (const auto& e : fs::directory_iterator(team->files)) {
    if (std::regex_match(e.path().filename().string(), std::regex(R"(plan\.tavmo-conflict-\d{8}T\d{6}\.docx)"))) ++copies;
  }
  EXPECT_EQ(copies, 1);

  // "Keep theirs": the session's next save is accepted and written nowhere.
  const std::string memo = upload("memo.docx", docx);
  json memoCfg = config(memo);
  ASSERT_EQ(testproc::Send(team->server->port(), "PUT", "/dav/team/memo.docx", davAuth(), "PK\x03\x04 theirs").status / 100,
            2);
  json answer = post("/api/files/onlyoffice/session", {{"path", "team://memo.docx"},
                                                       {"key", memoCfg["config"]["document"]["key"]},
                                                       {"action", "theirs"},
                                                       {"token", memoCfg["config"]["token"]}});
  EXPECT_EQ(answer["_status"], 200) << answer.dump();
  EXPECT_EQ(answer.value("stale", false), true) << answer.dump();
  EXPECT_EQ(answer.value("known", false), true) << answer.dump();
  json dropped = ds->Save(memoCfg["config"], {{"text", "mine, dropped"}});
  EXPECT_EQ(dropped["callback"], json({{"error", 0}})) << dropped.dump();
  EXPECT_EQ(bytesOf("memo.docx"), "PK\x03\x04 theirs");
}

// A save in another format lands beside the document under the next free
// name, is catalogued, announced in every language and audited once.
// The same save callback sent again (same key, same saved document) is
// answered as the done save it is and writes nothing: no second version,
// no new bytes, the file's rows as the first save left them.
TEST_F(OfficeDocuments, ASaveSentAgainWritesNothingTwice) {
  ASSERT_EQ(makeDocx(team->files / "seed.docx", "first"), "");
  const std::string docx = testproc::ReadText(team->files / "seed.docx");
  fs::remove(team->files / "seed.docx");
  const std::string doc = upload("again.docx", docx);
  json cfg = config(doc);
  const std::string versionRows = "SELECT count(*) || '|' || COALESCE(group_concat(id), '') FROM node_versions";
  const std::string nodeRow = "SELECT size || '|' || COALESCE(etag, '') || '|' || updated_at FROM nodes WHERE id=?";

  json first = ds->Save(cfg["config"], {{"text", "second"}, {"close", false}});
  ASSERT_EQ(first["callback"], json({{"error", 0}})) << first.dump();
  const std::string versions = team->SQL(versionRows);
  const std::string row = team->SQL(nodeRow, {doc});
  const std::string bytes = bytesOf("again.docx");
  EXPECT_NE(bytes, docx);
  for (bool close : {false, true}) {
    json again = ds->Save(cfg["config"], {{"text", "second"}, {"close", close}});
    EXPECT_EQ(again["callback"], json({{"error", 0}})) << again.dump();
    EXPECT_EQ(team->SQL(versionRows), versions);
    EXPECT_EQ(team->SQL(nodeRow, {doc}), row);
    EXPECT_EQ(bytesOf("again.docx"), bytes);
  }
  EXPECT_TRUE(logHas("onlyoffice callback: this save was written already"));
}

TEST_F(OfficeDocuments, ACopyBesideTakesTheNextFreeName) {
  ASSERT_EQ(makeDocx(team->files / "seed.docx", "letter"), "");
  const std::string docx = testproc::ReadText(team->files / "seed.docx");
  fs::remove(team->files / "seed.docx");
  const std::string letter = upload("Letter.doc", docx);
  upload("Letter.docx", "PK\x03\x04 someone else's");
  json cfg = config(letter);
  json saved = ds->Save(cfg["config"], {{"filetype", "docx"}});
  EXPECT_EQ(saved["callback"], json({{"error", 0}})) << saved.dump();
  EXPECT_EQ(team->SQL("SELECT group_concat(name, '|') FROM (SELECT name FROM nodes WHERE name LIKE 'Letter%' AND "
                      "deleted_at IS NULL ORDER BY name)"),
            "Letter (2).docx|Letter.doc|Letter.docx");
  EXPECT_EQ(bytesOf("Letter (2).docx"), docx);
  EXPECT_EQ(bytesOf("Letter.docx"), "PK\x03\x04 someone else's");
  std::string meta;
  for (auto until = std::chrono::steady_clock::now() + 20s; meta.empty() && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(100ms)) {
    meta = team->SQL("SELECT meta_json FROM notifications WHERE event='file.uploaded' AND meta_json LIKE '%saved_beside%'");
  }
  json m = json::parse(meta, nullptr, false);
  ASSERT_TRUE(m.is_object()) << meta;
  EXPECT_EQ(m.value("title_en", ""), "Your edit was saved as Letter (2).docx");
  EXPECT_EQ(m.value("title_tr", ""), "Düzenlemeniz Letter (2).docx olarak kaydedildi");
  EXPECT_EQ(team->SQL("SELECT count(*) FROM audit_log WHERE action='file.office_saved_beside'"), "1");
  std::string audit = team->SQL("SELECT metadata_json FROM audit_log WHERE action='file.office_saved_beside'");
  EXPECT_EQ(audit.find("token"), std::string::npos) << audit;
  EXPECT_EQ(audit.find(kOfficeSecret), std::string::npos) << audit;
}

TEST_F(OfficeDocuments, ACSVFileKeepsItsDialectAndEncoding) {
  // Windows-1252, semicolons, CRLF; one cell is changed in the editor,
  // which saves the sheet as xlsx.
  std::string csv = "Name;Stadt;Betrag\r\n";
  for (int i = 0; i < 40; ++i) csv += "M\xfcller " + std::to_string(i) + ";K\xf6ln;" + std::to_string(i) + ",50\r\n";
  const std::string id = upload("data.csv", csv);
  json cfg = config(id);
  std::string edited = "Name;Stadt;Betrag\n";
  for (int i = 0; i < 40; ++i) {
    edited += "Müller " + std::to_string(i) + ";" + (i == 7 ? "Düsseldorf" : "Köln") + ";" + std::to_string(i) + ",50\n";
  }
  json saved = ds->Save(cfg["config"], {{"text", edited}, {"filetype", "xlsx"}, {"delimiter", ";"}});
  EXPECT_EQ(saved["callback"], json({{"error", 0}})) << saved.dump() << team->server->Log();
  std::string want = csv;
  const std::string from = "M\xfcller 7;K\xf6ln;", to = "M\xfcller 7;D\xfcsseldorf;";
  want.replace(want.find(from), from.size(), to);
  EXPECT_EQ(bytesOf("data.csv"), want);
  EXPECT_TRUE(logHas("onlyoffice callback: CSV cells kept"));
  const std::string log = team->server->Log();
  const size_t at = log.find("onlyoffice callback: CSV cells kept");
  ASSERT_NE(at, std::string::npos);
  const std::string line = log.substr(at, log.find('\n', at) - at);
  EXPECT_NE(line.find("restored="), std::string::npos) << line;
  EXPECT_NE(line.find("unchanged=40"), std::string::npos) << line;
}

TEST_F(OfficeDocuments, SavedFilesBehindHostileAddressesAreRefused) {
  ASSERT_EQ(makeDocx(team->files / "seed.docx", "kept"), "");
  const std::string docx = testproc::ReadText(team->files / "seed.docx");
  fs::remove(team->files / "seed.docx");
  const std::string id = upload("doc.docx", docx);
  Docserver other("other", {});
  ASSERT_EQ(other.error_, "");
  struct Case {
    std::string name;
    std::vector<std::string> env;
    std::string message;  // the answer's message, or its beginning when it ends in ": "
  } cases[] = {
      {"offorigin", {"DOCSERVER_SAVED=redirect-to", "DOCSERVER_REDIRECT_URL=" + other.base() + "/cache/files/x"},
       "the saved document is not on the document server's address"},
      {"redirect5", {"DOCSERVER_SAVED=redirect5"}, "fetch saved doc: "},
      {"notzip", {"DOCSERVER_SAVED=notzip"}, "the saved document is not what it says it is"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Docserver mode(c.name, c.env);
    ASSERT_EQ(mode.error_, "");
    // The live settings follow the external-service row within a second.
    ASSERT_EQ(team->SQL("UPDATE external_services SET url=? WHERE name='onlyoffice'", {mode.base()}), "");
    json cfg;
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(200ms)) {
      cfg = config(id);
      if (cfg.value("documentServerUrl", "") == mode.base()) break;
    }
    ASSERT_EQ(cfg.value("documentServerUrl", ""), mode.base());
    json saved = mode.Save(cfg["config"], {{"text", "not to be written"}, {"close", false}});
    const std::string message = saved["callback"].value("message", "");
    EXPECT_EQ(saved["callback"].value("error", 0), 1) << saved.dump();
    if (c.message.ends_with(": ")) {
      EXPECT_TRUE(message.starts_with(c.message)) << message;
    } else {
      EXPECT_EQ(message, c.message);
    }
    EXPECT_EQ(bytesOf("doc.docx"), docx);
  }
  EXPECT_EQ(other.RawLog(), "") << "the other host was asked";
}

// Eight CSV saves of 100 MiB at once share the 512 MiB budget: they all
// land (some after waiting, some after the document server tried again)
// and the server's peak memory stays under the budget and 128 MiB.
TEST_F(OfficeDocuments, ConcurrentCSVSavesShareTheMemoryBudget) {
  const fs::path big = team->root / "saved.csv";
  {
    std::ofstream out(big, std::ios::binary);
    std::string line;
    for (int i = 0; out.tellp() < (100 << 20); ++i) {
      line = "row " + std::to_string(i) + ",alpha,beta,gamma," + std::to_string(i * 7) + "\n";
      out << line;
    }
  }
  const int64_t bigSize = static_cast<int64_t>(fs::file_size(big));
  std::vector<std::string> ids;
  std::vector<json> cfgs;
  for (int i = 0; i < 8; ++i) {
    ids.push_back(upload("big" + std::to_string(i) + ".csv", "row,a,b,c,n\n"));
    cfgs.push_back(config(ids.back())["config"]);
  }
  std::vector<json> answers(8);
  std::vector<std::thread> saves;
  for (int i = 0; i < 8; ++i) {
    saves.emplace_back([&, i] { answers[i] = ds->Save(cfgs[i], {{"file", big.string()}, {"filetype", "csv"}}); });
  }
  for (auto& t : saves) t.join();
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(answers[i]["callback"], json({{"error", 0}})) << i << " " << answers[i].dump();
    EXPECT_GE(static_cast<int64_t>(fs::file_size(team->files / ("big" + std::to_string(i) + ".csv"))), bigSize - 1024);
  }
  std::ifstream status("/proc/" + std::to_string(team->server->Pid()) + "/status");
  int64_t hwmKiB = 0;
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) hwmKiB = std::stoll(line.substr(6));
  }
  ASSERT_GT(hwmKiB, 0);
  double load[3] = {0, 0, 0};
  (void)getloadavg(load, 3);
  std::printf("eight 100 MiB CSV saves: the server's peak resident size %lld MiB (budget 512 MiB; load average %.1f)\n",
              static_cast<long long>(hwmKiB / 1024), load[0]);
  EXPECT_LT(hwmKiB * 1024, (int64_t{512} + 128) << 20) << "peak resident size " << hwmKiB / 1024 << " MiB";
}

TEST(OfficeNotConfigured, EveryRouteSaysSoAndBlankDocumentsStillWork) {
  testproc::TeamServer team("office_off");
  std::string why;
  ASSERT_TRUE(team.Start(why)) << why;
  Answer cfg = team.Call("GET", "/api/files/onlyoffice/config?id=1");
  EXPECT_EQ(cfg.status, 503);
  json said = json::parse(cfg.body, nullptr, false);
  EXPECT_EQ(said.value("error", ""), "onlyoffice not configured");
  EXPECT_EQ(said.value("message", ""),
            "No document server is configured on this server, so office documents cannot be opened in the browser.");
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/files/onlyoffice/diagnose?id=1"},
           {"POST", "/api/files/onlyoffice/session"},
           {"GET", "/api/files/onlyoffice/fetch?n=1&exp=1&sig=x"}}) {
    Answer a = team.Call(method, path, method == "POST" ? "{}" : "");
    EXPECT_EQ(a.status, 503) << path;
    EXPECT_EQ(json::parse(a.body, nullptr, false).value("error", ""), "onlyoffice not configured") << path;
  }
  Answer cb = team.Call("POST", "/api/files/onlyoffice/callback?node=1", "{}");
  EXPECT_EQ(cb.status, 503);
  EXPECT_EQ(json::parse(cb.body, nullptr, false), json({{"error", 1}, {"message", "onlyoffice not configured"}}));
  // Open-with choices and blank documents keep working without one.
  EXPECT_EQ(team.Call("GET", "/api/me/open-with/").status, 200);
  Answer blank = team.Call("POST", "/api/files/manager?q=newfile", R"({"path":"team://","name":"n.docx","type":"docx"})");
  EXPECT_EQ(blank.status, 200) << blank.body;
  EXPECT_TRUE(fs::exists(team.files / "n.docx"));
}

}  // namespace

// The service against the test document server (tests/docserver_fake.py,
// started by scripts/docserver-fake-private.sh): the fake fetches through
// links this service signed from a small fetch and callback endpoint
// served here, and refuses what a real document server refuses.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include "base/io.h"
#include "base/strings.h"
#include "base/testdir.h"
#include "content/onlyoffice/jwt.h"
#include "content/onlyoffice/service.h"
#include "lib/http/client.h"
#include "lib/http/response_writer.h"
#include "lib/http/server.h"

namespace tavmo::onlyoffice {
namespace {

namespace fs = std::filesystem;

using namespace dstest;


void expectNoSecretIn(const FakeDocserver& ds) {
  std::string log = readFile(ds.dir() / "log");
  EXPECT_FALSE(log.empty());
  EXPECT_EQ(log.find(kFakeSecret), std::string::npos) << "the shared secret reached the fake's log";
  EXPECT_EQ(readFile(ds.dir() / "docserver.out").find(kFakeSecret), std::string::npos);
}

TEST(DocserverFake, StartsAnswersRefusesUnsignedAndStops) {
  START_FAKE(ds, fakeEnv());
  int port = ds.port();
  EXPECT_GT(port, 0);
  Answer health = send("GET", ds.base() + "/healthz");
  EXPECT_EQ(health.status, 200);

  nlohmann::json unsigned_ = sendJSON(ds.base() + "/ConvertService.ashx",
                                      {{"async", true}, {"filetype", "txt"}, {"key", "k1"}, {"outputtype", "docx"},
                                       {"title", "a.txt"}, {"url", "http://127.0.0.1:1/x"}});
  EXPECT_EQ(unsigned_, (nlohmann::json{{"error", -8}}));
  // Signed with another secret, or with a Bearer token that does not
  // carry the body: refused the same way.
  nlohmann::json req = {{"async", true}, {"filetype", "txt"}, {"key", "k2"}, {"outputtype", "docx"},
                        {"title", "a.txt"}, {"url", "http://127.0.0.1:1/x"}};
  EXPECT_EQ(convertOnce(ds, req, "not the secret")["error"], -8);
  nlohmann::json bodyOnly = req;
  bodyOnly["token"] = *signHS256(req, kFakeSecret);
  EXPECT_EQ(sendJSON(ds.base() + "/ConvertService.ashx", bodyOnly)["error"], -8);
  nlohmann::json other = req;
  other["key"] = "k3";
  EXPECT_EQ(sendJSON(ds.base() + "/ConvertService.ashx", bodyOnly,
                     *signHS256(nlohmann::json{{"payload", other}}, kFakeSecret))["error"], -8);

  auto log = ds.Log();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[0]["path"], "/healthz");
  EXPECT_EQ(log[1]["path"], "/ConvertService.ashx");
  EXPECT_EQ(log[1]["method"], "POST");
  EXPECT_TRUE(log[1]["claims"].is_null());
  EXPECT_EQ(log[1]["answer"]["error"], -8);
  expectNoSecretIn(ds);

  ds.Stop();
  EXPECT_FALSE(portAnswers(port)) << "the port is still taken after stop";
  EXPECT_FALSE(fs::exists(ds.dir() / "port"));
  EXPECT_FALSE(fs::exists(ds.dir() / "docserver.pid"));
}

TEST(DocserverFake, WithoutJWTUnsignedRequestsAreTaken) {
  START_FAKE(ds, "JWT=off");
  auto svc = Service::New(nullptr, {}, ds.base(), "k", "", {});
  DocEndpoints here(svc);
  auto dir = base::MakeTestDir("docserver-offer");
  std::ofstream(dir / "in.txt") << "hello";
  auto offer = svc->OfferFile(base::Background(), (dir / "in.txt").string(), "in.txt");
  ASSERT_TRUE(offer);
  nlohmann::json req = {{"async", true}, {"filetype", "txt"}, {"key", "plain1"}, {"outputtype", "docx"},
                        {"title", "in.txt"}, {"url", offer->URL}};
  EXPECT_EQ(sendJSON(ds.base() + "/ConvertService.ashx", req)["percent"], 50);
  EXPECT_EQ(sendJSON(ds.base() + "/ConvertService.ashx", req)["endConvert"], true);
  fs::remove_all(dir);
}

TEST(DocserverFake, ConvertsOfferedFilesInTwoPolls) {
  START_FAKE(ds, fakeEnv());
  auto svc = Service::New(nullptr, {}, ds.base(), kFakeSecret, "", {});
  DocEndpoints here(svc);
  auto dir = base::MakeTestDir("docserver-convert");
  std::ofstream(dir / "in.txt") << "plain text";
  std::string xlsx = (dir / "in.xlsx").string();
  std::string made = base::CommandOutput(
      "/usr/bin/python3 -c 'import openpyxl,sys; wb=openpyxl.Workbook(); ws=wb.active; ws.append([\"a\",1]); "
      "ws.append([\"b,c\",2.5]); wb.save(sys.argv[1])' " + xlsx + " 2>&1");
  bool haveXLSX = fs::exists(xlsx);

  struct Case {
    std::string file, in, out;
    std::function<void(const std::string&)> check;
  };
  std::vector<Case> cases = {
      {"in.txt", "txt", "docx", [](const std::string& b) { EXPECT_EQ(b.substr(0, 2), "PK"); }},
      {"in.txt", "txt", "png",
       [](const std::string& b) {
         ASSERT_GT(b.size(), 24u);
         EXPECT_EQ(b.substr(1, 3), "PNG");
         auto be32 = [&](size_t at) {
           return (uint32_t(uint8_t(b[at])) << 24) | (uint32_t(uint8_t(b[at + 1])) << 16) |
                  (uint32_t(uint8_t(b[at + 2])) << 8) | uint32_t(uint8_t(b[at + 3]));
         };
         EXPECT_EQ(be32(16), 320u);
         EXPECT_EQ(be32(20), 320u);
       }},
  };
  if (haveXLSX)
    cases.push_back({"in.xlsx", "xlsx", "csv", [](const std::string& b) { EXPECT_EQ(b, "a,1\r\n\"b,c\",2.5\r\n"); }});
  else
    ADD_FAILURE() << "python3-openpyxl made no workbook (scripts/deps.sh installs it): " << made;

  for (const auto& c : cases) {
    SCOPED_TRACE(c.in + " to " + c.out);
    auto offer = svc->OfferFile(base::Background(), (dir / c.file).string(), c.file);
    ASSERT_TRUE(offer) << offer.error().message();
    nlohmann::json req = {{"async", true}, {"filetype", c.in}, {"key", "conv-" + c.in + c.out},
                          {"outputtype", c.out}, {"title", c.file}, {"url", offer->URL}};
    nlohmann::json first = convertOnce(ds, req, kFakeSecret);
    EXPECT_EQ(first["percent"], 50);
    EXPECT_EQ(first["endConvert"], false);
    nlohmann::json done = convertOnce(ds, req, kFakeSecret);
    ASSERT_EQ(done["endConvert"], true) << done.dump();
    EXPECT_EQ(done["fileType"], c.out);
    std::string url = done["fileUrl"];
    EXPECT_EQ(url.rfind(ds.base() + "/cache/files/", 0), 0u) << url;
    Answer result = send("GET", url);
    EXPECT_EQ(result.status, 200);
    c.check(result.body);
    offer->Revoke();
  }
  // A revoked offer is refused here, and the fake says it could not
  // download the input (-4).
  auto gone = svc->OfferFile(base::Background(), (dir / "in.txt").string(), "in.txt");
  ASSERT_TRUE(gone);
  gone->Revoke();
  nlohmann::json req = {{"async", true}, {"filetype", "txt"}, {"key", "revoked"}, {"outputtype", "docx"},
                        {"title", "in.txt"}, {"url", gone->URL}};
  EXPECT_EQ(convertOnce(ds, req, kFakeSecret)["error"], -4);

  // The fake logged the claims it verified.
  bool sawClaims = false;
  for (const auto& line : ds.Log())
    if (line["path"] == "/ConvertService.ashx" && line["claims"].is_object() && line["claims"]["key"] == "revoked")
      sawClaims = true;
  EXPECT_TRUE(sawClaims);
  expectNoSecretIn(ds);
  fs::remove_all(dir);
}

TEST(DocserverFake, ConversionErrorModes) {
  for (int code : {-4, -5, -10}) {
    START_FAKE(ds, fakeEnv("CONVERT_ERROR=" + std::to_string(code)));
    nlohmann::json req = {{"async", true}, {"filetype", "docx"}, {"key", "e"}, {"outputtype", "pdf"},
                          {"title", "a.docx"}, {"url", "http://127.0.0.1:1/never-fetched"}};
    EXPECT_EQ(convertOnce(ds, req, kFakeSecret), (nlohmann::json{{"error", code}}));
  }
}

// The stub editor's save: the fake checks the configuration's token,
// fetches the signed document link, keeps the edited bytes and posts a
// signed callback.
struct SaveRun {
  nlohmann::json answer;
  nlohmann::json callback;
  std::string savedURL;
};

SaveRun saveThroughStub(const FakeDocserver& ds, Service& svc, DocEndpoints& here, const std::string& ext,
                        const std::string& text, bool close, std::string_view sign_with) {
  SaveRun run;
  // Office documents are zip archives; the fake keeps their bytes as saved.
  here.SetNode(77, ext == "txt" ? "original text" : std::string("PK\x03\x04", 4) + "archive");
  int64_t exp = base::UnixSeconds(base::Now()) + 3600;
  nlohmann::json config = {
      {"document", {{"fileType", ext}, {"key", "doc77key"}, {"title", "Report." + ext}, {"url", svc.SignedFetchURL(77, exp)}}},
      {"documentType", ext == "xlsx" ? "cell" : "word"},
      {"editorConfig", {{"callbackUrl", here.base() + "/callback"}, {"mode", "edit"}, {"user", {{"id", "7"}}}}},
  };
  svc.noteOpened(77);
  config["token"] = *signHS256(config, sign_with);
  size_t before = here.Callbacks().size();
  run.answer = sendJSON(ds.base() + "/fake/save",
                        {{"token", config["token"]}, {"config", config}, {"text", text}, {"close", close}, {"dirty", true}});
  auto cbs = here.Callbacks();
  if (cbs.size() > before) {
    run.callback = cbs.back();
    run.savedURL = run.callback.value("url", "");
  }
  return run;
}

TEST(DocserverFake, TheStubEditorSavesThroughASignedCallback) {
  START_FAKE(ds, fakeEnv());
  auto svc = Service::New(nullptr, {}, ds.base(), kFakeSecret, "", {});
  DocEndpoints here(svc);

  Answer script = send("GET", ds.base() + "/web-apps/apps/api/documents/api.js");
  EXPECT_EQ(script.status, 200);
  EXPECT_NE(script.body.find("DocsAPI"), std::string::npos);
  for (const char* event : {"onDocumentReady", "onDocumentStateChange", "onError", "onWarning"})
    EXPECT_NE(script.body.find(event), std::string::npos) << event;

  SaveRun saved = saveThroughStub(ds, *svc, here, "txt", "edited text", false, kFakeSecret);
  EXPECT_EQ(saved.answer["error"], 0) << saved.answer.dump();
  EXPECT_EQ(saved.callback["key"], "doc77key");
  EXPECT_EQ(saved.callback["status"], 6);
  EXPECT_EQ(saved.callback["filetype"], "txt");
  EXPECT_EQ(saved.callback["users"], nlohmann::json::array({"7"}));
  EXPECT_EQ(saved.savedURL, ds.base() + "/cache/files/doc77key/output.txt");
  EXPECT_EQ(send("GET", saved.savedURL).body, "edited text");
  // The fake fetched the document through its signed link.
  EXPECT_EQ(svc->Diagnose(77).Verdict, "served");

  SaveRun closed = saveThroughStub(ds, *svc, here, "txt", "final text", true, kFakeSecret);
  EXPECT_EQ(closed.callback["status"], 2);

  // A configuration signed with another secret is refused before anything
  // is fetched or called back.
  int fetches = here.Fetches();
  size_t callbacks = here.Callbacks().size();
  SaveRun forged = saveThroughStub(ds, *svc, here, "txt", "forged", false, "not the secret");
  EXPECT_NE(forged.answer["error"], 0);
  EXPECT_EQ(here.Fetches(), fetches);
  EXPECT_EQ(here.Callbacks().size(), callbacks);
  expectNoSecretIn(ds);
}

TEST(DocserverFake, AdversarialSavedFiles) {
  struct Case {
    std::string mode, ext;
    std::function<void(const FakeDocserver&, const SaveRun&)> check;
  };
  const Case cases[] = {
      {"redirect-origin", "docx",
       [](const FakeDocserver& ds, const SaveRun& run) {
         Answer a = send("GET", run.savedURL);
         EXPECT_EQ(a.status, 302);
         EXPECT_EQ(a.location.rfind("http://localhost:" + std::to_string(ds.port()) + "/", 0), 0u) << a.location;
       }},
      {"redirect5", "docx",
       [](const FakeDocserver&, const SaveRun& run) {
         std::string url = run.savedURL;
         int hops = 0;
         for (Answer a = send("GET", url); a.status == 302 && hops < 10; a = send("GET", url)) {
           url = a.location;
           ++hops;
         }
         EXPECT_EQ(hops, 5);
       }},
      {"notzip", "docx",
       [](const FakeDocserver&, const SaveRun& run) {
         EXPECT_EQ(run.callback["filetype"], "docx");
         std::string body = send("GET", run.savedURL).body;
         EXPECT_FALSE(body.empty());
         EXPECT_NE(body.substr(0, 2), "PK");
       }},
      {"ods", "xlsx",
       [](const FakeDocserver&, const SaveRun& run) {
         EXPECT_EQ(run.callback["filetype"], "ods");
         EXPECT_NE(run.savedURL.find("output.ods"), std::string::npos) << run.savedURL;
       }},
      {"slow", "docx",
       [](const FakeDocserver&, const SaveRun& run) {
         auto start = std::chrono::steady_clock::now();
         EXPECT_EQ(send("GET", run.savedURL).status, 200);
         EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1900));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // The slow mode waits 2 s here; the servers' own limit is 60 s.
    START_FAKE(ds, fakeEnv("DOCSERVER_SAVED=" + c.mode + " DOCSERVER_DELAY=2"));
    auto svc = Service::New(nullptr, {}, ds.base(), kFakeSecret, "", {});
    DocEndpoints here(svc);
    SaveRun run = saveThroughStub(ds, *svc, here, c.ext, "x", false, kFakeSecret);
    ASSERT_EQ(run.answer["error"], 0) << run.answer.dump();
    ASSERT_FALSE(run.savedURL.empty());
    c.check(ds, run);
  }
}

}  // namespace
}  // namespace tavmo::onlyoffice


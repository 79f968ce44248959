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

constexpr std::string_view kFakeSecret = "fake-Docserver-Secret-4217";

std::string fakeScript() {
  return (fs::path(__FILE__).parent_path() / "../../../scripts/docserver-fake-private.sh").lexically_normal().string();
}

bool portAnswers(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One private instance of the fake, stopped when the object goes.
class FakeDocserver {
 public:
  explicit FakeDocserver(std::string env) {
    dir_ = base::MakeTestDir("docserver-fake");
    std::string cmd = env + " " + fakeScript() + " start " + dir_.string() + " 2>&1";
    std::string out = base::CommandOutput(cmd);
    if (fs::exists(dir_ / "skip")) {
      skip_ = readFile(dir_ / "skip");
      return;
    }
    std::string port = readFile(dir_ / "port");
    if (port.empty()) {
      error_ = "no port after start: " + out;
      return;
    }
    port_ = std::stoi(port);
  }
  ~FakeDocserver() {
    Stop();
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  void Stop() {
    if (!dir_.empty()) (void)base::CommandOutput(fakeScript() + " stop " + dir_.string() + " 2>&1");
  }
  const std::string& skip() const { return skip_; }
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const fs::path& dir() const { return dir_; }
  // The log, one JSON object per request.
  std::vector<nlohmann::json> Log() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(dir_ / "log");
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    return out;
  }

 private:
  fs::path dir_;
  std::string skip_, error_;
  int port_ = 0;
};

#define START_FAKE(name, env)                        \
  FakeDocserver name(env);                           \
  if (!name.skip().empty()) GTEST_SKIP() << name.skip(); \
  ASSERT_TRUE(name.error().empty()) << name.error()

struct Answer {
  int status = 0;
  std::string body;
  std::string location;
};

Answer send(const std::string& method, const std::string& url, const std::string& body = "",
            const std::string& bearer = "") {
  http::ClientOptions opts;
  opts.redirects = http::RedirectMode::kNone;
  opts.timeout = base::seconds(30);
  http::Client client(opts);
  http::ClientRequest req;
  req.method = method;
  req.url = url;
  if (!body.empty()) {
    req.headers.Set("Content-Type", "application/json");
    req.body = std::make_shared<base::StringReader>(body);
    req.content_length = static_cast<int64_t>(body.size());
  }
  if (!bearer.empty()) req.headers.Set("Authorization", "Bearer " + bearer);
  auto r = client.Do(base::Background(), std::move(req));
  if (!r) {
    ADD_FAILURE() << method << " " << url << ": " << r.error().message();
    return {};
  }
  Answer a;
  a.status = r->status();
  a.location = r->headers().Get("Location");
  auto b = r->ReadBody();
  if (b) a.body = *b;
  EXPECT_EQ(a.body.find(kFakeSecret), std::string::npos) << "the shared secret in an answer of " << url;
  return a;
}

nlohmann::json sendJSON(const std::string& url, const nlohmann::json& body, const std::string& bearer = "") {
  Answer a = send("POST", url, body.dump(), bearer);
  EXPECT_EQ(a.status, 200) << url << ": " << a.body;
  nlohmann::json j = nlohmann::json::parse(a.body, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << a.body;
  return j;
}

// The fetch and callback endpoints of this server, as far as the
// exchanges with the document server need them: links are verified by the
// service, callbacks by their token.
class DocEndpoints {
 public:
  explicit DocEndpoints(std::shared_ptr<Service> svc) : svc_(std::move(svc)) {
    http::ServerOptions opts;
    opts.handler = [this](http::ResponseWriter& w, http::Request& r) { serve(w, r); };
    auto s = http::Server::Listen(std::move(opts));
    EXPECT_TRUE(s) << s.error().message();
    if (!s) return;
    server_ = std::move(*s);
    server_->Start();
    svc_->LiveCallbackURL = [base = base()](const base::Context&) { return base; };
  }
  ~DocEndpoints() {
    if (server_) server_->Close();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(server_->Port()); }
  void SetNode(int64_t id, std::string bytes) {
    std::lock_guard lock(mu_);
    nodes_[id] = std::move(bytes);
  }
  std::vector<nlohmann::json> Callbacks() const {
    std::lock_guard lock(mu_);
    return callbacks_;
  }
  int Fetches() const { return fetches_.load(); }

 private:
  static void reply(http::ResponseWriter& w, int status, std::string_view body,
                    std::string_view type = "application/json") {
    w.Header().Set("Content-Type", type);
    w.WriteHeader(status);
    (void)w.Write(body);
  }

  void serve(http::ResponseWriter& w, http::Request& r) {
    const std::string& path = r.url.path;
    if (path == kFetchPath) return fetch(w, r);
    if (path == "/callback") return callback(w, r);
    reply(w, 404, R"({"error":"not found"})");
  }

  void fetch(http::ResponseWriter& w, http::Request& r) {
    ++fetches_;
    auto q = r.Query();
    int64_t exp = 0;
    try {
      exp = std::stoll(q.Get("exp"));
    } catch (const std::exception&) {
      return reply(w, 400, R"({"error":"bad link"})");
    }
    if (q.Has("o")) {
      auto f = svc_->OpenOffered(r.Context(), q.Get("o"), exp, q.Get("p"), q.Get("sig"));
      if (!f) return reply(w, 403, nlohmann::json{{"error", f.error().message()}}.dump());
      auto bytes = base::ReadAll(*f->File);
      return reply(w, 200, bytes.value_or(""), "application/octet-stream");
    }
    int64_t node = std::stoll(q.Get("n"));
    if (auto st = svc_->VerifyFetchSignatureCtx(r.Context(), node, exp, q.Get("sig")); !st) {
      svc_->NoteFetch(node, 403, "signature_bad", st.error().message(), true);
      return reply(w, 403, nlohmann::json{{"error", st.error().message()}}.dump());
    }
    std::string bytes;
    {
      std::lock_guard lock(mu_);
      auto it = nodes_.find(node);
      if (it == nodes_.end()) {
        svc_->NoteFetch(node, 404, "not_found", "", true);
        return reply(w, 404, R"({"error":"not found"})");
      }
      bytes = it->second;
    }
    svc_->NoteFetch(node, 200, "", "", true);
    reply(w, 200, bytes, "application/octet-stream");
  }

  void callback(http::ResponseWriter& w, http::Request& r) {
    auto body = base::ReadAll(r.Body(), 1 << 20);
    nlohmann::json j = nlohmann::json::parse(body.value_or(""), nullptr, false);
    std::string token = j.is_object() && j.contains("token") && j["token"].is_string() ? j["token"].get<std::string>() : "";
    auto claims = verifyHS256(token, svc_->settings(r.Context()).Secret);
    if (!claims) return reply(w, 200, nlohmann::json{{"error", 1}, {"message", claims.error().message()}}.dump());
    {
      std::lock_guard lock(mu_);
      callbacks_.push_back(*claims);
    }
    reply(w, 200, R"({"error":0})");
  }

  std::shared_ptr<Service> svc_;
  std::unique_ptr<http::Server> server_;
  mutable std::mutex mu_;
  std::map<int64_t, std::string> nodes_;
  std::vector<nlohmann::json> callbacks_;
  std::atomic<int> fetches_{0};
};

// A conversion request as the document server takes it: the token of the
// body in the body and the token of {"payload": body} as Bearer.
nlohmann::json convertOnce(const FakeDocserver& ds, nlohmann::json req, std::string_view secret) {
  std::string bearer = *signHS256(nlohmann::json{{"payload", req}}, secret);
  req["token"] = *signHS256(req, secret);
  return sendJSON(ds.base() + "/ConvertService.ashx", req, bearer);
}

std::string fakeEnv(std::string extra = "") {
  return "JWT=on JWT_SECRET=" + std::string(kFakeSecret) + (extra.empty() ? "" : " " + extra);
}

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

#undef START_FAKE

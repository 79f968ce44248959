// test-peer: wasm
//
// App interfaces and language packs through the real executable, seen
// with curl: apps installed by the test tool on the stopped server's data
// folder, then the server started on what it wrote. A page carries its
// policy, allow-list, permissions policy and entity tag with the bootstrap
// script after its doctype; other files are immutable; every refusal is the
// same 404; a configured interface origin takes the interfaces off the
// server's own host; the kept version of an upgrade keeps its addresses and
// grants; language packs add languages, the first app by name winning a key.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "lib/crypto/hash.h"
#include "support/cli_run.h"
#include "support/fm_server.h"

namespace {

namespace fs = std::filesystem;
using namespace tavmo;
using namespace std::chrono_literals;
using nlohmann::json;

// A curl answer: status, header fields by lower-case name, body.
struct Seen {
  int status = 0;
  std::multimap<std::string, std::string> headers;
  std::string body;
  std::string head;
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
  bool Has(const std::string& name) const { return headers.contains(name); }
};

Seen parse(const std::string& out) {
  Seen s;
  size_t end = out.find("\r\n\r\n");
  s.head = out.substr(0, end);
  s.body = end == std::string::npos ? "" : out.substr(end + 4);
  std::istringstream lines(s.head);
  std::string line;
  bool first = true;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (first) {
      first = false;
      if (line.size() > 12) s.status = std::atoi(line.substr(9, 3).c_str());
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    s.headers.emplace(name, value);
  }
  return s;
}

class AppUIExe : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server must know its own address for the interface origin.
    port = testproc::FreePort();
    srv = std::make_unique<testproc::FmServer>("app_ui");
    srv->Start({}, {"TAVMO_LISTEN=127.0.0.1:" + std::to_string(port)});
    if (HasFatalFailure()) return;
    stop();
    work = srv->root() / "work";
    fs::create_directories(work);
    page = "<!DOCTYPE html>\n<html><head><script src=\"app.js\"></script></head><body><p>hello 1.0</p>" +
           std::string(8000, ' ') + "</body></html>\n";
    uiZip("ui10", {{"index.html", page}, {"app.js", "document.title = 'hello';\n"}, {"a/b.js", "1;\n"}});
    manifest("hello10", "hello", "1.0.0", json::object());
  }
  void TearDown() override { srv.reset(); }

  void stop() {
    srv->Signal(SIGTERM);
    srv->AwaitExit();
  }
  // ui.zip of the files, written as work/<name>.zip.
  void uiZip(const std::string& name, const std::map<std::string, std::string>& files) {
    fs::path dir = work / name;
    for (const auto& [rel, body] : files) {
      fs::create_directories((dir / rel).parent_path());
      std::ofstream(dir / rel, std::ios::binary) << body;
    }
    auto r = testcli::Run("/bin/sh", {"-c", "cd '" + dir.string() + "' && zip -q -X -r ../" + name + ".zip ."},
                          {"PATH=/usr/bin:/bin"}, "", 60s);
    ASSERT_EQ(r.code, 0) << r.err;
  }
  void manifest(const std::string& file, const std::string& name, const std::string& version, const json& ui) {
    json m = {{"manifest_version", 1},
              {"name", name},
              {"version", version},
              {"label", {{"en", "Hello"}}},
              {"permissions", {"files:read"}},
              {"ui", ui},
              {"views", {{{"id", "v"}, {"label", {{"en", "V"}}}, {"placement", "page"}, {"ui", "index.html"}}}}};
    std::ofstream(work / (file + ".json")) << m.dump();
  }
  void pack(const std::string& file, const json& m) { std::ofstream(work / (file + ".json")) << m.dump(); }
  std::string shortOf(const std::string& zip) {
    return crypto::Sha256Hex(testproc::ReadText(work / (zip + ".zip"))).substr(0, 16);
  }
  testcli::Result apptool(std::vector<std::string> args) {
    args.insert(args.begin() + 1, srv->data().string());
    return testcli::Run(APPTOOL, args, {"PATH=/usr/bin:/bin", "TAVMO_TEST_TMP=" + work.string()}, "", 120s);
  }
  void install(const std::string& file, const std::string& zip, std::vector<std::string> grants) {
    std::vector<std::string> args = {"install", "--manifest", (work / (file + ".json")).string()};
    if (!zip.empty()) args.insert(args.end(), {"--ui", (work / (zip + ".zip")).string()});
    for (const auto& g : grants) args.insert(args.end(), {"--grant", g});
    auto r = apptool(args);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
  }
  Seen curl(const std::string& path, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-s", "-i", "--max-time", "30"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("http://127.0.0.1:" + std::to_string(port) + path);
    auto r = testcli::Run("/usr/bin/curl", args, {"PATH=/usr/bin:/bin"}, "", 60s);
    EXPECT_EQ(r.code, 0) << r.err;
    return parse(r.out);
  }
  std::string sql(const std::string& q) {
    std::string s = srv->SQL(q);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }
  std::string base() { return "http://127.0.0.1:" + std::to_string(port); }

  std::unique_ptr<testproc::FmServer> srv;
  int port = 0;
  fs::path work;
  std::string page;
};

TEST_F(AppUIExe, APageCarriesItsPolicyAndScriptAndFilesAreImmutable) {
  install("hello10", "ui10", {"files:read", "ui"});
  srv->Relaunch();
  ASSERT_FALSE(HasFatalFailure());
  const std::string S = shortOf("ui10");
  const std::string B = base() + "/_appui/hello/" + S + "/";
  Seen p = curl("/_appui/hello/" + S + "/index.html");
  ASSERT_EQ(p.status, 200) << p.head;
  const std::string csp = p.Header("content-security-policy");
  EXPECT_TRUE(csp.starts_with("default-src 'none'; script-src " + B + " 'sha256-")) << csp;
  EXPECT_TRUE(csp.ends_with("; connect-src 'none'; worker-src blob:; frame-src 'none'; child-src 'none'; "
                            "object-src 'none'; manifest-src 'none'; form-action 'none'; base-uri 'none'; "
                            "sandbox allow-scripts"))
      << csp;
  EXPECT_NE(csp.find("; style-src " + B + " 'unsafe-inline'; img-src " + B + " data: blob:; font-src " + B +
                     " data:; media-src " + B + " blob:;"),
            std::string::npos)
      << csp;
  EXPECT_EQ(csp.find("frame-ancestors"), std::string::npos);
  EXPECT_EQ(p.Header("connection-allowlist"), "(\"" + B + "*\")");
  EXPECT_TRUE(p.Header("permissions-policy").starts_with("accelerometer=(), bluetooth=()"));
  EXPECT_TRUE(p.Header("permissions-policy").ends_with("xr-spatial-tracking=()"));
  EXPECT_EQ(p.Header("cache-control"), "no-cache");
  EXPECT_EQ(p.Header("referrer-policy"), "no-referrer");
  EXPECT_EQ(p.Header("access-control-allow-origin"), "*");
  EXPECT_FALSE(p.Has("set-cookie"));
  const std::string tag = p.Header("etag");
  ASSERT_EQ(tag.size(), 26u) << tag;
  EXPECT_EQ(tag.find_first_not_of("0123456789abcdef", 1), 25u) << tag;
  // The doctype, the script element, then the page.
  ASSERT_TRUE(p.body.starts_with("<!DOCTYPE html><script>")) << p.body.substr(0, 80);
  size_t end = p.body.find("</script>");
  ASSERT_NE(end, std::string::npos);
  const std::string script = p.body.substr(23, end - 23);
  EXPECT_NE(csp.find("'sha256-" + base::Base64Encode(crypto::Sha256(script)) + "'"), std::string::npos);
  EXPECT_EQ(p.body.substr(end + 9), page.substr(15));

  // HEAD: the same headers, a length, no body; the tag again: 304.
  Seen h = curl("/_appui/hello/" + S + "/index.html", {"-I"});
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.Header("etag"), tag);
  EXPECT_EQ(h.Header("content-security-policy"), csp);
  EXPECT_EQ(h.Header("content-length"), std::to_string(p.body.size()));
  EXPECT_EQ(h.body, "");
  Seen again = curl("/_appui/hello/" + S + "/index.html", {"-H", "If-None-Match: W/x, " + tag});
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(again.body, "");

  Seen js = curl("/_appui/hello/" + S + "/app.js");
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.Header("content-security-policy"), "default-src 'none'; sandbox");
  EXPECT_EQ(js.Header("cache-control"), "public, max-age=31536000, immutable");
  EXPECT_TRUE(js.Header("content-type").starts_with("text/javascript")) << js.Header("content-type");
  EXPECT_EQ(js.body, "document.title = 'hello';\n");
  EXPECT_FALSE(js.Has("etag"));
  // Ranges are not honoured: the whole file, always.
  Seen part = curl("/_appui/hello/" + S + "/app.js", {"-H", "Range: bytes=0-3"});
  EXPECT_EQ(part.status, 200);
  EXPECT_EQ(part.body, "document.title = 'hello';\n");
}

TEST_F(AppUIExe, EveryRefusalIsTheSameNotFound) {
  install("hello10", "ui10", {"files:read", "ui"});
  srv->Relaunch();
  ASSERT_FALSE(HasFatalFailure());
  const std::string S = shortOf("ui10");
  std::string upper = S;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_EQ(curl("/_appui/hello/" + S + "/a/b.js").status, 200);
  struct Case {
    std::string path;
    std::vector<std::string> extra;
  };
  const std::vector<Case> cases = {
      {"/_appui/hello/" + S + "/a%2Fb.js", {}},
      {"/_appui/hello/" + S + "/a%2fb.js", {}},
      {"/_appui/hello/" + upper + "/index.html", {}},
      {"/_appui/hello/" + S.substr(0, 15) + "/index.html", {}},
      {"/_appui/hello/" + S + "0/index.html", {}},
      {"/_appui/hello/" + S + "/missing.html", {}},
      {"/_appui/nobody/" + S + "/index.html", {}},
      {"/_appui/hello/" + S + "/index.html", {"-H", "Host: a_b"}},
  };
  for (const Case& c : cases) {
    Seen s = curl(c.path, c.extra);
    EXPECT_EQ(s.status, 404) << c.path;
    EXPECT_EQ(s.body, "404 page not found\n") << c.path;
    EXPECT_FALSE(s.Has("content-security-policy")) << c.path;
  }
  Seen post = curl("/_appui/hello/" + S + "/index.html", {"-X", "POST"});
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.Header("allow"), "GET, HEAD");

  // Switched off: every address is gone.
  srv->Restart({"UPDATE app_plugins SET enabled=0"});
  ASSERT_FALSE(HasFatalFailure());
  for (const std::string& path : {"/_appui/hello/" + S + "/index.html", "/_appui/hello/" + S + "/app.js"}) {
    Seen s = curl(path);
    EXPECT_EQ(s.status, 404) << path;
    EXPECT_EQ(s.body, "404 page not found\n") << path;
  }
}

TEST_F(AppUIExe, AConfiguredOriginServesInterfacesOnlyOnItsHost) {
  install("hello10", "ui10", {"files:read", "ui"});
  const std::string origin = "http://apps.localhost:" + std::to_string(port);
  srv->Start({}, {"TAVMO_LISTEN=127.0.0.1:" + std::to_string(port), "TAVMO_APP_UI_ORIGIN=" + origin});
  ASSERT_FALSE(HasFatalFailure());
  const std::string S = shortOf("ui10");
  const std::string path = "/_appui/hello/" + S + "/index.html";
  Seen own = curl(path);
  EXPECT_EQ(own.status, 404);
  EXPECT_EQ(own.body, "404 page not found\n");
  Seen ui = curl(path, {"-H", "Host: apps.localhost:" + std::to_string(port)});
  ASSERT_EQ(ui.status, 200) << ui.head;
  EXPECT_TRUE(ui.Header("content-security-policy")
                  .starts_with("default-src 'none'; script-src " + origin + "/_appui/hello/" + S + "/ 'sha256-"))
      << ui.Header("content-security-policy");
  // Nothing else is served on the interface host; a forwarded scheme from
  // an untrusted peer changes nothing there either.
  EXPECT_EQ(curl("/api/public/branding", {"-H", "Host: apps.localhost:" + std::to_string(port)}).status, 404);
  Seen fwd = curl(path, {"-H", "Host: apps.localhost:" + std::to_string(port), "-H", "X-Forwarded-Proto: https"});
  EXPECT_TRUE(fwd.Header("content-security-policy").find("script-src " + origin + "/") != std::string::npos);
}

TEST_F(AppUIExe, AForwardedSchemeCountsOnlyFromATrustedProxy) {
  install("hello10", "ui10", {"files:read", "ui"});
  // Loopback is a trusted proxy by default.
  srv->Relaunch();
  ASSERT_FALSE(HasFatalFailure());
  const std::string S = shortOf("ui10");
  const std::string path = "/_appui/hello/" + S + "/index.html";
  Seen proxied = curl(path, {"-H", "X-Forwarded-Proto: HTTPS"});
  ASSERT_EQ(proxied.status, 200);
  EXPECT_NE(proxied.Header("content-security-policy").find("script-src https://127.0.0.1:"), std::string::npos);
  std::string vary;
  for (auto [it, end] = proxied.headers.equal_range("vary"); it != end; ++it) vary += it->second + ",";
  EXPECT_NE(vary.find("Host"), std::string::npos) << vary;
  EXPECT_NE(vary.find("X-Forwarded-Proto"), std::string::npos) << vary;
  EXPECT_NE(proxied.Header("etag"), curl(path).Header("etag"));
  // From a peer that is no trusted proxy the header is ignored.
  stop();
  srv->Start({}, {"TAVMO_LISTEN=127.0.0.1:" + std::to_string(port), "TAVMO_TRUSTED_PROXIES=10.0.0.0/8"});
  ASSERT_FALSE(HasFatalFailure());
  Seen plain = curl(path, {"-H", "X-Forwarded-Proto: https"});
  ASSERT_EQ(plain.status, 200);
  EXPECT_NE(plain.Header("content-security-policy").find("script-src http://127.0.0.1:"), std::string::npos);
}

TEST_F(AppUIExe, TheKeptVersionKeepsItsAddressesAndGrants) {
  // 1.0, 1.1, then 1.2 with eval, then back to 1.1: 1.2 is the kept one.
  install("hello10", "ui10", {"files:read", "ui"});
  uiZip("ui11", {{"index.html", "<!doctype html><p>hello 1.1</p>"}});
  uiZip("ui12", {{"index.html", "<!doctype html><p>hello 1.2</p>"}});
  manifest("hello11", "hello", "1.1.0", json::object());
  manifest("hello12", "hello", "1.2.0", json{{"csp", {"unsafe-eval"}}});
  const std::string id = sql("SELECT id FROM app_plugins WHERE name='hello'");
  auto up = [&](const std::string& m, const std::string& zip, std::vector<std::string> grants) {
    std::vector<std::string> args = {"upgrade", id, "--manifest", (work / (m + ".json")).string(), "--ui",
                                     (work / (zip + ".zip")).string()};
    for (const auto& g : grants) args.insert(args.end(), {"--grant", g});
    auto r = apptool(args);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
  };
  up("hello11", "ui11", {"files:read", "ui"});
  up("hello12", "ui12", {"files:read", "ui", "ui:eval"});
  auto back = apptool({"rollback", id});
  ASSERT_EQ(back.code, 0) << back.out << back.err;
  ASSERT_EQ(sql("SELECT version FROM app_plugins WHERE name='hello'"), "1.1.0");
  srv->Relaunch();
  ASSERT_FALSE(HasFatalFailure());

  Seen now = curl("/_appui/hello/" + shortOf("ui11") + "/index.html");
  ASSERT_EQ(now.status, 200);
  EXPECT_NE(now.body.find("hello 1.1"), std::string::npos);
  EXPECT_EQ(now.Header("content-security-policy").find("'unsafe-eval'"), std::string::npos);
  Seen kept = curl("/_appui/hello/" + shortOf("ui12") + "/index.html");
  ASSERT_EQ(kept.status, 200) << kept.head;
  EXPECT_NE(kept.body.find("hello 1.2"), std::string::npos);
  const std::string csp = kept.Header("content-security-policy");
  EXPECT_NE(csp.find("script-src " + base() + "/_appui/hello/" + shortOf("ui12") + "/ 'sha256-"), std::string::npos)
      << csp;
  EXPECT_NE(csp.find("' 'unsafe-eval'; style-src"), std::string::npos) << csp;
  // 1.0 is no longer kept.
  EXPECT_EQ(curl("/_appui/hello/" + shortOf("ui10") + "/index.html").status, 404);
  // Once the app is gone, so is its kept version.
  stop();
  ASSERT_EQ(apptool({"remove", id}).code, 0);
  srv->Relaunch();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(curl("/_appui/hello/" + shortOf("ui12") + "/index.html").status, 404);
}

TEST_F(AppUIExe, LanguagePacksAddLanguagesTheFirstByNameWinning) {
  json de = json::object(), ade = json::object();
  for (int i = 0; i < 10; i++) {
    de["files.test.k" + std::to_string(i)] = "Deutsch " + std::to_string(i);
    ade["files.test.k" + std::to_string(i)] = i < 5 ? "Anders " + std::to_string(i) : " ";
  }
  pack("de", {{"manifest_version", 1}, {"name", "de"}, {"version", "1.0.0"}, {"label", {{"en", "German"}}},
              {"ui_locales", {{"de", de}}}});
  pack("ade", {{"manifest_version", 1}, {"name", "ade"}, {"version", "1.0.0"}, {"label", {{"en", "Other German"}}},
               {"ui_locales", {{"DE", ade}}}});
  install("de", "", {});
  srv->Relaunch();
  ASSERT_FALSE(HasFatalFailure());
  Seen one = curl("/api/public/ui-locales/de");
  ASSERT_EQ(one.status, 200) << one.head << one.body;
  json j = json::parse(one.body);
  EXPECT_EQ(j["code"], "de");
  EXPECT_EQ(j["strings"], de);
  Seen none = curl("/api/public/ui-locales/xx");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(json::parse(none.body)["error"], "not_found");
  json brand = json::parse(curl("/api/public/branding").body);
  EXPECT_NE(std::find(brand["locales"].begin(), brand["locales"].end(), "de"), brand["locales"].end()) << brand;
  EXPECT_EQ(brand["ui_locales"], json::parse(R"([{"code":"de","source":"plugin","plugin":"de"}])"));

  stop();
  install("ade", "", {});
  srv->Relaunch();
  ASSERT_FALSE(HasFatalFailure());
  j = json::parse(curl("/api/public/ui-locales/DE").body);
  for (int i = 0; i < 10; i++) {
    const std::string k = "files.test.k" + std::to_string(i);
    EXPECT_EQ(j["strings"][k], i < 5 ? "Anders " + std::to_string(i) : "Deutsch " + std::to_string(i)) << k;
  }
  brand = json::parse(curl("/api/public/branding").body);
  EXPECT_EQ(brand["ui_locales"], json::parse(R"([{"code":"de","source":"plugin","plugin":"ade"}])"));

  // Switched off, a pack's language is gone.
  srv->Restart({"UPDATE app_plugins SET enabled=0"});
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(curl("/api/public/ui-locales/de").status, 404);
  brand = json::parse(curl("/api/public/branding").body);
  EXPECT_FALSE(brand.contains("ui_locales"));
  EXPECT_EQ(std::find(brand["locales"].begin(), brand["locales"].end(), "de"), brand["locales"].end());
}

TEST_F(AppUIExe, PackRefusalsAreSentences) {
  pack("twice", {{"manifest_version", 1}, {"name", "twice"}, {"version", "1.0.0"}, {"label", {{"en", "Twice"}}},
                 {"ui_locales", {{"de", {{"a.b", "x"}}}, {"DE", {{"a.c", "y"}}}}}});
  auto twice = apptool({"install", "--manifest", (work / "twice.json").string()});
  EXPECT_NE(twice.code, 0);
  EXPECT_NE((twice.out + twice.err)
                .find("manifest: ui_locales: \\\"de\\\" is given twice (language tags are not case-sensitive)"),
            std::string::npos)
      << twice.out << twice.err;
  pack("mod", {{"manifest_version", 1}, {"name", "mod"}, {"version", "1.0.0"}, {"label", {{"en", "Mod"}}},
               {"ui_locales", {{"de", {{"a.b", "x"}}}}}});
  auto mod = apptool({"install", "--manifest", (work / "mod.json").string(), "--wasm",
                      std::string(TAVMO_GUESTS_DIR) + "/echo.wasm"});
  EXPECT_NE(mod.code, 0);
  EXPECT_NE(mod.out.find("manifest_invalid"), std::string::npos) << mod.out << mod.err;
  EXPECT_NE(mod.out.find("this manifest is a language pack - it declares no action"), std::string::npos)
      << mod.out << mod.err;
  EXPECT_EQ(sql("SELECT count(*) FROM app_plugins"), "0");
}

}  // namespace

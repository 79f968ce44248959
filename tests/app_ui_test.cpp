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
#include "support/curl_answer.h"
#include "support/fm_server.h"

namespace {

namespace fs = std::filesystem;
using namespace tavmo;
using namespace std::chrono_literals;
using nlohmann::json;

using Seen = testproc::CurlAnswer;
Seen parse(const std::string& out) { return testproc::ParseCurlAnswer(out); }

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

// The files an administrator adds for an interface, end to end: the app
// "speller" installed from the test code host's addresses with a pinned
// dictionary catalogue beside its manifest; the test tool adds, refuses,
// lists and installs files; the server then serves them under the
// interface address with their type, policy and tag.
TEST_F(AppUIExe, ExtrasAreAddedCheckedAndServed) {
  const fs::path host = work / "codehost";
  const std::string script = (fs::path(TAVMO_SOURCE_DIR) / "scripts/codehost-fake-private.sh").string();
  auto started = testcli::Run("/bin/sh", {"-c", script + " start '" + host.string() + "'"}, {"PATH=/usr/bin:/bin"}, "", 60s);
  struct stopper {
    std::string cmd;
    ~stopper() { (void)testcli::Run("/bin/sh", {"-c", cmd}, {"PATH=/usr/bin:/bin"}, "", std::chrono::seconds(60)); }
  } stop{script + " stop '" + host.string() + "'"};
  if (fs::exists(host / "skip")) GTEST_SKIP() << testproc::ReadText(host / "skip");
  ASSERT_EQ(started.code, 0) << started.err;
  std::string port = testproc::ReadText(host / "port");
  while (!port.empty() && (port.back() == '\n' || port.back() == '\r')) port.pop_back();
  ASSERT_FALSE(port.empty()) << started.err;
  const std::string files = "http://127.0.0.1:" + port + "/files/speller/";
  auto publish = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(host / "files" / "speller" / name, std::ios::binary | std::ios::trunc) << bytes;
  };
  fs::create_directories(host / "files" / "speller");

  uiZip("speller", {{"index.html", "<!DOCTYPE html><p>speller</p>"}});
  const std::string zip = testproc::ReadText(work / "speller.zip");
  const std::string dic = "2\nhello\nworld\n", aff = "SET UTF-8\n";
  json catalog = {{"format", "tavmo-extras/1"},
                  {"kind", "dictionaries"},
                  {"items",
                   {{{"id", "en_GB"},
                     {"label", "English (GB)"},
                     {"files",
                      {{{"path", "en_GB/en_GB.dic.txt"}, {"url", "en_GB.dic.txt"}, {"size", dic.size()}, {"sha256", crypto::Sha256Hex(dic)}},
                       {{"path", "en_GB/en_GB.aff.txt"}, {"url", "en_GB.aff.txt"}, {"size", aff.size()}, {"sha256", crypto::Sha256Hex(aff)}}}}}}}};
  const std::string catalogText = catalog.dump();
  json m = {{"manifest_version", 1},
            {"name", "speller"},
            {"version", "1.0.0"},
            {"label", {{"en", "Speller"}}},
            {"permissions", {"files:read"}},
            {"ui",
             {{"bundle", {{"url", "ui.zip"}, {"sha256", crypto::Sha256Hex(zip)}}},
              {"package_fetch", true},
              {"extras", {{"dictionaries", {{"catalog", {{"url", "extras.json"}, {"sha256", crypto::Sha256Hex(catalogText)}}}}}}}}},
            {"views", {{{"id", "v"}, {"label", {{"en", "V"}}}, {"placement", "page"}, {"ui", "index.html"}}}}};
  publish("tavmo-app.json", m.dump());
  publish("ui.zip", zip);
  publish("extras.json", catalogText);
  publish("en_GB.dic.txt", dic);
  publish("en_GB.aff.txt", aff);

  const std::string data = srv->data().string();
  const std::vector<std::string> env = {"PATH=/usr/bin:/bin", "TAVMO_TEST_TMP=" + work.string(),
                                        "TAVMO_PLUGIN_LOOPBACK_SOURCES=1"};
  auto tool = [&](std::vector<std::string> args) { return testcli::Run(APPTOOL, args, env, "", 120s); };
  auto in = tool({"install-url", data, "--manifest-url", files + "tavmo-app.json", "--grant", "files:read", "--grant", "ui",
                  "--grant", "ui:package-fetch"});
  ASSERT_EQ(in.code, 0) << in.out << in.err;
  const std::string id = std::to_string(json::parse(in.out)["id"].get<int64_t>());

  // 1. An upload: its record, and the file in the app's folder.
  std::ofstream(work / "words.txt") << "alpha\nbeta\n";
  auto put = tool({"extras", "put", data, id, "dictionaries/en_US/en_US.dic.txt", (work / "words.txt").string()});
  ASSERT_EQ(put.code, 0) << put.out << put.err;
  json stored = json::parse(put.out);
  EXPECT_EQ(stored["path"], "dictionaries/en_US/en_US.dic.txt");
  EXPECT_EQ(stored["kind"], "dictionaries");
  EXPECT_EQ(stored["size"], 11);
  EXPECT_EQ(stored["sha256"], crypto::Sha256Hex("alpha\nbeta\n"));
  const fs::path folder = srv->data() / "app-plugins" / "_extras" / "speller" / "dictionaries" / "en_US";
  EXPECT_EQ(testproc::ReadText(folder / "en_US.dic.txt"), "alpha\nbeta\n");

  // 3. Refusals: binary content, a path outside, an app that reads none.
  std::ofstream(work / "binary.txt", std::ios::binary) << std::string("ab\0cd", 5);
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  install("hello10", "ui10", {"files:read", "ui"});
  auto list = tool({"extras", "list", data, id});
  ASSERT_EQ(list.code, 0) << list.err;
  const std::string hello = sql("SELECT id FROM app_plugins WHERE name='hello'");
  ASSERT_FALSE(hello.empty());
  for (const Case& c : std::vector<Case>{
           {{"extras", "put", data, id, "dictionaries/de_DE/de_DE.dic.txt", (work / "binary.txt").string()},
            "extras: the file is not text"},
           {{"extras", "put", data, id, "../x.dic.txt", (work / "words.txt").string()},
            "extras: not a path an added file may have"},
           {{"extras", "put", data, hello, "dictionaries/en_US/en_US.dic.txt", (work / "words.txt").string()},
            "extras: this app's interface reads no added files"},
           {{"extras", "delete", data, id, "dictionaries/fr_FR/fr_FR.dic.txt"}, "extras: no such added file"},
       }) {
    auto r = tool(c.args);
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_EQ(json::parse(r.out)["error"], c.error) << r.out;
  }
  EXPECT_FALSE(fs::exists(srv->data() / "app-plugins" / "_extras" / "speller" / "dictionaries" / "de_DE"))
      << "a refused upload leaves no temporary file and no folder";
  json listed = json::parse(tool({"extras", "list", data, id}).out);
  EXPECT_EQ(listed["files"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["kinds"], json({"dictionaries"}));
  EXPECT_EQ(listed["read"], true);

  // 4. The catalogue, an item installed at its declared digests, and a
  // catalogue that is no longer the pinned one.
  auto cat = tool({"extras", "catalog", data, id, "dictionaries"});
  ASSERT_EQ(cat.code, 0) << cat.out << cat.err;
  EXPECT_EQ(json::parse(cat.out)["items"][0]["installed"], false) << cat.out;
  auto item = tool({"extras", "install", data, id, "dictionaries", "en_GB"});
  ASSERT_EQ(item.code, 0) << item.out << item.err;
  json got = json::parse(item.out)["files"];
  ASSERT_EQ(got.size(), 2u) << item.out;
  EXPECT_EQ(got[0]["sha256"], crypto::Sha256Hex(dic));
  EXPECT_EQ(got[1]["sha256"], crypto::Sha256Hex(aff));
  EXPECT_EQ(json::parse(tool({"extras", "catalog", data, id, "dictionaries"}).out)["items"][0]["installed"], true);
  publish("extras.json", catalogText + " ");
  auto moved = tool({"extras", "catalog", data, id, "dictionaries"});
  EXPECT_EQ(moved.code, 1);
  EXPECT_EQ(json::parse(moved.out)["error"], "extras: the catalog: its sha256 is not the one the app's manifest pins");

  // 2. Served by the server under the interface address.
  srv->Relaunch();
  ASSERT_FALSE(HasFatalFailure());
  const std::string at = "/_appui/speller/" + crypto::Sha256Hex(zip).substr(0, 16) + "/extra/";
  Seen e = curl(at + "dictionaries/en_US/en_US.dic.txt");
  ASSERT_EQ(e.status, 200) << e.head;
  EXPECT_EQ(e.body, "alpha\nbeta\n");
  EXPECT_EQ(e.Header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(e.Header("content-security-policy"), "default-src 'none'; sandbox");
  EXPECT_EQ(e.Header("x-content-type-options"), "nosniff");
  const std::string tag = e.Header("etag");
  EXPECT_TRUE(tag.starts_with("\"xb-")) << tag;
  Seen again = curl(at + "dictionaries/en_US/en_US.dic.txt", {"-H", "If-None-Match: " + tag});
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(curl(at + "dictionaries/en_GB/en_GB.aff.txt").body, aff);
  EXPECT_EQ(curl(at + "fonts/en_US/en_US.dic.txt").status, 404);
  EXPECT_EQ(curl(at + "dictionaries/de_DE/de_DE.dic.txt").status, 404);
}

// The new document types an interface app offers reach the file manager:
// listed among the kinds of new file for a signed-in person, and made from
// the app's template (or empty) in the folder; once the app is off, the
// type is neither listed nor made.
TEST_F(AppUIExe, AppNewDocumentsAreListedAndMade) {
  uiZip("notes", {{"index.html", "<p>notes</p>"}, {"t.md", "# New note\n"}});
  json m = {{"manifest_version", 1},
            {"name", "notes"},
            {"version", "1.0.0"},
            {"label", {{"en", "Notes"}}},
            {"permissions", {"files:read", "files:write"}},
            {"ui", json::object()},
            {"views",
             {{{"id", "edit"},
               {"label", {{"en", "Edit"}}},
               {"placement", "viewer"},
               {"ui", "index.html"},
               {"applies", {{"kind", "file"}, {"ext", {"md", "dgm"}}}}}}},
            {"new_documents",
             {{{"ext", "md"}, {"label", {{"en", "New note"}, {"tr", "Yeni not"}}}, {"view", "edit"}, {"template", "t.md"}},
              {{"ext", "dgm"}, {"label", {{"en", "New diagram"}}}, {"view", "edit"}}}}};
  pack("notes", m);
  install("notes", "notes", {"files:read", "files:write", "ui", "ui-new:.md", "ui-new:.dgm", "ui-viewer:.md", "ui-viewer:.dgm"});
  srv->Relaunch();
  ASSERT_FALSE(HasFatalFailure());
  const std::string cookie = srv->SignIn("admin");
  auto caps = srv->Get("/api/capabilities", cookie);
  ASSERT_EQ(caps.status, 200) << caps.body;
  json types = json::parse(caps.body)["newdoc_types"];
  json md;
  for (const json& t : types)
    if (t.value("key", "") == "app:notes:md") md = t;
  ASSERT_FALSE(md.is_null()) << types.dump();
  EXPECT_EQ(md["ext"], "md");
  EXPECT_EQ(md["app"]["plugin"], "notes");
  EXPECT_EQ(md["app"]["view"], "edit");
  EXPECT_EQ(md["app"]["label"]["tr"], "Yeni not");

  // The viewer's row tells the browser where its interface loads from.
  auto listed = srv->Get("/api/files/plugins/actions", cookie);
  ASSERT_EQ(listed.status, 200) << listed.body;
  const json rows = json::parse(listed.body);
  json edit;
  for (const json& v : rows["views"])
    if (v.value("plugin", "") == "notes" && v.value("id", "") == "edit") edit = v;
  ASSERT_TRUE(edit.contains("ui")) << listed.body;
  EXPECT_EQ(edit["ui"]["url"], "/_appui/notes/" + shortOf("notes") + "/index.html");
  EXPECT_EQ(edit["ui"]["grants"], json({"files:read", "files:write", "ui", "ui-new:.dgm", "ui-new:.md",
                                        "ui-viewer:.dgm", "ui-viewer:.md"}));
  EXPECT_EQ(edit["ui"]["engine"], false);
  EXPECT_EQ(edit["ui"]["version"], "1.0.0");
  EXPECT_FALSE(edit["ui"].contains("editor_lang")) << "no office editor language is fixed here";

  auto made = srv->PostJSON("/api/files/manager?q=newfile&adapter=Files", cookie,
                            {{"path", "Files://"}, {"name", "Ideas"}, {"type", "app:notes:md"}});
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(testproc::ReadText(srv->root() / "files" / "Ideas.md"), "# New note\n");
  auto blank = srv->PostJSON("/api/files/manager?q=newfile&adapter=Files", cookie,
                             {{"path", "Files://"}, {"name", "Plan"}, {"type", "app:notes:dgm"}});
  ASSERT_EQ(blank.status, 200) << blank.body;
  EXPECT_EQ(testproc::ReadText(srv->root() / "files" / "Plan.dgm"), "");

  const std::string id = sql("SELECT id FROM app_plugins WHERE name='notes'");
  stop();
  auto off = apptool({"disable", id});
  ASSERT_EQ(off.code, 0) << off.out << off.err;
  srv->Relaunch();
  ASSERT_FALSE(HasFatalFailure());
  const std::string again = srv->SignIn("admin");
  EXPECT_EQ(srv->Get("/api/capabilities", again).body.find("app:notes:md"), std::string::npos);
  auto refused = srv->PostJSON("/api/files/manager?q=newfile&adapter=Files", again,
                               {{"path", "Files://"}, {"name", "Later"}, {"type", "app:notes:md"}});
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_NE(refused.body.find("UNSUPPORTED_TYPE"), std::string::npos) << refused.body;
}

// The files an administrator adds to an app through the administrators'
// API with curl: an API token adds none, an upload answers its size and
// digest, paths of no kind, archives and bodies announced past the ceiling
// are refused with their sentences, and an app that reads no added files
// or offers no catalogue says so.
TEST_F(AppUIExe, AdministratorsAddExtrasThroughTheAPI) {
  uiZip("dict", {{"index.html", "<!DOCTYPE html><p>dict</p>"}});
  manifest("dict", "dict", "1.0.0", {{"package_fetch", true}, {"extras", {{"dictionaries", json::object()}}}});
  install("dict", "dict", {"files:read", "ui", "ui:package-fetch"});
  install("hello10", "ui10", {"files:read", "ui"});
  ASSERT_FALSE(HasFatalFailure());
  const std::string id = sql("SELECT id FROM app_plugins WHERE name='dict'");
  const std::string hello = sql("SELECT id FROM app_plugins WHERE name='hello'");
  srv->Relaunch();
  ASSERT_FALSE(HasFatalFailure());
  std::string J = srv->SignIn("admin");
  while (!J.empty() && (J.back() == '\n' || J.back() == '\r')) J.pop_back();
  // An administrator's API token, as one minted for a script.
  const std::string token = "tvk_admin_script_token_0123456789abcdef";
  ASSERT_EQ(sql("INSERT INTO api_tokens (user_id, label, token_hash, scopes) SELECT id, 't', '" +
                crypto::Sha256Hex(token) + "', 'read,write,delete,admin' FROM users WHERE role='admin' ORDER BY id LIMIT 1"),
            "");
  const std::string T = "Authorization: Bearer " + token;
  const std::string at = "/api/admin/app-plugins/" + id + "/extras/";
  const std::string dic = "3\nzamek\nkot\npies\n";
  std::ofstream(work / "pl.dic.txt", std::ios::binary) << dic;
  const std::string upload = "@" + (work / "pl.dic.txt").string();
  auto body = [](const Seen& s) { return json::parse(s.body, nullptr, false); };

  Seen byToken = curl(at + "dictionaries/pl_PL/pl_PL.dic.txt", {"-X", "PUT", "-H", T, "--data-binary", upload});
  EXPECT_EQ(byToken.status, 403) << byToken.body;
  EXPECT_EQ(body(byToken)["error"], "session_required");
  Seen put = curl(at + "dictionaries/pl_PL/pl_PL.dic.txt", {"-X", "PUT", "-H", J, "--data-binary", upload});
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(body(put)["size"], dic.size());
  EXPECT_EQ(body(put)["sha256"], crypto::Sha256Hex(dic));
  EXPECT_EQ(testproc::ReadText(srv->data() / "app-plugins" / "_extras" / "dict" / "dictionaries" / "pl_PL" / "pl_PL.dic.txt"),
            dic);
  Seen listed = curl("/api/admin/app-plugins/" + id + "/extras", {"-H", T});
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(body(listed)["files"].size(), 1u);
  EXPECT_EQ(body(listed)["bytes"], dic.size());
  EXPECT_EQ(body(listed)["read"], true);

  const std::string zip = "@" + (work / "dict.zip").string();
  struct Case {
    std::string app, path;
    std::vector<std::string> extra;
    int status;
    std::string error, said;
  } cases[] = {
      {id, "dictionaries/pl_PL/pl_PL.dic", {"--data-binary", upload}, 400, "extra_path",
       "extra/dictionaries/pl_PL/pl_PL.dic is not a file an app can be given"},
      {id, "dictionaries/../../x.dic.txt", {"--path-as-is", "--data-binary", upload}, 400, "extra_path", ""},
      {id, "dictionaries/de_DE/de_DE.dic.txt", {"--data-binary", zip}, 422, "extra_not_text",
       "extra/dictionaries/de_DE/de_DE.dic.txt is not a text file"},
      {id, "dictionaries/de_DE/de_DE.aff.txt", {"-H", "Content-Length: 134217729", "--data-binary", "abc"}, 413,
       "too_large", ""},
      {hello, "dictionaries/pl_PL/pl_PL.dic.txt", {"--data-binary", upload}, 409, "extras_unused", ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"-X", "PUT", "-H", J};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    Seen s = curl("/api/admin/app-plugins/" + c.app + "/extras/" + c.path, args);
    json j = body(s);
    EXPECT_EQ(s.status, c.status) << c.path << " " << s.body;
    EXPECT_EQ(j["error"], c.error) << s.body;
    EXPECT_NE(j.value("message", "").find(c.said), std::string::npos) << s.body;
    if (c.error == "extra_path") {
      EXPECT_EQ(j["kinds"], json({"dictionaries"}));
    }
  }
  EXPECT_FALSE(fs::exists(srv->data() / "app-plugins" / "_extras" / "dict" / "dictionaries" / "de_DE"))
      << "nothing is left of a refused upload";

  Seen missing = curl(at + "dictionaries/xx_XX/xx_XX.dic.txt", {"-X", "DELETE", "-H", J});
  EXPECT_EQ(missing.status, 404);
  EXPECT_NE(body(missing).value("message", "").find("extra/dictionaries/xx_XX/xx_XX.dic.txt"), std::string::npos)
      << missing.body;
  Seen noCatalog = curl("/api/admin/app-plugins/" + id + "/extras-catalog/dictionaries", {"-H", J});
  EXPECT_EQ(noCatalog.status, 404);
  EXPECT_EQ(body(noCatalog)["error"], "extras_no_catalog");
  Seen noItem = curl("/api/admin/app-plugins/" + id + "/extras-catalog/dictionaries/pl_PL", {"-X", "POST", "-H", J});
  EXPECT_EQ(noItem.status, 404);
  EXPECT_EQ(body(noItem)["error"], "extras_no_catalog");
  Seen gone = curl(at + "dictionaries/pl_PL/pl_PL.dic.txt", {"-X", "DELETE", "-H", J});
  EXPECT_EQ(gone.status, 204) << gone.body;
  EXPECT_EQ(body(curl("/api/admin/app-plugins/" + id + "/extras", {"-H", J}))["files"].size(), 0u);
  EXPECT_EQ(sql("SELECT group_concat(action || ' ' || target_id, ', ') FROM (SELECT action, target_id FROM audit_log "
                "WHERE action LIKE 'app_plugin.extra%' ORDER BY id)"),
            "app_plugin.extra_add " + id + ", app_plugin.extra_remove " + id);
}

}  // namespace

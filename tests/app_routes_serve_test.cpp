// test-peer: wasm
//
// App routes through the real executable, driven by curl: the app
// "shortener" installed and set up by the test tool on a stopped server's
// data folder with a base under /go/, then the started server answers its
// short addresses with the app's redirect, the door's not-found page for a
// miss and its unavailable page for an answer the server refuses, and the
// visits the app counts reach its data store.
#include <signal.h>

#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/catalogue_sql.h"
#include "support/cli_run.h"
#include "support/command.h"
#include "support/fm_server.h"
#include "support/program.h"

namespace {

namespace fs = std::filesystem;
using namespace tavmo;
using namespace std::chrono_literals;
using nlohmann::json;

class AppRoutesExe : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testcmd::Have("curl")) GTEST_SKIP() << "curl is not installed";
    srv = std::make_unique<testproc::FmServer>("app_routes");
    // A warm instance for each of the ten visitors at once below: on a
    // machine of two processors the pool is one instance with two waiting,
    // and the rest would be refused as busy.
    srv->Start({}, {"TAVMO_APP_ROUTE_POOL=10"});
    if (HasFatalFailure()) return;
    port = srv->port();
    srv->Signal(SIGTERM);
    srv->AwaitExit();
    work = srv->root() / "work";
    fs::create_directories(work);
    json manifest = json::parse(R"({
      "manifest_version": 1, "name": "shortener", "version": "1.0.0", "label": {"en": "Short links"},
      "permissions": ["public_routes", "data", "link_shortener"],
      "routes": [{"id": "r", "label": {"en": "Short links"}, "default_prefix": "go"}],
      "link_shortener": {"route": "r"}})");
    std::ofstream(work / "shortener.json") << manifest.dump();
    auto installed = apptool({"install", "--manifest", (work / "shortener.json").string(), "--wasm",
                              std::string(TAVMO_GUESTS_DIR) + "/shortener.wasm", "--grant", "public_routes",
                              "--grant", "data", "--grant", "link_shortener"});
    ASSERT_EQ(installed.code, 0) << installed.out << installed.err;
    id = std::to_string(json::parse(installed.out)["id"].get<int64_t>());
    auto base = apptool({"setup", "add-base", id, "r", "--prefix", "go"});
    ASSERT_EQ(base.code, 0) << base.out << base.err;
    auto done = apptool({"setup", "complete", id, "--actor", "1"});
    ASSERT_EQ(done.code, 0) << done.out << done.err;
    srv->Relaunch();
    origin = "http://127.0.0.1:" + std::to_string(srv->port());
  }
  void TearDown() override { srv.reset(); }

  testcli::Result apptool(std::vector<std::string> args) {
    args.insert(args.begin() + (args[0] == "install" ? 1 : 2), srv->data().string());
    if (args[0] == "setup") {
      args.emplace_back("--origin");
      args.emplace_back("http://127.0.0.1:" + std::to_string(port));
    }
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "TAVMO_TEST_TMP=" + work.string()};
    return testcli::Run(APPTOOL, args, env, "", 120s);
  }
  // curl's answer to a GET: the head and body as it prints them with -i.
  std::string curl(const std::string& path) {
    auto r = testcli::Run("/usr/bin/curl", {"-s", "-i", "--max-time", "60", origin + path}, {"PATH=/usr/bin:/bin"}, "",
                          90s);
    EXPECT_EQ(r.code, 0) << r.err;
    return r.out;
  }

  std::unique_ptr<testproc::FmServer> srv;
  int port = 0;
  fs::path work;
  std::string id, origin;
};

TEST_F(AppRoutesExe, RedirectMissRefusedAnswerAndCountedVisits) {
  if (HasFatalFailure() || IsSkipped()) return;
  // The app's redirect, never kept by a cache.
  std::string abc = curl("/go/abc");
  EXPECT_TRUE(abc.starts_with("HTTP/1.1 302")) << abc;
  EXPECT_NE(abc.find("\r\nLocation: https://example.org/abc\r\n"), std::string::npos) << abc;
  EXPECT_NE(abc.find("\r\nCache-Control: no-store\r\n"), std::string::npos) << abc;

  // A miss and a code the app does not know: the door's not-found page.
  for (const char* path : {"/go/miss", "/go/zzz"}) {
    std::string miss = curl(path);
    EXPECT_TRUE(miss.starts_with("HTTP/1.1 404")) << path << "\n" << miss;
    EXPECT_NE(miss.find("This link is not available"), std::string::npos) << path << "\n" << miss;
    EXPECT_EQ(miss.find("Location:"), std::string::npos) << miss;
  }

  // Answers the server refuses (a redirect and a miss at once, an address
  // with credentials, one that is not http, malformed output): the door's
  // unavailable page, never the app's address.
  for (const char* path : {"/go/both", "/go/creds", "/go/ftp", "/go/garbled"}) {
    std::string refused = curl(path);
    EXPECT_TRUE(refused.starts_with("HTTP/1.1 503")) << path << "\n" << refused;
    EXPECT_NE(refused.find("Not available right now"), std::string::npos) << path << "\n" << refused;
    EXPECT_EQ(refused.find("Location:"), std::string::npos) << path << "\n" << refused;
    EXPECT_NE(refused.find("\r\nCache-Control: no-store\r\n"), std::string::npos) << path << "\n" << refused;
  }

  // 100 visits from 10 curls at once (below the door's 120 a minute per
  // client), each counted by the app with data_incr: the buffered counts
  // reach its data store. A visit the door answers "Not available right
  // now" (the app's second ran out on a loaded machine) is tried again
  // after the second its Retry-After asks for; every try prints its code.
  const std::string visit =
      "for try in 1 2 3 4 5 6 7 8 9 10; do"
      " c=$(curl -s -o /dev/null -w '%{http_code}' --max-time 60 \"$0\"); echo \"$c\";"
      " [ \"$c\" = 302 ] && exit 0; [ \"$c\" = 503 ] || exit 1; sleep 1; done; exit 1";
  auto many = testcli::Run("/bin/sh",
                           {"-c", "seq 100 | xargs -P 10 -n 1 sh -c \"$0\" \"$1\"", visit, origin + "/go/count"},
                           {"PATH=/usr/bin:/bin"}, "", 600s);
  std::string codes = many.out;
  ASSERT_EQ(many.code, 0) << codes << many.err;
  size_t redirects = 0, retried = 0;
  std::istringstream tries(codes);
  for (std::string line; std::getline(tries, line);) {
    if (line == "302") ++redirects;
    else if (line == "503") ++retried;
  }
  EXPECT_EQ(redirects, 100u) << codes;

  // The count reaches at least the answered visits; a try cut at its
  // second after its data_incr may have counted as well, so only when
  // none was tried again is the count exact.
  const fs::path db = srv->data() / "app-plugins" / "data" / "shortener.db";
  int64_t hits = -1;
  for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;) {
    if (fs::exists(db)) {
      std::string v = testprog::Trimmed(testproc::CatalogueSQL(db, "SELECT v FROM kv WHERE k='hits'"));
      std::from_chars(v.data(), v.data() + v.size(), hits);
      if (hits >= 100) break;
    }
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_GE(hits, 100) << codes;
  EXPECT_LE(hits, static_cast<int64_t>(100 + retried)) << codes;
}

TEST_F(AppRoutesExe, TheShortenerGivesSharesAnAddressOnItsBase) {
  if (HasFatalFailure() || IsSkipped()) return;
  srv->Write("files/docs/onbase", "a");
  srv->Write("files/docs/none", "b");
  const std::string admin = srv->SignIn("admin");
  auto shareOf = [&](const std::string& path) {
    auto made = srv->PostJSON("/api/files/share", admin, {{"path", path}});
    EXPECT_EQ(made.status, 200) << made.body;
    return json::parse(made.body, nullptr, false).value("token", "");
  };
  const std::string onbase = shareOf("Files://docs/onbase");
  const std::string none = shareOf("Files://docs/none");
  ASSERT_FALSE(onbase.empty());

  auto made = srv->PostJSON("/api/files/short-links", admin, {{"share", onbase}});
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(json::parse(made.body)["url"], origin + "/go/s1");

  // Only the address the link already has, and the app has none: its own
  // sentence, never an address.
  auto existing = srv->Get("/api/files/short-links?share=" + none, admin);
  EXPECT_EQ(existing.status, 422) << existing.body;
  auto refused = json::parse(existing.body, nullptr, false);
  EXPECT_EQ(refused.value("error", ""), "shorten_refused") << existing.body;
  EXPECT_EQ(refused.value("message", ""), "This link has no short address.");
}

}  // namespace

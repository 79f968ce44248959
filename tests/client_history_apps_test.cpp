// The trash, version, tag, app, archive and plug-in request commands of
// `tavmo client` as a user runs them against a running server, with the
// session `tavmo client login` saved: versions listed and restored (the
// replaced content kept), the trash listed and restored, tags added, listed
// and removed, archives packed and extracted on the server (and one that
// would write outside its folder refused), and the server's own sentence
// for the app features it does not offer yet.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/cli_run.h"
#include "support/command.h"
#include "support/fm_server.h"
#include "support/tavmo_proc.h"
#include "support/tmux_pane.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tavmo::testcli::Result;
using tavmo::testproc::FmServer;

constexpr const char* kHistoryAdmin = "admin@tavmo.invalid";

class ClientHistoryApps : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = std::make_unique<FmServer>("client_history_apps");
    server_->Start();
    home_ = tavmo::testproc::FreshDir("client_history_apps_home");
    auto r = tavmo::testcli::Run(TAVMO_BIN, {"client", "login", "--url", url(), "--email", kHistoryAdmin}, env(),
                                 std::string(FmServer::kPassword) + "\n");
    ASSERT_EQ(r.code, 0) << r.err;
  }
  static void TearDownTestSuite() {
    server_.reset();
    fs::remove_all(home_);
  }
  void SetUp() override {
    local_ = tavmo::testproc::FreshDir("client_history_apps_local_" +
                                       std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
  }
  void TearDown() override { fs::remove_all(local_); }

  static std::string url() { return "http://127.0.0.1:" + std::to_string(server_->port()); }
  static std::vector<std::string> env() { return {"HOME=" + home_.string(), "PATH=/usr/bin:/bin"}; }
  Result client(std::vector<std::string> args, const std::string& input = "") const {
    args.insert(args.begin(), "client");
    return tavmo::testcli::Run(TAVMO_BIN, args, env(), input, 120s, local_.string());
  }
  // A local file of the test with body, uploaded to remote.
  void upload(const std::string& name, const std::string& body, const std::string& remote) const {
    std::ofstream(local_ / name, std::ios::binary) << body;
    auto r = client({"upload", (local_ / name).string(), remote});
    ASSERT_EQ(r.code, 0) << r.err;
  }
  // The first column of the table rows of text (after its header).
  static std::vector<std::string> firstColumn(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream lines(text);
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line)) out.push_back(line.substr(0, line.find(' ')));
    return out;
  }
  static fs::path files() { return server_->root() / "files"; }

  static inline std::unique_ptr<FmServer> server_;
  static inline fs::path home_;
  fs::path local_;
};

TEST_F(ClientHistoryApps, VersionsListedAndRestoredKeepingTheReplacedContent) {
  upload("a.txt", "first content\n", "Files://v/a.txt");
  upload("a.txt", "second content, longer\n", "Files://v/a.txt");
  auto ls = client({"versions", "ls", "Files://v/a.txt"});
  ASSERT_EQ(ls.code, 0) << ls.err;
  ASSERT_TRUE(ls.out.starts_with("VERSION")) << ls.out;
  auto ids = firstColumn(ls.out);
  ASSERT_EQ(ids.size(), 1u) << ls.out;
  // The version's id is the second column.
  std::istringstream row(ls.out.substr(ls.out.find('\n') + 1));
  std::string number, id;
  row >> number >> id;
  EXPECT_NE(ls.out.find("14 B"), std::string::npos) << ls.out;

  auto restored = client({"versions", "restore", "Files://v/a.txt", id});
  ASSERT_EQ(restored.code, 0) << restored.err;
  EXPECT_EQ(restored.out, "Restored version " + id + " of Files://v/a.txt; the content it replaced is kept as a version\n");
  auto now = client({"download", "Files://v/a.txt", "-"});
  ASSERT_EQ(now.code, 0) << now.err;
  EXPECT_EQ(now.out, "first content\n");
  ls = client({"versions", "ls", "Files://v/a.txt", "--json"});
  ASSERT_EQ(ls.code, 0) << ls.err;
  const auto j = nlohmann::json::parse(ls.out);
  bool second_kept = false;
  for (const auto& v : j["versions"]) second_kept = second_kept || v["size"] == 23;
  EXPECT_TRUE(second_kept) << ls.out;

  // By id, and refusals of the server through one line and exit 1.
  int64_t node = 0;
  auto byID = client({"versions", "ls", "Files://v/a.txt", "--json"});
  node = nlohmann::json::parse(byID.out).value("node_id", int64_t{0});
  ASSERT_GT(node, 0) << byID.out;
  auto again = client({"versions", "restore", "--id", std::to_string(node), id});
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_TRUE(again.out.starts_with("Restored version " + id + " of file " + std::to_string(node) + ";")) << again.out;
  auto missing = client({"versions", "ls", "Files://v/nope.txt"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_NE(missing.err.find("nope.txt"), std::string::npos) << missing.err;
  auto none = client({"versions", "restore", "Files://v/a.txt", "999999"});
  EXPECT_EQ(none.code, 1);
  EXPECT_TRUE(none.err.starts_with("tavmo: HTTP 404")) << none.err;
}

TEST_F(ClientHistoryApps, TrashListedAndRestored) {
  upload("t.txt", "trash me\n", "Files://t/t.txt");
  auto rm = client({"rm", "Files://t/t.txt"});
  ASSERT_EQ(rm.code, 0) << rm.err;
  auto ls = client({"trash", "ls"});
  ASSERT_EQ(ls.code, 0) << ls.err;
  ASSERT_TRUE(ls.out.starts_with("ID")) << ls.out;
  std::string id;
  {
    std::istringstream lines(ls.out);
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line)) {
      if (line.find("Files://t/t.txt") != std::string::npos) id = line.substr(0, line.find(' '));
    }
  }
  ASSERT_FALSE(id.empty()) << ls.out;
  EXPECT_NE(ls.out.find("  you  Files://t/t.txt"), std::string::npos) << ls.out;
  EXPECT_FALSE(fs::exists(files() / "t" / "t.txt"));

  auto zero = client({"trash", "restore", "0"});
  EXPECT_EQ(zero.code, 1);
  EXPECT_EQ(zero.err, "tavmo: bad id \"0\": want a number from the ID column\n");
  auto back = client({"trash", "restore", id});
  ASSERT_EQ(back.code, 0) << back.err;
  EXPECT_EQ(back.out, "Restored " + id + "\n");
  auto content = client({"download", "Files://t/t.txt", "-"});
  EXPECT_EQ(content.out, "trash me\n");
  // An id the trash does not hold: the server's refusal, named; the ids
  // before it stay restored.
  upload("u.txt", "second\n", "Files://t/u.txt");
  ASSERT_EQ(client({"rm", "Files://t/u.txt"}).code, 0);
  auto listed = client({"trash", "ls", "--json"});
  int64_t uid = 0;
  const auto trash = nlohmann::json::parse(listed.out);
  for (const auto& e : trash["entries"]) {
    if (e.value("name", "") == "u.txt") uid = e.value("id", int64_t{0});
  }
  ASSERT_GT(uid, 0) << listed.out;
  auto partly = client({"trash", "restore", std::to_string(uid), "999999999"});
  EXPECT_EQ(partly.code, 1);
  EXPECT_EQ(partly.out, "Restored " + std::to_string(uid) + "\n");
  EXPECT_TRUE(partly.err.starts_with("tavmo: restore 999999999: HTTP 404")) << partly.err;
  EXPECT_TRUE(fs::exists(files() / "t" / "u.txt"));
  auto page = client({"trash", "ls", "--limit", "1", "--json"});
  ASSERT_EQ(page.code, 0) << page.err;
  EXPECT_TRUE(nlohmann::json::parse(page.out).contains("entries")) << page.out;
}

TEST_F(ClientHistoryApps, TagsAddedListedAndRemoved) {
  upload("g.txt", "tagged\n", "Files://g/g.txt");
  auto add = client({"tag", "add", "Files://g/g.txt", "red", "blue"});
  ASSERT_EQ(add.code, 0) << add.err;
  auto ls = client({"tag", "ls", "Files://g/g.txt"});
  ASSERT_EQ(ls.code, 0) << ls.err;
  EXPECT_NE(ls.out.find("red   personal"), std::string::npos) << ls.out;
  EXPECT_NE(ls.out.find("blue  personal"), std::string::npos) << ls.out;
  auto all = client({"tag", "ls"});
  ASSERT_EQ(all.code, 0) << all.err;
  EXPECT_NE(all.out.find("red"), std::string::npos) << all.out;
  auto tagged = client({"tag", "files", "red"});
  ASSERT_EQ(tagged.code, 0) << tagged.err;
  EXPECT_TRUE(tagged.out.starts_with("TYPE")) << tagged.out;
  EXPECT_NE(tagged.out.find("Files://g/g.txt"), std::string::npos) << tagged.out;
  auto rm = client({"tag", "rm", "Files://g/g.txt", "red"});
  ASSERT_EQ(rm.code, 0) << rm.err;
  EXPECT_EQ(rm.out.find("red"), std::string::npos) << rm.out;
  EXPECT_NE(rm.out.find("blue"), std::string::npos) << rm.out;
  auto nobody = client({"tag", "files", "red"});
  ASSERT_EQ(nobody.code, 0) << nobody.err;
  EXPECT_EQ(nobody.out, "No files carry this tag.\n");
}

TEST_F(ClientHistoryApps, ArchivesPackedAndExtractedOnTheServerNeverOutsideTheTarget) {
  upload("a.txt", "alpha\n", "Files://ar/a.txt");
  ASSERT_EQ(client({"mkdir", "Files://ar/docs"}).code, 0);
  upload("d.txt", "in docs\n", "Files://ar/docs/d.txt");
  auto made = client({"archive", "create", "Files://ar/out.zip", "Files://ar/a.txt", "Files://ar/docs"});
  ASSERT_EQ(made.code, 0) << made.err;
  EXPECT_EQ(made.out, "Created Files://ar/out.zip\n");
  EXPECT_EQ(made.err, "");  // no waiting line off a terminal
  auto ls = client({"ls", "Files://ar"});
  EXPECT_NE(ls.out.find("out.zip"), std::string::npos) << ls.out;
  auto dl = client({"download", "Files://ar/out.zip", (local_ / "out.zip").string()});
  ASSERT_EQ(dl.code, 0) << dl.err;
  auto listed = tavmo::testcmd::Run({"unzip", "-l", (local_ / "out.zip").string()});
  EXPECT_NE(listed.out.find("a.txt"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("docs/d.txt"), std::string::npos) << listed.out;

  auto ex = client({"archive", "extract", "Files://ar/out.zip", "Files://ar/x/"});
  ASSERT_EQ(ex.code, 0) << ex.err;
  EXPECT_EQ(ex.out, "Extracted Files://ar/out.zip into Files://ar/x/\n");
  auto inside = client({"download", "Files://ar/x/docs/d.txt", "-"});
  EXPECT_EQ(inside.out, "in docs\n") << inside.err;

  // A zip whose member climbs out of the folder it is extracted into.
  auto py = tavmo::testcmd::Run({"/usr/bin/python3", "-c",
                                 "import zipfile,sys\n"
                                 "with zipfile.ZipFile(sys.argv[1],'w') as z:\n"
                                 "  z.writestr('../evil','boom')\n"
                                 "  z.writestr('ok.txt','fine')\n",
                                 (local_ / "evil.zip").string()});
  ASSERT_EQ(py.code, 0) << py.out;
  ASSERT_EQ(client({"upload", (local_ / "evil.zip").string(), "Files://ar/in/evil.zip"}).code, 0);
  auto bad = client({"archive", "extract", "Files://ar/in/evil.zip", "Files://ar/in/out/"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_TRUE(bad.err.starts_with("tavmo: HTTP 400: ")) << bad.err;
  EXPECT_EQ(bad.err.find('\n'), bad.err.size() - 1) << bad.err;
  auto found = tavmo::testcmd::Run({"find", server_->root().string(), "-name", "evil"});
  EXPECT_EQ(found.out, "") << found.out;

  // Refusals of the library before anything is sent.
  auto other = client({"archive", "extract", "Files://ar/out.zip", "Other://x"});
  EXPECT_EQ(other.code, 1);
  EXPECT_EQ(other.err, "tavmo: an archive is extracted on its own storage (Files://), not into Other://\n");
}

TEST_F(ClientHistoryApps, TheWaitOnAnArchiveTurnsOnATerminalAndIsClearedAtTheEnd) {
  if (!tavmo::testcmd::Have("tmux")) GTEST_SKIP() << "tmux is not installed";
  {
    std::ofstream big(local_ / "big.bin", std::ios::binary);
    std::string chunk(1 << 20, '\0');
    for (int i = 0; i < 24; ++i) {
      for (size_t j = 0; j < chunk.size(); ++j) chunk[j] = static_cast<char>((j * 2654435761u + i * 40503u) >> 13);
      big << chunk;
    }
  }
  ASSERT_EQ(client({"upload", (local_ / "big.bin").string(), "Files://sp/big.bin"}).code, 0);
  // A unix socket's path is short: the pane keeps its own in a folder of
  // its own. The command starts once the pane's output is recorded.
  fs::path tty = tavmo::testproc::FreshDir("cha_tty");
  struct removed {
    fs::path p;
    ~removed() { fs::remove_all(p); }
  } cleanup{tty};
  tavmo::testtty::Pane pane(tty);
  const std::string run = "while [ ! -e " + (tty / "go").string() + " ]; do sleep 0.05; done; env -i HOME=" +
                          home_.string() + " PATH=/usr/bin:/bin TERM=xterm " + TAVMO_BIN +
                          " client archive create Files://sp/big.zip Files://sp/big.bin; echo EXIT=$?; sleep 600";
  ASSERT_TRUE(pane.Start(run));
  ASSERT_TRUE(pane.PipeTo(tty / "raw"));
  std::ofstream(tty / "go") << "";
  ASSERT_TRUE(pane.WaitFor("EXIT=")) << pane.Screen();
  const std::string after = pane.Screen();
  EXPECT_NE(after.find("Created Files://sp/big.zip"), std::string::npos) << after;
  EXPECT_NE(after.find("EXIT=0"), std::string::npos) << after;
  EXPECT_EQ(after.find("Packing"), std::string::npos) << after;
  // What was written: the line drawn over itself with the operation's
  // state, then blanked before the result.
  std::string raw;
  for (int i = 0; i < 600 && raw.find("EXIT=") == std::string::npos; ++i) {
    std::this_thread::sleep_for(50ms);
    raw = tavmo::testproc::ReadText(tty / "raw");
  }
  size_t drawn = raw.find("\r| Packing Files://sp/big.zip  ");
  ASSERT_NE(drawn, std::string::npos) << raw;
  size_t created = raw.find("Created Files://sp/big.zip");
  ASSERT_NE(created, std::string::npos) << raw;
  EXPECT_LT(drawn, created);
  const std::string between = raw.substr(drawn, created - drawn);
  EXPECT_NE(between.find("\r       "), std::string::npos) << between;
  EXPECT_EQ(raw.find("\x1b[", drawn), std::string::npos) << "no escape codes";

  // Off a terminal nothing of it is written.
  auto piped = client({"archive", "create", "Files://sp/big2.zip", "Files://sp/big.bin"});
  ASSERT_EQ(piped.code, 0) << piped.err;
  EXPECT_EQ(piped.err, "");
}

TEST_F(ClientHistoryApps, AppFeaturesThisServerLacksPrintTheServersSentence) {
  // No app is installed: the list is empty, and running one is refused
  // with the server's sentence on one line.
  auto listed = client({"actions"});
  EXPECT_EQ(listed.code, 0) << listed.err;
  EXPECT_EQ(listed.out, "No app actions are available to you.\n");
  auto ran = client({"run", "convert", "convert", "Files://a.txt", "--param", "target=xlsx"});
  EXPECT_EQ(ran.code, 1);
  EXPECT_EQ(ran.out, "");
  EXPECT_TRUE(ran.err.starts_with("tavmo: HTTP 404: This action is not available: its app was removed")) << ran.err;
  EXPECT_EQ(ran.err.find('\n'), ran.err.size() - 1) << ran.err;

  // Plug-in requests: none yet; asking for an app whose repository this
  // server cannot reach is refused in the server's words, on one line.
  auto requests = client({"plugins", "requests"});
  EXPECT_EQ(requests.code, 0) << requests.err;
  EXPECT_EQ(requests.out, "No plugin requests.\n");
  auto asked = client({"plugins", "request", "--kind", "app", "--github-repo", "acme/sign", "--reason", "contracts"});
  EXPECT_EQ(asked.code, 1);
  EXPECT_EQ(asked.out, "");
  EXPECT_TRUE(asked.err.starts_with("tavmo: HTTP 502: ")) << asked.err;
  EXPECT_EQ(asked.err.find("Something went wrong"), std::string::npos) << asked.err;
  EXPECT_EQ(asked.err.find('\n'), asked.err.size() - 1) << asked.err;
}

}  // namespace

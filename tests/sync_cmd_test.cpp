// `tavmo sync` as a user runs it: the built executable against a running
// server, signed in with `tavmo client login`, HOME and TAVMO_SYNC_DIR
// private to each test. Pairs are added, listed, run (plain lines and the
// JSON event stream, in Turkish too), dry-run without touching anything,
// refused as busy while another run holds them, signed out, kept to a sync
// window, held and discarded and confirmed; both versions of a conflict
// are kept, and runs killed with kill -9 at random moments lose no file.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/io.h"
#include "base/strings.h"
#include "lib/crypto/hash.h"
#include "support/cli_run.h"
#include "support/sync_server.h"

namespace {

namespace fs = std::filesystem;
using namespace tavmo;
using testsync::putFile;

std::string cmdSlurp(const fs::path& p) { return base::ReadFile(p).value_or("<missing>"); }

// Every regular file below root: relative path -> SHA-256 (names the sync
// never carries left out).
std::map<std::string, std::string> digests(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it) {
    std::string name = it->path().filename().string();
    if (name.starts_with(".tavmo-") || name == ".thumbs" || name == ".versions") {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) out[fs::relative(it->path(), root).string()] = crypto::Sha256Hex(cmdSlurp(it->path()));
  }
  return out;
}

// Every content anywhere below root, the server's trash and versions
// included.
std::set<std::string> contents(const fs::path& root) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto& e : fs::recursive_directory_iterator(root, ec)) {
    if (e.is_regular_file()) out.insert(crypto::Sha256Hex(cmdSlurp(e.path())));
  }
  return out;
}

std::vector<nlohmann::json> jsonLines(const std::string& out) {
  std::vector<nlohmann::json> evs;
  for (const std::string& line : base::Split(out, "\n")) {
    if (line.empty()) continue;
    auto j = nlohmann::json::parse(line, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << line;
    evs.push_back(j);
  }
  return evs;
}

class SyncCommand : public testsync::SyncServerTest {
 protected:
  static void SetUpTestSuite() { startServer("sync_cmd"); }
  void SetUp() override {
    SyncServerTest::SetUp();
    home_ = work_ / "home";
    fs::create_directories(home_);
    auto r = tavmo({"client", "login", "--url", url(), "--email", "admin@tavmo.invalid"},
                   std::string(testproc::FmServer::kPassword) + "\n");
    ASSERT_EQ(r.code, 0) << r.err;
  }
  std::vector<std::string> env() const {
    return {"HOME=" + home_.string(), "TAVMO_SYNC_DIR=" + (work_ / "store").string(), "PATH=/usr/bin:/bin", "TZ=UTC"};
  }
  testcli::Result tavmo(const std::vector<std::string>& args, const std::string& input = "",
                        std::chrono::seconds limit = std::chrono::seconds(300)) const {
    return testcli::Run(TAVMO_BIN, args, env(), input, limit, work_.string());
  }
  // Adds the pair ./L <-> Files://<test> and runs it once.
  void pairAndRun() {
    auto added = tavmo({"sync", "add", "./L", remote()});
    ASSERT_EQ(added.code, 0) << added.err;
    auto ran = tavmo({"sync", "run"});
    ASSERT_EQ(ran.code, 0) << ran.err;
  }
  // The store's files and their bytes.
  std::map<std::string, std::string> storeFiles() const {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto& e : fs::recursive_directory_iterator(work_ / "store", ec)) {
      if (e.is_regular_file() && e.path().extension() != ".lock") {
        out[fs::relative(e.path(), work_ / "store").string()] = cmdSlurp(e.path());
      }
    }
    return out;
  }
  fs::path home_;
};

TEST_F(SyncCommand, PairListRunAndDryRun) {
  putFile(L() / "notes.txt", "notes from here");
  putFile(L() / "docs/plan.md", "# plan");
  serverWrite(name_, "from-server.txt", "made on the server");

  // 1. The pair, its id, the list in both forms.
  auto added = tavmo({"sync", "add", "./L", remote()});
  ASSERT_EQ(added.code, 0) << added.err;
  EXPECT_EQ(added.out, "pair-1  " + L().string() + "  <->  " + remote() +
                           "\nRun `tavmo sync run` to start. The first run merges both sides and deletes nothing.\n");
  auto listed = tavmo({"sync", "list"});
  ASSERT_EQ(listed.code, 0) << listed.err;
  EXPECT_TRUE(std::regex_search(listed.out, std::regex(R"(ID\s+LOCAL\s+REMOTE\s+STATE\n)"))) << listed.out;
  EXPECT_TRUE(std::regex_search(listed.out, std::regex("pair-1\\s+" + L().string() + "\\s+" + remote() + "\\s+active")))
      << listed.out;
  auto viaJq = testcli::Run("/bin/sh", {"-c", std::string(TAVMO_BIN) + " sync list --json | jq -e '.[0].id'"}, env());
  EXPECT_EQ(viaJq.code, 0) << viaJq.err;
  EXPECT_EQ(viaJq.out, "\"pair-1\"\n");

  // 2. A run: lines that begin with the pair id, the summary; both trees
  // equal.
  auto ran = tavmo({"sync", "run"});
  ASSERT_EQ(ran.code, 0) << ran.err;
  for (const std::string& line : base::Split(base::TrimRight(ran.out, "\n"), "\n")) {
    EXPECT_TRUE(line.starts_with("pair-1: ") || line.starts_with("-> ") || line.starts_with("<- ") ||
                line.starts_with("+") || line.starts_with("checkpoint: "))
        << line;
  }
  EXPECT_TRUE(std::regex_search(ran.out, std::regex(R"(pair-1: 4/4 done - 2 up, 1 down, 0 removed here, 0 removed on the server  \(\d)")))
      << ran.out;
  EXPECT_EQ(digests(L()), digests(srv("")));
  EXPECT_TRUE(tavmo({"sync", "run"}).out.ends_with("\npair-1: already in step\n"));

  // A dry run after a local edit: the plan, and nothing changed anywhere.
  putFile(L() / "notes.txt", "notes, edited here");
  auto localBefore = digests(L()), serverBefore = digests(srv("")), storeBefore = storeFiles();
  auto dry = tavmo({"sync", "run", "--dry-run"});
  ASSERT_EQ(dry.code, 0) << dry.err;
  EXPECT_EQ(dry.out, "pair-1  " + L().string() + " <-> " + remote() + "\n  upload         notes.txt  (changed locally)\n");
  EXPECT_EQ(digests(L()), localBefore);
  EXPECT_EQ(digests(srv("")), serverBefore);
  EXPECT_EQ(storeFiles(), storeBefore);

  // 3. The JSON stream in Turkish: hello first, then one event per line.
  auto stream = tavmo({"sync", "run", "--json", "--lang", "tr"});
  ASSERT_EQ(stream.code, 0) << stream.err;
  EXPECT_EQ(stream.err, "");
  auto jq = testcli::Run("/bin/sh", {"-c", "jq -c . > /dev/null"}, env(), stream.out);
  EXPECT_EQ(jq.code, 0) << jq.err;
  auto evs = jsonLines(stream.out);
  ASSERT_GE(evs.size(), 3u) << stream.out;
  EXPECT_EQ(evs[0]["event"], "hello");
  EXPECT_EQ(evs[0]["params"]["lang"], "tr");
  EXPECT_FALSE(evs[0]["params"]["version"].get<std::string>().empty());
  bool sawDone = false;
  for (const auto& e : evs) {
    if (e["code"] == "pass.done") {
      sawDone = true;
      EXPECT_EQ(e["message"], "1 değişiklikten 1 tanesi yapıldı");
      EXPECT_EQ(e["pair"], "pair-1");
    }
  }
  EXPECT_TRUE(sawDone) << stream.out;
  EXPECT_EQ(cmdSlurp(srv("notes.txt")), "notes, edited here");

  // Removing the pair leaves both sides' files alone.
  auto removed = tavmo({"sync", "remove", "pair-1"});
  ASSERT_EQ(removed.code, 0) << removed.err;
  EXPECT_EQ(removed.out, "pair-1 unpaired. Your files were not touched.\n");
  EXPECT_EQ(digests(L()), digests(srv("")));
  EXPECT_EQ(tavmo({"sync", "list"}).out,
            "No folders are paired yet. Add one with `tavmo sync add <folder> <adapter://path>`.\n");
  auto none = tavmo({"sync", "run"});
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.err, "tavmo: no folders are paired; add one with `tavmo sync add`\n");
}

TEST_F(SyncCommand, RefusalsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  } cases[] = {
      {{"sync", "add", "./L"}, 1, "tavmo: accepts 2 arg(s), received 1\n"},
      {{"sync", "add", "./L", "no-remote"}, 1, "tavmo: remote must look like adapter://path, got \"no-remote\"\n"},
      {{"sync", "confirm", "pair-9"}, 1, "tavmo: no such pair: pair-9\n"},
      {{"sync", "remove", "pair-9"}, 1, "tavmo: no such pair: pair-9\n"},
      {{"sync", "run", "--limit-down", "-1"}, 1, "tavmo: --limit-down and --limit-up are KiB/s and cannot be negative\n"},
      {{"sync", "run", "--window", "25:00-01:00"}, 1, "tavmo: bad --window \"25:00-01:00\": \"25:00\" is not HH:MM\n"},
      {{"sync", "window", "08:00-08:00"}, 1,
       "tavmo: bad --window \"08:00-08:00\": it starts where it ends; leave it out to sync at any time\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::Join(c.args, " "));
    auto r = tavmo(c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.err, c.err);
  }
  // A refused window in JSON mode is a final event, its exit status in it.
  auto j = tavmo({"sync", "run", "--json", "--window", "25:00-01:00"});
  EXPECT_EQ(j.code, 1);
  EXPECT_EQ(j.err, "");
  auto evs = jsonLines(j.out);
  ASSERT_EQ(evs.size(), 1u) << j.out;
  EXPECT_EQ(evs[0]["code"], "window.bad");
  EXPECT_EQ(evs[0]["params"]["exit"], 1);
  // --help on every command, with its own use line.
  for (const char* sub : {"add", "list", "move", "remove", "run", "confirm", "discard", "window"}) {
    SCOPED_TRACE(sub);
    auto h = tavmo({"sync", sub, "--help"});
    EXPECT_EQ(h.code, 0);
    EXPECT_NE(h.out.find("Usage: tavmo sync " + std::string(sub)), std::string::npos) << h.out;
    EXPECT_NE(h.out.find("--lang"), std::string::npos) << h.out;
  }
  EXPECT_NE(tavmo({"sync"}).out.find("both versions are kept"), std::string::npos);
}

TEST_F(SyncCommand, ABusyPairSignedOutAndWindows) {
  // 4. A slow upload holds the pair; a second run is refused with exit 4
  // and the holder's pid.
  {
    std::ofstream big(L() / "big.bin", std::ios::binary);
    big.seekp((500 << 20) - 1);
    big.put('x');
  }
  ASSERT_EQ(tavmo({"sync", "add", "./L", remote()}).code, 0);
  testcli::Background first(TAVMO_BIN, {"sync", "run", "--limit-up", "10240"}, env(), work_.string(), work_.string());
  fs::path lock = work_ / "store/locks/pair-1.lock";
  for (int i = 0; i < 3000 && (!fs::exists(lock) || cmdSlurp(lock).find(std::to_string(first.pid())) == std::string::npos);
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_NE(cmdSlurp(lock).find(std::to_string(first.pid())), std::string::npos) << first.Err();
  auto second = tavmo({"sync", "run"});
  EXPECT_EQ(second.code, 4) << second.out << second.err;
  EXPECT_NE(second.err.find("pair-1: lock: busy - "), std::string::npos) << second.err;
  EXPECT_NE(second.err.find("process " + std::to_string(first.pid())), std::string::npos) << second.err;
  EXPECT_NE(second.err.find("tavmo: 1 pair was not synced (pair-1): another tavmo on this computer is syncing it"),
            std::string::npos)
      << second.err;
  // An interrupt ends the first run with what it did kept: exit 0.
  first.Signal(SIGINT);
  auto stopped = first.Wait();
  EXPECT_EQ(stopped.code, 0) << stopped.err;

  // 5. A token the server no longer accepts: exit 3 with the sign-in hint.
  std::string cli = cmdSlurp(home_ / ".tavmo/cli.yaml");
  size_t at = cli.find("token: \"");
  ASSERT_NE(at, std::string::npos);
  std::string token = cli.substr(at + 8, cli.find('"', at + 8) - at - 8);
  auto out = server_->PostJSON("/api/auth/logout", "Cookie: tavmo_session=" + token + "\r\n", nlohmann::json::object());
  ASSERT_LT(out.status, 300) << out.body;
  auto refused = tavmo({"sync", "run"});
  EXPECT_EQ(refused.code, 3) << refused.out << refused.err;
  EXPECT_NE(refused.err.find("token missing/expired; run `tavmo client login`"), std::string::npos) << refused.err;
  EXPECT_TRUE(refused.err.ends_with("tavmo: signed out: the server no longer accepts this token (HTTP 401)\n"))
      << refused.err;
  auto refusedJSON = tavmo({"sync", "run", "--json"});
  EXPECT_EQ(refusedJSON.code, 3);
  auto evs = jsonLines(refusedJSON.out);
  ASSERT_FALSE(evs.empty());
  EXPECT_EQ(evs.back()["code"], "signed_out");
  EXPECT_EQ(evs.back()["params"]["exit"], 3);
  ASSERT_EQ(tavmo({"client", "login", "--url", url(), "--email", "admin@tavmo.invalid"},
                  std::string(testproc::FmServer::kPassword) + "\n")
                .code,
            0);

  // 6. Windows, in UTC (the children's zone): one that is open now and one
  // that is not.
  auto now = std::chrono::floor<std::chrono::minutes>(std::chrono::system_clock::now());
  int m = static_cast<int>((now.time_since_epoch() / std::chrono::minutes(1)) % 1440);
  auto clock = [](int minute) { return fmt::format("{:02}:{:02}", (minute / 60) % 24, minute % 60); };
  std::string open = clock((m + 1380) % 1440) + "-" + clock((m + 120) % 1440);    // from an hour ago for 3 hours
  std::string closed = clock((m + 120) % 1440) + "-" + clock((m + 180) % 1440);  // in two hours, for one
  auto isOpen = tavmo({"sync", "window", open});
  EXPECT_EQ(isOpen.out, open + ": open now; closes at " + open.substr(6) + ".\n");
  auto isClosed = tavmo({"sync", "window", closed, "--json"});
  ASSERT_EQ(isClosed.code, 0);
  auto answer = nlohmann::json::parse(isClosed.out);
  EXPECT_EQ(answer["open"], false);
  EXPECT_TRUE(answer.contains("opens_at"));
  EXPECT_EQ(tavmo({"sync", "window", "22:00-07:00", "--json", "--lang", "tr"}).out.find("arasında eşitler") !=
                std::string::npos,
            true);
  putFile(L() / "outside.txt", "not now");
  auto outside = tavmo({"sync", "run", "--window", closed});
  EXPECT_EQ(outside.code, 0) << outside.err;
  EXPECT_EQ(outside.out, "sync: outside the sync window " + closed + "; nothing was done\n");
  EXPECT_FALSE(fs::exists(srv("outside.txt")));
}

TEST_F(SyncCommand, HoldDiscardAndConfirm) {
  // 7. 120 files here into a folder with content: held. 10 were deleted on
  // the server earlier, 5 lie elsewhere with the same bytes, 3 elsewhere
  // with the same name and other bytes.
  serverWrite(name_, "already.txt", "on the server before");
  auto body = [](int i) { return fmt::format("held {:03} ", i) + std::string(static_cast<size_t>(i) + 1, 'h'); };
  auto name = [](int i) { return fmt::format("h{:03}.txt", i); };
  for (int i = 0; i < 120; ++i) putFile(L() / name(i), body(i));
  const std::string old = name_ + "-old", elsewhere = name_ + "-elsewhere";
  serverMkdir(old);
  serverMkdir(elsewhere);
  for (int i = 0; i < 10; ++i) {
    serverWrite(old, name(i), body(i));
    ASSERT_TRUE(client().Remove(base::Background(), "Files://" + old + "/" + name(i)));
  }
  for (int i = 10; i < 15; ++i) serverWrite(elsewhere, name(i), body(i));
  for (int i = 15; i < 18; ++i) {
    std::string other = body(i);
    other[0] = 'H';
    serverWrite(elsewhere, name(i), other);
  }
  ASSERT_EQ(tavmo({"sync", "add", "./L", remote()}).code, 0);
  auto ran = tavmo({"sync", "run"});
  ASSERT_EQ(ran.code, 0) << ran.err;
  EXPECT_NE(ran.out.find("pair-1: hold: 120 item(s) here are not on the server - waiting for a decision (`tavmo sync "
                         "confirm pair-1` sends them, `tavmo sync discard pair-1` deletes from this computer those the "
                         "server has a copy of)"),
            std::string::npos)
      << ran.out;
  EXPECT_NE(ran.out.find(", 120 held for a decision"), std::string::npos) << ran.out;
  EXPECT_NE(tavmo({"sync", "list"}).out.find("holding 120 item(s)"), std::string::npos);
  auto listJSON = nlohmann::json::parse(tavmo({"sync", "list", "--json"}).out);
  EXPECT_EQ(listJSON[0]["hold_new"], true);
  EXPECT_EQ(listJSON[0]["held"], 120);

  // The search finds the files elsewhere once the server indexed them.
  for (int tries = 0;; ++tries) {
    base::Values under;
    under.Set("under", "Files://" + elsewhere);
    auto found = client().SearchFiltered(base::Background(), name(17), "name", 0, 50, under);
    ASSERT_TRUE(found);
    if (!found->Results.empty()) break;
    ASSERT_LT(tries, 600);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  auto discarded = tavmo({"sync", "discard", "pair-1"});
  ASSERT_EQ(discarded.code, 0) << discarded.err;
  EXPECT_NE(discarded.out.find("  h015.txt - the server has no identical copy of it\n"), std::string::npos)
      << discarded.out;
  EXPECT_TRUE(discarded.out.ends_with(
      "pair-1: deleted 15 held file(s) from this computer - the server holds an identical copy of each; 105 item(s) "
      "stay here and are still held (above: why).\n"))
      << discarded.out;
  for (int i = 0; i < 120; ++i) EXPECT_EQ(fs::exists(L() / name(i)), i >= 15) << name(i);

  auto again = tavmo({"sync", "discard", "pair-1", "--json"});
  ASSERT_EQ(again.code, 0) << again.err;
  auto evs = jsonLines(again.out);
  ASSERT_EQ(evs.size(), 107u);  // hello, 105 kept, the summary
  EXPECT_EQ(evs[1]["code"], "discard.kept_no_copy");
  EXPECT_EQ(evs.back()["params"]["still_held"], 105);

  auto confirmed = tavmo({"sync", "confirm", "pair-1"});
  EXPECT_EQ(confirmed.out, "pair-1: 105 held item(s) go to the server on the next run.\n");
  EXPECT_EQ(tavmo({"sync", "confirm", "pair-1"}).out, "pair-1 is not holding anything.\n");
  auto notHolding = tavmo({"sync", "discard", "pair-1"});
  EXPECT_EQ(notHolding.out, "pair-1 is not holding anything.\n");
  auto sent = tavmo({"sync", "run", "--quiet"});
  ASSERT_EQ(sent.code, 0) << sent.err;
  EXPECT_NE(sent.out.find("pair-1: 105/105 done - 105 up"), std::string::npos) << sent.out;
  EXPECT_EQ(digests(L()), digests(srv("")));
}

TEST_F(SyncCommand, ConflictsRacesAndMixedItems) {
  putFile(L() / "notes.txt", "v1");
  putFile(L() / "x/inside.txt", "a folder here");
  pairAndRun();
  // Both sides edited: both versions kept on both sides.
  putFile(L() / "notes.txt", "edited on this computer");
  serverWrite(name_, "notes.txt", "edited on the server");
  // A folder here, a file of the same name there: nothing touched.
  fs::remove_all(L() / "x");
  putFile(L() / "y/inside.txt", "y folder here");
  serverWrite(name_, "y", "a file there");
  auto r = tavmo({"sync", "run"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("1 kept as both versions"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("pair-1: ! conflict y: a folder on one side and a file on the other: nothing was touched, "
                       "rename one of them"),
            std::string::npos)
      << r.err;
  std::string copy;
  for (const auto& e : fs::directory_iterator(L())) {
    if (e.path().filename().string().starts_with("notes (server copy ")) copy = e.path().filename().string();
  }
  ASSERT_FALSE(copy.empty()) << r.out;
  EXPECT_EQ(cmdSlurp(L() / "notes.txt"), "edited on this computer");
  EXPECT_EQ(cmdSlurp(L() / copy), "edited on the server");
  EXPECT_EQ(cmdSlurp(srv("notes.txt")), "edited on this computer");
  EXPECT_EQ(cmdSlurp(srv(copy)), "edited on the server");
  EXPECT_EQ(cmdSlurp(L() / "y/inside.txt"), "y folder here");
  EXPECT_EQ(cmdSlurp(srv("y")), "a file there");

  // A local edit while the download of the server's new version is on its
  // way: the edit is kept, the next run keeps both.
  std::string big(8 << 20, 'n');
  serverWrite(name_, "big.bin", "old");
  ASSERT_EQ(tavmo({"sync", "run"}).code, 0);
  serverWrite(name_, "big.bin", big);
  testcli::Background slow(TAVMO_BIN, {"sync", "run", "--limit-down", "1024"}, env(), work_.string(), work_.string());
  bool downloading = false;
  for (int i = 0; i < 3000 && !downloading; ++i) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(L(), ec)) downloading |= e.path().filename().string().starts_with(".tavmo-part-");
    if (!downloading) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(downloading) << slow.Err();
  putFile(L() / "big.bin", "edited here during the download");
  auto raced = slow.Wait();
  ASSERT_EQ(raced.code, 0) << raced.err;
  EXPECT_NE(raced.out.find("pair-1: ~ download big.bin: changed on this computer while it was being synced - both "
                           "versions are kept on the next pass"),
            std::string::npos)
      << raced.out;
  EXPECT_EQ(cmdSlurp(L() / "big.bin"), "edited here during the download");
  auto after = tavmo({"sync", "run"});
  EXPECT_NE(after.out.find("1 kept as both versions"), std::string::npos) << after.out;
  EXPECT_EQ(crypto::Sha256Hex(cmdSlurp(srv("big.bin"))), crypto::Sha256Hex("edited here during the download"));
}

// kill -9 while the new version of a file is half downloaded: the old file
// stays whole, the next run installs the new one, and the server keeps it.
TEST_F(SyncCommand, AKillDuringADownloadKeepsTheOldFile) {
  const std::string v1(4 << 20, 'o'), v2(64 << 20, 'N');
  serverWrite(name_, "large.bin", v1);
  pairAndRun();
  ASSERT_EQ(crypto::Sha256Hex(cmdSlurp(L() / "large.bin")), crypto::Sha256Hex(v1));
  serverWrite(name_, "large.bin", v2);
  testcli::Background run(TAVMO_BIN, {"sync", "run", "--limit-down", "8192"}, env(), work_.string(), work_.string());
  fs::path part;
  for (int i = 0; i < 6000 && part.empty(); ++i) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(L(), ec)) {
      if (e.path().filename().string().starts_with(".tavmo-part-") && fs::file_size(e.path(), ec) > (32u << 20)) {
        part = e.path();
      }
    }
    if (part.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(part.empty()) << run.Err();
  run.Signal(SIGKILL);
  (void)run.Wait();
  EXPECT_EQ(crypto::Sha256Hex(cmdSlurp(L() / "large.bin")), crypto::Sha256Hex(v1));
  auto next = tavmo({"sync", "run"});
  ASSERT_EQ(next.code, 0) << next.err;
  EXPECT_NE(next.out.find("0 removed on the server"), std::string::npos) << next.out;
  EXPECT_EQ(crypto::Sha256Hex(cmdSlurp(L() / "large.bin")), crypto::Sha256Hex(v2));
  EXPECT_EQ(crypto::Sha256Hex(cmdSlurp(srv("large.bin"))), crypto::Sha256Hex(v2));
}

// kill -9 at random moments of twenty runs over edits on both sides, then a
// whole run: both sides equal, nothing left to do, and every content either
// side held is still on a side or in the server's trash or versions.
TEST_F(SyncCommand, RunsKilledAtRandomLoseNothing) {
  const char* seedEnv = std::getenv("TAVMO_FILESYNC_SEED");
  const unsigned seed = seedEnv ? static_cast<unsigned>(std::stoul(seedEnv)) : 256;
  std::mt19937 gen(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  auto blob = [&](size_t n) {
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>('a' + gen() % 26);
    return s;
  };
  for (int i = 0; i < 30; ++i) putFile(L() / fmt::format("d{}/f{}.txt", i % 4, i), blob(1000 + gen() % 300000));
  pairAndRun();
  std::set<std::string> everything = contents(L());
  for (int i = 0; i < 30; i += 3) putFile(L() / fmt::format("d{}/f{}.txt", i % 4, i), blob(2000 + gen() % 200000));
  for (int i = 1; i < 30; i += 5) fs::remove(L() / fmt::format("d{}/f{}.txt", i % 4, i));
  for (int i = 0; i < 8; ++i) putFile(L() / fmt::format("new/here{}.bin", i), blob(50000 + gen() % 400000));
  for (int i = 2; i < 30; i += 7) serverWrite(name_ + fmt::format("/d{}", i % 4), fmt::format("f{}.txt", i), blob(3000 + gen() % 100000));
  serverMkdir(name_ + "/there");
  for (int i = 0; i < 6; ++i) serverWrite(name_ + "/there", fmt::format("t{}.bin", i), blob(40000 + gen() % 300000));
  for (const auto& c : contents(L())) everything.insert(c);
  for (const auto& c : contents(srv(""))) everything.insert(c);

  for (int k = 0; k < 20; ++k) {
    testcli::Background run(TAVMO_BIN, {"sync", "run", "--limit-down", "4096", "--limit-up", "4096"}, env(),
                            work_.string(), work_.string());
    std::this_thread::sleep_for(std::chrono::milliseconds(gen() % 700));
    run.Signal(SIGKILL);
    (void)run.Wait();
  }
  auto whole = tavmo({"sync", "run"});
  ASSERT_EQ(whole.code, 0) << whole.out << whole.err;
  EXPECT_TRUE(tavmo({"sync", "run"}).out.ends_with("\npair-1: already in step\n"));
  EXPECT_EQ(digests(L()), digests(srv("")));
  std::set<std::string> kept = contents(L());
  for (const auto& c : contents(server_->root() / "files")) kept.insert(c);
  for (const std::string& c : everything) EXPECT_TRUE(kept.contains(c)) << "lost a content " << c;
}

}  // namespace

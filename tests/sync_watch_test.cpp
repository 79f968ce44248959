// `tavmo sync run --watch` as a user runs it: the built executable against
// a running server, signed in with `tavmo client login`. Changes made here
// reach the server and changes made there arrive here while it runs; both
// versions of a file edited on both sides are kept; a folder larger than
// the watch budget is reported poll-only and still synced; a second copy
// waits for the first and takes its pair over; the server going away and
// coming back loses nothing; an interrupt ends it with status 0 and the
// next run finishes the transfer; a revoked token ends it with status 3.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/io.h"
#include "base/strings.h"
#include "lib/crypto/hash.h"
#include "support/cli_run.h"
#include "support/slow_relay.h"
#include "support/sync_server.h"

namespace {

namespace fs = std::filesystem;
using namespace tavmo;
using testsync::putFile;

std::string slurpOrEmpty(const fs::path& p) { return base::ReadFile(p).value_or(""); }

// Waits (at most two minutes, a bound, not a measure) until ok holds.
bool eventually(const std::function<bool()>& ok) {
  for (int i = 0; i < 1200; ++i) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return ok();
}

size_t countOf(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

class SyncWatch : public testsync::SyncServerTest {
 protected:
  static void SetUpTestSuite() { startServer("sync_watch"); }
  void SetUp() override {
    SyncServerTest::SetUp();
    home_ = work_ / "home";
    fs::create_directories(home_);
    login();
    ASSERT_EQ(tavmo({"sync", "add", "./L", remote()}).code, 0);
  }
  void login() {
    auto r = tavmo({"client", "login", "--url", url(), "--email", "admin@tavmo.invalid"},
                   std::string(testproc::FmServer::kPassword) + "\n");
    ASSERT_EQ(r.code, 0) << r.err;
  }
  std::vector<std::string> env(std::vector<std::string> more = {}) const {
    std::vector<std::string> e = {"HOME=" + home_.string(), "TAVMO_SYNC_DIR=" + (work_ / "store").string(),
                                  "PATH=/usr/bin:/bin", "TZ=UTC"};
    e.insert(e.end(), more.begin(), more.end());
    return e;
  }
  testcli::Result tavmo(const std::vector<std::string>& args, const std::string& input = "") const {
    return testcli::Run(TAVMO_BIN, args, env(), input, std::chrono::seconds(300), work_.string());
  }
  // `sync run --watch` in the background, its output in out/<name>.
  std::unique_ptr<testcli::Background> watch(const std::string& name, std::vector<std::string> extra = {},
                                             std::vector<std::string> moreEnv = {},
                                             std::vector<std::string> interval = {"--watch", "1s", "--watch-max",
                                                                                  "2s"}) {
    fs::path dir = work_ / "out" / name;
    fs::create_directories(dir);
    std::vector<std::string> args = {"sync", "run"};
    args.insert(args.end(), interval.begin(), interval.end());
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<testcli::Background>(TAVMO_BIN, args, env(moreEnv), dir.string(), work_.string());
  }
  std::string outOf(const std::string& name) const { return slurpOrEmpty(work_ / "out" / name / "stdout"); }
  std::string savedToken() const {
    std::string cli = slurpOrEmpty(home_ / ".tavmo/cli.yaml");
    size_t at = cli.find("token: \"");
    return at == std::string::npos ? "" : cli.substr(at + 8, cli.find('"', at + 8) - at - 8);
  }
  fs::path home_;
};

TEST_F(SyncWatch, ChangesOnEitherSideAreSyncedWhileItRuns) {
  auto run = watch("main");
  ASSERT_TRUE(eventually([&] { return outOf("main").find("pair-1: already in step") != std::string::npos; }))
      << outOf("main");
  EXPECT_TRUE(outOf("main").starts_with(
      "Watching: changes on either side are synced as they happen; a safety-net check every 1s. Ctrl-C to stop.\n"))
      << outOf("main");

  // Here → the server (the local watcher); there → here (the safety net).
  putFile(L() / "a.txt", "hi\n");
  ASSERT_TRUE(eventually([&] { return slurpOrEmpty(srv("a.txt")) == "hi\n"; })) << outOf("main");
  fs::path up = work_ / "b.txt";
  putFile(up, "from the server");
  ASSERT_EQ(tavmo({"client", "upload", up.string(), remote() + "/b.txt"}).code, 0);
  ASSERT_TRUE(eventually([&] { return slurpOrEmpty(L() / "b.txt") == "from the server"; })) << outOf("main");
  // A new folder with a file inside it.
  putFile(L() / "new/deep/c.txt", "deep");
  ASSERT_TRUE(eventually([&] { return slurpOrEmpty(srv("new/deep/c.txt")) == "deep"; })) << outOf("main");

  // The same file edited on both sides at once: both versions on both.
  serverWrite(name_, "a.txt", "edited on the server");
  putFile(L() / "a.txt", "edited here");
  auto copies = [](const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      if (e.path().filename().string().starts_with("a (server copy ")) out.push_back(e.path().filename().string());
    }
    return out;
  };
  ASSERT_TRUE(eventually([&] {
    auto here = copies(L()), there = copies(srv(""));
    return here.size() == 1 && there == here && slurpOrEmpty(srv("a.txt")) == "edited here";
  })) << outOf("main");
  EXPECT_EQ(slurpOrEmpty(L() / "a.txt"), "edited here");
  EXPECT_EQ(slurpOrEmpty(L() / copies(L())[0]), "edited on the server");

  // Deleted here: deleted there (into the server's trash).
  fs::remove(L() / "b.txt");
  ASSERT_TRUE(eventually([&] { return !fs::exists(srv("b.txt")); })) << outOf("main");

  // A pair added meanwhile (another tavmo writes pairs.json) is synced too.
  putFile(work_ / "L2/second.txt", "of the second pair");
  ASSERT_EQ(tavmo({"sync", "add", "./L2", remote() + "-2"}).code, 0);
  fs::path second = server_->root() / "files" / (name_ + "-2") / "second.txt";
  ASSERT_TRUE(eventually([&] { return slurpOrEmpty(second) == "of the second pair"; })) << outOf("main");

  run->Signal(SIGINT);
  auto ended = run->Wait();
  EXPECT_EQ(ended.code, 0) << ended.err;
  EXPECT_FALSE(fs::exists(work_ / "store/locks/pair-1.lock") &&
               slurpOrEmpty(work_ / "store/locks/pair-1.lock").find(std::to_string(run->pid())) != std::string::npos);
}

TEST_F(SyncWatch, TheJSONStreamAndAFolderTooLargeToWatch) {
  for (int i = 0; i < 5; ++i) putFile(L() / ("f" + std::to_string(i) + ".txt"), "x");
  auto run = watch("json", {"--json"}, {"TAVMO_SYNC_WATCH_BUDGET=3"});
  ASSERT_TRUE(eventually([&] { return slurpOrEmpty(srv("f4.txt")) == "x"; })) << outOf("json");
  // Not watched, but the safety net still finds a change made here.
  putFile(L() / "later.txt", "found by a walk");
  ASSERT_TRUE(eventually([&] { return slurpOrEmpty(srv("later.txt")) == "found by a walk"; })) << outOf("json");
  run->Signal(SIGTERM);
  auto ended = run->Wait();
  EXPECT_EQ(ended.code, 0) << ended.err;
  EXPECT_EQ(ended.err, "");
  std::vector<nlohmann::json> evs;
  for (const std::string& line : base::Split(ended.out, "\n")) {
    if (line.empty()) continue;
    auto j = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << line;
    evs.push_back(j);
  }
  ASSERT_FALSE(evs.empty());
  EXPECT_EQ(evs[0]["event"], "hello");
  int tooLarge = 0, connected = 0, liveOff = 0;
  for (const auto& e : evs) {
    tooLarge += e["code"] == "local.too_large";
    connected += e["code"] == "live.connected";
    liveOff += e["code"] == "live.off";
    if (e["code"] == "local.too_large") {
      EXPECT_EQ(e["params"]["detail"], "more than 3 items (on macOS every file costs a descriptor; TAVMO_SYNC_WATCH_BUDGET)");
      EXPECT_EQ(e["params"]["interval_seconds"], 1);
    }
  }
  EXPECT_EQ(tooLarge, 1) << ended.out;
  EXPECT_EQ(connected, 1) << ended.out;
  EXPECT_EQ(liveOff, 0) << ended.out;
}

// JSON lines of out, each parsed (a line that does not parse fails the test).
std::vector<nlohmann::json> watchEventLines(const std::string& out) {
  std::vector<nlohmann::json> evs;
  for (const std::string& line : base::Split(out, "\n")) {
    if (line.empty()) continue;
    auto j = nlohmann::json::parse(line, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << line;
    if (!j.is_discarded()) evs.push_back(j);
  }
  return evs;
}

// The states of the live events in order: "connected", "offline", ...
std::vector<std::string> liveStates(const std::string& out) {
  std::vector<std::string> states;
  for (const auto& e : watchEventLines(out)) {
    if (e.value("event", "") == "live") states.push_back(e["params"].value("state", ""));
  }
  return states;
}

TEST_F(SyncWatch, AServerChangeArrivesThroughTheChangeStream) {
  // A long safety net: with the stream connected a quiet pair is not walked
  // on the timer, so what arrives here came through the stream.
  auto run = watch("stream", {}, {}, {"--watch", "30s"});
  ASSERT_TRUE(eventually([&] { return outOf("stream").find("live: connected - watching 1 folder(s)") != std::string::npos; }))
      << outOf("stream");
  ASSERT_TRUE(eventually([&] { return outOf("stream").find("pair-1: already in step") != std::string::npos; }))
      << outOf("stream");
  EXPECT_TRUE(outOf("stream").starts_with(
      "Watching: changes on either side are synced as they happen; a safety-net check every 30s. Ctrl-C to stop.\n"))
      << outOf("stream");
  fs::path up = work_ / "b.txt";
  putFile(up, "through the stream");
  ASSERT_EQ(tavmo({"client", "upload", up.string(), remote() + "/b.txt"}).code, 0);
  ASSERT_TRUE(eventually([&] { return slurpOrEmpty(L() / "b.txt") == "through the stream"; })) << outOf("stream");
  // Into a folder made on the server: the targeted pass reaches below the root.
  serverMkdir(name_ + "/deep");
  serverWrite(name_ + "/deep", "c.txt", "deeper");
  ASSERT_TRUE(eventually([&] { return slurpOrEmpty(L() / "deep/c.txt") == "deeper"; })) << outOf("stream");
  run->Signal(SIGINT);
  auto ended = run->Wait();
  EXPECT_EQ(ended.code, 0) << ended.err;
  EXPECT_EQ(countOf(ended.out, "live: connected"), 1u) << ended.out;
}

TEST_F(SyncWatch, TheJSONStatesFollowTheServerAwayAndBack) {
  // A safety net longer than the test waits: what was missed while the
  // server was away is caught up when the stream is back, not by the timer.
  auto run = watch("states", {"--json"}, {}, {"--watch", "5m", "--watch-max", "10m"});
  auto states = [&] { return liveStates(outOf("states")); };
  ASSERT_TRUE(eventually([&] { return states() == std::vector<std::string>{"connected"}; })) << outOf("states");
  ASSERT_TRUE(eventually([&] { return outOf("states").find("\"code\":\"pass.in_step\"") != std::string::npos; }))
      << outOf("states");
  server_->Signal(SIGTERM);
  server_->AwaitExit();
  ASSERT_TRUE(eventually([&] { return states().size() >= 2; })) << outOf("states");
  EXPECT_EQ(states()[1], "offline") << outOf("states");
  // Made while the server is away (their passes fail), and on the server
  // once it is back: all on both sides.
  for (int i = 0; i < 3; ++i) putFile(L() / ("while-away-" + std::to_string(i) + ".txt"), "made while away");
  ASSERT_TRUE(eventually([&] { return countOf(outOf("states"), "\"event\":\"error\"") > 0; })) << outOf("states");
  server_->RelaunchOnItsPort();
  ASSERT_TRUE(eventually([&] { return states().back() == "connected"; })) << outOf("states");
  // Nothing changed on the server meanwhile: the failed passes are retried
  // because the server is back.
  ASSERT_TRUE(eventually([&] {
    for (int i = 0; i < 3; ++i) {
      if (slurpOrEmpty(srv("while-away-" + std::to_string(i) + ".txt")) != "made while away") return false;
    }
    return true;
  })) << outOf("states");
  fs::path up = work_ / "after.txt";
  for (int i = 0; i < 2; ++i) {
    putFile(up, "made after");
    ASSERT_EQ(tavmo({"client", "upload", up.string(), remote() + "/after-" + std::to_string(i) + ".txt"}).code, 0);
  }
  ASSERT_TRUE(eventually([&] {
    for (int i = 0; i < 2; ++i) {
      if (slurpOrEmpty(L() / ("after-" + std::to_string(i) + ".txt")) != "made after") return false;
    }
    return true;
  })) << outOf("states");
  run->Signal(SIGTERM);
  auto ended = run->Wait();
  EXPECT_EQ(ended.code, 0) << ended.err;
  auto evs = watchEventLines(ended.out);
  ASSERT_FALSE(evs.empty());
  EXPECT_EQ(evs[0]["event"], "hello");
  // connected, then offline (once per retry while it is down), then connected.
  std::vector<std::string> seen = liveStates(ended.out);
  ASSERT_GE(seen.size(), 3u) << ended.out;
  EXPECT_EQ(seen.front(), "connected");
  EXPECT_EQ(seen.back(), "connected");
  for (size_t i = 1; i + 1 < seen.size(); ++i) EXPECT_EQ(seen[i], "offline") << ended.out;
  for (const auto& e : evs) {
    if (e.value("event", "") != "live") continue;
    EXPECT_EQ(e["params"]["interval_seconds"], 300) << e.dump();
    EXPECT_EQ(e["code"], "live." + e["params"].value("state", "")) << e.dump();
  }
}

TEST_F(SyncWatch, WhatFailedWhileTheNetworkWasDownIsSentWhenItIsBack) {
  // The server stays up; the way to it goes away and comes back.
  testrelay::SlowRelay relay(server_->port(), 0);
  auto in = tavmo({"client", "login", "--url", relay.URL(), "--email", "admin@tavmo.invalid"},
                  std::string(testproc::FmServer::kPassword) + "\n");
  ASSERT_EQ(in.code, 0) << in.err;
  auto run = watch("network", {"--json"}, {}, {"--watch", "5m", "--watch-max", "10m"});
  auto states = [&] { return liveStates(outOf("network")); };
  ASSERT_TRUE(eventually([&] { return outOf("network").find("\"code\":\"pass.in_step\"") != std::string::npos; }))
      << outOf("network");
  // A port nobody listens on: every connection through the relay ends at once.
  const int deadPort = [] {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    ::close(fd);
    return static_cast<int>(ntohs(a.sin_port));
  }();
  relay.SetUpstream(deadPort);
  relay.CutAll();
  ASSERT_TRUE(eventually([&] { return states().size() >= 2 && states().back() == "offline"; })) << outOf("network");
  putFile(L() / "offline.txt", "made offline");
  ASSERT_TRUE(eventually([&] { return countOf(outOf("network"), "\"event\":\"error\"") > 0; })) << outOf("network");
  relay.SetUpstream(server_->port());
  // Nothing changed on the server and the safety net is minutes away: the
  // failed pass is retried because the server can be reached again.
  ASSERT_TRUE(eventually([&] { return states().back() == "connected"; })) << outOf("network");
  ASSERT_TRUE(eventually([&] { return slurpOrEmpty(srv("offline.txt")) == "made offline"; })) << outOf("network");
  run->Signal(SIGINT);
  EXPECT_EQ(run->Wait().code, 0);
}

TEST_F(SyncWatch, ASecondCopyWaitsAndTakesThePairOver) {
  auto first = watch("first");
  ASSERT_TRUE(eventually([&] { return outOf("first").find("pair-1: already in step") != std::string::npos; }));
  auto second = watch("second");
  // Busy past the grace time: told once, on standard output.
  ASSERT_TRUE(eventually([&] { return outOf("second").find("pair-1: lock: busy - ") != std::string::npos; }))
      << outOf("second");
  EXPECT_NE(outOf("second").find("process " + std::to_string(first->pid())), std::string::npos) << outOf("second");
  first->Signal(SIGINT);
  EXPECT_EQ(first->Wait().code, 0);
  ASSERT_TRUE(eventually([&] { return outOf("second").find("pair-1: lock: acquired") != std::string::npos; }))
      << outOf("second");
  putFile(L() / "after.txt", "synced by the second");
  ASSERT_TRUE(eventually([&] { return slurpOrEmpty(srv("after.txt")) == "synced by the second"; })) << outOf("second");
  EXPECT_EQ(countOf(outOf("second"), "lock: busy"), 1u);
  second->Signal(SIGINT);
  EXPECT_EQ(second->Wait().code, 0);
}

TEST_F(SyncWatch, TheServerAwayAndBackLosesNothing) {
  auto run = watch("outage");
  ASSERT_TRUE(eventually([&] { return outOf("outage").find("pair-1: already in step") != std::string::npos; }));
  server_->Signal(SIGTERM);
  server_->AwaitExit();
  for (int i = 0; i < 3; ++i) putFile(L() / ("while-away-" + std::to_string(i) + ".txt"), "made while away");
  ASSERT_TRUE(eventually([&] { return outOf("outage").find("could not be synced") != std::string::npos ||
                                      slurpOrEmpty(work_ / "out/outage/stderr").find("pair-1: ") != std::string::npos; }));
  server_->RelaunchOnItsPort();
  for (int i = 0; i < 2; ++i) serverWrite(name_, "after-" + std::to_string(i) + ".txt", "made after");
  ASSERT_TRUE(eventually([&] {
    for (int i = 0; i < 3; ++i) {
      if (slurpOrEmpty(srv("while-away-" + std::to_string(i) + ".txt")) != "made while away") return false;
    }
    for (int i = 0; i < 2; ++i) {
      if (slurpOrEmpty(L() / ("after-" + std::to_string(i) + ".txt")) != "made after") return false;
    }
    return true;
  })) << outOf("outage") << slurpOrEmpty(work_ / "out/outage/stderr");
  run->Signal(SIGINT);
  EXPECT_EQ(run->Wait().code, 0);
}

TEST_F(SyncWatch, AnInterruptDuringATransferAndARevokedToken) {
  {
    std::ofstream big(L() / "big.bin", std::ios::binary);
    std::string block(1 << 20, 'b');
    for (int i = 0; i < 500; ++i) big << block;
  }
  const size_t begunBefore = countOf(server_->log(), "path=/api/files/upload/begin");
  auto run = watch("big", {"--limit-up", "20480"});
  // Interrupted part way through the upload: status 0.
  ASSERT_TRUE(eventually([&] { return countOf(server_->log(), "path=/api/files/upload/begin") > begunBefore; }))
      << outOf("big");
  std::this_thread::sleep_for(std::chrono::seconds(2));
  run->Signal(SIGINT);
  auto ended = run->Wait();
  EXPECT_EQ(ended.code, 0) << ended.err;
  EXPECT_FALSE(fs::exists(srv("big.bin")) && fs::file_size(srv("big.bin")) == (500u << 20)) << "not interrupted";
  // The next run finishes it, going on from what the server has.
  auto next = tavmo({"sync", "run"});
  ASSERT_EQ(next.code, 0) << next.err;
  EXPECT_EQ(crypto::Sha256Hex(slurpOrEmpty(srv("big.bin"))), crypto::Sha256Hex(slurpOrEmpty(L() / "big.bin")));
  EXPECT_EQ(countOf(server_->log(), "path=/api/files/upload/begin"), begunBefore + 1);

  // The session signed out on the server: the watching run ends with 3.
  auto again = watch("revoked");
  ASSERT_TRUE(eventually([&] { return outOf("revoked").find("pair-1: already in step") != std::string::npos; }));
  auto out = server_->PostJSON("/api/auth/logout", "Cookie: tavmo_session=" + savedToken() + "\r\n",
                               nlohmann::json::object());
  ASSERT_LT(out.status, 300) << out.body;
  putFile(L() / "after-logout.txt", "x");
  auto refused = again->Wait();
  EXPECT_EQ(refused.code, 3) << refused.out << refused.err;
  EXPECT_NE(refused.err.find("token missing/expired; run `tavmo client login`"), std::string::npos) << refused.err;
  EXPECT_TRUE(refused.err.ends_with("tavmo: signed out: the server no longer accepts this token (HTTP 401)\n"))
      << refused.err;
}

TEST_F(SyncWatch, ARevokedTokenNoPassMetEndsItWithTheHint) {
  // Nothing changes here: the refusal comes through the change stream or
  // the safety net's question, and is told as a refused pass is.
  auto run = watch("revoked-quiet", {}, {}, {"--watch", "30s"});
  ASSERT_TRUE(eventually([&] { return outOf("revoked-quiet").find("pair-1: already in step") != std::string::npos; }));
  auto out = server_->PostJSON("/api/auth/logout", "Cookie: tavmo_session=" + savedToken() + "\r\n",
                               nlohmann::json::object());
  ASSERT_LT(out.status, 300) << out.body;
  auto refused = run->Wait();
  EXPECT_EQ(refused.code, 3) << refused.out << refused.err;
  EXPECT_TRUE(refused.err.starts_with("live: ")) << refused.err;
  EXPECT_NE(refused.err.find("HTTP 401"), std::string::npos) << refused.err;
  EXPECT_EQ(countOf(refused.err, "token missing/expired; run `tavmo client login`"), 1u) << refused.err;
  EXPECT_TRUE(refused.err.ends_with("tavmo: signed out: the server no longer accepts this token (HTTP 401)\n"))
      << refused.err;
}

TEST_F(SyncWatch, AWindowClosingCutsThePassAndTheLoopWaits) {
  // A window (in UTC, the children's zone) that closes within the next
  // minute or two, and an upload paced to outlast it.
  auto now = std::chrono::system_clock::now();
  auto sinceMidnight = now.time_since_epoch() % std::chrono::days(1);
  int m = static_cast<int>(sinceMidnight / std::chrono::minutes(1));
  int left = 60 - static_cast<int>((sinceMidnight % std::chrono::minutes(1)) / std::chrono::seconds(1));
  int end = (m + (left < 10 ? 2 : 1)) % 1440;
  auto clock = [](int minute) { return fmt::format("{:02}:{:02}", (minute / 60) % 24, minute % 60); };
  const std::string window = clock((m + 1430) % 1440) + "-" + clock(end);
  {
    std::ofstream big(L() / "big.bin", std::ios::binary);
    std::string block(1 << 20, 'w');
    for (int i = 0; i < 500; ++i) big << block;
  }
  auto run = watch("window", {"--window", window, "--limit-up", "4096"});
  ASSERT_TRUE(eventually([&] {
    return outOf("window").find("sync: waiting for the sync window " + window) != std::string::npos;
  })) << outOf("window");
  const std::string out = outOf("window");
  size_t closed = out.find("sync: the sync window " + window + " closed; the rest continues when it opens\n");
  EXPECT_NE(closed, std::string::npos) << out;
  EXPECT_LT(closed, out.find("sync: waiting for the sync window"));
  EXPECT_EQ(countOf(out, "closed; the rest continues"), 1u);
  EXPECT_TRUE(run->Running());
  run->Signal(SIGINT);
  EXPECT_EQ(run->Wait().code, 0);
}

}  // namespace

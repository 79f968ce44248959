// The folder sync pass against the real executable, through the client
// library: a conflict keeps both versions on both sides, the same bytes are
// kept once, a local edit during a download and a server edit during an
// upload overwrite nothing, a folder meeting a file touches nothing, and a
// pass killed with kill -9 in the middle of a big download leaves the old
// file whole and the server's untouched.
//
// The killed passes run in a process of their own: this executable started
// again with TAVMO_FILESYNC_PASS naming the folders (the pass runner below).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <thread>

#include "base/context.h"
#include "base/io.h"
#include "base/strings.h"
#include "cmd/cliclient/client.h"
#include "cmd/cliclient/history.h"
#include "cmd/cliclient/ratelimit.h"
#include "cmd/filesync/engine.h"
#include "cmd/filesync/lock.h"
#include "cmd/tavmo/sync_remote.h"
#include "lib/crypto/hash.h"
#include "support/sync_server.h"

namespace {

namespace fs = std::filesystem;
using namespace tavmo;

std::string passSlurpFile(const fs::path& p) {
  auto s = base::ReadFile(p);
  return s ? *s : std::string("<missing>");
}

using testsync::putFile;

// One pass of the pair the environment names (url, token, store, local
// folder, remote), when this executable is started as the pass runner.
TEST(FilesyncServerPassRunner, RunOnePass) {
  const char* spec = std::getenv("TAVMO_FILESYNC_PASS");
  if (spec == nullptr) GTEST_SKIP() << "runs only as the pass runner of the kill tests";
  std::vector<std::string> f = base::Split(spec, "\n");
  ASSERT_EQ(f.size(), 5u);
  cliclient::Client c = cliclient::New({f[0], f[1], "", "", false});
  // Paced, so that the pass can be caught in the middle of a download.
  c.DownLimit = cliclient::NewRateLimiter(80 << 20);
  cmd::apiAdapter api(std::move(c));
  filesync::Store store{f[2]};
  filesync::Engine e;
  e.Pair.ID = "pair-1";
  e.Pair.Local = f[3];
  e.Pair.Remote = f[4];
  e.API = &api;
  e.Store = &store;
  auto [r, st] = e.Run(base::Background());
  EXPECT_TRUE(st) << st.error().message();
}

class FilesyncServerPass : public testsync::SyncServerTest {
 protected:
  static void SetUpTestSuite() {
    if (std::getenv("TAVMO_FILESYNC_PASS") == nullptr) startServer("filesync_pass");
  }
  void SetUp() override {
    if (std::getenv("TAVMO_FILESYNC_PASS") != nullptr) GTEST_SKIP();
    SyncServerTest::SetUp();
    api_ = std::make_unique<cmd::apiAdapter>(client());
  }
  filesync::Engine engine() {
    filesync::Engine e;
    e.Pair.ID = "pair-1";
    e.Pair.Local = L().string();
    e.Pair.Remote = remote();
    e.API = api_.get();
    e.Store = &store_;
    e.Log = [this](const std::string& l) { log_ += l + "\n"; };
    return e;
  }
  filesync::Result pass(filesync::Engine e) {
    auto [r, st] = e.Run(base::Background());
    EXPECT_TRUE(st) << st.error().message();
    return r;
  }
  filesync::Result pass() { return pass(engine()); }
  void serverWrite(const std::string& rel, const std::string& body) { SyncServerTest::serverWrite(name_, rel, body); }
  // The pass runner: this executable in a process of its own.
  pid_t startRunner() {
    std::string spec = url() + "\n" + token_ + "\n" + store_.Dir + "\n" + L().string() + "\n" + remote();
    pid_t pid = ::fork();
    if (pid == 0) {
      ::setenv("TAVMO_FILESYNC_PASS", spec.c_str(), 1);
      char self[4096];
      ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
      self[n > 0 ? n : 0] = '\0';
      std::string filter = "--gtest_filter=FilesyncServerPassRunner.RunOnePass";
      std::string tests = "--tests-in=" + std::string(__FILE__);
      ::execl(self, self, tests.c_str(), filter.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    return pid;
  }

  std::string log_;
  std::unique_ptr<cmd::apiAdapter> api_;
};

TEST_F(FilesyncServerPass, ConflictsKeepBothVersionsOnBothSides) {
  putFile(L() / "notes.txt", "first version");
  pass();
  ASSERT_EQ(passSlurpFile(srv("notes.txt")), "first version");
  putFile(L() / "notes.txt", "edited on this computer");
  serverWrite("notes.txt", "edited on the server, by someone else");
  filesync::Result r = pass();
  EXPECT_EQ(r.Conflicts, 1) << log_;
  std::string copy;
  for (const auto& e : fs::directory_iterator(L())) {
    std::string n = e.path().filename().string();
    if (n.starts_with("notes (server copy ")) copy = n;
  }
  ASSERT_FALSE(copy.empty()) << log_;
  EXPECT_TRUE(std::regex_match(copy, std::regex(R"(notes \(server copy \d{4}-\d{2}-\d{2} \d{2}-\d{2}\)\.txt)"))) << copy;
  EXPECT_EQ(passSlurpFile(L() / "notes.txt"), "edited on this computer");
  EXPECT_EQ(passSlurpFile(L() / copy), "edited on the server, by someone else");
  EXPECT_EQ(crypto::Sha256Hex(passSlurpFile(srv("notes.txt"))), crypto::Sha256Hex("edited on this computer"));
  EXPECT_EQ(crypto::Sha256Hex(passSlurpFile(srv(copy))), crypto::Sha256Hex("edited on the server, by someone else"));
  EXPECT_EQ(pass().Planned, 0) << log_;

  // Both sides to the same bytes: one file, the same-bytes line.
  putFile(L() / "notes.txt", "identical text");
  serverWrite("notes.txt", "identical text");
  filesync::Result same = pass();
  EXPECT_EQ(same.Identical, 1) << log_;
  EXPECT_NE(log_.find("but the same bytes on both sides - nothing to keep twice"), std::string::npos) << log_;
  size_t n = 0;
  for (const auto& e : fs::directory_iterator(L())) n += e.path().filename().string().starts_with("notes") ? 1 : 0;
  EXPECT_EQ(n, 2u);  // notes.txt and the earlier copy
}

TEST_F(FilesyncServerPass, RacesOverwriteNothing) {
  putFile(L() / "a.txt", "a1");
  putFile(L() / "b.txt", "b1");
  pass();
  // A local edit after the plan, before the download lands.
  serverWrite("a.txt", "a2 from the server");
  filesync::Engine e = engine();
  e.beforeStep = [&](const filesync::Action& a, std::string_view moment) {
    if (a.Rel == "a.txt" && moment == "install") putFile(L() / "a.txt", "a edited here meanwhile");
  };
  filesync::Result r = pass(e);
  ASSERT_EQ(r.Raced.size(), 1u) << log_;
  EXPECT_TRUE(r.Raced[0].starts_with("download a.txt: changed on this computer")) << r.Raced[0];
  EXPECT_EQ(passSlurpFile(L() / "a.txt"), "a edited here meanwhile");
  EXPECT_EQ(pass().Conflicts, 1) << log_;

  // A server edit after the listing, before the upload: 412, no new version.
  putFile(L() / "b.txt", "b2 from here");
  auto id = client().NodeID(base::Background(), remote() + "/b.txt");
  ASSERT_TRUE(id);
  auto before = client().Versions(base::Background(), *id);
  ASSERT_TRUE(before) << before.error().message();
  filesync::Engine u = engine();
  u.beforeStep = [&](const filesync::Action& a, std::string_view moment) {
    if (a.Rel == "b.txt" && moment == "upload") serverWrite("b.txt", "b edited on the server meanwhile");
  };
  filesync::Result ur = pass(u);
  ASSERT_EQ(ur.Raced.size(), 1u) << log_;
  EXPECT_TRUE(ur.Raced[0].starts_with("upload b.txt: changed on the server while it was being synced")) << ur.Raced[0];
  EXPECT_EQ(passSlurpFile(srv("b.txt")), "b edited on the server meanwhile");
  auto after = client().Versions(base::Background(), *id);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Versions.size(), before->Versions.size() + 1) << "only the other user's edit made a version";
}

TEST_F(FilesyncServerPass, AFolderMeetingAFileTouchesNothing) {
  putFile(L() / "x/inside.txt", "a folder here");
  serverWrite("x", "a file there");
  filesync::Result r = pass();
  bool said = false;
  for (const auto& e : r.Errors) {
    said |= e == "conflict x: a folder on one side and a file on the other: nothing was touched, rename one of them";
  }
  EXPECT_TRUE(said) << base::Join(r.Errors, "\n");
  EXPECT_EQ(passSlurpFile(L() / "x/inside.txt"), "a folder here");
  EXPECT_EQ(passSlurpFile(srv("x")), "a file there");
}

TEST_F(FilesyncServerPass, KilledDuringABigDownload) {
  std::string oldBytes(1 << 20, 'o');
  putFile(L() / "big.bin", oldBytes);
  pass();
  std::mt19937_64 gen(254);
  std::string newBytes(200 << 20, '\0');
  for (size_t i = 0; i < newBytes.size(); i += 8) newBytes[i] = static_cast<char>(gen());
  serverWrite("big.bin", newBytes);  // replaced on the server
  const std::string newDigest = crypto::Sha256Hex(newBytes);
  pid_t child = startRunner();
  bool half = false;
  for (int i = 0; i < 6000 && !half; ++i) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(L(), ec)) {
      if (e.path().filename().string().starts_with(".tavmo-part-") && fs::file_size(e.path(), ec) > (100u << 20)) half = true;
    }
    if (!half) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!half) GTEST_SKIP() << "the download ended before it could be killed half way";
  EXPECT_TRUE(passSlurpFile(L() / "big.bin") == oldBytes) << "the old local file is whole";
  // The part file is ignored; the next pass installs the new version and
  // deletes nothing on the server.
  filesync::Result r = pass();
  EXPECT_EQ(r.Downloaded, 1) << log_;
  EXPECT_EQ(r.DeletedRemot, 0);
  EXPECT_EQ(crypto::Sha256Hex(passSlurpFile(L() / "big.bin")), newDigest);
  auto listed = client().StatPath(base::Background(), remote() + "/big.bin");
  EXPECT_TRUE(listed) << listed.error().message();
}

}  // namespace

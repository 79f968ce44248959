// The SFTP server of the real executable under sshfs (FUSE): a file made
// by the shell, a 64 MiB copy, a copy of a folder of 100 files and a save
// that writes a temporary and renames it over the original all leave the
// right bytes in the storage. Skipped with the reason where sshfs or FUSE
// is missing.
//
// test-peer: sftp
#include <gtest/gtest.h>

#include <filesystem>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/command.h"
#include "support/protocol_suite.h"
#include "support/tavmo_proc.h"

namespace {

namespace fs = std::filesystem;
using namespace tavmo;
using namespace std::chrono_literals;

constexpr const char* kSshfsPassword = "sshfs-test-password-1";

class SshfsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const char* p : {"sshfs", "fusermount3"}) {
      if (!testcmd::Have(p)) {
        skip_ = new std::string(std::string(p) + " is not installed (scripts/deps.sh installs sshfs)");
        return;
      }
    }
    if (!fs::exists("/dev/fuse")) {
      skip_ = new std::string("/dev/fuse is missing: FUSE cannot mount here");
      return;
    }
    work_ = new fs::path(testproc::FreshDir("sshfs"));
    fs::create_directories(*work_ / "files");
    fs::create_directories(*work_ / "mnt");
    fs::create_directories(*work_ / "local");
    std::vector<std::string> env = {std::string("TAVMO_ADMIN_PASSWORD=") + kSshfsPassword,
                                    "TAVMO_DEFAULT_STORAGE_DRIVER=local",
                                    "TAVMO_DEFAULT_STORAGE_CONFIG={\"path\":\"" + (*work_ / "files").string() + "\"}",
                                    "TAVMO_SFTP=1", "TAVMO_SFTP_ADDR=127.0.0.1:0"};
    proc_ = testproto::StartServer(*work_ / "data", env, "sshfs", "sftp: listening").release();
    ASSERT_TRUE(proc_);
    int port = proc_->LoggedPort("sftp: listening");
    auto m = testcmd::Run({"sshfs", "-p", std::to_string(port), "-o", "password_stdin", "-o",
                           "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR",
                           "admin@127.0.0.1:/", (*work_ / "mnt").string()},
                          std::string(kSshfsPassword) + "\n", 60s);
    if (m.code != 0) {
      skip_ = new std::string("sshfs could not mount here (FUSE refused): " + m.out);
      return;
    }
    mounted_ = true;
  }

  static void TearDownTestSuite() {
    if (mounted_) (void)testcmd::Run({"fusermount3", "-u", (*work_ / "mnt").string()}, "", 30s);
    delete proc_;
    proc_ = nullptr;
    if (work_) fs::remove_all(*work_);
    delete work_;
    work_ = nullptr;
  }

  void SetUp() override {
    if (skip_) GTEST_SKIP() << *skip_;
  }

  static testcmd::Result sh(const std::string& script) {
    return testcmd::Run({"sh", "-c", "cd " + work_->string() + " && " + script}, "", 300s);
  }
  // The stored file once it holds want (sshfs closes a handle after the
  // shell's close returns, and the server stores at that close), or what
  // it holds after 10 s.
  static std::string stored(const std::string& rel, const std::string& want) {
    std::string got;
    for (int i = 0; i < 200; i++) {
      got = testproc::ReadText(*work_ / "files" / rel);
      if (got == want) break;
      std::this_thread::sleep_for(50ms);
    }
    return got;
  }
  static std::string random(size_t n, unsigned seed) {
    std::string s(n, '\0');
    std::mt19937_64 rng(seed);
    for (size_t i = 0; i + 8 <= n; i += 8) {
      uint64_t v = rng();
      std::memcpy(&s[i], &v, 8);
    }
    return s;
  }

  static inline std::string* skip_ = nullptr;
  static inline fs::path* work_ = nullptr;
  static inline testproc::Process* proc_ = nullptr;
  static inline bool mounted_ = false;
};

TEST_F(SshfsTest, AFileMadeByTheShellHoldsWhatWasWritten) {
  auto r = sh("echo hi > mnt/Files/x.txt && cat mnt/Files/x.txt");
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out, "hi\n");
  EXPECT_EQ(stored("x.txt", "hi\n"), "hi\n");
  r = sh("printf 'more' >> mnt/Files/x.txt");
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(stored("x.txt", "hi\nmore"), "hi\nmore");
}

TEST_F(SshfsTest, CopiesOfABigFileAndOfAFolderOfSmallOnes) {
  std::string big = random(64u << 20, 7);
  std::ofstream(*work_ / "local/big.bin", std::ios::binary) << big;
  auto r = sh("cp local/big.bin mnt/Files/big.bin");
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_TRUE(stored("big.bin", big) == big) << "the 64 MiB copy differs";

  fs::create_directories(*work_ / "local/many");
  for (int i = 0; i < 100; i++) {
    std::ofstream(*work_ / "local/many" / ("f" + std::to_string(i) + ".txt")) << "file " << i << "\n";
  }
  r = sh("cp -r local/many mnt/Files/many");
  ASSERT_EQ(r.code, 0) << r.out;
  int same = 0;
  for (int i = 0; i < 100; i++) {
    std::string want = "file " + std::to_string(i) + "\n";
    same += stored("many/f" + std::to_string(i) + ".txt", want) == want;
  }
  EXPECT_EQ(same, 100);
}

TEST_F(SshfsTest, ASaveThatRenamesATemporaryOverTheOriginalKeepsTheNewContent) {
  ASSERT_EQ(sh("printf 'first draft' > mnt/Files/doc.txt").code, 0);
  // What editors do: the new content into a temporary, then renamed over.
  auto r = sh("printf 'second draft, longer' > mnt/Files/.doc.txt.swp && mv mnt/Files/.doc.txt.swp mnt/Files/doc.txt");
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(stored("doc.txt", "second draft, longer"), "second draft, longer");
  EXPECT_FALSE(fs::exists(*work_ / "files/.doc.txt.swp"));
  r = sh("cat mnt/Files/doc.txt");
  EXPECT_EQ(r.out, "second draft, longer");
}

}  // namespace

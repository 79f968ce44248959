// Hostile clients against the FTP listener of the real executable: endless
// command lines, bytes that are no FTP, broken TLS, silent connections,
// floods of passive ports, idle sessions and a shutdown with a session
// open. After each a normal session must still work, and the threads and
// descriptors must come back down.
//
// test-peer: ftp
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/ftp_raw.h"
#include "support/tavmo_proc.h"

namespace {

namespace fs = std::filesystem;
using namespace tavmo;
using namespace std::chrono_literals;

constexpr const char* kPassword = "ftp-hostile-password";

class FtpHostileTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    work_ = new fs::path(testproc::FreshDir("ftp_hostile"));
    fs::create_directories(*work_ / "files");
    std::ofstream(*work_ / "files/a.txt") << "a";
    std::ofstream(*work_ / "config.yaml") << "ftps:\n  idle_timeout: 2\n";
    // Passive connections are bound when a transfer asks for one, from
    // this range.
    int pasv = testproc::FreePort();
    std::vector<std::string> env = {std::string("TAVMO_ADMIN_PASSWORD=") + kPassword,
                                    "TAVMO_CONFIG=" + (*work_ / "config.yaml").string(),
                                    "TAVMO_DEFAULT_STORAGE_DRIVER=local",
                                    "TAVMO_DEFAULT_STORAGE_CONFIG={\"path\":\"" + (*work_ / "files").string() + "\"}",
                                    "TAVMO_FTPS=1", "TAVMO_FTPS_ADDR=127.0.0.1:0",
                                    "TAVMO_FTPS_PASV_MIN=" + std::to_string(pasv),
                                    "TAVMO_FTPS_PASV_MAX=" + std::to_string(pasv + 7)};
    proc_ = new testproc::Process(TAVMO_BIN, testproc::Options{env, {"serve"}, "ftp_hostile", std::nullopt,
                                                               *work_ / "data"});
    ASSERT_TRUE(proc_->WaitReady()) << proc_->Log();
    port_ = proc_->LoggedPort("ftps: listening");
    ASSERT_NE(port_, 0) << proc_->Log();
    healthy();
    int same = 0;
    for (int i = 0; i < 100 && same < 3; i++) {
      std::this_thread::sleep_for(300ms);
      auto now = proc_->Usage().first;
      same = now == idleThreads_ ? same + 1 : 0;
      idleThreads_ = now;
    }
    idleFiles_ = proc_->OpenFiles();
  }
  static void TearDownTestSuite() {
    delete proc_;
    proc_ = nullptr;
    if (work_) fs::remove_all(*work_);
    delete work_;
  }

  // A normal session still works: sign in over TLS, list the root.
  static void healthy() {
    std::string last;
    auto c = testftp::SignIn(port_, "admin", kPassword, &last);
    ASSERT_TRUE(c) << last << proc_->Log();
    int port = testftp::PassivePort(c->Cmd("PASV"));
    ASSERT_GT(port, 0);
    ASSERT_TRUE(c->Send("NLST /\r\n"));
    auto data = testftp::Conn::Dial(port);
    ASSERT_TRUE(data);
    EXPECT_EQ(c->Reply().substr(0, 3), "150");
    ASSERT_TRUE(data->StartTLS());
    EXPECT_FALSE(data->ReadAll().empty());
    EXPECT_EQ(c->Reply().substr(0, 3), "226");
  }
  // Threads and descriptors come back near where they were.
  static void settled() {
    int threads = 0, files = 0;
    for (int i = 0; i < 100; i++) {
      threads = proc_->Usage().first;
      files = proc_->OpenFiles();
      if (threads <= idleThreads_ + 4 && files <= idleFiles_ + 4) break;
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_LE(threads, idleThreads_ + 4) << "threads left behind";
    EXPECT_LE(files, idleFiles_ + 4) << "descriptors left behind";
    EXPECT_TRUE(proc_->Alive());
  }
  // Reads until the server closes; "" when it stays open past the timeout.
  static std::string untilClosed(testftp::Conn& c) {
    std::string got;
    for (;;) {
      char buf[4096];
      ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
      if (n == 0 || (n < 0 && errno == ECONNRESET)) return got + "<closed>";
      if (n < 0) return got;
      got.append(buf, static_cast<size_t>(n));
    }
  }

  static inline fs::path* work_ = nullptr;
  static inline testproc::Process* proc_ = nullptr;
  static inline int port_ = 0;
  static inline int idleThreads_ = 0;
  static inline int idleFiles_ = 0;
};

TEST_F(FtpHostileTest, WhatIsNoFTPEndsItsConnectionOnly) {
  struct tc {
    const char* name;
    std::string bytes;
    std::string reply;
  } cases[] = {
      {"an endless command line", std::string(70000, 'S'), "500 Command line too long"},
      {"a password in the clear", "USER admin\r\n", "530 TLS is required"},
      {"an HTTP request", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "421 Timeout"},
      {"garbage where TLS should start", "AUTH TLS\r\n" + std::string(8192, '\x16'), "234 "},
  };
  for (const auto& c : cases) {
    auto s = testftp::Conn::Dial(port_, "", 20s);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Reply().substr(0, 3), "220");
    s->Send(c.bytes);
    std::string got = untilClosed(*s);
    EXPECT_TRUE(got.ends_with("<closed>")) << c.name << ": " << got;
    EXPECT_NE(got.find(c.reply), std::string::npos) << c.name << ": " << got;
    EXPECT_EQ(got.find("230"), std::string::npos) << c.name;
  }
  // Commands sent in the clear behind AUTH TLS are not taken: the server
  // waits for the handshake.
  auto s = testftp::Conn::Dial(port_, "", 2s);
  ASSERT_TRUE(s);
  s->Reply();
  s->Send("AUTH TLS\r\nUSER admin\r\nPASS " + std::string(kPassword) + "\r\n");
  EXPECT_EQ(untilClosed(*s), "234 AUTH TLS successful\r\n");
  healthy();
  settled();
}

TEST_F(FtpHostileTest, SilentConnectionsAndPassivePortFloodsDoNotStopOthers) {
  std::vector<std::unique_ptr<testftp::Conn>> silent;
  for (int i = 0; i < 64; i++) {
    silent.push_back(testftp::Conn::Dial(port_, "", 1s));
    ASSERT_TRUE(silent.back());
  }
  healthy();
  silent.clear();

  // A client that asks for passive port after passive port holds one.
  std::string last;
  auto c = testftp::SignIn(port_, "admin", kPassword, &last);
  ASSERT_TRUE(c) << last;
  for (int i = 0; i < 100; i++) ASSERT_EQ(c->Cmd("PASV").substr(0, 3), "227") << i;
  EXPECT_LE(proc_->OpenFiles(), idleFiles_ + 6);
  healthy();
  c.reset();
  settled();
}

TEST_F(FtpHostileTest, IdleSessionsAreClosed) {
  std::string last;
  auto c = testftp::SignIn(port_, "admin", kPassword, &last);
  ASSERT_TRUE(c) << last;
  auto t0 = std::chrono::steady_clock::now();
  std::string r = c->Reply();
  EXPECT_EQ(r.substr(0, 3), "421") << r;
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, 1500ms);
  EXPECT_LT(waited, 12s);
  settled();
}

// Last: the process goes away.
TEST_F(FtpHostileTest, ShutdownCutsOpenSessionsWithinItsDeadline) {
  std::string last;
  auto c = testftp::SignIn(port_, "admin", kPassword, &last);
  ASSERT_TRUE(c) << last;
  ASSERT_GT(testftp::PassivePort(c->Cmd("PASV")), 0);
  ASSERT_TRUE(c->Send("LIST /\r\n"));  // waits for a data connection
  auto t0 = std::chrono::steady_clock::now();
  proc_->Signal(SIGTERM);
  ASSERT_TRUE(proc_->Exited(30s)) << proc_->Log();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);
  EXPECT_EQ(proc_->ExitCode(), 0) << proc_->Log();
}

}  // namespace

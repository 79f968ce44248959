// Hostile clients against the SFTP listener of the real executable: bytes
// that are no SSH, silent connections, broken and oversized SFTP packets,
// handle floods, idle sessions, and a shutdown with a session open. After
// each the listener must still serve a normal session, and the threads
// must come back down.
//
// test-peer: sftp
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "support/sftp_raw.h"
#include "support/tavmo_proc.h"

namespace {

namespace fs = std::filesystem;
using namespace tavmo;
using namespace std::chrono_literals;

constexpr const char* kHostilePassword = "sftp-hostile-password";

// A plain TCP client from a loopback address of its own (the attacks get
// their source banned; the normal sessions come from 127.0.0.1); reads
// give up after timeout.
class rawSock {
 public:
  explicit rawSock(int port, std::chrono::milliseconds timeout = 10s, const char* from = "127.0.0.9") {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &src.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~rawSock() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  void Send(std::string_view d) { (void)!::send(fd_, d.data(), d.size(), MSG_NOSIGNAL); }
  // Reads until the peer closes (true) or the timeout passes (false).
  bool ClosedWithin(std::string* got = nullptr) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET;
      if (got) got->append(buf, static_cast<size_t>(n));
    }
  }
  // The bytes up to the first line end, or what came before the timeout.
  std::string FirstLine() {
    std::string got;
    char c;
    while (got.size() < 256 && ::recv(fd_, &c, 1, 0) == 1) {
      got.push_back(c);
      if (c == '\n') break;
    }
    return got;
  }

 private:
  int fd_ = -1;
};

class SftpHostileTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    work_ = new fs::path(testproc::FreshDir("sftp_hostile"));
    fs::create_directories(*work_ / "files");
    std::ofstream(*work_ / "files/a.txt") << "a";
    std::ofstream(*work_ / "config.yaml") << "sftp:\n  idle_timeout: 2s\n";
    start();
  }
  static void TearDownTestSuite() {
    delete proc_;
    proc_ = nullptr;
    if (work_) fs::remove_all(*work_);
    delete work_;
  }
  static void start() {
    std::vector<std::string> env = {std::string("TAVMO_ADMIN_PASSWORD=") + kHostilePassword,
                                    "TAVMO_CONFIG=" + (*work_ / "config.yaml").string(),
                                    "TAVMO_DEFAULT_STORAGE_DRIVER=local",
                                    "TAVMO_DEFAULT_STORAGE_CONFIG={\"path\":\"" + (*work_ / "files").string() + "\"}",
                                    "TAVMO_SFTP=1", "TAVMO_SFTP_ADDR=127.0.0.1:0",
                                    "TAVMO_LOG_LEVEL=debug"};
    proc_ = new testproc::Process(TAVMO_BIN, testproc::Options{env, {"serve"}, "sftp_hostile", std::nullopt,
                                                               *work_ / "data"});
    ASSERT_TRUE(proc_->WaitReady()) << proc_->Log();
    // The sync worker is the last service the start brings up; on a busy
    // machine its threads come well after the listeners.
    port_ = proc_->LoggedPort("sftp: listening");
    ASSERT_NE(port_, 0) << proc_->Log();
    ASSERT_TRUE(proc_->WaitForLog("sync worker started")) << proc_->Log();
    // The idle figures once one session came and went and the server's own
    // background threads have all started: the same count three times.
    healthy();
    int same = 0;
    for (int i = 0; i < 100 && same < 3; i++) {
      std::this_thread::sleep_for(300ms);
      auto now = proc_->Usage();
      same = now.first == idle_.first ? same + 1 : 0;
      idle_ = now;
    }
  }

  // A normal session still works: sign in, list the root.
  static void healthy() {
    testssh::RawSFTP c(port_, "admin", kHostilePassword);
    ASSERT_TRUE(c.Ready()) << proc_->Log();
    auto r = c.Path(sftp::kOpendir, "/");
    ASSERT_TRUE(r && r->Type == sftp::kHandle) << proc_->Log();
  }
  // Threads come back near where they were once the attack is over.
  static void settled() {
    int threads = 0;
    for (int i = 0; i < 100; i++) {
      threads = proc_->Usage().first;
      if (threads <= idle_.first + 4) break;
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_LE(threads, idle_.first + 4) << "threads left behind";
    EXPECT_TRUE(proc_->Alive());
  }

  static inline fs::path* work_ = nullptr;
  static inline testproc::Process* proc_ = nullptr;
  static inline int port_ = 0;
  static inline std::pair<int, int64_t> idle_;
};

TEST_F(SftpHostileTest, BytesThatAreNoSSHAreTurnedAway) {
  struct tc {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"an HTTP request", "GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"an endless identification line", std::string(70000, 'S')},
      {"garbage after a good identification",
       std::string("SSH-2.0-evil\r\n") + std::string("\xff\xff\xff\xf0", 4) + std::string(4096, '\x01')},
  };
  for (const auto& c : cases) {
    rawSock s(port_, 20s);
    ASSERT_TRUE(s.ok());
    s.Send(c.bytes);
    EXPECT_TRUE(s.ClosedWithin()) << c.name;
  }
  healthy();
  settled();
}

// Both sides send their identification as soon as the connection is up;
// a client that waits for the server's before it sends its own must get
// it.
TEST_F(SftpHostileTest, TheServerIdentifiesItselfBeforeTheClientSpeaks) {
  // Also while other clients have connected and said nothing yet.
  std::vector<std::unique_ptr<rawSock>> quiet;
  for (int i = 0; i < 16; i++) quiet.push_back(std::make_unique<rawSock>(port_, 5s, "127.0.0.11"));
  for (auto& q : quiet) {
    ASSERT_TRUE(q->ok());
    EXPECT_TRUE(q->FirstLine().starts_with("SSH-2.0-"));
  }
  rawSock s(port_, 5s, "127.0.0.11");
  ASSERT_TRUE(s.ok());
  std::string line = s.FirstLine();
  EXPECT_TRUE(line.starts_with("SSH-2.0-")) << "got: " << line;
  EXPECT_TRUE(line.ends_with("\r\n")) << "got: " << line;
  quiet.clear();
  // The conversation goes on from there as with any client.
  s.Send("SSH-2.0-waiting_client\r\n");
  healthy();
}

TEST_F(SftpHostileTest, SilentConnectionsDoNotStopOthers) {
  std::vector<std::unique_ptr<rawSock>> silent;
  for (int i = 0; i < 64; i++) {
    silent.push_back(std::make_unique<rawSock>(port_, 1s, "127.0.0.10"));
    ASSERT_TRUE(silent.back()->ok());
  }
  healthy();
  silent.clear();
  settled();
}

TEST_F(SftpHostileTest, BrokenSFTPStreamsEndTheirChannelOnly) {
  {
    // A packet over 256 KiB ends the channel with exit status 1.
    testssh::RawSFTP c(port_, "admin", kHostilePassword);
    ASSERT_TRUE(c.Ready());
    std::string big(4, '\0');
    sftp::StoreU32(big.data(), 262145);
    c.SendBytes(big + std::string(1024, 'x'));
    EXPECT_FALSE(c.Recv(10000)) << "no reply to a packet that is too long";
    for (int i = 0; i < 100 && ssh_channel_get_exit_status(c.Channel()) == -1; i++) {
      ssh_channel_poll_timeout(c.Channel(), 100, 0);
    }
    EXPECT_EQ(ssh_channel_get_exit_status(c.Channel()), 1);
  }
  {
    // Random requests: the session answers or ends, the server lives.
    testssh::RawSFTP c(port_, "admin", kHostilePassword);
    ASSERT_TRUE(c.Ready());
    std::mt19937 rng(59);
    for (int i = 0; i < 300; i++) {
      std::string body(rng() % 64, '\0');
      for (auto& ch : body) ch = static_cast<char>(rng());
      // Valid lengths now and then, so the path fields get parsed.
      if (body.size() >= 4 && rng() % 2) sftp::StoreU32(body.data(), static_cast<uint32_t>(rng() % body.size()));
      uint8_t type = static_cast<uint8_t>(rng() % 2 ? 3 + rng() % 18 : rng());
      if (type == sftp::kInit) type = sftp::kStat;
      std::string pkt(5, '\0');
      sftp::StoreU32(pkt.data(), static_cast<uint32_t>(1 + body.size()));
      pkt[4] = static_cast<char>(type);
      if (!c.SendBytes(pkt + body)) break;
    }
  }
  healthy();
  settled();
}

TEST_F(SftpHostileTest, HandleFloodsAreCapped) {
  testssh::RawSFTP c(port_, "admin", kHostilePassword);
  ASSERT_TRUE(c.Ready());
  int opened = 0;
  std::string refusal;
  for (int i = 0; i < 300; i++) {
    auto r = c.Path(sftp::kOpendir, "/Files");
    ASSERT_TRUE(r);
    if (r->Type == sftp::kHandle) {
      opened++;
    } else {
      refusal = r->Message();
      break;
    }
  }
  EXPECT_EQ(opened, 256);
  EXPECT_EQ(refusal, "too many open handles");
}

TEST_F(SftpHostileTest, RequestsBeforeInitEndTheSession) {
  testssh::Client c(port_);
  ASSERT_TRUE(c.Connected());
  ASSERT_TRUE(c.Password("admin", kHostilePassword));
  ssh_channel ch = c.Subsystem();
  ASSERT_NE(ch, nullptr);
  std::string stat;
  sftp::Encoder e(stat);
  e.Begin(sftp::kStat);
  e.U32(1);
  e.String("/");
  e.End();
  ssh_channel_write(ch, stat.data(), static_cast<uint32_t>(stat.size()));
  for (int i = 0; i < 100 && ssh_channel_get_exit_status(ch) == -1; i++) ssh_channel_poll_timeout(ch, 100, 0);
  EXPECT_EQ(ssh_channel_get_exit_status(ch), 1);
}

TEST_F(SftpHostileTest, IdleSessionsAreClosed) {
  testssh::RawSFTP c(port_, "admin", kHostilePassword);
  ASSERT_TRUE(c.Ready());
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(c.Recv(15000)) << "the server ends the idle session";
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, 1500ms);
  EXPECT_LT(waited, 12s);
  settled();
}

// Last: the process goes away.
TEST_F(SftpHostileTest, ShutdownCutsOpenSessionsWithinItsDeadline) {
  testssh::RawSFTP c(port_, "admin", kHostilePassword);
  ASSERT_TRUE(c.Ready()) << c.Conn().Error() << proc_->Log();
  std::string h = c.Path(sftp::kOpendir, "/Files")->Handle();
  auto t0 = std::chrono::steady_clock::now();
  proc_->Signal(SIGTERM);
  ASSERT_TRUE(proc_->Exited(30s)) << proc_->Log();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);
  EXPECT_EQ(proc_->ExitCode(), 0) << proc_->Log();
  EXPECT_FALSE(c.Recv(2000));
}

}  // namespace

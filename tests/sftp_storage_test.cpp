// A storage on a private OpenSSH sshd (scripts/sshd-private.sh, key
// sign-in, trust on first use into a known_hosts file of the test), used
// through the real executable's WebDAV server with curl.
//
// test-peer: sftp
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/catalogue_sql.h"
#include "support/command.h"
#include "support/tavmo_proc.h"

namespace {

namespace fs = std::filesystem;
using namespace tavmo;
using namespace std::chrono_literals;

constexpr const char* kPassword = "sftp-storage-password-1";

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<pid_t> descendants(pid_t pid) {
  std::vector<pid_t> out;
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  pid_t c;
  while (in >> c) {
    out.push_back(c);
    for (pid_t g : descendants(c)) out.push_back(g);
  }
  return out;
}

class SFTPStorageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* tmp = std::getenv("TAVMO_TEST_TMP");
    work_ = fs::path(tmp ? tmp : "/tmp") / ("sftp_storage_" + std::to_string(::getpid()));
    fs::remove_all(work_);
    fs::create_directories(work_ / "data");
    fs::create_directories(work_ / "sftproot/files");
    fs::create_directories(work_ / "peer");
    script_ = (fs::path(__FILE__).parent_path() / "../scripts/sshd-private.sh").lexically_normal();
    std::string cmd = "SSHD_LOG_LEVEL=VERBOSE bash '" + script_.string() + "' start '" + (work_ / "peer").string() +
                      "' '" + (work_ / "sftproot").string() + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) skip_ = "sshd-private.sh failed";
    if (fs::exists(work_ / "peer/skip")) skip_ = slurp(work_ / "peer/skip");
    if (!skip_.empty()) return;
    port_ = std::stoi(slurp(work_ / "peer/port"));
    std::string user = slurp(work_ / "peer/user");
    while (!user.empty() && user.back() == '\n') user.pop_back();
    (void)std::system(("chown -R " + user + " '" + (work_ / "sftproot").string() + "' 2>/dev/null").c_str());
    start();
    stop();
    nlohmann::json cfg{{"host", "127.0.0.1"},
                       {"port", port_},
                       {"user", user},
                       {"private_key", slurp(work_ / "peer/client_key")},
                       {"root", (work_ / "sftproot/files").string()},
                       {"known_hosts", knownHosts().string()},
                       {"attempt_timeout_s", 3}};
    auto out = testproc::CatalogueSQL(work_ / "data/instance.sqlite",
                                      "INSERT INTO storages (name, driver, mount_path, config_json) VALUES "
                                      "('remote', 'sftp', '/remote', ?)",
                                      {cfg.dump()});
    EXPECT_EQ(out.rfind("error", 0), std::string::npos) << out;
    start();
  }
  static void TearDownTestSuite() {
    delete proc_;
    proc_ = nullptr;
    if (!script_.empty()) {
      std::string cmd = "bash '" + script_.string() + "' stop '" + (work_ / "peer").string() + "' >/dev/null 2>&1";
      (void)std::system(cmd.c_str());
    }
    fs::remove_all(work_);
  }
  static fs::path knownHosts() { return work_ / "hostkeys/known_hosts"; }
  static void start(std::vector<std::string> env = {}) {
    env.insert(env.end(), {std::string("TAVMO_ADMIN_PASSWORD=") + kPassword, "TAVMO_ADMIN_EMAIL=root@sftp.test"});
    proc_ = new testproc::Process(TAVMO_BIN, testproc::Options{env, {"serve"}, "sftp_storage", std::nullopt,
                                                               work_ / "data"});
    ASSERT_TRUE(proc_->WaitReady()) << proc_->Log();
  }
  static void stop() {
    proc_->Signal(SIGTERM);
    ASSERT_TRUE(proc_->Exited(60s)) << proc_->Log();
    delete proc_;
    proc_ = nullptr;
  }
  // curl's status for method on a WebDAV path, the body sent from or written to file.
  static std::string curl(const std::string& method, const std::string& path, const fs::path& file = {}) {
    std::vector<std::string> argv{"curl", "-s", "-u", std::string("root@sftp.test:") + kPassword, "-X", method,
                                  "-w", "%{http_code}"};
    if (method == "PROPFIND") argv.insert(argv.end(), {"-H", "Depth: 1"});
    if (method == "PUT") {
      argv.insert(argv.end(), {"-T", file.string(), "-o", "/dev/null"});
    } else {
      argv.insert(argv.end(), {"-o", file.empty() ? "/dev/null" : file.string()});
    }
    argv.push_back("http://127.0.0.1:" + std::to_string(proc_->port()) + "/dav/remote/" + path);
    return testcmd::Run(argv, "", 120s).out;
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    if (!testcmd::Have("curl")) GTEST_SKIP() << "curl is not installed";
  }

  static inline fs::path work_, script_;
  static inline std::string skip_;
  static inline int port_ = 0;
  static inline testproc::Process* proc_ = nullptr;
};

TEST_F(SFTPStorageTest, FilesGoUpAndComeBackAndTheHostIsRecordedOnce) {
  std::string bytes(2 << 20, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) % 251);
  std::ofstream(work_ / "up.bin", std::ios::binary) << bytes;
  EXPECT_EQ(curl("PROPFIND", ""), "207") << proc_->Log();
  EXPECT_EQ(curl("MKCOL", "docs/"), "201") << proc_->Log();
  EXPECT_EQ(curl("PUT", "docs/up.bin", work_ / "up.bin"), "201") << proc_->Log();
  EXPECT_EQ(slurp(work_ / "sftproot/files/docs/up.bin"), bytes);
  EXPECT_EQ(curl("GET", "docs/up.bin", work_ / "down.bin"), "200") << proc_->Log();
  EXPECT_EQ(slurp(work_ / "down.bin"), bytes);
  EXPECT_EQ(curl("DELETE", "docs/up.bin"), "204");
  EXPECT_FALSE(fs::exists(work_ / "sftproot/files/docs/up.bin"));

  std::string kh = slurp(knownHosts());
  EXPECT_TRUE(kh.starts_with("[127.0.0.1]:" + std::to_string(port_) + " ssh-ed25519 ")) << kh;
  EXPECT_EQ(std::count(kh.begin(), kh.end(), '\n'), 1) << kh;
}

TEST_F(SFTPStorageTest, ADownloadWhosePeerStopsEndsWithinTheAttemptTimeout) {
  {
    std::ofstream f(work_ / "sftproot/files/huge.bin");
  }
  fs::resize_file(work_ / "sftproot/files/huge.bin", 1ull << 30);  // 1 GiB, sparse
  // A slow reader, so the download is still running when the peer stops.
  std::vector<std::string> argv{"curl", "-s", "-u", std::string("root@sftp.test:") + kPassword, "--limit-rate", "20M",
                                "-o", "/dev/null", "-w", "%{size_download}",
                                "http://127.0.0.1:" + std::to_string(proc_->port()) + "/dav/remote/huge.bin"};
  testcmd::Result got;
  std::chrono::steady_clock::time_point ended;
  std::thread t([&] {
    got = testcmd::Run(argv, "", 120s);
    ended = std::chrono::steady_clock::now();
  });
  std::this_thread::sleep_for(2s);
  pid_t master = std::stoi(slurp(work_ / "peer/sshd.pid"));
  auto sessions = descendants(master);
  for (pid_t p : sessions) ::kill(p, SIGSTOP);
  auto stopped = std::chrono::steady_clock::now();
  t.join();
  for (pid_t p : sessions) ::kill(p, SIGCONT);
  ASSERT_FALSE(sessions.empty());
  auto took = ended - stopped;
  EXPECT_LT(took, 8s) << "the download went on after the peer stopped";
  EXPECT_LT(std::stoll(got.out.empty() ? "0" : got.out), int64_t{1} << 30) << got.out;
  EXPECT_EQ(got.code, 18) << "curl: the transfer must end short of the whole body";
  // A new session serves the next listing.
  EXPECT_EQ(curl("PROPFIND", ""), "207") << proc_->Log();
  fs::remove(work_ / "sftproot/files/huge.bin");
}

// Signs in through the API; the cookie header line.
std::string signIn(int port) {
  auto login = testproc::Send(port, "POST", "/api/auth/login", "Content-Type: application/json\r\n",
                              nlohmann::json{{"email", "root@sftp.test"}, {"password", kPassword}}.dump());
  EXPECT_EQ(login.status, 200) << login.body;
  return "Cookie: tavmo_session=" + nlohmann::json::parse(login.body, nullptr, false).value("token", std::string()) +
         "\r\n";
}

// Starts an operation with a POST of body to path and cancels it while
// the file part lands on the peer: once some of it is there the peer's
// sessions are held still, the operation is cancelled, the peer resumed.
// The operation must end cancelled with nothing left at part.
void cancelWhileLanding(testproc::Process& proc, const std::string& path, const std::string& body,
                        const fs::path& part, uintmax_t whole, const fs::path& peer) {
  int port = proc.port();
  std::string cookie = signIn(port);
  auto started = testproc::Send(port, "POST", path, cookie + "Content-Type: application/json\r\n", body);
  ASSERT_EQ(started.status, 202) << started.body;
  int64_t id = nlohmann::json::parse(started.body, nullptr, false)["op"].value("id", int64_t{0});
  std::error_code ec;
  // Up to two minutes: a slow machine fetches, packs or unzips first.
  for (int i = 0; i < 24000 && !(fs::exists(part, ec) && fs::file_size(part, ec) > 0); ++i) {
    std::this_thread::sleep_for(5ms);
  }
  auto sessions = descendants(std::stoi(slurp(peer / "sshd.pid")));
  for (pid_t p : sessions) ::kill(p, SIGSTOP);
  uintmax_t atCancel = fs::file_size(part, ec);
  if (ec) atCancel = 0;
  int cancelled = testproc::Send(port, "POST", "/api/files/ops/" + std::to_string(id) + "/cancel", cookie).status;
  for (pid_t p : sessions) ::kill(p, SIGCONT);
  ASSERT_FALSE(sessions.empty());
  ASSERT_GT(atCancel, 0u) << part << " never started landing" << proc.Log();
  ASSERT_LT(atCancel, whole) << part << " landed whole before the cancel";
  EXPECT_EQ(cancelled, 200);
  std::string status;
  for (int i = 0; i < 1200; ++i) {
    auto a = testproc::Send(port, "GET", "/api/files/ops/" + std::to_string(id), cookie);
    status = nlohmann::json::parse(a.body, nullptr, false).value("status", std::string());
    if (status != "pending" && status != "running" && status != "cancelling") break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(status, "cancelled") << proc.Log();
  EXPECT_FALSE(fs::exists(part)) << fs::file_size(part, ec) << " bytes of " << part << " were left";
}

// The remote driver writes a file in place, so an extraction cancelled while
// a member is on its way must take that member's part away again; what
// landed before stays.
TEST_F(SFTPStorageTest, AnExtractionCancelledInAMemberLeavesNoPartOfIt) {
  fs::path files = work_ / "sftproot/files";
  ASSERT_EQ(std::system(("python3 -c \"import zipfile\n"
                         "z = zipfile.ZipFile('" + (files / "big.zip").string() +
                         "', 'w', zipfile.ZIP_DEFLATED, compresslevel=1)\n"
                         "z.writestr('first.txt', 'landed first')\n"
                         "with z.open('big.bin', 'w', force_zip64=True) as f:\n"
                         "  for i in range(1024): f.write(bytes(1 << 20))\n"
                         "z.close()\"").c_str()),
            0);
  cancelWhileLanding(*proc_, "/api/files/archive/extract", R"({"path":"remote://big.zip","dest":"remote://out"})",
                     files / "out/big.bin", uintmax_t{1} << 30, work_ / "peer");
  EXPECT_EQ(slurp(files / "out/first.txt"), "landed first");
  fs::remove_all(files / "out");
  fs::remove(files / "big.zip");
}

// So must a new archive cancelled while it is uploaded to the peer.
TEST_F(SFTPStorageTest, AnArchiveCancelledWhileItIsUploadedLeavesNoPartOfIt) {
  if (!testcmd::Have("7zz")) GTEST_SKIP() << "7zz is not installed (scripts/deps.sh installs the 7zip package)";
  fs::path files = work_ / "sftproot/files";
  fs::create_directories(files / "pack");
  {
    std::ofstream f(files / "pack/zeros.bin");
  }
  fs::resize_file(files / "pack/zeros.bin", uintmax_t{512} << 20);
  cancelWhileLanding(*proc_, "/api/files/archive/create", R"({"dest":"remote://packed.tar","sources":["remote://pack"]})",
                     files / "packed.tar", uintmax_t{512} << 20, work_ / "peer");
  fs::remove_all(files / "pack");
}

// Last: it changes the peer's host key.
TEST_F(SFTPStorageTest, AChangedHostKeyIsRefusedBeforeAnyCredentialIsSent) {
  EXPECT_EQ(curl("PROPFIND", ""), "207") << proc_->Log();
  stop();
  fs::path hk = work_ / "peer/host_key";
  fs::remove(hk);
  fs::remove(work_ / "peer/host_key.pub");
  std::string user = slurp(work_ / "peer/user");
  while (!user.empty() && user.back() == '\n') user.pop_back();
  ASSERT_EQ(std::system(("ssh-keygen -q -t ed25519 -N '' -f '" + hk.string() + "' </dev/null >/dev/null 2>&1").c_str()), 0);
  (void)std::system(("chown " + user + " '" + hk.string() + "' 2>/dev/null").c_str());
  std::string kh = slurp(knownHosts());
  size_t logAt = slurp(work_ / "peer/sshd.log").size();
  ASSERT_EQ(::kill(std::stoi(slurp(work_ / "peer/sshd.pid")), SIGHUP), 0);
  // sshd reloads by starting itself anew; until it listens again a
  // connection is refused, and that is no host-key refusal.
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (slurp(work_ / "peer/sshd.log").find("Server listening on", logAt) == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << slurp(work_ / "peer/sshd.log").substr(logAt);
    std::this_thread::sleep_for(20ms);
  }
  // At debug level the write's own refusal is logged, not only the scan's.
  start({"TAVMO_LOG_LEVEL=debug"});
  std::ofstream(work_ / "probe.txt") << "probe";
  auto put = testcmd::Run({"curl", "-s", "-u", std::string("root@sftp.test:") + kPassword, "-T",
                           (work_ / "probe.txt").string(), "-o", (work_ / "refused.txt").string(), "-w", "%{http_code}",
                           "http://127.0.0.1:" + std::to_string(proc_->port()) + "/dav/remote/probe.txt"},
                          "", 60s);
  EXPECT_GE(put.out, "400") << put.out;
  EXPECT_FALSE(fs::exists(work_ / "sftproot/files/probe.txt"));
  // The write's refusal is logged as its request ends, maybe just after
  // curl has the answer.
  deadline = std::chrono::steady_clock::now() + 20s;
  while (proc_->Log().find("knownhosts: key mismatch") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_NE(proc_->Log().find("knownhosts: key mismatch"), std::string::npos)
      << slurp(work_ / "refused.txt") << proc_->Log();
  EXPECT_EQ(slurp(knownHosts()), kh);
  std::string after = slurp(work_ / "peer/sshd.log").substr(logAt);
  EXPECT_EQ(after.find("publickey"), std::string::npos) << after;
  EXPECT_EQ(after.find("Accepted"), std::string::npos) << after;
}

}  // namespace

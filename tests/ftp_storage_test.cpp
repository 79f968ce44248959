// A storage on a private vsftpd (scripts/vsftpd-private.sh: TLS required
// for sign-in and data, data connections that must resume the control
// connection's session, passive replies naming 127.0.0.2 where nothing
// listens), used through the real executable's WebDAV server with curl.
//
// test-peer: ftp
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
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

constexpr const char* kFtpStoragePassword = "ftp-storage-password-1";

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class FTPStorageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* tmp = std::getenv("TAVMO_TEST_TMP");
    work_ = fs::path(tmp ? tmp : "/tmp") / ("ftp_storage_" + std::to_string(::getpid()));
    fs::remove_all(work_);
    fs::create_directories(work_ / "data");
    fs::create_directories(work_ / "ftproot");
    fs::create_directories(work_ / "peer");
    script_ = (fs::path(__FILE__).parent_path() / "../scripts/vsftpd-private.sh").lexically_normal();
    std::string cmd = "VSFTPD_SSL_REUSE=YES VSFTPD_PASV_ADDRESS=127.0.0.2 VSFTPD_LOG=YES bash '" + script_.string() +
                      "' start '" + (work_ / "peer").string() + "' '" + (work_ / "ftproot").string() + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) skip_ = "vsftpd-private.sh failed";
    if (fs::exists(work_ / "peer/skip")) skip_ = slurp(work_ / "peer/skip");
    if (!skip_.empty()) return;
    int port = std::stoi(slurp(work_ / "peer/port"));
    start();
    stop();
    nlohmann::json cfg{{"host", "127.0.0.1"}, {"port", port}, {"user", "anonymous"}, {"password", "x"},
                       {"root", "pub"},        {"tls", true},  {"insecure_skip_tls_verify", true}};
    auto out = testproc::CatalogueSQL(work_ / "data/instance.sqlite",
                                      "INSERT INTO storages (name, driver, mount_path, config_json) VALUES "
                                      "('remote', 'ftp', '/remote', ?)",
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
  static void start() {
    std::vector<std::string> env = {std::string("TAVMO_ADMIN_PASSWORD=") + kFtpStoragePassword,
                                    "TAVMO_ADMIN_EMAIL=root@ftp.test"};
    proc_ = new testproc::Process(TAVMO_BIN, testproc::Options{env, {"serve"}, "ftp_storage", std::nullopt,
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
    std::vector<std::string> argv{"curl", "-s", "-u", std::string("root@ftp.test:") + kFtpStoragePassword, "-X", method,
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
  static inline testproc::Process* proc_ = nullptr;
};

TEST_F(FTPStorageTest, FilesGoUpAndComeBackThroughTheServer) {
  std::string bytes(2 << 20, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) % 251);
  std::ofstream(work_ / "up.bin", std::ios::binary) << bytes;
  EXPECT_EQ(curl("MKCOL", "docs/"), "201") << proc_->Log();
  EXPECT_EQ(curl("PUT", "docs/up.bin", work_ / "up.bin"), "201") << proc_->Log();
  EXPECT_EQ(slurp(work_ / "ftproot/pub/docs/up.bin"), bytes);
  EXPECT_EQ(curl("GET", "docs/up.bin", work_ / "down.bin"), "200") << proc_->Log();
  EXPECT_EQ(slurp(work_ / "down.bin"), bytes);
  EXPECT_EQ(curl("PROPFIND", "docs/"), "207");
  EXPECT_EQ(curl("DELETE", "docs/up.bin"), "204");
  EXPECT_FALSE(fs::exists(work_ / "ftproot/pub/docs/up.bin"));
  std::string log = slurp(work_ / "peer/vsftpd.log");
  EXPECT_NE(log.find("OK UPLOAD"), std::string::npos);
  EXPECT_EQ(log.find("No SSL session reuse"), std::string::npos);
}

}  // namespace

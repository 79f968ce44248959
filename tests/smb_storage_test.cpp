// Storages on a private Samba smbd (scripts/smbd-private.sh) used through
// the real executable's file manager API, checked with smbclient.
//
// test-peer: smb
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

#include "lib/crypto/hash.h"
#include "support/catalogue_sql.h"
#include "support/command.h"
#include "support/tavmo_proc.h"

namespace {

namespace fs = std::filesystem;
using namespace tavmo;
using namespace std::chrono_literals;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  std::string t = s.str();
  while (!t.empty() && t.back() == '\n') t.pop_back();
  return t;
}

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

std::string uploadForm(const std::string& folder, const std::string& name, const std::string& data) {
  return "--smbB\r\nContent-Disposition: form-data; name=\"path\"\r\n\r\n" + folder +
         "\r\n--smbB\r\nContent-Disposition: form-data; name=\"file[]\"; filename=\"" + name + "\"\r\n\r\n" + data +
         "\r\n--smbB--\r\n";
}

class SMBStorageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* tmp = std::getenv("TAVMO_TEST_TMP");
    work_ = fs::path(tmp ? tmp : "/tmp") / ("smb_storage_" + std::to_string(::getpid()));
    fs::remove_all(work_);
    fs::create_directories(work_ / "data");
    fs::create_directories(work_ / "share/nas");
    fs::create_directories(work_ / "peer");
    script_ = (fs::path(__FILE__).parent_path() / "../scripts/smbd-private.sh").lexically_normal();
    std::string cmd = "bash '" + script_.string() + "' start '" + (work_ / "peer").string() + "' '" +
                      (work_ / "share").string() + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) skip_ = "smbd-private.sh failed";
    if (fs::exists(work_ / "peer/skip")) skip_ = slurp(work_ / "peer/skip");
    if (!skip_.empty()) return;
    port_ = std::stoi(slurp(work_ / "peer/port"));
    user_ = slurp(work_ / "peer/user");
    password_ = slurp(work_ / "peer/password");
    {
      testproc::Process first(TAVMO_BIN, testproc::Options{{}, {"serve"}, "smb_storage", std::nullopt, work_ / "data"});
      ASSERT_TRUE(first.WaitReady()) << first.Log();
      first.Signal(SIGTERM);
      ASSERT_TRUE(first.Exited(60s));
    }
    fs::path db = work_ / "data/instance.sqlite";
    auto add = [&](const std::string& name, const std::string& password) {
      nlohmann::json cfg{{"host", "127.0.0.1"}, {"port", port_},   {"share", "files"},      {"user", user_},
                         {"password", password}, {"root", "nas"}, {"max_attempts", 3}, {"attempt_timeout_s", 5}};
      auto out = testproc::CatalogueSQL(db,
                                        "INSERT INTO storages (name, driver, mount_path, config_json) VALUES "
                                        "(?, 'smb', ?, ?)",
                                        {name, "/" + name, cfg.dump()});
      EXPECT_EQ(out.rfind("error", 0), std::string::npos) << out;
    };
    add("nas", password_);
    add("locked", "not-the-password");
    auto tok = testproc::CatalogueSQL(db,
                                      "INSERT INTO api_tokens (user_id, label, token_hash, scopes) SELECT id, 't', ?, "
                                      "'read,write' FROM users WHERE role='admin' ORDER BY id LIMIT 1",
                                      {crypto::Sha256Hex("smb-storage-token")});
    EXPECT_EQ(tok, "");
    proc_ = new testproc::Process(TAVMO_BIN, testproc::Options{{}, {"serve"}, "smb_storage", std::nullopt, work_ / "data"});
    ASSERT_TRUE(proc_->WaitReady()) << proc_->Log();
  }
  static void TearDownTestSuite() {
    delete proc_;
    proc_ = nullptr;
    if (!script_.empty()) {
      (void)std::system(("bash '" + script_.string() + "' stop '" + (work_ / "peer").string() + "' >/dev/null 2>&1").c_str());
    }
    fs::remove_all(work_);
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    if (!testcmd::Have("smbclient")) GTEST_SKIP() << "smbclient is not installed (scripts/deps.sh installs it)";
  }
  static testproc::Answer upload(const std::string& folder, const std::string& name, const std::string& data) {
    return testproc::Send(proc_->port(), "POST", "/api/files/manager?q=upload",
                          "X-Tavmo-Token: smb-storage-token\r\nContent-Type: multipart/form-data; boundary=smbB\r\n",
                          uploadForm(folder, name, data));
  }
  static size_t failedLogons() { return count(slurp(work_ / "peer/smbd.log"), "NT_STATUS_WRONG_PASSWORD"); }

  static inline fs::path work_, script_;
  static inline std::string skip_, user_, password_;
  static inline int port_ = 0;
  static inline testproc::Process* proc_ = nullptr;
};

TEST_F(SMBStorageTest, AFileUploadedThroughTheFileManagerIsOnTheShare) {
  auto up = upload("nas://", "report.txt", std::string(70000, 'r'));
  ASSERT_EQ(up.status, 200) << up.body << proc_->Log();
  auto ls = testcmd::Run({"smbclient", "-s", "/dev/null", "-p", std::to_string(port_), "//127.0.0.1/files", "-U",
                          user_ + "%" + password_, "-c", "cd nas; ls"},
                         "", 60s);
  EXPECT_EQ(ls.code, 0) << ls.out;
  EXPECT_NE(ls.out.find("report.txt"), std::string::npos) << ls.out;
  EXPECT_NE(ls.out.find("70000"), std::string::npos) << ls.out;
  EXPECT_EQ(slurp(work_ / "share/nas/report.txt"), std::string(70000, 'r'));
}

TEST_F(SMBStorageTest, AWrongPasswordIsNeverRetried) {
  // The server's own start-up work (the first scan) reaches each storage
  // too: wait for it and let it settle.
  size_t before = 0;
  for (int i = 0; i < 80 && before == 0; ++i) {
    std::this_thread::sleep_for(250ms);
    before = failedLogons();
  }
  for (int quiet = 0, i = 0; quiet < 6 && i < 80; ++i) {
    std::this_thread::sleep_for(500ms);
    size_t now = failedLogons();
    quiet = now == before ? quiet + 1 : 0;
    before = now;
  }
  auto up = upload("locked://", "x.txt", "x");
  EXPECT_GE(up.status, 400) << up.body;
  EXPECT_NE(up.body.find("smb: authenticate as " + user_ + ": "), std::string::npos)
      << up.body << "\n" << slurp(work_ / "peer/smbd.log");
  std::this_thread::sleep_for(1s);
  // The upload asks the storage at most twice (is the name taken, then the
  // write), one logon each, never three per call as max_attempts allows.
  size_t made = failedLogons() - before;
  EXPECT_GE(made, 1u);
  EXPECT_LE(made, 2u);
}

}  // namespace

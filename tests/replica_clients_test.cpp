// Writes made by the clients a user runs reach a replicated storage's
// folder on its target: cadaver over WebDAV (upload, folder, move, delete),
// rclone over S3 (small objects in one request, a large one in parts) and
// rclone over SFTP. Each client that is missing skips its part with the
// reason.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/catalogue_sql.h"
#include "support/command.h"
#include "support/s3_server.h"
#include "support/tavmo_proc.h"

namespace tavmo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testproc::Ran;

constexpr const char* kPassword = "replica-clients-pw-1";
constexpr const char* kSecretKey = "replica clients secret of 32 b!!";

std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 30s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

std::optional<std::string> contentOf(const fs::path& p) {
  if (!fs::is_regular_file(p)) return std::nullopt;
  return testproc::ReadText(p);
}

class ReplicaClients : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = testproc::FreshDir("replica_clients");
    files_ = work_ / "files";
    replica_ = work_ / "replica";
    fs::create_directories(files_);
    fs::create_directories(replica_);
    fs::create_directories(work_ / "home");
    start();
    proc_->Signal(SIGTERM);
    ASSERT_TRUE(proc_->Exited(30s));
    ASSERT_EQ(sql("insert into replication_targets(name,driver,config_json,mode,enabled) values('r','local',?,'async',1)",
                  {"{\"path\":\"" + replica_.string() + "\"}"}),
              "");
    ASSERT_EQ(sql("update storages set replica_target_id=1 where id=1"), "");
    start();
    ASSERT_TRUE(proc_->WaitForLog("sftp: listening")) << proc_->Log();
    sftpPort_ = proc_->LoggedPort("sftp: listening");
  }
  void TearDown() override {
    proc_.reset();
    if (!work_.empty()) fs::remove_all(work_);
  }
  void start() {
    std::vector<std::string> env = {std::string("TAVMO_ADMIN_PASSWORD=") + kPassword,
                                    std::string("TAVMO_SECRET_KEY=") + kSecretKey,
                                    "TAVMO_DEFAULT_STORAGE_DRIVER=local",
                                    "TAVMO_DEFAULT_STORAGE_NAME=team",
                                    "TAVMO_DEFAULT_STORAGE_PATH=" + files_.string(),
                                    "TAVMO_SFTP=1",
                                    "TAVMO_SFTP_ADDR=127.0.0.1:0"};
    proc_ = std::make_unique<testproc::Process>(
        TAVMO_BIN, testproc::Options{env, {"serve"}, "replica_clients", std::nullopt, work_ / "data"});
    ASSERT_TRUE(proc_->WaitReady()) << proc_->Log();
  }
  std::string sql(const std::string& q, const std::vector<std::string>& args = {}) {
    return testproc::CatalogueSQL(work_ / "data" / "instance.sqlite", q, args);
  }
  // The replica's copy of a path of the storage.
  fs::path onReplica(const std::string& rel) const { return replica_ / "team" / rel; }
  Ran tool(std::vector<std::string> argv, std::vector<std::string> env = {}) {
    env.push_back("PATH=/usr/bin:/bin");
    env.push_back("HOME=" + (work_ / "home").string());
    env.push_back("RCLONE_CONFIG=/dev/null");
    return testproc::RunTool(argv, env, work_ / "scratch");
  }
  void expectNoOpenFailures() {
    EXPECT_EQ(sql("select count(*) from replica_failures where resolved_at is null"), "0")
        << sql("select group_concat(op||' '||path||' '||error_code||' '||error_msg, '; ') from replica_failures");
  }

  fs::path work_, files_, replica_;
  int sftpPort_ = 0;
  std::unique_ptr<testproc::Process> proc_;
};

TEST_F(ReplicaClients, CadaverOverWebDAV) {
  if (::access("/usr/bin/cadaver", X_OK) != 0) GTEST_SKIP() << "cadaver is not installed";
  std::ofstream(work_ / "home" / ".netrc") << "machine 127.0.0.1 login admin password " << kPassword << "\n";
  fs::permissions(work_ / "home" / ".netrc", fs::perms::owner_read | fs::perms::owner_write);
  fs::path local = work_ / "letter.txt";
  std::ofstream(local) << "sent with cadaver";
  std::string url = "http://127.0.0.1:" + std::to_string(proc_->port()) + "/dav/team/";
  fs::path script = work_ / "cadaver.txt";
  std::ofstream(script) << "mkcol letters\n"
                        << "put " << local.string() << " letters/draft.txt\n"
                        << "put " << local.string() << " letters/kept.txt\n"
                        << "put " << local.string() << " letters/gone.txt\n"
                        << "move letters/draft.txt letters/final.txt\n"
                        << "delete letters/gone.txt\n"
                        << "quit\n";
  Ran r = tool({"/bin/sh", "-c", "exec /usr/bin/cadaver \"$0\" < \"$1\"", url, script.string()});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(contentOf(files_ / "letters/final.txt"), "sent with cadaver") << r.out;
  EXPECT_TRUE(eventually([&] { return contentOf(onReplica("letters/final.txt")) == "sent with cadaver"; }))
      << r.out << proc_->Log();
  EXPECT_TRUE(eventually([&] { return contentOf(onReplica("letters/kept.txt")) == "sent with cadaver"; }));
  EXPECT_TRUE(eventually([&] { return !fs::exists(onReplica("letters/draft.txt")); })) << "the move left its source";
  EXPECT_TRUE(eventually([&] { return !fs::exists(onReplica("letters/gone.txt")); })) << "the delete did not reach";
  expectNoOpenFailures();
}

TEST_F(ReplicaClients, RcloneOverS3AndSFTP) {
  if (::access("/usr/bin/rclone", X_OK) != 0) GTEST_SKIP() << "rclone is not installed";
  // An access key of the administrator.
  testproc::Answer login = testproc::Send(proc_->port(), "POST", "/api/auth/login", "Content-Type: application/json\r\n",
                                          nlohmann::json{{"email", "admin"}, {"password", kPassword}}.dump());
  ASSERT_EQ(login.status, 200) << login.body;
  std::string cookie = "Cookie: tavmo_session=" + nlohmann::json::parse(login.body)["token"].get<std::string>() + "\r\n";
  testproc::Answer minted = testproc::Send(proc_->port(), "POST", "/api/auth/s3-keys",
                                           cookie + "Content-Type: application/json\r\n", "{}");
  ASSERT_EQ(minted.status, 201) << minted.body;
  auto key = nlohmann::json::parse(minted.body);

  // Small files go up in one request each; 12 MiB in parts of 5 MiB.
  fs::path tree = work_ / "tree";
  std::map<std::string, std::string> bodies;
  for (int i = 0; i < 20; ++i) bodies["s3/d" + std::to_string(i % 4) + "/f" + std::to_string(i) + ".bin"] = randomBytes(300 + i, i);
  bodies["s3/big.bin"] = randomBytes(12 << 20, 99);
  for (const auto& [rel, body] : bodies) {
    fs::create_directories((tree / rel).parent_path());
    std::ofstream(tree / rel, std::ios::binary) << body;
  }
  std::string endpoint = "http://127.0.0.1:" + std::to_string(proc_->port()) + "/s3";
  std::vector<std::string> s3env = {"RCLONE_S3_ACCESS_KEY_ID=" + key["key"]["access_key_id"].get<std::string>(),
                                    "RCLONE_S3_SECRET_ACCESS_KEY=" + key["secret"].get<std::string>()};
  std::string remote = ":s3,provider=Other,endpoint='" + endpoint + "',force_path_style=true:team/s3";
  Ran up = tool({"/usr/bin/rclone", "copy", "--transfers", "4", "--retries", "1", "--low-level-retries", "1",
                 "--s3-upload-cutoff", "5M", "--s3-chunk-size", "5M", (tree / "s3").string(), remote},
                s3env);
  ASSERT_EQ(up.code, 0) << up.err << proc_->Log();
  for (const auto& [rel, body] : bodies) {
    EXPECT_TRUE(eventually([&] { return contentOf(onReplica(rel)) == body; })) << rel;
  }
  Ran del = tool({"/usr/bin/rclone", "deletefile", remote + "/d0/f0.bin"}, s3env);
  ASSERT_EQ(del.code, 0) << del.err;
  EXPECT_TRUE(eventually([&] { return !fs::exists(onReplica("s3/d0/f0.bin")); })) << "the delete did not reach";

  // The same tree's other half over SFTP, with the account's password.
  Ran obscured = tool({"/usr/bin/rclone", "obscure", kPassword});
  ASSERT_EQ(obscured.code, 0) << obscured.err;
  std::string pass = obscured.out.substr(0, obscured.out.find_last_not_of("\r\n") + 1);
  fs::path sftpTree = work_ / "sftp-tree";
  for (int i = 0; i < 10; ++i) {
    fs::create_directories(sftpTree / "sub");
    std::ofstream(sftpTree / "sub" / ("g" + std::to_string(i) + ".txt")) << "over sftp " << i;
  }
  std::string sftpRemote = ":sftp,host=127.0.0.1,port=" + std::to_string(sftpPort_) + ",user=admin,pass=" + pass +
                           ",shell_type=none,disable_hashcheck=true:/team/sftp";
  Ran put = tool({"/usr/bin/rclone", "copy", "--transfers", "4", "--retries", "1", "--low-level-retries", "1",
                  sftpTree.string(), sftpRemote});
  ASSERT_EQ(put.code, 0) << put.err << proc_->Log();
  for (int i = 0; i < 10; ++i) {
    std::string rel = "sftp/sub/g" + std::to_string(i) + ".txt";
    EXPECT_TRUE(eventually([&] { return contentOf(onReplica(rel)) == "over sftp " + std::to_string(i); })) << rel;
  }
  expectNoOpenFailures();
}

}  // namespace
}  // namespace tavmo

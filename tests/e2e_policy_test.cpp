// The encryption policy against the real executable: the server builds one
// policy service and every door applies it to a write that would create an
// encrypted folder (its key file) or a standalone encrypted file. Under
// "off" the file manager's upload and WebDAV refuse it; under "approval" a
// person with files.encrypt is refused until an administrator approved a
// request, and the approval is spent by one upload.
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testdir.h"
#include "support/fm_server.h"

namespace {

namespace fs = std::filesystem;
using tavmo::testproc::Answer;
using tavmo::testproc::FmServer;

std::string epForm(const std::string& folder, const std::string& name, const std::string& data) {
  return "--epB\r\nContent-Disposition: form-data; name=\"path\"\r\n\r\nFiles://" + folder +
         "\r\n--epB\r\nContent-Disposition: form-data; name=\"file[]\"; filename=\"" + name + "\"\r\n\r\n" + data +
         "\r\n--epB--\r\n";
}

class E2EPolicyServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    srv_ = new FmServer("e2e_policy");
    for (const char* d : {"files/safe2", "files/mine", "files/other"}) fs::create_directories(srv_->root() / d);
    srv_->Start({FmServer::AccountRow("ann@ep.test", "ann", "user"),
                 "INSERT INTO settings (setting_key, value) VALUES ('e2e.policy', 'off')"});
    admin_ = new std::string(srv_->SignIn("admin"));
    ann_ = new std::string(srv_->SignIn("ann@ep.test"));
    for (const char* f : {"Files://", "Files://safe2", "Files://mine", "Files://other"}) srv_->List(*admin_, f);
  }
  static void TearDownTestSuite() {
    delete ann_;
    delete admin_;
    delete srv_;
  }
  static Answer Upload(const std::string& cookie, const std::string& folder, const std::string& name) {
    return tavmo::testproc::Send(srv_->port(), "POST", "/api/files/manager?q=upload",
                                 cookie + "Content-Type: multipart/form-data; boundary=epB\r\n",
                                 epForm(folder, name, "{\"version\":1}"));
  }
  static std::string Reason(const Answer& a) {
    auto j = nlohmann::json::parse(a.body, nullptr, false);
    if (!j.is_object()) return "";
    EXPECT_EQ(j.value("error", ""), "e2e_not_allowed") << a.body;
    EXPECT_FALSE(j.value("message", "").empty()) << a.body;
    return j.value("reason", "");
  }
  static void Policy(const std::string& word) {
    srv_->SQL("INSERT OR REPLACE INTO settings (setting_key, value) VALUES ('e2e.policy', '" + word + "')");
  }
  static FmServer* srv_;
  static std::string *admin_, *ann_;
};
FmServer* E2EPolicyServerTest::srv_ = nullptr;
std::string* E2EPolicyServerTest::admin_ = nullptr;
std::string* E2EPolicyServerTest::ann_ = nullptr;

TEST_F(E2EPolicyServerTest, PolicyOffRefusesEveryDoor) {
  Policy("off");
  // The file manager's upload, for a key file and a standalone encrypted
  // file alike, administrators included.
  for (const char* name : {".tavmo-e2e.json", "x.tve"}) {
    auto up = Upload(*admin_, "safe2", name);
    ASSERT_EQ(up.status, 403) << name << ": " << up.body;
    EXPECT_EQ(Reason(up), "policy_off") << up.body;
  }
  EXPECT_EQ(srv_->SQL("SELECT count(*) FROM nodes WHERE path IN ('/safe2/.tavmo-e2e.json', '/safe2/x.tve')"), "0");
  // A plain file beside it goes through.
  auto plain = Upload(*admin_, "safe2", "notes.txt");
  EXPECT_EQ(plain.status, 200) << plain.body;

  // WebDAV, through the same service.
  std::string out = tavmo::base::CommandOutput(
      "printf '{\"version\":1}' | curl -s -o /dev/null -w '%{http_code}' -u 'admin:" + std::string(FmServer::kPassword) +
      "' -T - http://127.0.0.1:" + std::to_string(srv_->port()) + "/dav/Files/safe2/.tavmo-e2e.json");
  EXPECT_EQ(out, "403");
  EXPECT_FALSE(fs::exists(srv_->root() / "files/safe2/.tavmo-e2e.json"));
  EXPECT_FALSE(fs::exists(srv_->root() / "files/safe2/x.tve"));
}

TEST_F(E2EPolicyServerTest, AnApprovalCoversOneUpload) {
  Policy("approval");
  auto asked = Upload(*ann_, "mine", ".tavmo-e2e.json");
  ASSERT_EQ(asked.status, 403) << asked.body;
  EXPECT_EQ(Reason(asked), "approval_required");
  // An administrator encrypts without asking.
  auto adminUp = Upload(*admin_, "other", ".tavmo-e2e.json");
  EXPECT_EQ(adminUp.status, 200) << adminUp.body;

  // An approved request for the folder (as the administrators' endpoint
  // leaves it): one upload spends it.
  ASSERT_EQ(srv_->SQL("INSERT INTO e2e_requests (request_key, user_id, requester, storage_id, path, kind, reason, "
                      "status, expires_at, created_at, updated_at) SELECT 'K1', u.id, 'ann', s.id, 'mine', 'folder', "
                      "'why', 'approved', '2999-01-01T00:00:00Z', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z' "
                      "FROM users u, storages s WHERE u.email = 'ann@ep.test' AND s.name = 'Files'"),
            "");
  auto spent = Upload(*ann_, "mine", ".tavmo-e2e.json");
  ASSERT_EQ(spent.status, 200) << spent.body;
  EXPECT_EQ(srv_->SQL("SELECT status FROM e2e_requests WHERE request_key = 'K1'"), "used");
  EXPECT_EQ(srv_->SQL("SELECT count(*) FROM audit_log WHERE action = 'e2e_request.use'"), "1");
  auto second = Upload(*ann_, "mine", "y.tve");
  ASSERT_EQ(second.status, 403) << second.body;
  EXPECT_EQ(Reason(second), "approval_required");
}

// Archives are made past the caller's file system, and meet the same
// policy before a byte is written: a new archive named as a standalone
// encrypted file or a key file is refused under "off", a plain one is made.
TEST_F(E2EPolicyServerTest, PolicyOffRefusesArchivesNamedAsEncrypted) {
  Policy("off");
  srv_->Write("files/other/member.txt", "member\n");
  auto pack = [&](const std::string& dest) {
    return srv_->PostJSON("/api/files/archive/create", *admin_,
                          {{"sources", {"Files://other/member.txt"}}, {"dest", dest}, {"format", "zip"}});
  };
  for (const char* name : {"pack.tve", ".tavmo-e2e.json"}) {
    auto refused = pack(std::string("Files://safe2/") + name);
    ASSERT_EQ(refused.status, 403) << name << ": " << refused.body;
    EXPECT_EQ(Reason(refused), "policy_off") << refused.body;
    EXPECT_FALSE(fs::exists(srv_->root() / "files/safe2" / name)) << name;
  }
  // A plain one is packed (as a queued job: it lands a while later).
  auto plain = pack("Files://safe2/pack.zip");
  EXPECT_EQ(plain.status, 202) << plain.body << srv_->log();
  const fs::path made = srv_->root() / "files/safe2/pack.zip";
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       !fs::exists(made) && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(fs::exists(made)) << plain.body << srv_->log();
}

// A staged upload asks the policy when it begins and again at its commit:
// an approval is enough to begin and is spent once, by the commit.
TEST_F(E2EPolicyServerTest, AStagedUploadSpendsItsApprovalAtTheCommit) {
  Policy("approval");
  fs::create_directories(srv_->root() / "files/staged");
  srv_->List(*admin_, "Files://staged");
  const std::string data = "{\"version\":1}";
  auto begin = [&] {
    return tavmo::testproc::Send(
        srv_->port(), "POST", "/api/files/upload/begin", *ann_ + "Content-Type: application/json\r\n",
        nlohmann::json{{"path", "Files://staged"}, {"name", ".tavmo-e2e.json"}, {"size", data.size()}}.dump());
  };
  auto before = begin();
  ASSERT_EQ(before.status, 403) << before.body;
  EXPECT_EQ(Reason(before), "approval_required");
  ASSERT_EQ(srv_->SQL("INSERT INTO e2e_requests (request_key, user_id, requester, storage_id, path, kind, reason, "
                      "status, expires_at, created_at, updated_at) SELECT 'K2', u.id, 'ann', s.id, 'staged', 'folder', "
                      "'why', 'approved', '2999-01-01T00:00:00Z', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z' "
                      "FROM users u, storages s WHERE u.email = 'ann@ep.test' AND s.name = 'Files'"),
            "");
  auto begun = begin();
  ASSERT_EQ(begun.status, 200) << begun.body;
  EXPECT_EQ(srv_->SQL("SELECT status FROM e2e_requests WHERE request_key = 'K2'"), "approved") << "spent by the begin";
  const std::string id = nlohmann::json::parse(begun.body).value("id", "");
  auto put = tavmo::testproc::Send(srv_->port(), "PUT", "/api/files/upload/" + id,
                                   *ann_ + "Content-Range: bytes 0-" + std::to_string(data.size() - 1) + "/" +
                                       std::to_string(data.size()) + "\r\n",
                                   data);
  ASSERT_EQ(put.status, 200) << put.body;
  auto commit = tavmo::testproc::Send(srv_->port(), "POST", "/api/files/upload/" + id + "/commit", *ann_, "");
  EXPECT_EQ(commit.status, 202) << commit.body << srv_->log();
  EXPECT_EQ(srv_->SQL("SELECT status FROM e2e_requests WHERE request_key = 'K2'"), "used");
}

}  // namespace

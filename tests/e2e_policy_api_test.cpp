// The encryption policy's endpoints against the real executable, with
// curl: an administrator sets the policy (and the settings endpoint sets
// the same one), a person asks what may be encrypted and files a request,
// the administrator is told and approves it, and the approval covers one
// upload. A file request's upload is judged as its creator, and never
// spends the creator's approval.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testdir.h"
#include "support/fm_server.h"

namespace {

namespace fs = std::filesystem;
using tavmo::testproc::FmServer;

struct CurlAnswer {
  int status = 0;
  nlohmann::json body;
  std::string text;
};

class E2EPolicyAPIServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    srv_ = new FmServer("e2e_policy_api");
    for (const char* d : {"files/x", "files/inbox", "files/inbox2"}) fs::create_directories(srv_->root() / d);
    // dana may not encrypt anything.
    srv_->Start({FmServer::AccountRow("ann@epa.test", "ann", "user"), FmServer::AccountRow("dana@epa.test", "dana", "user"),
                 "INSERT INTO user_permissions (user_id, overrides_json) SELECT id, '{\"files.encrypt\":\"deny\"}' "
                 "FROM users WHERE email = 'dana@epa.test'"});
    admin_ = new std::string(Cookie(srv_->SignIn("admin")));
    ann_ = new std::string(Cookie(srv_->SignIn("ann@epa.test")));
    dana_ = new std::string(Cookie(srv_->SignIn("dana@epa.test")));
    for (const char* f : {"Files://", "Files://x", "Files://inbox", "Files://inbox2"}) {
      srv_->List("Cookie: " + *admin_ + "\r\n", f);
    }
  }
  static void TearDownTestSuite() {
    delete dana_;
    delete ann_;
    delete admin_;
    delete srv_;
  }
  // "tavmo_session=..." of the header line SignIn gives.
  static std::string Cookie(const std::string& line) {
    std::string c = line.substr(std::string("Cookie: ").size());
    return c.substr(0, c.find("\r\n"));
  }
  static std::string Base() { return "http://127.0.0.1:" + std::to_string(srv_->port()); }
  // curl with args (after -s), the answer's status and body.
  static CurlAnswer Curl(const std::string& args) {
    std::string out = tavmo::base::CommandOutput("curl -s -w '\\n%{http_code}' " + args + " 2>&1");
    CurlAnswer a;
    size_t nl = out.rfind('\n');
    a.text = nl == std::string::npos ? out : out.substr(0, nl);
    a.status = std::atoi(out.c_str() + (nl == std::string::npos ? 0 : nl + 1));
    a.body = nlohmann::json::parse(a.text, nullptr, false);
    return a;
  }
  static CurlAnswer JSON(const std::string& cookie, const std::string& method, const std::string& path,
                         const std::string& body) {
    std::fstream(srv_->root() / "body.json", std::ios::out | std::ios::trunc) << body;
    return Curl("-b '" + cookie + "' -X " + method + " -H 'Content-Type: application/json' --data-binary @'" +
                (srv_->root() / "body.json").string() + "' '" + Base() + path + "'");
  }
  static CurlAnswer Get(const std::string& cookie, const std::string& path) {
    return Curl("-b '" + cookie + "' '" + Base() + path + "'");
  }
  static CurlAnswer Upload(const std::string& cookie, const std::string& folder, const std::string& name) {
    fs::path f = srv_->root() / name;
    std::ofstream(f) << "{\"version\":1}";
    return Curl("-b '" + cookie + "' -F 'path=Files://" + folder + "' -F 'file[]=@" + f.string() + "' '" + Base() +
                "/api/files/manager?q=upload'");
  }
  static std::string DropLink(const std::string& cookie, const std::string& folder) {
    auto a = JSON(cookie, "POST", "/api/files/share",
                  nlohmann::json{{"path", "Files://" + folder}, {"kind", "drop"}}.dump());
    EXPECT_EQ(a.status, 200) << a.text;
    return a.body.is_object() ? a.body.value("token", "") : "";
  }
  static CurlAnswer DropUpload(const std::string& token, const std::string& name) {
    fs::path f = srv_->root() / name;
    std::ofstream(f) << "TVE1 sealed";
    return Curl("-F 'file[]=@" + f.string() + "' '" + Base() + "/d/" + token + "'");
  }
  static std::string Policy() { return Get(*admin_, "/api/admin/e2e/").body.value("policy", ""); }

  static FmServer* srv_;
  static std::string *admin_, *ann_, *dana_;
};
FmServer* E2EPolicyAPIServerTest::srv_ = nullptr;
std::string* E2EPolicyAPIServerTest::admin_ = nullptr;
std::string* E2EPolicyAPIServerTest::ann_ = nullptr;
std::string* E2EPolicyAPIServerTest::dana_ = nullptr;

TEST_F(E2EPolicyAPIServerTest, AdministratorsSetThePolicyThroughEitherDoor) {
  auto view = Get(*admin_, "/api/admin/e2e/");
  ASSERT_EQ(view.status, 200) << view.text;
  EXPECT_EQ(view.body["scope"], "instance");
  EXPECT_EQ(view.body["available"], true);
  EXPECT_TRUE(view.body["tenant"].is_null());
  auto single = JSON(*admin_, "PATCH", "/api/admin/e2e/tenants/1", R"({"e2e_allowed":false})");
  EXPECT_EQ(single.status, 409) << single.text;
  EXPECT_EQ(single.body["error"], "single_tenant");

  auto set = JSON(*admin_, "PATCH", "/api/admin/e2e/", R"({"policy":" approval "})");
  ASSERT_EQ(set.status, 200) << set.text;
  EXPECT_EQ(set.body["policy"], "approval");
  auto cased = JSON(*admin_, "PATCH", "/api/admin/e2e/", R"({"policy":"Approval"})");
  EXPECT_EQ(cased.status, 400);
  EXPECT_EQ(cased.body["error"], "invalid_policy");
  auto big = JSON(*admin_, "PATCH", "/api/admin/e2e/", R"({"policy":"off","pad":")" + std::string(5000, 'x') + "\"}");
  EXPECT_EQ(big.status, 413) << big.text;
  EXPECT_EQ(Policy(), "approval");
  // Not for somebody who is no administrator.
  EXPECT_EQ(JSON(*ann_, "PATCH", "/api/admin/e2e/", R"({"policy":"off"})").status, 403);
  EXPECT_EQ(Policy(), "approval");

  auto viaSettings = JSON(*admin_, "PATCH", "/api/admin/settings", R"({"e2e.policy":"off"})");
  ASSERT_EQ(viaSettings.status, 200) << viaSettings.text;
  EXPECT_EQ(Policy(), "off");
  EXPECT_EQ(srv_->SQL("SELECT count(*) FROM audit_log WHERE action = 'e2e_policy.update'"), "2");
  ASSERT_EQ(JSON(*admin_, "PATCH", "/api/admin/e2e/", R"({"policy":"approval"})").status, 200);
}

TEST_F(E2EPolicyAPIServerTest, APersonAsksAndAnApprovalCoversOneUpload) {
  ASSERT_EQ(JSON(*admin_, "PATCH", "/api/admin/e2e/", R"({"policy":"approval"})").status, 200);
  const std::string items = R"({"items":[{"path":"Files://x","kind":"folder"},{"path":"Files://x","kind":"FOLDER"}]})";
  auto asked = JSON(*ann_, "POST", "/api/files/e2e/allowed", items);
  ASSERT_EQ(asked.status, 200) << asked.text;
  EXPECT_EQ(asked.body, nlohmann::json::parse(
                            R"({"encrypt":["request","denied"],"reasons":["approval_required","permission"]})"));
  auto mine = JSON(*admin_, "POST", "/api/files/e2e/allowed", items);
  EXPECT_EQ(mine.body["encrypt"][0], "allowed");
  auto dana = JSON(*dana_, "POST", "/api/files/e2e/allowed", items);
  EXPECT_EQ(dana.body["reasons"][0], "permission");

  auto empty = JSON(*ann_, "POST", "/api/files/e2e/requests", R"({"path":"Files://x","kind":"folder","reason":""})");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.body["error"], "reason_required");
  auto filed = JSON(*ann_, "POST", "/api/files/e2e/requests",
                    R"({"path":"Files://x","kind":"folder","reason":"<i>contracts</i>"})");
  ASSERT_EQ(filed.status, 201) << filed.text;
  EXPECT_EQ(filed.body["created"], true);
  EXPECT_EQ(filed.body["request"]["status"], "pending");
  const int64_t id = filed.body["request"]["id"];
  auto bell = Get(*admin_, "/api/notifications");
  ASSERT_EQ(bell.status, 200);
  EXPECT_NE(bell.text.find("e2e.request_created"), std::string::npos) << bell.text;

  // Before the decision the upload is refused; after it one goes through.
  auto early = Upload(*ann_, "x", ".tavmo-e2e.json");
  EXPECT_EQ(early.status, 403) << early.text;
  auto list = Get(*admin_, "/api/admin/e2e/requests");
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.body["requests"].size(), 1u) << list.text;
  EXPECT_EQ(list.body["requests"][0]["reason"], "<i>contracts</i>");
  EXPECT_EQ(list.text.find("<i>"), std::string::npos) << "markup is escaped on the wire";
  EXPECT_EQ(Get(*admin_, "/api/admin/e2e/").body["pending"], 1);
  auto approved = JSON(*admin_, "POST", "/api/admin/e2e/requests/" + std::to_string(id) + "/approve", "");
  ASSERT_EQ(approved.status, 200) << approved.text;
  EXPECT_EQ(approved.body["request"]["status"], "approved");
  EXPECT_EQ(JSON(*admin_, "POST", "/api/admin/e2e/requests/" + std::to_string(id) + "/reject", "").status, 409);

  auto up = Upload(*ann_, "x", ".tavmo-e2e.json");
  ASSERT_EQ(up.status, 200) << up.text;
  EXPECT_EQ(srv_->SQL("SELECT status FROM e2e_requests WHERE id = " + std::to_string(id)), "used");
  auto own = Get(*ann_, "/api/files/e2e/requests");
  ASSERT_EQ(own.body["requests"].size(), 1u);
  EXPECT_EQ(own.body["requests"][0]["status"], "used");
}

TEST_F(E2EPolicyAPIServerTest, AFileRequestIsJudgedAsItsCreator) {
  ASSERT_EQ(JSON(*admin_, "PATCH", "/api/admin/e2e/", R"({"policy":"approval"})").status, 200);
  std::string danaLink = DropLink(*dana_, "inbox");
  ASSERT_FALSE(danaLink.empty());
  auto refused = DropUpload(danaLink, "x.tve");
  ASSERT_EQ(refused.status, 403) << refused.text;
  EXPECT_EQ(refused.body["error"], "e2e_not_allowed");
  EXPECT_EQ(refused.body["reason"], "permission");
  EXPECT_EQ(srv_->SQL("SELECT count(*) FROM nodes WHERE path LIKE '%x.tve'"), "0");
  EXPECT_EQ(DropUpload(danaLink, "plain.txt").status, 200);

  // ann holds an approval for the folder; an uploader does not spend it.
  auto filed = JSON(*ann_, "POST", "/api/files/e2e/requests", R"({"path":"Files://inbox2","kind":"folder","reason":"r"})");
  ASSERT_EQ(filed.status, 201) << filed.text;
  const std::string id = std::to_string(filed.body["request"]["id"].get<int64_t>());
  ASSERT_EQ(JSON(*admin_, "POST", "/api/admin/e2e/requests/" + id + "/approve", R"({"note":"fine"})").status, 200);
  std::string annLink = DropLink(*ann_, "inbox2");
  auto asked = DropUpload(annLink, "y.tve");
  ASSERT_EQ(asked.status, 403) << asked.text;
  EXPECT_EQ(asked.body["reason"], "approval_required");
  EXPECT_EQ(srv_->SQL("SELECT status FROM e2e_requests WHERE id = " + id), "approved");
}

}  // namespace

// The clean-up of an encrypted folder's plaintext past against the real
// executable, called with curl: an editor drops thumbnails and index text
// only; the owner also deletes the kept versions of every file in it and
// the trash entries deleted from inside it (not from a sibling whose name
// begins the same); another editor asking for versions or trash is
// refused, a plain folder is no encrypted folder, and the run is audited.
// While a folder's conversion is pending, the owner's converting upload of
// ciphertext over plaintext keeps no version of the plaintext.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testdir.h"
#include "support/fm_server.h"

namespace e2e_cleanup_test {

namespace fs = std::filesystem;
using tavmo::testproc::FmServer;

struct CurlAnswer {
  int status = 0;
  nlohmann::json body;
  std::string text;
};

class CleanupServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    srv_ = new FmServer("e2e_cleanup");
    srv_->Write("files/safe/.tavmo-e2e.json", "{\"v\":2}");
    srv_->Write("files/safe/a.txt", "plain one\n");
    srv_->Write("files/safe/sub/b.txt", "plain two\n");
    srv_->Write("files/safe/gone.txt", "deleted plain\n");
    srv_->Write("files/safe2/c.txt", "a sibling's\n");
    srv_->Write("files/plain/d.txt", "plain\n");
    srv_->Write("files/conv/.tavmo-e2e.json", R"({"v":3,"req":["conv"],"conv":{"pending":true}})");
    for (const char* f : {"a", "b", "c", "d", "e"}) srv_->Write(std::string("files/conv/") + f + ".txt", "plaintext\n");
    srv_->Start({FmServer::AccountRow("owen@clean.test", "owen", "user"),
                 FmServer::AccountRow("edie@clean.test", "edie", "user")});
    admin_ = new std::string(srv_->SignIn("admin"));
    owen_ = new std::string(Cookie(srv_->SignIn("owen@clean.test")));
    edie_ = new std::string(Cookie(srv_->SignIn("edie@clean.test")));
    for (const char* f :
         {"Files://", "Files://safe", "Files://safe/sub", "Files://safe2", "Files://plain", "Files://conv"}) {
      srv_->List(*admin_, f);
    }
    srv_->SQL("UPDATE nodes SET owner_id = (SELECT id FROM users WHERE email = 'owen@clean.test') WHERE path IN "
              "('/safe', 'safe', '/conv', 'conv')");
  }
  static void TearDownTestSuite() {
    delete edie_;
    delete owen_;
    delete admin_;
    delete srv_;
  }
  static std::string Cookie(const std::string& line) {
    std::string c = line.substr(std::string("Cookie: ").size());
    return c.substr(0, c.find("\r\n"));
  }
  static std::string Curl(const std::string& args) {
    return tavmo::base::CommandOutput("curl -s " + args + " 2>&1");
  }
  static CurlAnswer Post(const std::string& cookie, const std::string& path, const std::string& body) {
    fs::path f = srv_->root() / "body.json";
    std::ofstream(f, std::ios::trunc) << body;
    std::string out = Curl("-w '\\n%{http_code}' -b '" + cookie + "' -X POST -H 'Content-Type: application/json' "
                           "--data-binary @'" + f.string() + "' 'http://127.0.0.1:" + std::to_string(srv_->port()) +
                           "/api/files" + path + "'");
    CurlAnswer a;
    size_t nl = out.rfind('\n');
    a.text = nl == std::string::npos ? out : out.substr(0, nl);
    a.status = std::atoi(out.c_str() + (nl == std::string::npos ? 0 : nl + 1));
    a.body = nlohmann::json::parse(a.text, nullptr, false);
    return a;
  }
  static int Upload(const std::string& cookie, const std::string& folder, const std::string& name,
                    const std::string& body, bool convert = false) {
    fs::path f = srv_->root() / "up" / name;
    fs::create_directories(f.parent_path());
    std::ofstream(f, std::ios::trunc) << body;
    return std::atoi(Curl("-o /dev/null -w '%{http_code}' -b '" + cookie + "' -F 'path=Files://" + folder +
                          "' " + (convert ? "-F e2e_convert=1 " : "") + "-F 'file[]=@" + f.string() + "' 'http://127.0.0.1:" + std::to_string(srv_->port()) +
                          "/api/files/manager?q=upload'")
                         .c_str());
  }
  static std::string Node(const std::string& path) {
    return srv_->SQL("SELECT id FROM nodes WHERE path IN ('/" + path + "', '" + path + "') AND deleted_at IS NULL");
  }
  static std::string Versions(const std::string& node) {
    return srv_->SQL("SELECT count(*) FROM node_versions WHERE node_id = " + node);
  }
  static FmServer* srv_;
  static std::string *admin_, *owen_, *edie_;
};
FmServer* CleanupServerTest::srv_ = nullptr;
std::string *CleanupServerTest::admin_ = nullptr, *CleanupServerTest::owen_ = nullptr,
            *CleanupServerTest::edie_ = nullptr;

TEST_F(CleanupServerTest, OwnerDropsHistoryOthersOnlyTheDerivedCopies) {
  // Plain history: two overwrites of a.txt keep two versions, two files
  // go to the trash, one from inside the folder and one from its sibling.
  ASSERT_EQ(Upload(*owen_, "safe", "a.txt", "plain one, again\n"), 200);
  ASSERT_EQ(Upload(*owen_, "safe", "a.txt", "plain one, third\n"), 200);
  const std::string a = Node("safe/a.txt");
  ASSERT_FALSE(a.empty());
  ASSERT_EQ(Versions(a), "2");
  for (const char* gone : {"Files://safe/gone.txt", "Files://safe2/c.txt"}) {
    auto del = srv_->PostJSON("/api/files/manager?q=delete", *admin_,
                              {{"path", "Files://"}, {"items", {{{"path", gone}}}}});
    ASSERT_EQ(del.status, 200) << del.body;
  }
  auto trashed = [] { return srv_->SQL("SELECT count(*) FROM nodes WHERE deleted_at IS NOT NULL AND type = 'file'"); };
  ASSERT_EQ(trashed(), "2");

  struct Case {
    std::string name;
    std::string* cookie;
    std::string body;
    int status;
    std::string error;  // the refusal's text; empty for a success
  } refusals[] = {
      {"another editor asks for versions", edie_, R"({"path":"Files://safe","versions":true})", 403,
       "only the folder's owner or an administrator can delete its versions or trash entries"},
      {"another editor asks for trash", edie_, R"({"path":"Files://safe/sub","trash":true})", 403,
       "only the folder's owner or an administrator can delete its versions or trash entries"},
      {"a plain folder", owen_, R"({"path":"Files://plain","versions":true})", 400, "not an encrypted folder"},
      {"flags that are not flags", owen_, R"({"path":"Files://safe","versions":"yes"})", 400, ""},
      {"not json", owen_, "{", 400, ""},
      {"an unknown storage", owen_, R"({"path":"Nope://safe"})", 400, "unknown adapter: Nope"},
  };
  for (const auto& c : refusals) {
    auto r = Post(*c.cookie, "/e2e/cleanup", c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.text;
    if (!c.error.empty()) {
      EXPECT_EQ(r.body.value("error", ""), c.error) << c.name << ": " << r.text;
    }
  }
  EXPECT_EQ(Versions(a), "2");
  EXPECT_EQ(trashed(), "2");

  // An editor without the flags: only what was derived from the plaintext.
  auto light = Post(*edie_, "/e2e/cleanup", R"({"path":"Files://safe/sub"})");
  ASSERT_EQ(light.status, 200) << light.text;
  for (const char* k : {"versions_deleted", "trash_purged", "thumbnails_dropped", "index_cleared"}) {
    ASSERT_TRUE(light.body.contains(k) && light.body[k].is_number_integer()) << k << ": " << light.text;
  }
  EXPECT_EQ(light.body["versions_deleted"], 0);
  EXPECT_EQ(light.body["trash_purged"], 0);
  EXPECT_EQ(Versions(a), "2");

  auto full = Post(*owen_, "/e2e/cleanup", R"({"path":"Files://safe","versions":true,"trash":true})");
  ASSERT_EQ(full.status, 200) << full.text;
  EXPECT_EQ(full.body["versions_deleted"], 2) << full.text;
  EXPECT_EQ(full.body["trash_purged"], 1) << full.text;
  EXPECT_EQ(Versions(a), "0");
  std::string left = srv_->SQL("SELECT name FROM nodes WHERE deleted_at IS NOT NULL AND type = 'file'");
  EXPECT_TRUE(left.ends_with("c.txt")) << left;  // the sibling's, kept
  std::string audit = srv_->SQL("SELECT metadata_json FROM audit_log WHERE action = 'e2e.folder_cleanup' ORDER BY id "
                                "DESC LIMIT 1");
  auto meta = nlohmann::json::parse(audit, nullptr, false);
  ASSERT_TRUE(meta.is_object()) << audit;
  EXPECT_EQ(meta.value("folder", ""), "safe");
  EXPECT_EQ(meta.value("storage", ""), "Files");
  EXPECT_EQ(meta.value("versions", false), true);
  EXPECT_EQ(meta.value("versions_deleted", -1), 2);
  EXPECT_EQ(meta.value("trash_purged", -1), 1);
  EXPECT_EQ(meta.value("actor_email", ""), "owen@clean.test");

  // The administrator may clean what is not theirs.
  ASSERT_EQ(Upload(*owen_, "safe/sub", "b.txt", "plain two, again\n"), 200);
  auto byAdmin = srv_->PostJSON("/api/files/e2e/cleanup", *admin_, {{"path", "Files://safe"}, {"versions", true}});
  ASSERT_EQ(byAdmin.status, 200) << byAdmin.body;
  EXPECT_EQ(nlohmann::json::parse(byAdmin.body, nullptr, false).value("versions_deleted", -1), 1) << byAdmin.body;
}

TEST_F(CleanupServerTest, ConvertingUploadsKeepNoPlaintextVersion) {
  const std::string cipher = "tavmoe2e\x02 stands for the encrypted content";
  struct Case {
    std::string file;
    std::string* cookie;
    std::string body;
    bool convert;
    std::string versions;
  } cases[] = {
      {"a.txt", owen_, cipher, true, "0"},           // the owner converts: the plaintext is not kept
      {"b.txt", owen_, cipher, false, "1"},          // not said to be a conversion
      {"c.txt", edie_, cipher, true, "1"},           // another editor may not destroy history
      {"d.txt", owen_, "still plain\n", true, "1"},  // the new content is no ciphertext
  };
  for (const auto& c : cases) {
    ASSERT_EQ(Upload(*c.cookie, "conv", c.file, c.body, c.convert), 200) << c.file;
    const std::string node = Node("conv/" + c.file);
    ASSERT_FALSE(node.empty()) << c.file;
    EXPECT_EQ(Versions(node), c.versions) << c.file;
  }
  // Ciphertext over ciphertext is no conversion: its version stays.
  ASSERT_EQ(Upload(*owen_, "conv", "a.txt", cipher + " again", true), 200);
  EXPECT_EQ(Versions(Node("conv/a.txt")), "1");
}

}  // namespace e2e_cleanup_test

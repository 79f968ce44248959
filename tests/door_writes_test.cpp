// The HTTP doors that write a whole file (a text save, a new document, a
// version restore, the token API's upload) against the real executable:
// each is judged by the caller's file system, so its rules hold at every
// one of them alike. A role that may not create or change files in a
// folder gets nothing written there, a quota too small refuses the bytes,
// the encryption policy refuses an encrypted file, and what is written is
// announced to the folder's change feed.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fm_server.h"

namespace {

namespace fs = std::filesystem;
using tavmo::testproc::Answer;
using tavmo::testproc::FmServer;

// One door that writes a file at "Files://<folder>/<name>".
struct dwDoor {
  const char* name;  // also its files' and folders' names: no space
  // What must be there before (a restore's file and its first version).
  std::function<void(const std::string& folder, const std::string& name, const std::string& content)> prepare;
  // Who writes: a cookie (the browser's doors) or a token's bearer line.
  std::function<Answer(FmServer&, const std::string& cookie, const std::string& bearer, const std::string& folder,
                       const std::string& name, const std::string& content)>
      write;
  const char* ext;  // the file's extension at this door
};

std::string dwForm(const std::string& folder, const std::string& name, const std::string& data) {
  return "--dwB\r\nContent-Disposition: form-data; name=\"path\"\r\n\r\nFiles://" + folder +
         "\r\n--dwB\r\nContent-Disposition: form-data; name=\"file[]\"; filename=\"" + name + "\"\r\n\r\n" + data +
         "\r\n--dwB--\r\n";
}

class DoorWritesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    srv_ = new FmServer("door_writes");
    for (const char* d : {"files/open", "files/locked", "files/news"}) fs::create_directories(srv_->root() / d);
    const std::string files = "(SELECT id FROM storages WHERE name = 'Files')";
    srv_->Start({
        FmServer::AccountRow("ann@dw.test", "ann", "user"),
        FmServer::AccountRow("quo@dw.test", "quo", "user"),
        "UPDATE users SET quota_bytes = 100 WHERE email = 'quo@dw.test'",
        // ann may read Files://locked but neither create nor change a file
        // there.
        "INSERT INTO permission_rules (name, enabled, permissions_json, effects_json, conditions_json) VALUES "
        "('locked folder', 1, '[\"files.download\",\"files.create\",\"files.modify\",\"access.api\",\"ai.use\"]', "
        "'{\"files.create\":\"deny\",\"files.modify\":\"deny\"}', '{\"storage_ids\":[' || " + files +
            " || '],\"paths\":[\"locked\"]}')",
        "INSERT INTO user_custom_roles (user_id, role_id) SELECT u.id, r.id FROM users u, permission_rules r "
        "WHERE u.email = 'ann@dw.test' AND r.name = 'locked folder'",
        "INSERT INTO settings (setting_key, value) VALUES ('e2e.policy', 'off')",
    });
    admin_ = new std::string(srv_->SignIn("admin"));
    ann_ = new std::string(srv_->SignIn("ann@dw.test"));
    quo_ = new std::string(srv_->SignIn("quo@dw.test"));
    adminToken_ = new std::string(bearer(*admin_));
    annToken_ = new std::string(bearer(*ann_));
    quoToken_ = new std::string(bearer(*quo_));
  }
  static void TearDownTestSuite() {
    delete srv_;
    srv_ = nullptr;
    for (auto* s : {admin_, ann_, quo_, adminToken_, annToken_, quoToken_}) delete s;
  }
  static std::string bearer(const std::string& cookie) {
    auto a = srv_->PostJSON("/api/tokens", cookie, {{"label", "door writes"}, {"scopes", "read,write"}});
    EXPECT_EQ(a.status, 201) << a.body;
    auto j = nlohmann::json::parse(a.body, nullptr, false);
    return "Authorization: Bearer " + (j.is_object() ? j.value("token", "") : std::string()) + "\r\n";
  }
  static Answer upload(const std::string& cookie, const std::string& folder, const std::string& name,
                       const std::string& data) {
    return tavmo::testproc::Send(srv_->port(), "POST", "/api/files/manager?q=upload",
                                 cookie + "Content-Type: multipart/form-data; boundary=dwB\r\n",
                                 dwForm(folder, name, data));
  }
  // The node id of Files://<folder>/<name> in admin's listing.
  static int64_t node(const std::string& folder, const std::string& name) {
    return srv_->List(*admin_, "Files://" + folder)[name].value("id", int64_t{0});
  }

  // The doors. A restore brings back the first version of a file that
  // admin uploaded twice before.
  static std::vector<dwDoor> doors() {
    return {
        {"text-save", nullptr,
         [](FmServer& s, const std::string& cookie, const std::string&, const std::string& folder,
            const std::string& name, const std::string& content) {
           return s.PostJSON("/api/files/save-text", cookie, {{"path", "Files://" + folder + "/" + name}, {"content", content}});
         },
         ".txt"},
        {"new-document", nullptr,
         [](FmServer& s, const std::string& cookie, const std::string&, const std::string& folder,
            const std::string& name, const std::string&) {
           return s.PostJSON("/api/files/manager?q=newfile", cookie,
                             {{"path", "Files://" + folder}, {"name", name}, {"type", "docx"}, {"exact_name", true}});
         },
         ".docx"},
        {"token-api", nullptr,
         [](FmServer& s, const std::string&, const std::string& bearer, const std::string& folder,
            const std::string& name, const std::string& content) {
           return s.PostJSON("/api/ai/upload", bearer, {{"path", "Files://" + folder + "/" + name}, {"content", content}});
         },
         ".txt"},
        {"version-restore",
         [](const std::string& folder, const std::string& name, const std::string& content) {
           EXPECT_EQ(upload(*admin_, folder, name, content).status, 200);
           EXPECT_EQ(upload(*admin_, folder, name, "the second content").status, 200);
         },
         [](FmServer& s, const std::string& cookie, const std::string&, const std::string& folder,
            const std::string& name, const std::string&) {
           int64_t id = node(folder, name);
           auto versions = nlohmann::json::parse(
               s.Get("/api/files/versions/?node_id=" + std::to_string(id), *admin_).body, nullptr, false);
           int64_t first = versions.is_object() && !versions["versions"].empty()
                               ? versions["versions"].back().value("id", int64_t{0})
                               : 0;
           return s.PostJSON("/api/files/versions/restore", cookie, {{"node_id", id}, {"version_id", first}});
         },
         ".txt"},
    };
  }

  static inline FmServer* srv_ = nullptr;
  static inline std::string *admin_ = nullptr, *ann_ = nullptr, *quo_ = nullptr;
  static inline std::string *adminToken_ = nullptr, *annToken_ = nullptr, *quoToken_ = nullptr;
};

// A role without the right to create or change files in a folder writes
// nothing there through any door (a restore changes the file it may not
// change); in a folder it may write, the same doors take the file.
TEST_F(DoorWritesTest, ARoleThatMayNotWriteAFolderWritesNothingThere) {
  for (const auto& door : doors()) {
    SCOPED_TRACE(door.name);
    const std::string name = std::string("refused-") + door.name + door.ext;
    const fs::path at = srv_->root() / "files/locked" / name;
    if (door.prepare) door.prepare("locked", name, "admin's words\n");
    auto a = door.write(*srv_, *ann_, *annToken_, "locked", name, "ann's words\n");
    EXPECT_EQ(a.status, 403) << a.body << srv_->log();
    // Refused for the right it lacks, not for another.
    EXPECT_TRUE(a.body.find("files.create") != std::string::npos || a.body.find("files.modify") != std::string::npos)
        << a.body;
    if (std::string(door.name) == "version-restore") {
      EXPECT_EQ(tavmo::testproc::ReadText(at), "the second content") << "the file keeps what it holds";
    } else {
      EXPECT_FALSE(fs::exists(at)) << at;
    }
    const std::string taken = std::string("taken-") + door.name + door.ext;
    if (door.prepare) door.prepare("open", taken, "admin's words\n");
    auto ok = door.write(*srv_, *ann_, *annToken_, "open", taken, "ann's words\n");
    EXPECT_EQ(ok.status, 200) << ok.body << srv_->log();
    EXPECT_TRUE(fs::exists(srv_->root() / "files/open" / taken));
  }
}

// A quota smaller than the file refuses it at every door, and nothing of
// it lands.
TEST_F(DoorWritesTest, AQuotaTooSmallRefusesTheFileAtEveryDoor) {
  const std::string big(4096, 'q');
  for (const auto& door : doors()) {
    if (std::string(door.name) == "version-restore") continue;  // tests/versions_test: CountsAgainstTheQuota
    SCOPED_TRACE(door.name);
    const std::string name = std::string("big-") + door.name + door.ext;
    auto a = door.write(*srv_, *quo_, *quoToken_, "open", name, big);
    EXPECT_EQ(a.status, 413) << a.body << srv_->log();
    EXPECT_NE(a.body.find("QUOTA_EXCEEDED"), std::string::npos) << a.body;
    EXPECT_FALSE(fs::exists(srv_->root() / "files/open" / name));
  }
}

// Where the encryption policy is off, no door makes an encrypted file: the
// token API, which takes any name, refuses a ".tve" one with the policy's
// reason, as the file manager's upload does.
TEST_F(DoorWritesTest, TheEncryptionPolicyHoldsAtTheTokenAPI) {
  auto api = srv_->PostJSON("/api/ai/upload", *adminToken_, {{"path", "Files://open/sealed.tve"}, {"content", "x"}});
  EXPECT_EQ(api.status, 403) << api.body;
  EXPECT_NE(api.body.find("policy_off"), std::string::npos) << api.body;
  EXPECT_FALSE(fs::exists(srv_->root() / "files/open/sealed.tve"));
  auto form = upload(*admin_, "open", "sealed2.tve", "x");
  EXPECT_EQ(form.status, 403) << form.body;
  EXPECT_FALSE(fs::exists(srv_->root() / "files/open/sealed2.tve"));
}

// What a door writes is announced: the folder's change feed moves on, and
// the file has its catalogue row when the answer comes.
TEST_F(DoorWritesTest, EveryWriteIsAnnouncedToTheFolderAndCatalogued) {
  for (const auto& door : doors()) {
    SCOPED_TRACE(door.name);
    const std::string folder = std::string("news/") + door.name;
    fs::create_directories(srv_->root() / "files" / folder);
    const std::string name = std::string("told") + door.ext;
    if (door.prepare) door.prepare(folder, name, "admin's words\n");
    auto feed = [&](const std::string& since) {
      auto a = srv_->Get("/api/files/manager?q=changes&path=Files://" + folder + "&since=" + since, *admin_);
      EXPECT_EQ(a.status, 200) << a.body;
      return nlohmann::json::parse(a.body, nullptr, false);
    };
    std::string cursor = feed("").value("cursor", "");
    ASSERT_FALSE(cursor.empty());
    auto a = door.write(*srv_, *admin_, *adminToken_, folder, name, "told to the folder\n");
    ASSERT_EQ(a.status, 200) << a.body << srv_->log();
    EXPECT_EQ(feed(cursor).value("changed", false), true);
    EXPECT_GT(node(folder, name), 0) << "catalogued before the answer";
  }
}

}  // namespace

// A rewritten key file of an encrypted folder, uploaded with curl to the
// real executable: the rewrite is audited; a password change by the
// folder's owner retires the kept versions of the key file (the old
// password would still open them) and tells the owner as information; the
// same change by another editor keeps them and warns the owner; a rewrite
// that changes more than the secret slots (another folder's key file) keeps
// every version even when the owner made it. A standalone encrypted file
// (.tve) rewritten with a new password loses the versions of the same
// content key the same way.
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testdir.h"
#include "support/fm_server.h"

namespace e2e_keyslot_test {

namespace fs = std::filesystem;
using tavmo::testproc::FmServer;

// A key file of the folder: salt and verifier stand for the password
// slot, names and esc for what a password change leaves alone.
std::string KeyFile(const std::string& password, const std::string& names = "N1") {
  return nlohmann::json{{"v", 3},
                        {"salt", "salt-" + password},
                        {"verify", "verify-" + password},
                        {"fmk_pw", "wrapped-" + password},
                        {"iter", 600000},
                        {"rk", "rk-1"},
                        {"esc", "esc-1"},
                        {"names", names},
                        {"req", {"names"}}}
      .dump();
}

class KeySlotServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    srv_ = new FmServer("e2e_keyslot");
    for (const char* d : {"safe", "safe2", "safe3"}) srv_->Write(std::string("files/") + d + "/.tavmo-e2e.json", KeyFile("p0"));
    srv_->Write("files/docs/readme.txt", "plain\n");
    srv_->Start({FmServer::AccountRow("owen@slot.test", "owen", "user"),
                 FmServer::AccountRow("edie@slot.test", "edie", "user")});
    admin_ = new std::string(srv_->SignIn("admin"));
    owen_ = new std::string(Cookie(srv_->SignIn("owen@slot.test")));
    edie_ = new std::string(Cookie(srv_->SignIn("edie@slot.test")));
    for (const char* f : {"Files://", "Files://safe", "Files://safe2", "Files://safe3", "Files://docs"}) srv_->List(*admin_, f);
    srv_->SQL("UPDATE nodes SET owner_id = (SELECT id FROM users WHERE email = 'owen@slot.test') WHERE name LIKE 'safe%'");
    owenID_ = new std::string(srv_->SQL("SELECT id FROM users WHERE email = 'owen@slot.test'"));
  }
  static void TearDownTestSuite() {
    delete owenID_;
    delete edie_;
    delete owen_;
    delete admin_;
    delete srv_;
  }
  static std::string Cookie(const std::string& line) {
    std::string c = line.substr(std::string("Cookie: ").size());
    return c.substr(0, c.find("\r\n"));
  }
  // curl's upload of body as folder's key file; the status.
  static int Upload(const std::string& cookie, const std::string& folder, const std::string& body) {
    return UploadAs(cookie, folder, ".tavmo-e2e.json", body);
  }
  static int UploadAs(const std::string& cookie, const std::string& folder, const std::string& name,
                      const std::string& body) {
    fs::path f = srv_->root() / "up" / name;
    fs::create_directories(f.parent_path());
    std::ofstream(f, std::ios::trunc) << body;
    return std::atoi(tavmo::base::CommandOutput("curl -s -o /dev/null -w '%{http_code}' -b '" + cookie +
                                                "' -F 'path=Files://" + folder + "' -F 'file[]=@" + f.string() +
                                                "' 'http://127.0.0.1:" + std::to_string(srv_->port()) +
                                                "/api/files/manager?q=upload'")
                         .c_str());
  }
  static std::string KeyNode(const std::string& folder) {
    return srv_->SQL("SELECT id FROM nodes WHERE name = '.tavmo-e2e.json' AND path LIKE '%" + folder +
                     "/.tavmo-e2e.json' AND deleted_at IS NULL");
  }
  static std::string Versions(const std::string& node) {
    return srv_->SQL("SELECT count(*) FROM node_versions WHERE node_id = " + node);
  }
  static std::string Audit(const std::string& action, const std::string& like) {
    return srv_->SQL("SELECT metadata_json FROM audit_log WHERE action = '" + action + "' AND metadata_json LIKE '%" + like +
                     "%' ORDER BY id DESC LIMIT 1");
  }
  static std::string Bell(const std::string& like) {
    std::string got;
    for (int i = 0; i < 600 && got.empty(); ++i) {
      got = srv_->SQL("SELECT severity || '|' || COALESCE(user_id, 0) FROM notifications WHERE event = "
                      "'e2e.password_changed' AND meta_json LIKE '%" + like + "%' ORDER BY id DESC LIMIT 1");
      if (got.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return got;
  }
  // Whether owen's bell holds a notice with this title.
  static bool OwnerSees(const std::string& title) {
    for (int i = 0; i < 300; ++i) {
      auto a = srv_->Get("/api/notifications/?limit=100", "Cookie: " + *owen_ + "\r\n");
      auto j = nlohmann::json::parse(a.body, nullptr, false);
      if (j.is_object() && j["items"].is_array()) {
        for (const auto& it : j["items"]) {
          if (it.value("title", "") == title) return true;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  static FmServer* srv_;
  static std::string *admin_, *owen_, *edie_, *owenID_;
};
FmServer* KeySlotServerTest::srv_ = nullptr;
std::string *KeySlotServerTest::admin_ = nullptr, *KeySlotServerTest::owen_ = nullptr,
            *KeySlotServerTest::edie_ = nullptr, *KeySlotServerTest::owenID_ = nullptr;

TEST_F(KeySlotServerTest, RewritesKeepOrRetireTheOldVersionsByWhoAndWhat) {
  struct row {
    std::string folder;
    std::string* cookie;
    std::string next;  // the key file the second rewrite writes
    std::string versions_after;
    std::string severity;
    std::string counted;  // "versions_deleted" or "versions_kept"
  };
  const row rows[] = {
      // The owner changes the password: the old password's copies go.
      {"safe", owen_, KeyFile("p2"), "0", "info", "versions_deleted"},
      // Another editor does the same: they stay, the owner is warned.
      {"safe2", edie_, KeyFile("p2"), "2", "warning", "versions_kept"},
      // The owner writes another folder's key file over it: they stay.
      {"safe3", owen_, KeyFile("p2", "N2"), "2", "warning", "versions_kept"},
  };
  for (const auto& c : rows) {
    SCOPED_TRACE(c.folder);
    // A first rewrite that changes nothing, then the one of the row.
    ASSERT_EQ(Upload(*c.cookie, c.folder, KeyFile("p0")), 200);
    const std::string node = KeyNode(c.folder);
    ASSERT_FALSE(node.empty());
    std::string same = Audit("e2e.key_file_rewritten", "\"folder\":\"/" + c.folder + "\"");
    ASSERT_FALSE(same.empty()) << "the identical rewrite was not audited";
    EXPECT_NE(same.find("\"changes\":[]"), std::string::npos) << same;
    EXPECT_EQ(Versions(node), "1");

    ASSERT_EQ(Upload(*c.cookie, c.folder, c.next), 200);
    EXPECT_EQ(Versions(node), c.versions_after);
    std::string rewritten = Audit("e2e.key_file_rewritten", "\"folder\":\"/" + c.folder + "\"");
    EXPECT_NE(rewritten.find("\"password\""), std::string::npos) << rewritten;
    EXPECT_NE(rewritten.find(c.counted), std::string::npos) << rewritten;
    EXPECT_NE(rewritten.find("\"compared\":true"), std::string::npos) << rewritten;
    std::string change = Audit("e2e.password_change", "\"folder\":\"" + c.folder + "\"");
    EXPECT_NE(change.find(c.counted), std::string::npos) << change;
    EXPECT_EQ(Bell("\"folder\":\"" + c.folder + "\""), c.severity + "|" + *owenID_);
    const std::string by = c.cookie == edie_ ? "edie" : "owen";
    EXPECT_TRUE(OwnerSees("The password of the encrypted folder \u201c" + c.folder + "\u201d was changed by " + by));
  }
}

TEST_F(KeySlotServerTest, AFileThatIsNoKeyFileRetiresNothingAndTellsNobody) {
  const std::string told = srv_->SQL("SELECT count(*) FROM audit_log WHERE action = 'e2e.password_change'");
  ASSERT_EQ(Upload(*owen_, "safe", "not json at all"), 200);
  ASSERT_EQ(Upload(*owen_, "safe", KeyFile("p9")), 200);
  // The broken one compared as "created": audited, nothing deleted.
  std::string created = Audit("e2e.key_file_rewritten", "\"created\"");
  EXPECT_NE(created.find("\"valid\":true"), std::string::npos) << created;
  EXPECT_EQ(created.find("versions_deleted"), std::string::npos) << created;
  EXPECT_NE(Versions(KeyNode("safe")), "0");
  EXPECT_EQ(srv_->SQL("SELECT count(*) FROM audit_log WHERE action = 'e2e.password_change'"), told);
}

// A standalone encrypted file as the server sees it: the magic, version 1,
// the header's length and the header; the body is not read.
std::string Tve(const std::string& password, const std::string& dek) {
  std::string header = nlohmann::json{{"salt", "salt-" + password},
                                      {"verify", "verify-" + password},
                                      {"fmk_pw", "wrapped-" + password},
                                      {"iter", 600000},
                                      {"rk", "rk-1"},
                                      {"dek", dek},
                                      {"nonce", "n-" + dek},
                                      {"size", 4},
                                      {"chunk", 10},
                                      {"name", "sealed-name"}}
                           .dump();
  std::string out = "tavmotve";
  out.push_back('\x01');
  for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<char>((header.size() >> shift) & 0xff));
  return out + header + "body";
}

TEST_F(KeySlotServerTest, TveRewritesRetireOnlyTheVersionsOfTheSameContentKey) {
  struct row {
    std::string file;
    std::string* cookie;
    std::string next;  // the second rewrite
    std::string versions_after;
    std::string counted;   // "versions_deleted", "versions_kept" or "" (nobody told)
    std::string severity;  // of the owner's notice, "" for none
  } rows[] = {
      // The owner changes the file's password: both old copies go.
      {"report.TVE", owen_, Tve("p2", "D1"), "0", "versions_deleted", "info"},
      // Another editor does the same: they stay, the owner is warned.
      {"other.tve", edie_, Tve("p2", "D1"), "2", "versions_kept", "warning"},
      // A new file under the same name (another content key): no version
      // is retired and nobody is told, though the rewrite is audited.
      {"third.tve", owen_, Tve("p2", "D2"), "2", "", ""},
  };
  for (const auto& c : rows) {
    SCOPED_TRACE(c.file);
    // owen makes the file (a new file is not compared), then the row's
    // writer rewrites it unchanged, then with the row's header.
    ASSERT_EQ(UploadAs(*owen_, "docs", c.file, Tve("p0", "D1")), 200);
    const std::string node = srv_->SQL("SELECT id FROM nodes WHERE name = '" + c.file + "' AND deleted_at IS NULL");
    ASSERT_FALSE(node.empty());
    srv_->SQL("UPDATE nodes SET owner_id = " + *owenID_ + " WHERE id = " + node);
    EXPECT_EQ(Audit("e2e.tve_header_rewritten", "\"file\":\"" + c.file + "\""), "");
    ASSERT_EQ(UploadAs(*c.cookie, "docs", c.file, Tve("p0", "D1")), 200);
    EXPECT_EQ(Versions(node), "1");
    std::string same = Audit("e2e.tve_header_rewritten", "\"file\":\"" + c.file + "\"");
    EXPECT_NE(same.find("\"changes\":[]"), std::string::npos) << same;
    EXPECT_NE(same.find("\"compared\":true"), std::string::npos) << same;

    ASSERT_EQ(UploadAs(*c.cookie, "docs", c.file, c.next), 200);
    EXPECT_EQ(Versions(node), c.versions_after);
    std::string rewritten = Audit("e2e.tve_header_rewritten", "\"file\":\"" + c.file + "\"");
    EXPECT_NE(rewritten.find("\"password\""), std::string::npos) << rewritten;
    std::string change = Audit("e2e.password_change", "\"file\":\"docs/" + c.file + "\"");
    if (c.counted.empty()) {
      EXPECT_NE(rewritten.find("\"content\""), std::string::npos) << rewritten;
      EXPECT_EQ(change, "");
      continue;
    }
    EXPECT_NE(rewritten.find(c.counted), std::string::npos) << rewritten;
    EXPECT_NE(change.find("\"kind\":\"file\""), std::string::npos) << change;
    EXPECT_EQ(Bell("\"file\":\"docs/" + c.file + "\""), c.severity + "|" + *owenID_);
    const std::string by = c.cookie == edie_ ? "edie" : "owen";
    EXPECT_TRUE(OwnerSees("The password of the encrypted file \u201cdocs/" + c.file + "\u201d was changed by " + by));
  }
  // A file named only ".tve" is no standalone encrypted file.
  ASSERT_EQ(UploadAs(*owen_, "docs", ".tve", Tve("p0", "D1")), 200);
  ASSERT_EQ(UploadAs(*owen_, "docs", ".tve", Tve("p2", "D1")), 200);
  EXPECT_EQ(Audit("e2e.tve_header_rewritten", "\"file\":\".tve\""), "");
}

}  // namespace e2e_keyslot_test

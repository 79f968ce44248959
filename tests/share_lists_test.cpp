// Share link lists through the real executable: the caller's own links
// (never with the creator's e-mail), PIN reveals with their audit entries,
// and the administrators' list with revoking and deleting.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "lib/crypto/hash.h"
#include "support/fm_server.h"
#include "support/bare.h"

namespace {

using namespace tavmo;
using testproc::FmServer;
using nlohmann::json;

class ShareListsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    srv_ = new FmServer("share_lists");
    srv_->Write("files/a.txt", "a");
    srv_->Write("files/b.txt", "b");
    srv_->Write("team/docs/x.txt", "x");
    srv_->Start({FmServer::StorageRow("Team", srv_->root() / "team", true),
                 FmServer::AccountRow("bob@lists.test", "bob", "user"),
                 FmServer::AccountRow("carol@lists.test", "carol", "user"),
                 FmServer::AccountRow("dave@lists.test", "dave", "viewer")},
                {"TAVMO_SECRET_KEY=share-lists-test-secret-key-0123456789abcdef"});
    admin_ = new std::string(srv_->SignIn("admin"));
    bob_ = new std::string(srv_->SignIn("bob@lists.test"));
    carol_ = new std::string(srv_->SignIn("carol@lists.test"));
    dave_ = new std::string(srv_->SignIn("dave@lists.test"));
    srv_->List(*admin_, "Files://");
    *pinned_ = make(*bob_, {{"path", "Files://a.txt"}, {"pin", "4321"}});
    *plain_ = make(*bob_, {{"path", "Files://b.txt"}});
    *admins_ = make(*admin_, {{"path", "Files://b.txt"}});
  }
  static void TearDownTestSuite() {
    delete srv_;
    delete admin_;
    delete bob_;
    delete carol_;
    delete dave_;
  }
  // A new link of cookie's account; its id.
  static std::string make(const std::string& cookie, const json& req) {
    auto a = srv_->PostJSON("/api/files/share", cookie, req);
    EXPECT_EQ(a.status, 200) << a.body;
    auto j = json::parse(a.body, nullptr, false);
    std::string token = j.is_object() ? j.value("token", "") : "";
    return srv_->SQL("SELECT id FROM shares WHERE token = ?", {token});
  }
  static json getJSON(const std::string& path, const std::string& cookie, int want = 200) {
    auto a = srv_->Get(path, cookie);
    EXPECT_EQ(a.status, want) << path << ": " << a.body;
    return want >= 400 ? tavmo::testproc::Bare(a.body) : json::parse(a.body, nullptr, false);
  }

  static inline FmServer* srv_ = nullptr;
  static inline std::string *admin_ = nullptr, *bob_ = nullptr, *carol_ = nullptr, *dave_ = nullptr;
  static inline std::string* pinned_ = new std::string();
  static inline std::string* plain_ = new std::string();
  static inline std::string* admins_ = new std::string();
};

TEST_F(ShareListsTest, OwnLinksAndPinReveals) {
  auto mine = getJSON("/api/shares/", *bob_);
  ASSERT_EQ(mine["items"].size(), 2u) << mine.dump();
  EXPECT_EQ(mine["total"], 2);
  EXPECT_EQ(mine["page"], 1);
  EXPECT_EQ(mine["page_size"], 50);
  for (const auto& it : mine["items"]) {
    EXPECT_FALSE(it.contains("creator_email")) << it.dump();
    EXPECT_EQ(it["share"]["state"], "active");
    std::string url = it.value("url", "");
    EXPECT_NE(url.find("/s/" + it["share"].value("token", "?")), std::string::npos) << url;
  }
  for (auto [q, page, size] : {std::tuple{"limit=20&offset=45", 3, 20}, {"limit=0", 1, 50}, {"limit=1000", 1, 50},
                               {"offset=-5", 1, 50}})
    EXPECT_EQ(getJSON(std::string("/api/shares/?") + q, *bob_)["page"], page) << q;
  EXPECT_EQ(getJSON("/api/shares/?limit=0", *bob_)["page_size"], 50);
  EXPECT_EQ(getJSON("/api/shares/", *carol_)["items"], json::array());

  auto pin = srv_->Get("/api/shares/" + *pinned_ + "/pin", *bob_);
  EXPECT_EQ(pin.status, 200) << pin.body;
  EXPECT_EQ(tavmo::testproc::Bare(pin.body), (json{{"pin", "4321"}}));
  EXPECT_EQ(FmServer::Header(pin, "Cache-Control"), "no-store, max-age=0");
  EXPECT_EQ(FmServer::Header(pin, "Pragma"), "no-cache");
  EXPECT_EQ(getJSON("/api/shares/" + *plain_ + "/pin", *bob_), (json{{"pin", nullptr}, {"reason", "no_pin"}}));
  // An administrator may reveal another's PIN; anyone else finds nothing.
  EXPECT_EQ(getJSON("/api/shares/" + *pinned_ + "/pin", *admin_), (json{{"pin", "4321"}}));
  EXPECT_EQ(getJSON("/api/shares/" + *pinned_ + "/pin", *carol_, 404), (json{{"error", "not found"}}));
  EXPECT_EQ(getJSON("/api/shares/999999/pin", *bob_, 404), (json{{"error", "not found"}}));
  EXPECT_EQ(getJSON("/api/shares/x/pin", *bob_, 400), (json{{"error", "bad id"}}));
  // An app token is refused before any lookup; a person's token is not.
  for (auto [text, kind] : {std::pair{"lists-app-token", "app"}, {"lists-user-token", "user"}})
    ASSERT_EQ(srv_->SQL("INSERT INTO api_tokens (user_id, label, token_hash, scopes, kind) SELECT id, 't', ?, 'read', "
                        "? FROM users WHERE email = 'bob@lists.test'",
                        {crypto::Sha256Hex(text), kind}),
              "");
  EXPECT_EQ(getJSON("/api/shares/" + *pinned_ + "/pin", "X-Tavmo-Token: lists-app-token\r\n", 403)["reason"],
            "app_token");
  EXPECT_EQ(getJSON("/api/shares/" + *pinned_ + "/pin", "X-Tavmo-Token: lists-user-token\r\n")["pin"], "4321");

  auto audit = [&](const std::string& cond) {
    return srv_->SQL("SELECT COUNT(*) FROM audit_log WHERE action = 'share.pin_revealed' AND " + cond);
  };
  EXPECT_EQ(audit("target_id = '" + *pinned_ + "' AND metadata_json LIKE '%\"revealed\":true%' AND "
                  "metadata_json LIKE '%\"as_admin\":false%'"),
            "2");  // the session's and the token's
  EXPECT_EQ(audit("target_id = '" + *pinned_ + "' AND metadata_json LIKE '%\"token_id\":%'"), "1");
  EXPECT_EQ(audit("target_id = '" + *pinned_ + "' AND metadata_json LIKE '%\"as_admin\":true%'"), "1");
  EXPECT_EQ(audit("target_id = '" + *plain_ + "' AND metadata_json LIKE '%\"revealed\":false%' AND "
                  "metadata_json LIKE '%\"reason\":\"no_pin\"%'"),
            "1");
}

TEST_F(ShareListsTest, AdministratorsListRevokeAndDelete) {
  auto all = getJSON("/api/admin/shares", *admin_);
  EXPECT_EQ(all["total"], 3);
  EXPECT_EQ(all["items"], all["entries"]);
  EXPECT_EQ(all["limit"], 50);
  EXPECT_EQ(all["offset"], 0);
  bool emails = false;
  for (const auto& it : all["items"]) emails = emails || it.value("creator_email", "") == "bob@lists.test";
  EXPECT_TRUE(emails) << all.dump();
  std::string bobID = srv_->SQL("SELECT id FROM users WHERE email = 'bob@lists.test'");
  EXPECT_EQ(getJSON("/api/admin/shares/?creator_id=" + bobID, *admin_)["total"], 2);
  getJSON("/api/admin/shares", *bob_, 403);
  EXPECT_EQ(getJSON("/api/admin/app-plugins/shares?plugin=nope", *admin_)["total"], 0);

  auto revoked = testproc::Send(srv_->port(), "POST", "/api/admin/shares/" + *plain_ + "/revoke", *admin_);
  EXPECT_EQ(revoked.status, 200) << revoked.body;
  std::string state;
  auto after = getJSON("/api/shares/", *bob_);
  for (const auto& it : after["items"])
    if (std::to_string(it["share"].value("id", 0)) == *plain_) state = it["share"].value("state", "");
  EXPECT_EQ(state, "revoked") << after.dump();
  std::string token = srv_->SQL("SELECT token FROM shares WHERE id = ?", {*plain_});
  EXPECT_NE(srv_->Get("/s/" + token).status, 200);

  auto gone = testproc::Send(srv_->port(), "DELETE", "/api/admin/shares/" + *admins_, *admin_);
  EXPECT_EQ(gone.status, 200) << gone.body;
  EXPECT_EQ(getJSON("/api/admin/shares", *admin_)["total"], 2);
  for (auto [method, path, want, error] :
       {std::tuple{"DELETE", "/api/admin/shares/" + *admins_, 404, "share not found"},
        {"POST", std::string("/api/admin/shares/x/revoke"), 400, "bad id"}}) {
    auto a = testproc::Send(srv_->port(), method, path, *admin_);
    EXPECT_EQ(a.status, want) << path;
    EXPECT_EQ(tavmo::testproc::Bare(a.body), (json{{"error", error}})) << path;
  }
}

TEST_F(ShareListsTest, SharedWithMeShowsTheStrongestGrantOfEachPath) {
  srv_->List(*admin_, "Team://docs");
  auto grant = [&](const std::string& who, const std::string& path, const std::string& level, bool dir) {
    std::string out = srv_->SQL(
        "INSERT INTO file_grants (storage_id, path_prefix, is_dir, user_id, level) SELECT s.id, ?, ?, u.id, ? FROM "
        "storages s, users u WHERE s.name = 'Team' AND u.username = ?",
        {path, dir ? "1" : "0", level, who});
    ASSERT_FALSE(out.starts_with("error:")) << out;
  };
  grant("bob", "/docs/x.txt", "viewer", false);
  grant("bob", "", "viewer", true);  // the root: names the storage, no row
  grant("bob", "/notyet/file.txt", "editor", false);
  grant("dave", "/docs", "editor", true);
  for (const char* stmt :
       {"INSERT INTO user_groups (name) VALUES ('writers')",
        "INSERT INTO user_group_members (group_id, user_id) SELECT g.id, u.id FROM user_groups g, users u WHERE "
        "g.name = 'writers' AND u.username = 'bob'",
        "INSERT INTO group_file_grants (storage_id, path_prefix, is_dir, group_id, level) SELECT s.id, '/docs/x.txt', "
        "0, g.id, 'editor' FROM storages s, user_groups g WHERE s.name = 'Team' AND g.name = 'writers'"})
    ASSERT_FALSE(srv_->SQL(stmt).starts_with("error:")) << stmt;

  auto bobs = getJSON("/api/files/manager/shared-with-me?sort=name", *bob_);
  EXPECT_EQ(bobs["storages"], (json{"Team"}));
  EXPECT_EQ(bobs["total"], 2);
  EXPECT_EQ(bobs["limit"], 100);
  EXPECT_EQ(bobs["sort"], "name");
  EXPECT_EQ(bobs["truncated"], false);
  ASSERT_EQ(bobs["files"].size(), 2u) << bobs.dump();
  const auto& uncatalogued = bobs["files"][0];  // "file.txt" before "x.txt"
  EXPECT_EQ(uncatalogued["path"], "Team://notyet/file.txt");
  EXPECT_EQ(uncatalogued["type"], "file");
  EXPECT_EQ(uncatalogued["size"], 0);
  EXPECT_EQ(uncatalogued["perm"], "editor");
  const auto& x = bobs["files"][1];
  EXPECT_EQ(x["basename"], "x.txt");
  EXPECT_GT(x.value("id", int64_t{0}), 0);  // the catalogued entry
  EXPECT_EQ(x["perm"], "editor");           // the group's grant wins
  EXPECT_EQ(x["shared"], true);
  EXPECT_GT(x.value("shared_at", int64_t{0}), int64_t{1700000000000});

  auto daves = getJSON("/api/files/manager/shared-with-me", *dave_);
  ASSERT_EQ(daves["files"].size(), 1u) << daves.dump();
  EXPECT_EQ(daves["files"][0]["perm"], "viewer");  // the role's ceiling
  EXPECT_EQ(getJSON("/api/files/manager/shared-with-me", *carol_)["files"], json::array());
  EXPECT_EQ(getJSON("/api/files/manager/shared-with-me?sort=bogus", *bob_, 400),
            (json{{"error", "bad_sort"}, {"field", "sort"}}));
  auto paged = getJSON("/api/files/manager/shared-with-me?limit=1&offset=5", *bob_);
  EXPECT_EQ(paged["offset"], 2);
  EXPECT_EQ(paged["files"], json::array());
}

TEST_F(ShareListsTest, ShareMailRefusesBeforeAnythingIsSent) {
  std::string token = srv_->SQL("SELECT token FROM shares WHERE id = ?", {*pinned_});
  auto mail = [&](const std::string& cookie, const std::string& body) {
    return testproc::Send(srv_->port(), "POST", "/api/files/permissions/share-mail",
                          cookie + "Content-Type: application/json\r\n", body);
  };
  std::string many;
  for (int i = 0; i < 21; i++) many += "p" + std::to_string(i) + "@x.test; ";
  struct {
    const char* why;
    std::string cookie;
    json body;
    int status;
    std::string error;
  } cases[] = {
      {"21 addresses", *bob_, {{"share", token}, {"email", many}}, 400, "too_many_recipients"},
      {"no address", *bob_, {{"share", token}, {"email", "nobody, at all"}}, 400, "valid email required"},
      {"no mail service", *bob_, {{"share", token}, {"email", "A@x.test;a@x.test,\nb@y.test"}}, 503, "not_configured"},
      {"no share", *bob_, {{"email", "a@x.test"}}, 400, "missing share"},
      {"unknown share", *bob_, {{"share", "nope"}, {"email", "a@x.test"}}, 404, "not found"},
      {"not the creator", *carol_, {{"share", token}, {"email", "a@x.test"}}, 403, "forbidden"},
  };
  for (const auto& c : cases) {
    auto a = mail(c.cookie, c.body.dump());
    EXPECT_EQ(a.status, c.status) << c.why << ": " << a.body;
    auto j = json::parse(a.body, nullptr, false);
    EXPECT_EQ(j.value("error", ""), c.error) << c.why << ": " << a.body;
    if (c.status == 400 && c.error == "too_many_recipients") {
      EXPECT_EQ(j["max"], 20);
      EXPECT_EQ(j["message"], "Send to at most 20 addresses at a time.");
    }
    if (c.status == 503) {
      EXPECT_EQ(j["emailed"], false);
      EXPECT_EQ(j["message"], "Email is not set up or not verified - share the link yourself.");
    }
  }
  EXPECT_EQ(mail(*bob_, "[").status, 400);
  // The mail's text for the caller to send, from the built-in mail texts.
  auto text = srv_->Get("/api/files/permissions/share-message?share=" + token, *bob_);
  ASSERT_EQ(text.status, 200) << text.body;
  auto tj = nlohmann::json::parse(text.body);
  EXPECT_EQ(tj["subject"], "a.txt was shared with you");
  EXPECT_NE(tj["body"].get<std::string>().find("/s/" + token + "\n"), std::string::npos) << text.body;
}

}  // namespace

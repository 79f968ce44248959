// The administration group's delegated guard and the panel search through
// the real executable: an administrator, a user holding only admin.users
// and a plain user.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/crypto/hash.h"
#include "support/catalogue_sql.h"
#include "support/tavmo_proc.h"

namespace {

namespace fs = std::filesystem;
using namespace tavmo;
using namespace std::chrono_literals;

constexpr const char* kAdminPanelPassword = "admin-panel-password-1";

class AdminPanelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    work_ = new fs::path(testproc::FreshDir("admin_panel"));
    fs::create_directories(*work_ / "data");
    start();
    proc_->Signal(SIGTERM);
    ASSERT_TRUE(proc_->Exited(60s)) << proc_->Log();
    delete proc_;
    proc_ = nullptr;
    // Two more accounts with the administrator's password; bob may
    // administer users.
    exec("INSERT INTO users (email, username, password_hash, role, provider_id, enabled) "
         "SELECT e, u, password_hash, 'user', provider_id, 1 FROM users, "
         "(SELECT 'bob@panel.test' AS e, 'bob' AS u UNION ALL SELECT 'carol@panel.test', 'carol') "
         "WHERE role = 'admin'");
    exec("INSERT INTO user_permissions (user_id, overrides_json) "
         "SELECT id, '{\"admin.users\":\"allow\"}' FROM users WHERE email = 'bob@panel.test'");
    // The administrator's tokens: one confined to a folder, one read-only.
    for (auto [scopes, text] : {std::pair<const char*, const char*>{"read,write,admin,root:docs://team", "tok-rooted"},
                                {"read", "tok-read"}}) {
      exec(std::string("INSERT INTO api_tokens (user_id, label, token_hash, scopes) SELECT id, 't', '") +
           crypto::Sha256Hex(text) + "', '" + scopes + "' FROM users WHERE role = 'admin'");
    }
    start();
    admin_ = new std::string(signIn("admin"));
    bob_ = new std::string(signIn("bob@panel.test"));
    carol_ = new std::string(signIn("carol@panel.test"));
  }
  static void TearDownTestSuite() {
    delete proc_;
    proc_ = nullptr;
    if (work_) fs::remove_all(*work_);
    delete work_;
    delete admin_;
    delete bob_;
    delete carol_;
  }
  static void start() {
    std::vector<std::string> env = {std::string("TAVMO_ADMIN_PASSWORD=") + kAdminPanelPassword};
    proc_ = new testproc::Process(TAVMO_BIN, testproc::Options{env, {"serve"}, "admin_panel", std::nullopt,
                                                               *work_ / "data"});
    ASSERT_TRUE(proc_->WaitReady()) << proc_->Log();
  }
  static void exec(const std::string& q) {
    std::string out = testproc::CatalogueSQL(*work_ / "data/instance.sqlite", q);
    ASSERT_EQ(out.rfind("error", 0), std::string::npos) << out;
  }
  static std::string signIn(const std::string& login) {
    auto a = testproc::Send(proc_->port(), "POST", "/api/auth/login", "Content-Type: application/json\r\n",
                            nlohmann::json{{"email", login}, {"password", kAdminPanelPassword}}.dump());
    EXPECT_EQ(a.status, 200) << a.body;
    auto j = nlohmann::json::parse(a.body, nullptr, false);
    return "Cookie: tavmo_session=" + (j.contains("token") ? j["token"].get<std::string>() : "") + "\r\n";
  }
  static testproc::Answer call(const std::string& method, const std::string& path, const std::string* who,
                               const std::string& body = {}) {
    std::string headers = who ? *who : std::string();
    if (!body.empty()) headers += "Content-Type: application/json\r\n";
    return testproc::Send(proc_->port(), method, path, headers, body);
  }
  static std::string error(const testproc::Answer& a) {
    auto j = nlohmann::json::parse(a.body, nullptr, false);
    return j.is_object() && j.contains("error") && j["error"].is_string() ? j["error"].get<std::string>() : a.body;
  }

  static inline fs::path* work_ = nullptr;
  static inline testproc::Process* proc_ = nullptr;
  static inline std::string* admin_ = nullptr;
  static inline std::string* bob_ = nullptr;    // holds admin.users
  static inline std::string* carol_ = nullptr;  // holds no administration key
};

TEST_F(AdminPanelTest, DelegatedGuardLetsAKeyHolderThroughToItsRoutesOnly) {
  // bob passes the delegated guard of /users and lists the accounts, and
  // is refused by the administrator guard of the role defaults.
  auto users = call("GET", "/api/admin/users", bob_);
  ASSERT_EQ(users.status, 200) << users.body;
  auto listed = nlohmann::json::parse(users.body, nullptr, false);
  ASSERT_TRUE(listed.is_array()) << users.body;
  std::vector<std::string> emails;
  for (const auto& u : listed) emails.push_back(u.value("email", ""));
  EXPECT_NE(std::find(emails.begin(), emails.end(), "carol@panel.test"), emails.end()) << users.body;
  auto roles = call("PUT", "/api/admin/roles/builtin", bob_, "{}");
  EXPECT_EQ(roles.status, 403) << roles.body;
  EXPECT_EQ(error(roles), "forbidden");

  auto carol = call("GET", "/api/admin/users", carol_);
  EXPECT_EQ(carol.status, 403) << carol.body;
  EXPECT_EQ(call("GET", "/api/admin/users", nullptr).status, 401);
  EXPECT_EQ(call("GET", "/api/admin/users", admin_).status, 200);
}

TEST_F(AdminPanelTest, TokensAndMethodsOnAdministrationRoutes) {
  // An administrator's token confined to a folder administers nothing.
  std::string rooted = "X-Tavmo-Token: tok-rooted\r\n";
  auto roles = call("PUT", "/api/admin/roles/builtin", &rooted, "{}");
  EXPECT_EQ(roles.status, 403) << roles.body;
  EXPECT_EQ(error(roles), "a token confined to a folder (root: scope) cannot use account-wide admin routes");
  auto users = call("GET", "/api/admin/users", &rooted);
  EXPECT_EQ(users.status, 403) << users.body;
  EXPECT_EQ(call("GET", "/metrics", &rooted).status, 403);

  // A read-only token cannot change the profile.
  std::string readOnly = "X-Tavmo-Token: tok-read\r\n";
  auto profile = call("PATCH", "/api/auth/profile", &readOnly, R"({"display_name":"x"})");
  EXPECT_EQ(profile.status, 403) << profile.body;
  EXPECT_EQ(error(profile), "token missing scope: write");

  // A role id takes PUT and DELETE only.
  auto role = call("GET", "/api/admin/roles/5", admin_);
  EXPECT_EQ(role.status, 405) << role.head;
  EXPECT_NE(role.head.find("PUT"), std::string::npos) << role.head;
  EXPECT_NE(role.head.find("DELETE"), std::string::npos) << role.head;
}

TEST_F(AdminPanelTest, PanelSearchAndRememberedSearches) {
  // Of the list endpoints behind the sources the account list, the group
  // list, the share list, the storage list and the API token list are
  // built: they alone are searched, and nothing matches.
  auto search = call("GET", "/api/admin/panel-search?q=sales", admin_);
  ASSERT_EQ(search.status, 200) << search.body;
  EXPECT_EQ(nlohmann::json::parse(search.body),
            (nlohmann::json{{"results", nlohmann::json::array()}, {"searched", {"user", "group", "share", "storage", "key"}}}));
  EXPECT_EQ(call("GET", "/api/admin/panel-search?q=" + std::string(201, 'a'), admin_).status, 400);

  EXPECT_EQ(call("GET", "/api/admin/panel-search?q=x", bob_).status, 200);
  auto carol = call("GET", "/api/admin/panel-search?q=x", carol_);
  EXPECT_EQ(carol.status, 403);
  EXPECT_EQ(error(carol), "forbidden");
  EXPECT_EQ(error(call("GET", "/api/admin/panel-search?q=x", nullptr)), "unauthorized");

  auto kept = call("POST", "/api/admin/panel-search/recent", bob_, R"({"query":"  big   files "})");
  ASSERT_EQ(kept.status, 201) << kept.body;
  EXPECT_EQ(nlohmann::json::parse(kept.body)["query"], "big files");
  auto recent = call("GET", "/api/admin/panel-search/recent", bob_);
  ASSERT_EQ(recent.status, 200);
  ASSERT_EQ(nlohmann::json::parse(recent.body)["searches"].size(), 1u);
  // Nobody else sees or forgets bob's searches.
  EXPECT_EQ(nlohmann::json::parse(call("GET", "/api/admin/panel-search/recent", admin_).body)["searches"].size(), 0u);
  std::string id = std::to_string(nlohmann::json::parse(kept.body)["id"].get<int64_t>());
  EXPECT_EQ(call("DELETE", "/api/admin/panel-search/recent/" + id, admin_).status, 404);
  EXPECT_EQ(call("DELETE", "/api/admin/panel-search/recent/" + id, bob_).status, 200);
  EXPECT_EQ(call("DELETE", "/api/admin/panel-search/recent", bob_).status, 200);
}

}  // namespace

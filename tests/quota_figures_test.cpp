// Quotas through the real executable: an account's own figure, the
// administrators' reading, setting and recounting of another account's
// quota (the tenant and delegated-administrator guards in one table), a
// quota that refuses the upload past it and leaves nothing behind, the
// figures WebDAV and SFTP clients are told, and the per-storage usage a
// confined caller cannot see. A multi-tenant install: the platform's
// administrator, Bob, Dana (holding admin.users without the administrator
// role) and tenant acme's administrator and user.
//
// test-peer: sftp
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "lib/crypto/hash.h"
#include "support/catalogue_sql.h"
#include "support/command.h"
#include "support/protocol_suite.h"
#include "support/tavmo_proc.h"

namespace {

namespace fs = std::filesystem;
using namespace tavmo;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kQfRoot = "root@quota.test";
constexpr const char* kQfPassword = "quota figures password 1";
constexpr const char* kQfDomain = "tenants.test";

struct qfSaid {
  int status = 0;
  std::string body;
  json doc() const { return json::parse(body, nullptr, false); }
};

class QuotaFigures : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    work_ = new fs::path(testproc::FreshDir("quota_figures"));
    for (const char* d : {"data", "files", "acme", "home"}) fs::create_directories(*work_ / d);
    std::vector<std::string> env = {std::string("TAVMO_ADMIN_EMAIL=") + kQfRoot,
                                    std::string("TAVMO_ADMIN_PASSWORD=") + kQfPassword,
                                    "TAVMO_MULTI_TENANT=true",
                                    std::string("TAVMO_TENANT_DOMAIN=") + kQfDomain,
                                    "TAVMO_SFTP=1",
                                    "TAVMO_SFTP_ADDR=127.0.0.1:0"};
    proc_ = testproto::StartServer(*work_ / "data", env, "quota_figures", "sftp: listening").release();
    ASSERT_TRUE(proc_);
    sftp_ = proc_->LoggedPort("sftp: listening");
    root_ = new std::string(signIn(kQfRoot, kQfPassword, ""));

    auto st = call(*root_, "", "POST", "/api/admin/storages",
                   {{"name", "Files"}, {"driver", "local"}, {"config", {{"path", (*work_ / "files").string()}}}});
    ASSERT_EQ(st.status, 200) << st.body;
    auto ast = call(*root_, "", "POST", "/api/admin/storages",
                    {{"name", "acme-files"}, {"driver", "local"}, {"config", {{"path", (*work_ / "acme").string()}}}});
    ASSERT_EQ(ast.status, 200) << ast.body;
    auto t = call(*root_, "", "POST", "/api/admin/providers", {{"slug", "acme"}, {"name", "acme"}, {"auth_type", "local"}});
    ASSERT_EQ(t.status, 201) << t.body;
    int64_t acme = t.doc().value("id", int64_t{0});
    ASSERT_EQ(call(*root_, "", "POST", "/api/admin/providers/" + std::to_string(acme) + "/storages",
                   {{"storage_id", ast.doc().value("id", int64_t{0})}})
                  .status,
              200);

    auto person = [&](const std::string& email, const std::string& username, int64_t tenant, const std::string& role) {
      json body{{"email", email}, {"username", username}, {"password", kQfPassword}, {"role", role}};
      if (tenant) body["provider_id"] = tenant;
      auto made = call(*root_, "", "POST", "/api/admin/users", body);
      EXPECT_EQ(made.status, 200) << made.body;
      return made.doc().value("id", int64_t{0});
    };
    rootID_ = std::stoll(sql("SELECT id FROM users WHERE email = '" + std::string(kQfRoot) + "'"));
    bobID_ = person("bob@quota.test", "bob", 0, "user");
    danaID_ = person("dana@quota.test", "dana", 0, "user");
    acmeUserID_ = person("u@acme.test", "acmeuser", acme, "user");
    person("admin@acme.test", "acmeadmin", acme, "admin");
    sql("INSERT INTO user_permissions (user_id, overrides_json) VALUES (" + std::to_string(danaID_) +
        ", '{\"admin.users\":\"allow\"}')");
    bob_ = new std::string(signIn("bob@quota.test", kQfPassword, ""));
    dana_ = new std::string(signIn("dana@quota.test", kQfPassword, ""));
    acmeAdmin_ = new std::string(signIn("admin@acme.test", kQfPassword, "acme"));
  }

  static void TearDownTestSuite() {
    delete proc_;
    proc_ = nullptr;
    for (auto* p : {root_, bob_, dana_, acmeAdmin_}) delete p;
    if (work_) fs::remove_all(*work_);
    delete work_;
  }

  static std::string host(const std::string& realm) {
    return realm.empty() ? "127.0.0.1" : realm + "." + std::string(kQfDomain);
  }
  static std::string signIn(const std::string& email, const std::string& password, const std::string& realm) {
    auto a = testproc::SendAs(proc_->port(), host(realm), "POST", "/api/auth/login",
                              "Content-Type: application/json\r\n",
                              json{{"email", email}, {"password", password}}.dump());
    EXPECT_EQ(a.status, 200) << email << ": " << a.body;
    return "Cookie: tavmo_session=" + json::parse(a.body, nullptr, false).value("token", "") + "\r\n";
  }
  static qfSaid call(const std::string& auth, const std::string& realm, const std::string& method,
                     const std::string& path, const json& body = nullptr) {
    auto a = testproc::SendAs(proc_->port(), host(realm), method, path,
                              auth + (body.is_null() ? "" : "Content-Type: application/json\r\n"),
                              body.is_null() ? "" : body.dump());
    return {a.status, a.body};
  }
  static qfSaid upload(const std::string& auth, const std::string& name, const std::string& data) {
    std::string form = "--qB\r\nContent-Disposition: form-data; name=\"path\"\r\n\r\nFiles://\r\n"
                       "--qB\r\nContent-Disposition: form-data; name=\"file[]\"; filename=\"" +
                       name + "\"\r\n\r\n" + data + "\r\n--qB--\r\n";
    auto a = testproc::Send(proc_->port(), "POST", "/api/files/manager?q=upload",
                            auth + "Content-Type: multipart/form-data; boundary=qB\r\n", form);
    return {a.status, a.body};
  }
  static std::string sql(const std::string& q, const std::vector<std::string>& args = {}) {
    std::string out = testproc::CatalogueSQL(*work_ / "data/instance.sqlite", q, args);
    EXPECT_EQ(out.rfind("error", 0), std::string::npos) << q << ": " << out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }
  static std::string quotaOf(int64_t id) { return "/api/admin/users/" + std::to_string(id) + "/quota"; }

  static inline fs::path* work_ = nullptr;
  static inline testproc::Process* proc_ = nullptr;
  static inline int sftp_ = 0;
  static inline std::string *root_ = nullptr, *bob_ = nullptr, *dana_ = nullptr, *acmeAdmin_ = nullptr;
  static inline int64_t rootID_ = 0, bobID_ = 0, danaID_ = 0, acmeUserID_ = 0;
};

// Runs in name order: the figures, then the limit, then what it leads to.
TEST_F(QuotaFigures, A_OwnFigureAndTheAdministrationGuards) {
  auto me = call(*bob_, "", "GET", "/api/files/quota/me");
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(me.doc(), json::parse(R"({"used_bytes":0,"quota_bytes":0,"percent_used":0,"unlimited":true})"));
  EXPECT_EQ(call("", "", "GET", "/api/files/quota/me").status, 401);

  struct row {
    const char* what;
    const std::string* who;
    const char* realm;
    std::string path;
    json body;
    int status;
    std::string error;  // "" for a snapshot answer
  };
  const row rows[] = {
      {"a negative quota", root_, "", quotaOf(bobID_), {{"quota_bytes", -1}}, 400, "quota_bytes must be >= 0"},
      {"a quota that is not a number", root_, "", quotaOf(bobID_), {{"quota_bytes", "1 GB"}}, 400, "bad json"},
      {"id 0", root_, "", quotaOf(0), {{"quota_bytes", 1}}, 400, "bad id"},
      {"id that is a word", root_, "", "/api/admin/quota/x", {{"quota_bytes", 1}}, 400, "bad id"},
      {"no such account", root_, "", quotaOf(999999), {{"quota_bytes", 1}}, 404, "quota: user not found"},
      {"a delegated administrator on the administrator", dana_, "", quotaOf(rootID_), {{"quota_bytes", 1}}, 403,
       "only an administrator can change an administrator's account"},
      {"a tenant's administrator on the platform's account", acmeAdmin_, "acme", quotaOf(bobID_),
       {{"quota_bytes", 5}}, 404, "user not found"},
      {"a tenant's administrator on its own user", acmeAdmin_, "acme", quotaOf(acmeUserID_),
       {{"quota_bytes", 2048}}, 200, ""},
      {"a delegated administrator on a user", dana_, "", "/api/admin/quota/" + std::to_string(bobID_),
       {{"quota_bytes", 4096}}, 200, ""},
      {"the administrator", root_, "", quotaOf(bobID_), {{"quota_bytes", 1048576}}, 200, ""},
  };
  for (const row& r : rows) {
    auto a = call(*r.who, r.realm, "POST", r.path, r.body);
    EXPECT_EQ(a.status, r.status) << r.what << ": " << a.body;
    if (!r.error.empty()) {
      EXPECT_EQ(a.doc().value("error", ""), r.error) << r.what;
    }
  }
  // The refusals changed nothing: the administrator stays unlimited, Bob
  // has the last quota set.
  EXPECT_EQ(sql("SELECT quota_bytes FROM users WHERE id = " + std::to_string(rootID_)), "0");
  EXPECT_EQ(sql("SELECT quota_bytes FROM users WHERE id = " + std::to_string(acmeUserID_)), "2048");
  auto got = call(*root_, "", "GET", quotaOf(bobID_));
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.doc()["quota_bytes"], 1048576);
  EXPECT_EQ(got.doc()["unlimited"], false);
  EXPECT_EQ(call(*acmeAdmin_, "acme", "GET", quotaOf(bobID_)).status, 404);
  // The sentence a person reads, in English and in Turkish.
  auto tr = testproc::Send(proc_->port(), "POST", quotaOf(rootID_),
                           *dana_ + "Content-Type: application/json\r\nAccept-Language: tr\r\n", R"({"quota_bytes":1})");
  EXPECT_EQ(json::parse(tr.body, nullptr, false).value("message", ""),
            "Bir yöneticinin hesabını yalnızca bir yönetici değiştirebilir.");
  auto en = call(*root_, "", "PATCH", quotaOf(bobID_), {{"quota_bytes", -5}});
  EXPECT_EQ(en.doc().value("message", ""), "The quota cannot be negative.");
}

TEST_F(QuotaFigures, B_TheQuotaRefusesTheUploadPastIt) {
  const std::string part(600 * 1024, 'q');
  auto first = upload(*bob_, "first.bin", part);
  ASSERT_EQ(first.status, 200) << first.body;
  auto me = call(*bob_, "", "GET", "/api/files/quota/me").doc();
  EXPECT_EQ(me["used_bytes"], 614400);
  EXPECT_EQ(me["unlimited"], false);
  auto second = upload(*bob_, "second.bin", part);
  EXPECT_EQ(second.status, 413) << second.body;
  EXPECT_EQ(json::parse(second.body, nullptr, false).value("error", ""), "quota_exceeded");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(*work_ / "files")) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"first.bin"});
  EXPECT_EQ(call(*bob_, "", "GET", "/api/files/quota/me").doc()["used_bytes"], 614400);
}

TEST_F(QuotaFigures, C_ClientsAreToldTheQuotaNotTheDisk) {
  auto dav = testproc::Send(
      proc_->port(), "PROPFIND", "/dav/",
      "Depth: 0\r\nContent-Type: application/xml\r\nAuthorization: Basic " +
          base::Base64Encode("bob:" + std::string(kQfPassword)) + "\r\n",
      R"(<?xml version="1.0"?><d:propfind xmlns:d="DAV:"><d:prop><d:quota-available-bytes/>)"
      R"(<d:quota-used-bytes/></d:prop></d:propfind>)");
  ASSERT_EQ(dav.status, 207) << dav.body;
  EXPECT_NE(dav.body.find("<D:quota-available-bytes>434176</D:quota-available-bytes>"), std::string::npos) << dav.body;
  EXPECT_NE(dav.body.find("<D:quota-used-bytes>614400</D:quota-used-bytes>"), std::string::npos) << dav.body;

  for (const char* p : {"sftp", "sshpass"}) {
    if (!testcmd::Have(p)) GTEST_SKIP() << p << " is not installed (scripts/deps.sh installs it)";
  }
  std::vector<std::string> argv = {"sshpass", "-p", kQfPassword, "sftp", "-o", "BatchMode=no", "-o",
                                   "PubkeyAuthentication=no", "-o", "NumberOfPasswordPrompts=1", "-F", "/dev/null",
                                   "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o",
                                   "LogLevel=ERROR", "-P", std::to_string(sftp_), "-b", "-", "bob@127.0.0.1"};
  auto df = testcmd::Run(argv, "df\n", 120s, {"HOME=" + (*work_ / "home").string()});
  ASSERT_EQ(df.code, 0) << df.out;
  // df shows KiB: the 1 MiB quota, 600 used, 424 left.
  std::string last = df.out.substr(df.out.rfind("Capacity") + 8);
  std::vector<std::string> cols;
  std::string cur;
  for (char c : last) {
    if (c == ' ' || c == '\n' || c == '\t') {
      if (!cur.empty()) cols.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  ASSERT_GE(cols.size(), 3u) << df.out;
  EXPECT_EQ(cols[0], "1024") << df.out;
  EXPECT_EQ(cols[1], "600") << df.out;
  EXPECT_EQ(cols[2], "424") << df.out;
}

TEST_F(QuotaFigures, D_RecountAndStorageUsage) {
  // A figure that drifted is counted anew from Bob's file rows.
  sql("UPDATE users SET usage_bytes = 5 WHERE id = " + std::to_string(bobID_));
  auto rc = call(*root_, "", "POST", quotaOf(bobID_) + "/recompute");
  ASSERT_EQ(rc.status, 200) << rc.body;
  std::string sum = sql("SELECT COALESCE(SUM(size), 0) FROM nodes WHERE owner_id = " + std::to_string(bobID_) +
                        " AND type = 'file'");
  EXPECT_EQ(rc.doc(), json({{"ok", true}, {"used_bytes", std::stoll(sum)}}));
  EXPECT_EQ(rc.doc()["used_bytes"], 614400);
  EXPECT_EQ(call(*root_, "", "POST", "/api/admin/quota/" + std::to_string(bobID_) + "/recompute").status, 200);
  EXPECT_EQ(call(*acmeAdmin_, "acme", "POST", quotaOf(bobID_) + "/recompute").status, 404);
  EXPECT_EQ(call(*root_, "", "POST", "/api/admin/quota/0/recompute").status, 400);

  auto usage = call(*bob_, "", "GET", "/api/files/quota/storages");
  ASSERT_EQ(usage.status, 200) << usage.body;
  json files, listed = usage.doc()["storages"];
  for (const auto& row : listed)
    if (row.value("name", "") == "Files") files = row;
  ASSERT_TRUE(files.is_object()) << usage.body;
  EXPECT_EQ(files["file_count"], 1);
  EXPECT_EQ(files["used_bytes"], 614400);
  // A tenant's user sees its tenant's storage only.
  auto acme = call(signIn("u@acme.test", kQfPassword, "acme"), "acme", "GET", "/api/files/quota/storages");
  ASSERT_EQ(acme.status, 200) << acme.body;
  EXPECT_EQ(acme.doc(), json::parse(R"({"storages":[{"name":"acme-files","used_bytes":0,"file_count":0}]})"));

  // Tokens held to a folder inside the storage see no totals; one held to
  // the whole storage sees that storage's.
  for (auto [token, scopes, want] : {std::tuple<const char*, const char*, size_t>{"qf-folder", "read,root:Files://sub", 0},
                                     {"qf-storage", "read,root:Files://", 1}}) {
    sql("INSERT INTO api_tokens (user_id, label, token_hash, scopes, kind) VALUES (?, 't', ?, ?, 'user')",
        {std::to_string(bobID_), crypto::Sha256Hex(token), scopes});
    auto a = call("Authorization: Bearer " + std::string(token) + "\r\n", "", "GET", "/api/files/quota/storages");
    ASSERT_EQ(a.status, 200) << scopes << ": " << a.body;
    ASSERT_TRUE(a.doc()["storages"].is_array()) << a.body;
    ASSERT_EQ(a.doc()["storages"].size(), want) << scopes << ": " << a.body;
    if (want == 1) {
      EXPECT_EQ(a.doc()["storages"][0]["name"], "Files");
    }
  }
}

}  // namespace

// Protocol credentials against the real executable: a signed-in person
// mints S3 access keys (secret shown once), registers SSH keys and makes
// NFS exports; bad requests (exports that could never be mounted among
// them) get their refusals; switching off and deleting
// work on the caller's own credentials only; a token never makes a
// credential wider than itself; without a secret key no S3 key is minted.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include <nlohmann/json.hpp>

#include "lib/crypto/hash.h"
#include "support/catalogue_sql.h"
#include "support/tavmo_proc.h"

namespace {

namespace testproc = tavmo::testproc;
using nlohmann::json;
using testproc::Answer;
using testproc::Send;

constexpr const char* kKeysAdminPassword = "a long admin password";
constexpr const char* kKeysEd25519 =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIPLRQECZwoEig1+ETmPUBzAeRC8DHk35Y/KmDBL+DaUZ me@laptop";

class KeysTavmo : public testproc::Process {
 public:
  explicit KeysTavmo(bool secret_key, std::vector<std::string> more = {})
      : Process(TAVMO_BIN, testproc::Options{Env(secret_key, std::move(more)), {"serve"}, "protokeys", std::nullopt}) {}

  static std::vector<std::string> Env(bool secret_key, std::vector<std::string> more) {
    std::vector<std::string> env{"TAVMO_ADMIN_EMAIL=root@example.test",
                                 std::string("TAVMO_ADMIN_PASSWORD=") + kKeysAdminPassword};
    if (secret_key) env.push_back("TAVMO_SECRET_KEY=protocol keys test key of 32 bytes");
    env.insert(env.end(), more.begin(), more.end());
    return env;
  }

  // Signs the administrator in; the cookie header for later requests.
  std::string SignIn() {
    Answer a = Send(port(), "POST", "/api/auth/login", "Content-Type: application/json\r\n",
                    json{{"email", "root@example.test"}, {"password", kKeysAdminPassword}}.dump());
    if (a.status != 200) return "";
    return "Cookie: tavmo_session=" + json::parse(a.body)["token"].get<std::string>() + "\r\n";
  }
  std::string SQL(const std::string& stmt) { return testproc::CatalogueSQL(data() / "instance.sqlite", stmt); }
};

Answer keysCall(KeysTavmo& t, const std::string& who, const std::string& method, const std::string& path,
                const json& body = nullptr) {
  std::string text = body.is_null() ? "" : body.dump();
  return Send(t.port(), method, path, who + (text.empty() ? "" : "Content-Type: application/json\r\n"), text);
}

json keysBody(const Answer& a) {
  json j = json::parse(a.body, nullptr, false);
  return j.is_discarded() ? json() : j;
}

TEST(ProtocolKeys, S3KeysAreShownOnceAndOwned) {
  KeysTavmo t(true);
  ASSERT_TRUE(t.WaitReady()) << t.Log();
  std::string admin = t.SignIn();
  ASSERT_FALSE(admin.empty()) << t.Log();

  Answer made = keysCall(t, admin, "POST", "/api/auth/s3-keys", json::object());
  ASSERT_EQ(made.status, 201) << made.body;
  json m = keysBody(made);
  std::string id = m["key"]["access_key_id"];
  std::string secret = m["secret"];
  EXPECT_TRUE(std::regex_match(id, std::regex("^TVM[A-Z2-7]{17}$"))) << id;
  EXPECT_EQ(secret.size(), 40u);
  EXPECT_TRUE(m["path_style"].get<bool>());
  EXPECT_TRUE(m["endpoint"].get<std::string>().ends_with("/s3")) << m["endpoint"];
  EXPECT_FALSE(m["key"].contains("secret_enc"));

  Answer list = keysCall(t, admin, "GET", "/api/auth/s3-keys");
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(list.body.find(secret), std::string::npos) << "the secret is shown once";
  ASSERT_EQ(keysBody(list)["keys"].size(), 1u);
  EXPECT_EQ(keysBody(list)["keys"][0]["access_key_id"], id);

  Answer widened = keysCall(t, admin, "POST", "/api/auth/s3-keys", {{"prefix", "a"}});
  EXPECT_EQ(widened.status, 400);
  EXPECT_EQ(keysBody(widened)["error"],
            "protocolauth: an access key may narrow its parent's scope, never widen it: a prefix needs a bucket");
  EXPECT_EQ(keysCall(t, admin, "POST", "/api/auth/s3-keys", {{"bucket", 7}}).status, 400);

  std::string rowID = std::to_string(m["key"]["id"].get<int64_t>());
  Answer off = keysCall(t, admin, "POST", "/api/auth/s3-keys/" + rowID + "/state", {{"disabled", true}});
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_TRUE(keysBody(off)["key"].contains("disabled_at"));
  Answer on = keysCall(t, admin, "POST", "/api/auth/s3-keys/" + rowID + "/state", {{"disabled", false}});
  EXPECT_FALSE(keysBody(on)["key"].contains("disabled_at")) << on.body;
  EXPECT_EQ(keysCall(t, admin, "POST", "/api/auth/s3-keys/x/state", {{"disabled", true}}).status, 400);

  // Someone else's key is not there for the caller.
  ASSERT_EQ(t.SQL("INSERT INTO users (email, password_hash, role) VALUES ('other@example.test', '', 'user')"), "");
  ASSERT_EQ(t.SQL("UPDATE s3_access_keys SET user_id=(SELECT id FROM users WHERE email='other@example.test')"), "");
  Answer foreign = keysCall(t, admin, "DELETE", "/api/auth/s3-keys/" + rowID);
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(keysBody(foreign)["error"], "no such access key");
  ASSERT_EQ(t.SQL("UPDATE s3_access_keys SET user_id=(SELECT id FROM users WHERE email='root@example.test')"), "");
  EXPECT_EQ(keysCall(t, admin, "DELETE", "/api/auth/s3-keys/" + rowID).status, 204);
  EXPECT_TRUE(keysBody(keysCall(t, admin, "GET", "/api/auth/s3-keys"))["keys"].empty());
  EXPECT_EQ(keysCall(t, admin, "GET", "/api/auth/s3-keys").status, 200);
  EXPECT_EQ(keysCall(t, "", "GET", "/api/auth/s3-keys").status, 401);
}

TEST(ProtocolKeys, SSHKeysAndExports) {
  KeysTavmo t(true);
  ASSERT_TRUE(t.WaitReady()) << t.Log();
  std::string admin = t.SignIn();
  ASSERT_FALSE(admin.empty()) << t.Log();

  Answer key = keysCall(t, admin, "POST", "/api/auth/ssh-keys", {{"key", kKeysEd25519}});
  ASSERT_EQ(key.status, 201) << key.body;
  EXPECT_EQ(keysBody(key)["key"]["name"], "me@laptop");
  EXPECT_EQ(keysBody(key)["key"]["fingerprint"], "ibZu1WsWnzJXaq5lxcY+y2jLitRZwpdTSUGQEM3AY0s");
  Answer twice = keysCall(t, admin, "POST", "/api/auth/ssh-keys", {{"key", kKeysEd25519}, {"name", "again"}});
  EXPECT_EQ(twice.status, 409);
  EXPECT_EQ(keysBody(twice)["error"], "that key cannot be registered; it may already be in use");
  Answer options = keysCall(t, admin, "POST", "/api/auth/ssh-keys", {{"key", std::string("no-pty ") + kKeysEd25519}});
  EXPECT_EQ(options.status, 400);
  EXPECT_EQ(keysBody(options)["error"],
            "the line must start with the key type, with no authorized_keys options in front of it");
  Answer keys = keysCall(t, admin, "GET", "/api/auth/ssh-keys");
  ASSERT_EQ(keys.status, 200) << keys.body;
  json k = keysBody(keys);
  EXPECT_EQ(k["login"], "admin");
  EXPECT_EQ(k["port"], 2022);
  EXPECT_EQ(k["ftps"]["pasv_min"], 30000);
  EXPECT_EQ(k["webdav"]["enabled"], true);
  ASSERT_EQ(k["keys"].size(), 1u);
  std::string keyID = std::to_string(k["keys"][0]["id"].get<int64_t>());
  EXPECT_EQ(keysCall(t, admin, "DELETE", "/api/auth/ssh-keys/" + keyID).status, 204);
  EXPECT_TRUE(keysBody(keysCall(t, admin, "GET", "/api/auth/ssh-keys"))["keys"].empty());
  EXPECT_EQ(keysBody(keysCall(t, admin, "DELETE", "/api/auth/ssh-keys/" + keyID))["error"], "no such key");

  Answer bad = keysCall(t, admin, "POST", "/api/auth/nfs-exports", {{"allow_cidrs", "10.0.0.300"}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_NE(keysBody(bad)["error"].get<std::string>().find("\"10.0.0.300\""), std::string::npos) << bad.body;
  // Exports that could never be mounted are refused with their reason.
  std::filesystem::path media = t.dir() / "media";
  std::filesystem::create_directories(media / "films");
  ASSERT_EQ(t.SQL("INSERT INTO storages (name, driver, mount_path, config_json, enabled) VALUES ('media', 'local', "
                  "'/media', '{\"path\":\"" + media.string() + "\"}', 1)"),
            "");
  struct {
    json body;
    std::string why;
  } unusable[] = {
      {{{"storage", "nowhere"}}, "no storage is named \"nowhere\""},
      {{{"storage", "media"}, {"prefix", "no/such/folder"}}, "the storage \"media\" has no folder \"no/such/folder\""},
      {{{"storage", "media"}, {"prefix", "../.."}}, "the prefix \"../..\" holds an empty, \".\" or \"..\" segment"},
      {{{"storage", "media"}, {"expires_at", "2001-01-01T00:00:00Z"}}, "the expiry lies in the past"},
  };
  for (const auto& c : unusable) {
    Answer a = keysCall(t, admin, "POST", "/api/auth/nfs-exports", c.body);
    EXPECT_EQ(a.status, 400) << c.why << ": " << a.body;
    EXPECT_NE(keysBody(a)["error"].get<std::string>().find(c.why), std::string::npos) << a.body;
  }
  EXPECT_TRUE(keysBody(keysCall(t, admin, "GET", "/api/auth/nfs-exports"))["exports"].empty());
  Answer films = keysCall(t, admin, "POST", "/api/auth/nfs-exports", {{"storage", "media"}, {"prefix", "/films/"}});
  EXPECT_EQ(films.status, 201) << films.body;

  Answer exp = keysCall(t, admin, "POST", "/api/auth/nfs-exports",
                        {{"label", "nas"}, {"storage", "media"}, {"allow_cidrs", "10.0.0.0/8"}, {"read_only", true}});
  ASSERT_EQ(exp.status, 201) << exp.body;
  std::string path = keysBody(exp)["path"];
  EXPECT_TRUE(std::regex_match(path, std::regex("^/x/[0-9a-f]{64}$"))) << path;
  EXPECT_TRUE(keysBody(exp)["export"]["read_only"].get<bool>());
  Answer exports = keysCall(t, admin, "GET", "/api/auth/nfs-exports");
  EXPECT_EQ(exports.body.find(path.substr(3)), std::string::npos) << "the mount path is shown once";
  EXPECT_EQ(keysBody(exports)["port"], 2049);
}

TEST(ProtocolKeys, TokensNeverMakeWiderCredentials) {
  KeysTavmo t(true);
  ASSERT_TRUE(t.WaitReady()) << t.Log();
  std::string admin = t.SignIn();
  ASSERT_FALSE(admin.empty()) << t.Log();
  auto issue = [&](const std::string& text, const std::string& scopes, const std::string& extra) {
    return t.SQL("INSERT INTO api_tokens (user_id, label, token_hash, scopes, kind" + std::string(extra.empty() ? "" : ", expires_at") +
                 ") SELECT id, 'cli', '" + tavmo::crypto::Sha256Hex(text) + "', '" + scopes + "', 'user'" +
                 (extra.empty() ? "" : ", '" + extra + "'") + " FROM users WHERE email='root@example.test'");
  };
  ASSERT_EQ(issue("tok-expiring", "read,write,delete", "2999-01-01 00:00:00"), "");
  ASSERT_EQ(issue("tok-whole", "read,write,delete", ""), "");
  std::string expiring = "X-Tavmo-Token: tok-expiring\r\n";

  Answer ssh = keysCall(t, expiring, "POST", "/api/auth/ssh-keys", {{"key", kKeysEd25519}});
  EXPECT_EQ(ssh.status, 403) << ssh.body;
  EXPECT_EQ(keysBody(ssh)["reason"], "token_ceiling");
  EXPECT_EQ(keysCall(t, "X-Tavmo-Token: tok-whole\r\n", "POST", "/api/auth/ssh-keys", {{"key", kKeysEd25519}}).status,
            201);

  std::string expiringID = t.SQL("SELECT id FROM api_tokens WHERE label='cli' AND expires_at IS NOT NULL");
  std::string wholeID = t.SQL("SELECT id FROM api_tokens WHERE label='cli' AND expires_at IS NULL");
  Answer bound = keysCall(t, expiring, "POST", "/api/auth/s3-keys", json::object());
  ASSERT_EQ(bound.status, 201) << bound.body;
  EXPECT_EQ(std::to_string(keysBody(bound)["key"]["api_token_id"].get<int64_t>()), expiringID);
  Answer other = keysCall(t, expiring, "POST", "/api/auth/s3-keys", {{"api_token_id", std::stoll(wholeID)}});
  EXPECT_EQ(other.status, 403);
  EXPECT_NE(keysBody(other)["error"].get<std::string>().find("a key may only inherit from the token that creates it"),
            std::string::npos);

  ASSERT_EQ(t.SQL("INSERT INTO users (email, password_hash, role) VALUES ('other@example.test', '', 'user')"), "");
  ASSERT_EQ(t.SQL("INSERT INTO api_tokens (user_id, label, token_hash, scopes, kind) SELECT id, 'theirs', 'h', 'read', "
                  "'user' FROM users WHERE email='other@example.test'"),
            "");
  std::string theirs = t.SQL("SELECT id FROM api_tokens WHERE label='theirs'");
  Answer foreign = keysCall(t, admin, "POST", "/api/auth/nfs-exports", {{"api_token_id", std::stoll(theirs)}});
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(keysBody(foreign)["error"], "no such API token");
}

// The list of SSH keys tells the page which doors are open: SFTP, FTPS
// and WebDAV each as configured.
TEST(ProtocolKeys, TheKeyListTellsWhichDoorsAreOpen) {
  struct Case {
    std::vector<std::string> env;
    bool sftp, ftps, webdav;
  } cases[] = {
      {{"TAVMO_DAV=0"}, false, false, false},
      {{"TAVMO_SFTP=1", "TAVMO_SFTP_ADDR=127.0.0.1:0", "TAVMO_FTPS=1", "TAVMO_FTPS_ADDR=127.0.0.1:0"}, true, true, true},
  };
  for (const auto& c : cases) {
    KeysTavmo t(false, c.env);
    ASSERT_TRUE(t.WaitReady()) << t.Log();
    std::string admin = t.SignIn();
    ASSERT_FALSE(admin.empty()) << t.Log();
    json k = keysBody(keysCall(t, admin, "GET", "/api/auth/ssh-keys"));
    EXPECT_EQ(k["enabled"], c.sftp) << c.env[0];
    EXPECT_EQ(k["ftps"]["enabled"], c.ftps) << c.env[0];
    EXPECT_EQ(k["webdav"]["enabled"], c.webdav) << c.env[0];
    // What the answer says is what WebDAV does: 404 when it is off, a
    // sign-in question when it is on.
    EXPECT_EQ(Send(t.port(), "PROPFIND", "/dav/", "Depth: 0\r\n", "").status, c.webdav ? 401 : 404) << c.env[0];
  }
}

// Without TAVMO_PUBLIC_URL an answer names the address its request was
// sent to; a Host that is no address gives the listen address.
TEST(ProtocolKeys, AnswersNameTheAddressOfTheirRequest) {
  KeysTavmo t(true);
  ASSERT_TRUE(t.WaitReady()) << t.Log();
  std::string admin = t.SignIn();
  ASSERT_FALSE(admin.empty()) << t.Log();
  const std::string own = "127.0.0.1:" + std::to_string(t.port());
  Answer made = keysCall(t, admin, "POST", "/api/auth/s3-keys", json::object());
  ASSERT_EQ(made.status, 201) << made.body;
  EXPECT_EQ(keysBody(made)["endpoint"], "http://" + own + "/s3");
  ASSERT_EQ(keysCall(t, admin, "POST", "/api/auth/nfs-exports", json::object()).status, 201);

  struct Case {
    std::string host, endpoint, bare;
  } cases[] = {
      {own, "http://" + own + "/s3", "127.0.0.1"},
      {"localhost:" + std::to_string(t.port()), "http://localhost:" + std::to_string(t.port()) + "/s3", "localhost"},
      {"evil.example", "http://evil.example/s3", "evil.example"},
      {"evil.example:0", "http://" + own + "/s3", "127.0.0.1"},
  };
  for (const auto& c : cases) {
    Answer s3 = testproc::SendAs(t.port(), c.host, "GET", "/api/auth/s3-keys", admin);
    ASSERT_EQ(s3.status, 200) << c.host << " " << s3.body;
    EXPECT_EQ(keysBody(s3)["endpoint"], c.endpoint) << c.host;
    Answer ssh = testproc::SendAs(t.port(), c.host, "GET", "/api/auth/ssh-keys", admin);
    ASSERT_EQ(ssh.status, 200) << c.host << " " << ssh.body;
    EXPECT_EQ(keysBody(ssh)["host"], c.bare) << c.host;
    EXPECT_EQ(keysBody(ssh)["ftps"]["host"], c.bare) << c.host;
    Answer nfs = testproc::SendAs(t.port(), c.host, "GET", "/api/auth/nfs-exports", admin);
    ASSERT_EQ(nfs.status, 200) << c.host << " " << nfs.body;
    EXPECT_EQ(keysBody(nfs)["host"], c.bare) << c.host;
  }
}

TEST(ProtocolKeys, NoSecretKeyNoS3KeysNorTwoFactor) {
  KeysTavmo t(false);
  ASSERT_TRUE(t.WaitReady()) << t.Log();
  std::string admin = t.SignIn();
  ASSERT_FALSE(admin.empty()) << t.Log();
  Answer a = keysCall(t, admin, "POST", "/api/auth/s3-keys", json::object());
  EXPECT_EQ(a.status, 503) << a.body;
  EXPECT_EQ(keysBody(a)["error"], "no_secret_key");
  EXPECT_EQ(keysBody(a)["admin_hint"],
            "Set TAVMO_SECRET_KEY or TAVMO_SECRET_KEY_FILE on the server and restart tavmo to issue access keys.");
  // NFS exports need no secret key.
  EXPECT_EQ(keysCall(t, admin, "POST", "/api/auth/nfs-exports", json::object()).status, 201);
  // Nor does two-factor enrolment get further than its coded refusal.
  Answer totp = keysCall(t, admin, "POST", "/api/auth/totp/enroll", json::object());
  EXPECT_EQ(totp.status, 503) << totp.body;
  EXPECT_EQ(keysBody(totp)["error"], "no_secret_key");
  EXPECT_TRUE(keysBody(totp)["message"].is_string()) << totp.body;
  EXPECT_EQ(t.SQL("SELECT COUNT(*) FROM users WHERE totp_pending_secret <> ''"), "0");
  // The start says once, as a warning naming the settings, what stays
  // off; a missing key is no error.
  std::string log = t.Log();
  const std::string off =
      "level=WARN msg=\"server: two-factor sign-in, S3 access keys, push notifications and sealed storage passwords "
      "and keys are off until a secret key is set (TAVMO_SECRET_KEY or TAVMO_SECRET_KEY_FILE)\"";
  size_t at = log.find(off);
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_EQ(log.find("secret key", at + off.size()), std::string::npos) << log;
  EXPECT_EQ(log.find("level=ERROR"), std::string::npos) << log;
}

}  // namespace

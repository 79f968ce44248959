// The trusted stores of the administration in the real executable against
// the project's test app store (scripts/store-peer-private.sh): trusting a
// store only with the fingerprint lines it publishes (a refused approval
// writes nothing), the audit row and the build keys it records, the list,
// the guards of an API token and of apps turned off, the removal, a store
// whose keys change, and stores the configuration trusts.
//
// test-peer: store
#include <stdlib.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/admin_exe.h"
#include "support/store_suite.h"
#include "support/token_rows.h"

namespace tavmo {
namespace {

using nlohmann::json;

constexpr char kEmail[] = "root@stores.test";
constexpr char kToken[] = "tvk_store_admin_token_0123456789abcdef";
constexpr char kStores[] = "/api/admin/app-plugins/stores";

class AppStoreAdminExe : public testproc::StoreSuite<testproc::AdminExe> {
 protected:
  AppStoreAdminExe() : StoreSuite("appstore_admin", kEmail, {"TAVMO_PLUGIN_LOOPBACK_SOURCES=1"}) {}
  json publishedKeys() const override {
    return json::array({{{"id", "k1"}, {"use", "index"}, {"status", "active"}},
                        {{"id", "a1"}, {"use", "artifact"}, {"status", "active"}}});
  }
  void StartServer(const std::vector<std::string>& more = {}) {
    std::vector<std::string> env = {"SSL_CERT_FILE=" + peer_->bundle()};
    env.insert(env.end(), more.begin(), more.end());
    Start(env);
  }
  reply withToken(const std::string& method, const std::string& path, const json& body = nullptr) {
    auto a = testproc::SendJSON(proc->port(), method, path, std::string("Authorization: Bearer ") + kToken + "\r\n",
                                body);
    return {a.status, json::parse(a.body, nullptr, false), a.body};
  }
  std::string trustRows() { return sql("SELECT count(*) FROM app_store_state WHERE state_key LIKE 'trust:%'"); }
};

TEST_F(AppStoreAdminExe, TrustListRemoveAndTheStoresKeyChanges) {
  StartServer();
  const std::string k1 = fingerprint("index", "k1");

  // No lines, then a wrong line: nothing is written either time.
  reply none = call("POST", kStores, {{"store", O}, {"fingerprints", json::array()}});
  EXPECT_EQ(none.status, 400) << none.text;
  EXPECT_EQ(none.body["error"], "bad_request");
  EXPECT_EQ(none.body["message"], "Name the keys you were shown (their fingerprints) to trust a store.");
  reply wrong = call("POST", kStores, {{"store", O}, {"fingerprints", {"index:k1:" + std::string(64, '0')}}});
  EXPECT_EQ(wrong.status, 409) << wrong.text;
  EXPECT_EQ(wrong.body["error"], "store_key_changed");
  EXPECT_EQ(wrong.body["detail"]["fingerprints"], json::array({k1})) << wrong.text;
  EXPECT_EQ(wrong.body["detail"]["store"], O);
  EXPECT_FALSE(wrong.body["detail"].contains("previous_keys"));
  EXPECT_EQ(trustRows(), "0");

  // The right line.
  reply trusted = call("POST", kStores, {{"store", O}, {"fingerprints", {k1}}});
  ASSERT_EQ(trusted.status, 200) << trusted.text;
  EXPECT_EQ(trusted.body["origin"], O);
  EXPECT_EQ(trusted.body["source"], "admin");
  EXPECT_EQ(trusted.body["approved_by_name"], kEmail);
  ASSERT_EQ(trusted.body["keys"].size(), 1u) << trusted.text;
  EXPECT_EQ(trusted.body["keys"][0]["id"], "k1");
  EXPECT_EQ(trusted.body["keys"][0]["use"], "index");
  EXPECT_EQ("index:k1:" + trusted.body["keys"][0]["fingerprint"].get<std::string>(), k1);
  EXPECT_EQ(sql("SELECT count(*) FROM audit_log WHERE action = 'app_store.trust'"), "1");
  std::string build = sql("SELECT state_value FROM app_store_state WHERE state_key = 'buildkeys:" + O + "'");
  EXPECT_NE(build.find(hexOf("a1")), std::string::npos) << build;

  // Listed for a signed-in administrator, refused to an API token.
  reply list = call("GET", kStores);
  ASSERT_EQ(list.status, 200) << list.text;
  ASSERT_EQ(list.body["stores"].size(), 1u) << list.text;
  EXPECT_EQ(list.body["stores"][0]["origin"], O);
  EXPECT_EQ(list.body["stores"][0]["source"], "admin");
  sql(testproc::AdminTokenRow(kEmail, kToken));
  reply token = withToken("GET", kStores);
  EXPECT_EQ(token.status, 403) << token.text;
  EXPECT_EQ(token.body["error"], "session_required");
  EXPECT_EQ(token.body["detail"], "listing the trusted stores");
  reply tokenTrust = withToken("POST", kStores, {{"store", O}, {"fingerprints", {k1}}});
  EXPECT_EQ(tokenTrust.status, 403) << tokenTrust.text;
  EXPECT_EQ(tokenTrust.body["detail"], "trusting a store");

  // The store publishes a next key: trusting again shows what changed and
  // which keys were trusted before, and writes nothing until approved.
  keys = peer_->Keys(json::array({{{"id", "k1"}, {"use", "index"}, {"status", "active"}, {"seed", keys["keys"][0]["seed"]}},
                                  {{"id", "k2"}, {"use", "index"}, {"status", "next"}},
                                  {{"id", "a1"}, {"use", "artifact"}, {"seed", keys["keys"][1]["seed"]}}}));
  const std::string k2 = fingerprint("index", "k2");
  const std::string stored = sql("SELECT state_value FROM app_store_state WHERE state_key = 'trust:" + O + "'");
  reply changed = call("POST", kStores, {{"store", O}, {"fingerprints", {"-"}}});
  EXPECT_EQ(changed.status, 409) << changed.text;
  EXPECT_EQ(changed.body["error"], "store_key_changed");
  EXPECT_EQ(changed.body["detail"]["fingerprints"], json::array({k1, k2})) << changed.text;
  ASSERT_EQ(changed.body["detail"]["previous_keys"].size(), 1u) << changed.text;
  EXPECT_EQ(changed.body["detail"]["previous_keys"][0]["id"], "k1");
  EXPECT_EQ(sql("SELECT state_value FROM app_store_state WHERE state_key = 'trust:" + O + "'"), stored);
  reply again = call("POST", kStores, {{"store", O}, {"fingerprints", {k2, k1}}});
  ASSERT_EQ(again.status, 200) << again.text;
  EXPECT_EQ(again.body["keys"].size(), 2u);
  EXPECT_EQ(sql("SELECT count(*) FROM audit_log WHERE action = 'app_store.trust'"), "2");

  // Removed once; a second time there is nothing to remove.
  reply gone = call("DELETE", std::string(kStores) + "?store=" + O);
  EXPECT_EQ(gone.status, 204) << gone.text;
  EXPECT_EQ(trustRows(), "0");
  reply twice = call("DELETE", std::string(kStores) + "?store=" + O);
  EXPECT_EQ(twice.status, 404) << twice.text;
  EXPECT_EQ(twice.body["error"], "not_found");
  EXPECT_EQ(twice.body["message"], "There is nothing to remove: this store is not trusted or connected here.");
  reply nameless = call("DELETE", kStores);
  EXPECT_EQ(nameless.status, 400) << nameless.text;
  EXPECT_EQ(nameless.body["error"], "store_invalid");
  EXPECT_EQ(sql("SELECT count(*) FROM audit_log WHERE action = 'app_store.untrust'"), "1");
}

TEST_F(AppStoreAdminExe, StoresTheConfigurationTrusts) {
  const std::string hex = hexOf("k1");
  StartServer({"TAVMO_APP_STORE_URLS=" + O, "TAVMO_APP_STORE_KEYS=" + hex});
  reply list = call("GET", kStores);
  ASSERT_EQ(list.status, 200) << list.text;
  ASSERT_EQ(list.body["stores"].size(), 1u) << list.text;
  EXPECT_EQ(list.body["stores"][0]["origin"], O);
  EXPECT_EQ(list.body["stores"][0]["source"], "config");
  EXPECT_EQ(list.body["stores"][0]["approved_at"], "0001-01-01T00:00:00Z");

  reply own = call("POST", kStores, {{"store", O}, {"fingerprints", {fingerprint("index", "k1")}}});
  EXPECT_EQ(own.status, 400) << own.text;
  EXPECT_EQ(own.body["error"], "store_invalid");
  EXPECT_TRUE(own.body["message"].get<std::string>().starts_with(
      O + " is trusted by configuration (TAVMO_APP_STORE_URLS); its keys are TAVMO_APP_STORE_KEYS"))
      << own.text;
  reply drop = call("DELETE", std::string(kStores) + "?store=" + O);
  EXPECT_EQ(drop.status, 400) << drop.text;
  EXPECT_EQ(drop.body["detail"]["configured"], true);

  // The list is an allow list: no other store is trusted, not even after
  // comparing.
  reply other = call("POST", kStores, {{"store", "https://localhost:1"}, {"fingerprints", {"index:k1:x"}}});
  EXPECT_EQ(other.status, 403) << other.text;
  EXPECT_EQ(other.body["error"], "store_not_allowed");
  EXPECT_EQ(trustRows(), "0");
}

TEST_F(AppStoreAdminExe, AppsTurnedOff) {
  StartServer({"TAVMO_APP_PLUGINS_DISABLED=1"});
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", kStores}, {"POST", kStores}, {"DELETE", std::string(kStores) + "?store=" + O}}) {
    reply off = call(method, path, method == "POST" ? json{{"store", O}, {"fingerprints", {"x"}}} : json(nullptr));
    EXPECT_EQ(off.status, 503) << method << " " << off.text;
    EXPECT_EQ(off.body["error"], "app_plugins_disabled");
    EXPECT_EQ(off.body["message"], "Apps are turned off on this server.");
  }
}

}  // namespace
}  // namespace tavmo

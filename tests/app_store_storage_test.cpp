// Storage plug-ins installed from a store's install link, in the real
// executable against the project's test app store
// (scripts/store-peer-private.sh): the peer publishes the reference
// plug-in's builds and feed on its release host and signs the link and the
// builds; the review names this machine's platform, warns first that the
// plug-in is a native program and says how the build is signed; the
// install runs it, records where it came from, tells the store and audits
// it; a feed changed after the store signed, a link for the installed
// version, one without a build for this platform, signatures no trusted key
// verifies and storage plug-ins turned off are refused in words; a failed
// install gives its review back for another try.
//
// test-peer: store
#include <sys/utsname.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "base/testdir.h"
#include "lib/crypto/hash.h"
#include "support/admin_exe.h"
#include "support/reference_plugin.h"
#include "support/store_suite.h"

namespace tavmo {
namespace {

using nlohmann::json;

constexpr char kIntent[] = "/api/admin/app-plugins/store-intent";
constexpr char kInstall[] = "/api/admin/app-plugins/store-intent/install";

// This machine's platform key, worked out here as a build names it.
std::string machinePlatform() {
  struct utsname u {};
  ::uname(&u);
  std::string arch = u.machine;
  if (arch == "x86_64") arch = "amd64";
  if (arch == "aarch64") arch = "arm64";
  return "linux/" + arch;
}

// A store's token and token id for a link the test names.
std::string tokenOf(const std::string& name) { return "tok-" + name + "-00000000"; }
std::string tokenIDOf(const std::string& name) { return crypto::Sha256Hex("id " + name).substr(0, 16); }

class AppStoreStorageExe : public testproc::StoreSuite<testproc::AdminExe> {
 protected:
  AppStoreStorageExe()
      : StoreSuite("appstore_storage", "root@storage-links.test", {"TAVMO_PLUGIN_LOOPBACK_SOURCES=1"}) {}
  json publishedKeys() const override {
    return json::array({{{"id", "k1"}, {"use", "index"}, {"status", "active"}},
                        {{"id", "a1"}, {"use", "artifact"}, {"status", "active"}}});
  }
  void StartServer(const std::vector<std::string>& more = {}) {
    std::vector<std::string> env = {"SSL_CERT_FILE=" + peer_->bundle(),
                                    "TAVMO_SECRET_KEY=app-store-storage-test-secret-0123456789"};
    env.insert(env.end(), more.begin(), more.end());
    Start(env);
    own = "http://127.0.0.1:" + std::to_string(proc->port());
  }
  // A storage link of the reference plug-in at version for the given
  // platforms (this machine's by default).
  json link(const std::string& token, const std::string& version, json more = json::object(),
            std::vector<std::string> platforms = {}) {
    if (platforms.empty()) platforms = {platform};
    json builds = json::object();
    for (const auto& p : platforms) builds[p] = base::Base64Encode(testproc::ReferencePluginAt(version));
    json spec{{"token", tokenOf(token)}, {"token_id", tokenIDOf(token)}, {"key_id", "k1"}, {"artifact_key", "a1"},
              {"app", "s3x"},     {"version", version},         {"repo", "acme/s3x"}, {"tavmo_origin", own},
              {"builds", builds}, {"conformance", {{"platform", platform}, {"tavmo", "0.50.0"}, {"verified", true},
                                                   {"passed", 12}, {"failed", 0}, {"skipped", 3}, {"driver", "s3x"},
                                                   {"capabilities", {"delete", "write", "range"}}}}};
    spec.update(more);
    json made = peer_->Control("POST", "/_peer/storage-link", spec);
    EXPECT_TRUE(made.is_object()) << "the peer made no storage link";
    return made;
  }
  reply review(const std::string& token) { return call("POST", kIntent, {{"store", O}, {"token", tokenOf(token)}}); }
  // Uploads the reference plug-in at version as s3x with curl, the way an
  // operator does; the answer's status code.
  std::string uploadByHand(const std::string& version) {
    std::string upload = work.string() + "/s3x";
    {
      std::ofstream f(upload);
      f << testproc::ReferencePluginAt(version);
    }
    std::string cmd = "curl -sS -o /dev/null -w '%{http_code}' -H '" + jar.substr(0, jar.find("\r\n")) +
                      "' -F name=s3x -F version=" + version + " -F 'file=@" + upload + "' http://127.0.0.1:" +
                      std::to_string(proc->port()) + "/api/admin/plugins";
    return base::CommandOutput(cmd);
  }
  // What the plug-in list and the plug-in's own record say it was installed
  // from: the store's origin, or "" when neither names one. A record that
  // disagrees with the list fails the test.
  std::string fromStoreOf(const std::string& name) {
    reply all = call("GET", "/api/admin/plugins");
    EXPECT_EQ(all.status, 200) << all.text;
    const json plugins = all.body.is_object() ? all.body.value("plugins", json::array()) : json::array();
    for (const auto& p : plugins) {
      if (p.value("name", "") != name) continue;
      const std::string listed = p.contains("from_store") ? p["from_store"].get<std::string>() : "";
      reply one = call("GET", "/api/admin/plugins/" + std::to_string(p["id"].get<int64_t>()));
      EXPECT_EQ(one.status, 200) << one.text;
      EXPECT_EQ(one.body.is_object() && one.body.contains("from_store") ? one.body["from_store"].get<std::string>() : "",
                listed)
          << one.text;
      return listed;
    }
    ADD_FAILURE() << name << " is not in the plug-in list: " << all.text;
    return "";
  }

  std::string own;
  const std::string platform = machinePlatform();
};

TEST_F(AppStoreStorageExe, ReviewedInstalledAndRecorded) {
  StartServer();
  trustStore();
  json made = link("first", "1.0.0");
  reply r = review("first");
  ASSERT_EQ(r.status, 200) << r.text;
  const json& sr = r.body["storage_review"];
  EXPECT_EQ(sr["name"], "s3x");
  EXPECT_EQ(sr["version"], "1.0.0");
  EXPECT_EQ(sr["platform"], platform);
  EXPECT_EQ(sr["platforms"], json::array({platform}));
  EXPECT_EQ(sr["sha256"], made["binaries"][platform]["sha256"]);
  EXPECT_EQ(sr["url"], made["binaries"][platform]["url"]);
  EXPECT_EQ(sr["size"], made["binaries"][platform]["size"]);
  EXPECT_EQ(sr["feed_url"], made["feed_url"]);
  EXPECT_EQ(sr["source"], "acme/s3x");
  EXPECT_EQ(sr["can_install"], true);
  ASSERT_GE(sr["notices"].size(), 4u) << r.text;
  EXPECT_EQ(sr["notices"][0]["level"], "warning");
  EXPECT_EQ(sr["notices"][0]["text"],
            "s3x is a program that runs on this server with tavmo's own rights, outside any sandbox, and it is handed "
            "the credentials of every storage made on it. Install it only if you trust its publisher (acme/s3x).");
  EXPECT_EQ(sr["notices"][1]["text"],
            O + " ran the conformance probes of tavmo 0.50.0 on the " + platform + " build: 12 passed, 3 not declared.");
  // Without trusted keys the store's signature is kept, not checked.
  EXPECT_EQ(sr["signature"], json({{"store_signed", true}, {"publisher_signed", false}, {"required", false},
                                   {"verifies", false}}));
  EXPECT_EQ(sr["notices"].back()["text"],
            "The store signed this build. This server does not require signed plugins (TAVMO_PLUGIN_TRUSTED_KEYS is "
            "empty), so the signature is kept with the plugin and checked from the day trusted keys are set.");
  // The capabilities in the review's order, in words.
  EXPECT_EQ(sr["capabilities"], json::parse(R"([{"id":"write","label":"writing"},{"id":"delete","label":"deleting"},
                                               {"id":"range","label":"ranged reads"}])"));
  EXPECT_EQ(r.body["intent"]["kind"], "storage");
  EXPECT_FALSE(r.body.contains("upgrade_of"));
  EXPECT_EQ(sql("SELECT count(*) FROM plugins"), "0");

  reply in = call("POST", kInstall, {{"handle", r.body["handle"]}});
  ASSERT_EQ(in.status, 201) << in.text;
  EXPECT_EQ(in.body["kind"], "storage");
  EXPECT_EQ(in.body["plugin"]["name"], "s3x");
  EXPECT_EQ(in.body["plugin"]["state"], "running") << in.text;
  EXPECT_EQ(sql("SELECT source FROM plugins WHERE name='s3x'"), "acme/s3x");
  EXPECT_EQ(sql("SELECT count(*) FROM app_store_state WHERE state_key='source:storage:s3x'"), "1");
  EXPECT_EQ(sql("SELECT count(*) FROM app_store_state WHERE state_key='intent:" + O + "/" + tokenIDOf("first") + "'"), "1");
  EXPECT_EQ(sql("SELECT target_type FROM audit_log WHERE action='app_store.install'"), "plugin");
  // The plug-in's record names the store it came from.
  EXPECT_EQ(fromStoreOf("s3x"), O);
  json completions = peer_->Control("GET", "/_peer/completions");
  ASSERT_TRUE(completions.is_array() && completions.size() == 1) << completions.dump();
  EXPECT_NE(completions[0]["body"].get<std::string>().find("\"result\":\"installed\""), std::string::npos)
      << completions.dump();
  // The handle is spent.
  reply again = call("POST", kInstall, {{"handle", r.body["handle"]}});
  EXPECT_EQ(again.status, 404) << again.text;

  // A link for the installed version goes nowhere; a newer one upgrades.
  link("same", "1.0.0");
  reply same = review("same");
  EXPECT_EQ(same.status, 409) << same.text;
  EXPECT_EQ(same.body["error"], "intent_version_rollback");
  EXPECT_EQ(same.body["message"],
            "s3x 1.0.0 is installed; the link is for 1.0.0, which is not newer. A store link installs or upgrades, "
            "never goes back.");
  EXPECT_EQ(same.body["detail"]["kind"], "storage");
  // A version that is no semantic version is never an upgrade.
  link("nightly", "nightly");
  reply nightly = review("nightly");
  EXPECT_EQ(nightly.body["error"], "intent_version_rollback") << nightly.text;
  link("next", "1.1.0");
  reply next = review("next");
  ASSERT_EQ(next.status, 200) << next.text;
  EXPECT_EQ(next.body["upgrade_of"]["version"], "1.0.0");
  EXPECT_EQ(next.body["upgrade_of"]["state"], "running");
  EXPECT_EQ(next.body["upgrade_of"]["repo"], "acme/s3x");
  EXPECT_EQ(next.body["upgrade_of"]["store"], O);
  reply up = call("POST", kInstall, {{"handle", next.body["handle"]}});
  ASSERT_EQ(up.status, 201) << up.text;
  EXPECT_EQ(up.body["plugin"]["state"], "running");
  EXPECT_EQ(up.body["plugin"]["version"], "1.1.0") << up.text;
  EXPECT_EQ(sql("SELECT count(*) FROM audit_log WHERE action='app_store.install'"), "2");
  // An upgrade through a link keeps the store it came from.
  EXPECT_EQ(fromStoreOf("s3x"), O);
  // Removed and uploaded again by hand, it names no store any more.
  reply gone = call("DELETE", "/api/admin/plugins/" + up.body["plugin"]["id"].dump());
  ASSERT_EQ(gone.status, 204) << gone.text;
  EXPECT_EQ(sql("SELECT count(*) FROM app_store_state WHERE state_key='source:storage:s3x'"), "0");
  ASSERT_EQ(uploadByHand("0.9.0"), "201");
  EXPECT_EQ(fromStoreOf("s3x"), "");
}

TEST_F(AppStoreStorageExe, RefusalsInWords) {
  StartServer();
  trustStore();
  // The feed changed after the store pinned it: on review and on install.
  json made = link("changed", "1.0.0");
  reply held = review("changed");
  ASSERT_EQ(held.status, 200) << held.text;
  peer_->Release(made["feed_path"], {{"text", "{\"name\":\"s3x\",\"version\":\"1.0.0\"}"}});
  reply changed = review("changed");
  EXPECT_EQ(changed.status, 409) << changed.text;
  EXPECT_EQ(changed.body["error"], "intent_pin_mismatch");
  EXPECT_EQ(changed.body["message"],
            "The release's feed is not the one " + O + " reviewed: its SHA-256 changed. Nothing was installed.");
  EXPECT_EQ(changed.body["detail"]["mismatches"][0]["field"], "manifest_sha256");
  EXPECT_EQ(changed.body["detail"]["mismatches"][0]["link"], made["feed_sha256"]);
  reply notNow = call("POST", kInstall, {{"handle", held.body["handle"]}});
  EXPECT_EQ(notNow.status, 409) << notNow.text;
  EXPECT_EQ(notNow.body["detail"]["mismatches"][0]["field"], "manifest_sha256");
  EXPECT_EQ(sql("SELECT count(*) FROM plugins"), "0");
  // The review went back: the same handle is refused the same way again.
  reply notNowAgain = call("POST", kInstall, {{"handle", held.body["handle"]}});
  EXPECT_EQ(notNowAgain.body["error"], "intent_pin_mismatch") << notNowAgain.text;

  // No build for this platform: the offered ones, sorted.
  link("elsewhere", "1.0.0", json::object(), {"windows/amd64", "darwin/arm64"});
  reply elsewhere = review("elsewhere");
  EXPECT_EQ(elsewhere.status, 409) << elsewhere.text;
  EXPECT_EQ(elsewhere.body["error"], "intent_no_build");
  EXPECT_EQ(elsewhere.body["detail"]["platforms"], json::array({"darwin/arm64", "windows/amd64"}));
  EXPECT_EQ(elsewhere.body["message"], O + " offers no build of s3x for this server (" + platform +
                                           "); it has builds for darwin/arm64, windows/amd64.");

  // What the feed says against what the link says.
  const std::string fields = "What the release's feed names (";
  struct feedCase {
    std::string name, version;
    json more;
    int status;
    std::string error, fields;
  };
  const std::vector<feedCase> cases = {
      {"v-prefix in the feed", "1.0.0", {{"feed", {{"version", "v1.0.0"}}}}, 200, "", ""},
      {"v-prefix in the link", "v1.0.0", {{"feed", {{"version", "1.0.0"}}}}, 200, "", ""},
      {"digests in upper case", "1.0.0", {{"feed_upper_sha", true}}, 200, "", ""},
      {"no name", "1.0.0", {{"feed", {{"name", ""}}}}, 409, "intent_pin_mismatch", "app"},
      {"another name and version", "1.0.0", {{"feed", {{"name", "s3y"}, {"version", "1.0.1"}}}}, 409,
       "intent_pin_mismatch", "app, version"},
      {"no build for this platform", "1.0.0", {{"feed", {{"binaries", json::object()}}}}, 409, "intent_pin_mismatch",
       "sha256"},
      {"a newer host", "1.0.0", {{"feed", {{"tavmo", ">=99.0.0"}}}}, 409, "intent_incompatible", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string token = "case-" + std::to_string(&c - cases.data());
    link(token, c.version, c.more);
    reply got = review(token);
    EXPECT_EQ(got.status, c.status) << got.text;
    if (c.status == 200) continue;
    EXPECT_EQ(got.body["error"], c.error) << got.text;
    EXPECT_EQ(got.body["detail"]["kind"], "storage");
    if (!c.fields.empty()) {
      EXPECT_EQ(got.body["message"], fields + c.fields + ") is not what " + O + " approved. Nothing was installed.");
    }
    if (c.name == "no build for this platform") {
      EXPECT_EQ(got.body["detail"]["mismatches"][0]["source"], "") << got.text;
    }
    if (c.name == "a newer host") {
      EXPECT_EQ(got.body["detail"]["requires"], ">=99.0.0") << got.text;
      EXPECT_TRUE(got.body["message"].get<std::string>().starts_with("s3x 1.0.0 works with tavmo >=99.0.0; this "
                                                                     "server runs "))
          << got.text;
    }
  }
  // A feed that cannot be read.
  json gone = link("gone", "1.0.0");
  peer_->Control("POST", "/_peer/release", {{"path", gone["feed_path"]}, {"remove", true}});
  reply unreachable = review("gone");
  EXPECT_EQ(unreachable.status, 502) << unreachable.text;
  EXPECT_EQ(unreachable.body["error"], "store_unreachable");
  EXPECT_EQ(unreachable.body["message"], "The release's feed could not be read, so nothing was installed: "
                                         "tavmo-storage.json: download: http 404");
  // A plug-in uploaded by hand is not taken over by a store link.
  ASSERT_EQ(uploadByHand("0.9.0"), "201");
  // Uploaded by hand, it names no store.
  EXPECT_EQ(fromStoreOf("s3x"), "");
  link("over-upload", "1.0.0");
  reply over = review("over-upload");
  EXPECT_EQ(over.status, 409) << over.text;
  EXPECT_EQ(over.body["error"], "store_source_changed");
  EXPECT_EQ(over.body["message"], "s3x was uploaded or installed from an address; this link installs it from acme/s3x "
                                  "through " + O + ". Remove the installed plugin first.");
  EXPECT_EQ(over.body["detail"]["link"]["repo"], "acme/s3x");
}

// An install that fails (the build is gone from the release host) says why
// and gives the review back: the same handle installs once the build is
// there again.
TEST_F(AppStoreStorageExe, AFailedInstallKeepsItsReview) {
  StartServer();
  trustStore();
  json made = link("flaky", "1.0.0");
  reply r = review("flaky");
  ASSERT_EQ(r.status, 200) << r.text;
  const std::string url = made["binaries"][platform]["url"];
  const std::string path = url.substr(O.size());
  peer_->Control("POST", "/_peer/release", {{"path", path}, {"remove", true}});
  reply failed = call("POST", kInstall, {{"handle", r.body["handle"]}});
  EXPECT_EQ(failed.status, 400) << failed.text;
  EXPECT_EQ(failed.body["error"], "plugin_install_failed");
  EXPECT_EQ(failed.body["message"], "s3x 1.0.0 could not be installed: download: http 404");
  EXPECT_EQ(sql("SELECT count(*) FROM plugins"), "0");
  peer_->Release(path, {{"base64", base::Base64Encode(testproc::ReferencePluginAt("1.0.0"))}});
  reply again = call("POST", kInstall, {{"handle", r.body["handle"]}});
  ASSERT_EQ(again.status, 201) << again.text;
  EXPECT_EQ(again.body["plugin"]["state"], "running") << again.text;
}

// With trusted keys that verify none of the build's signatures the review
// says so and the install is refused; the store's artifact key, once
// trusted, lets a new review install.
TEST_F(AppStoreStorageExe, SignaturesThisServerRequires) {
  // A key that signs nothing here.
  StartServer({"TAVMO_PLUGIN_TRUSTED_KEYS=" + hexOf("k1")});
  trustStore();
  link("signed", "1.0.0");
  reply r = review("signed");
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.body["storage_review"]["can_install"], false);
  EXPECT_EQ(r.body["storage_review"]["signature"]["required"], true);
  EXPECT_EQ(r.body["storage_review"]["signature"]["verifies"], false);
  const json& last = r.body["storage_review"]["notices"].back();
  EXPECT_EQ(last["level"], "error");
  EXPECT_EQ(last["text"], "This server runs only signed plugins, and no signature of this build verifies with "
                          "TAVMO_PLUGIN_TRUSTED_KEYS. Add the store's artifact key there to install it.");
  reply in = call("POST", kInstall, {{"handle", r.body["handle"]}});
  EXPECT_EQ(in.status, 409) << in.text;
  EXPECT_EQ(in.body["error"], "intent_signature_required");
  EXPECT_EQ(sql("SELECT count(*) FROM plugins"), "0");

  // The store's artifact key: the second review verifies and installs.
  proc.reset();
  StartServer({"TAVMO_PLUGIN_TRUSTED_KEYS=" + hexOf("a1")});
  link("signed-2", "1.0.0");
  reply ok = review("signed-2");
  ASSERT_EQ(ok.status, 200) << ok.text;
  EXPECT_EQ(ok.body["storage_review"]["can_install"], true);
  EXPECT_EQ(ok.body["storage_review"]["signature"]["verifies"], true);
  reply done = call("POST", kInstall, {{"handle", ok.body["handle"]}});
  ASSERT_EQ(done.status, 201) << done.text;
  EXPECT_EQ(done.body["plugin"]["state"], "running") << done.text;
}

TEST_F(AppStoreStorageExe, StoragePluginsTurnedOff) {
  StartServer({"TAVMO_PLUGINS_DISABLED=1"});
  trustStore();
  link("off", "1.0.0");
  reply r = review("off");
  EXPECT_EQ(r.status, 503) << r.text;
  EXPECT_EQ(r.body["error"], "plugins_disabled");
  EXPECT_EQ(r.body["message"], "Storage plugins are turned off on this server (TAVMO_PLUGINS_DISABLED), so none can "
                               "be installed from a store.");
  EXPECT_EQ(r.body["detail"]["kind"], "storage");
}

}  // namespace
}  // namespace tavmo

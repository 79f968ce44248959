// test-peer: releasefeed
// The update administration of the running executable against the
// project's release feed: the status with checking off, a check on demand
// that finds the newer release (in the reader's language), the refusals
// of an installation (an API token, checking off, a container), and an
// installation over a copy of the executable that leaves the server
// waiting for its restart.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "base/platform.h"
#include "support/release_feed.h"
#include "support/send_json.h"
#include "support/tavmo_proc.h"
#include "support/tenant_exe.h"

namespace tavmo {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testproc::ReleaseFeed;

std::string shellOut(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

class UpdateAPI : public testproc::TenantExe {
 protected:
  UpdateAPI() : TenantExe("update_api", "op@update.test", "Operator-Pass-1") {}

  static void SetUpTestSuite() {
    feed_ = new ReleaseFeed("update_api");
    if (!feed_->skip().empty()) return;
    key_ = new std::string(feed_->NewKey("release"));
    // A release build stand-in, packed as the release process packs one.
    const fs::path src = fs::path(__FILE__).parent_path() / "support" / "fake-release.sh";
    const fs::path d = feed_->dir() / "pack" / "tavmo-0.2.0";
    fs::create_directories(d);
    shellOut("cp '" + src.string() + "' '" + (d / "tavmo").string() + "' && chmod 755 '" + (d / "tavmo").string() +
             "' && cd '" + d.parent_path().string() + "' && tar czf '" + (feed_->dir() / "www" / "tavmo-0.2.0.tar.gz").string() +
             "' tavmo-0.2.0");
    std::string sum = shellOut("sha256sum '" + (feed_->dir() / "www" / "tavmo-0.2.0.tar.gz").string() + "'");
    sum = sum.substr(0, sum.find(' '));
    json asset = {{"os", std::string(base::BuildOS())},
                  {"arch", std::string(base::BuildArch())},
                  {"url", feed_->base() + "/tavmo-0.2.0.tar.gz"},
                  {"sha256", sum}};
    json releases = {{"channel", "stable"},
                     {"releases",
                      {{{"version", "0.1.1"}, {"date", "2026-12-01"}, {"auto_ok", false}, {"assets", {asset}}},
                       {{"version", "0.2.0"},
                        {"date", "2026-12-20"},
                        {"auto_ok", false},
                        {"migrations", true},
                        {"notes", "Faster listings."},
                        {"assets", {asset}}}}}};
    feed_->Publish(releases, "release");
  }
  static void TearDownTestSuite() {
    delete feed_;
    delete key_;
    feed_ = nullptr;
    key_ = nullptr;
  }
  void SetUp() override {
    TenantExe::SetUp();
    if (feed_ == nullptr || !feed_->skip().empty()) GTEST_SKIP() << (feed_ ? feed_->skip() : "no feed");
    ASSERT_FALSE(key_->empty()) << "openssl made no ed25519 key";
  }

  std::vector<std::string> feedEnv(const std::string& mode) const {
    return {"TAVMO_UPDATE_MANIFEST_URL=" + feed_->base() + "/stable.json", "TAVMO_UPDATE_PUBLIC_KEY=" + *key_,
            "TAVMO_UPDATE_INTERVAL=24h", "SSL_CERT_FILE=" + feed_->ca(), "TAVMO_INSTALL_MODE=" + mode};
  }

  static inline ReleaseFeed* feed_ = nullptr;
  static inline std::string* key_ = nullptr;
};

TEST_F(UpdateAPI, CheckingOffAnswersHonestlyAndRefusesTokens) {
  launch({"TAVMO_UPDATE_POLICY=off", "TAVMO_INSTALL_MODE=binary"});
  const std::string op = signIn();
  const std::string token = tokenOf("op@update.test", "tvm_update_api_token_0123456789");
  feed_->ClearLog();

  auto st = call(op, "GET", "/api/admin/update");
  ASSERT_EQ(st.status, 200) << st.text;
  EXPECT_EQ(st.body["enabled"], false);
  EXPECT_EQ(st.body["policy"], "off");
  EXPECT_EQ(st.body["behavior"], "off");
  EXPECT_EQ(st.body["mode"], "binary");
  EXPECT_EQ(st.body["action"], "none");
  EXPECT_EQ(st.body["policy_name"], "off");

  auto checked = call(op, "POST", "/api/admin/update/check");
  EXPECT_EQ(checked.status, 200) << checked.text;
  EXPECT_EQ(checked.body["enabled"], false);
  EXPECT_TRUE(feed_->Requests().empty()) << "checking is off: the release feed is never asked";

  auto byToken = call(token, "POST", "/api/admin/update/apply");
  EXPECT_EQ(byToken.status, 403) << byToken.text;
  EXPECT_EQ(byToken.body.value("error", ""), "session_required");
  auto off = call(op, "POST", "/api/admin/update/apply");
  EXPECT_EQ(off.status, 409) << off.text;
  EXPECT_EQ(off.body.value("error", ""), "update checking is disabled");
  // A token still reads the status.
  EXPECT_EQ(call(token, "GET", "/api/admin/update").status, 200);
}

TEST_F(UpdateAPI, CheckFindsTheNewerReleaseAndAContainerGetsTheSteps) {
  std::vector<std::string> env = feedEnv("docker");
  env.push_back("TAVMO_UPDATE_POLICY=patch");
  launch(env);
  const std::string op = signIn();

  auto before = call(op, "GET", "/api/admin/update");
  ASSERT_EQ(before.status, 200) << before.text;
  EXPECT_EQ(before.body["enabled"], true);
  EXPECT_EQ(before.body["mode"], "docker");
  EXPECT_EQ(before.body["can_self_apply"], false);
  EXPECT_EQ(before.body["policy_limit"], "container");

  auto st = call(op, "POST", "/api/admin/update/check?lang=en");
  ASSERT_EQ(st.status, 200) << st.text;
  EXPECT_FALSE(st.body.contains("check_error")) << st.text;
  ASSERT_TRUE(st.body.contains("latest")) << st.text;
  EXPECT_EQ(st.body["latest"]["version"], "0.2.0");
  EXPECT_EQ(st.body["latest"]["migrations"], true);
  EXPECT_EQ(st.body["latest"]["notes"], "Faster listings.");
  ASSERT_EQ(st.body["skipped"].size(), 1u) << st.text;
  EXPECT_EQ(st.body["skipped"][0]["version"], "0.1.1");
  EXPECT_TRUE(st.body["checked_at"].get<std::string>().ends_with("Z")) << st.text;
  ASSERT_TRUE(st.body["instructions"].is_array()) << st.text;
  EXPECT_EQ(st.body["instructions"][0], "# back up your database and data directory first");

  auto tr = call(op, "GET", "/api/admin/update?lang=tr");
  EXPECT_NE(tr.body["reason"], st.body["reason"]) << "the reason in Turkish: " << tr.text;
  EXPECT_NE(tr.body["policy_note"], st.body["policy_note"]);

  auto refused = call(op, "POST", "/api/admin/update/apply");
  EXPECT_EQ(refused.status, 409) << refused.text;
  EXPECT_EQ(refused.body.value("error", ""),
            "this install cannot upgrade itself (container image is immutable); upgrade the image instead");
  EXPECT_EQ(refused.body["instructions"],
            json({"# back up your database and data directory first", "docker compose down",
                  "# docker-compose.yml: image: docker.io/tavmo/tavmo:0.2.0", "docker compose pull tavmo",
                  "docker compose up -d"}));
}

TEST_F(UpdateAPI, InstallsOverACopyAndWaitsForTheRestart) {
  // The server runs from a copy, so the installation replaces that copy.
  const fs::path bin = work / "bin";
  fs::create_directories(bin);
  fs::copy_file(TAVMO_BIN, bin / "tavmo");
  std::vector<std::string> env = feedEnv("binary");
  env.push_back("TAVMO_ADMIN_PASSWORD=Operator-Pass-1");
  env.push_back("TAVMO_ADMIN_EMAIL=op@update.test");
  proc = std::make_unique<testproc::Process>((bin / "tavmo").string(),
                                             testproc::Options{env, {"serve"}, "update_api_copy", std::nullopt, work / "data"});
  ASSERT_TRUE(proc->WaitReady()) << proc->Log();
  const std::string op = signIn();

  auto applied = call(op, "POST", "/api/admin/update/apply");
  ASSERT_EQ(applied.status, 200) << applied.text << proc->Log();
  EXPECT_EQ(applied.body["ok"], true);
  EXPECT_EQ(applied.body["applied"], "0.2.0");
  EXPECT_EQ(applied.body["restart_required"], true);
  EXPECT_EQ(shellOut("'" + (bin / "tavmo").string() + "' --version"), "tavmo version 0.2.0 (test)");
  EXPECT_TRUE(fs::exists(bin / "tavmo.bak-0.1.0"));

  auto st = call(op, "GET", "/api/admin/update");
  EXPECT_EQ(st.body["restart_required"], true) << st.text;
  EXPECT_EQ(st.body["last_applied"], "0.2.0");
  EXPECT_EQ(st.body["current"], "0.1.0");
}

}  // namespace
}  // namespace tavmo

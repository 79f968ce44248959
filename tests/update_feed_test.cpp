// test-peer: releasefeed
// The update service against the project's release feed over HTTPS: the
// signed manifest fetched and decided, every way a manifest is refused, and
// the announcements of new releases.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/testdir.h"
#include "content/update/service.h"
#include "support/release_feed.h"

namespace tavmo {
namespace {

namespace fs = std::filesystem;
using testproc::ReleaseFeed;

nlohmann::json release(const std::string& v, bool auto_ok = false) {
  return {{"version", v}, {"date", "2026-12-01"}, {"auto_ok", auto_ok}, {"migrations", false}};
}

class UpdateFeed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    feed_ = new ReleaseFeed("update_feed");
    if (!feed_->skip().empty()) return;
    ::setenv("SSL_CERT_FILE", feed_->ca().c_str(), 1);
    key_ = new std::string(feed_->NewKey("release"));
    other_ = new std::string(feed_->NewKey("other"));
  }
  static void TearDownTestSuite() {
    ::unsetenv("SSL_CERT_FILE");
    delete feed_;
    delete key_;
    delete other_;
  }
  void SetUp() override {
    if (!feed_->skip().empty()) GTEST_SKIP() << feed_->skip();
    ASSERT_FALSE(key_->empty()) << "openssl made no ed25519 key";
    dir_ = base::MakeTestDir("update_feed");
    feed_->ClearLog();
  }
  void TearDown() override { fs::remove_all(dir_); }

  update::Config config() const {
    update::Config c;
    c.StateDir = dir_.string();
    c.CurrentVersion = "0.1.0";
    c.Install = update::Install{};
    c.ManifestURL = feed_->base() + "/stable.json";
    c.PublicKey = *key_;
    return c;
  }

  static inline ReleaseFeed* feed_ = nullptr;
  static inline std::string* key_ = nullptr;
  static inline std::string* other_ = nullptr;
  fs::path dir_;
};

TEST_F(UpdateFeed, ChecksTheSignedManifestAndAnnouncesEachNewReleaseOnce) {
  feed_->Publish({{"channel", "stable"}, {"releases", {release("0.1.1", true), release("0.2.0")}}}, "release");
  auto svc = update::Service::New(config());
  std::vector<std::string> told;
  svc->SetOnNewRelease([&](const update::Decision& d) { told.push_back(d.Target.Version); });

  auto [d, st] = svc->Check(base::Background());
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(d.Target.Version, "0.2.0");
  EXPECT_EQ(update::Name(d.Action), "confirm");
  EXPECT_EQ(d.ReasonKey, "server.update.reason.announced_only");
  EXPECT_EQ(svc->State().LatestSeen, "0.2.0");
  EXPECT_TRUE(svc->State().LastError.empty());
  EXPECT_TRUE(svc->Decision().second);

  // The manifest and then its signature, both named by the updater.
  auto reqs = feed_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["path"], "/stable.json");
  EXPECT_EQ(reqs[0]["headers"]["user-agent"], "tavmo-updater/0.1.0");
  EXPECT_EQ(reqs[0]["headers"]["accept"], "application/json");
  EXPECT_EQ(reqs[1]["path"], "/stable.json.sig");

  (void)svc->Check(base::Background());
  EXPECT_EQ(told, (std::vector<std::string>{"0.2.0"}));
  // A restart keeps what was announced.
  auto again = update::Service::New(config());
  again->SetOnNewRelease([&](const update::Decision& d) { told.push_back(d.Target.Version); });
  (void)again->Check(base::Background());
  EXPECT_EQ(told, (std::vector<std::string>{"0.2.0"}));
  feed_->Publish({{"releases", {release("0.1.1", true), release("0.2.0"), release("0.2.1")}}}, "release");
  (void)again->Check(base::Background());
  EXPECT_EQ(told, (std::vector<std::string>{"0.2.0", "0.2.1"}));
}

TEST_F(UpdateFeed, RefusesEveryManifestItCannotTrust) {
  struct Case {
    std::string name;
    std::function<void()> serve;
    std::string error;  // the whole message, or its beginning when prefix
    bool prefix;
  };
  const nlohmann::json doc = {{"releases", {release("0.2.0")}}};
  const std::vector<Case> cases = {
      {"signed by another key", [&] { feed_->Publish(doc, "other"); }, "update manifest: signature does not verify",
       false},
      {"no signature",
       [&] {
         feed_->Publish(doc, "release");
         feed_->Remove("stable.json.sig");
       },
       "update manifest: signature does not verify: " + feed_->base() + "/stable.json.sig: HTTP 404", false},
      {"changed after signing",
       [&] {
         feed_->Publish(doc, "release");
         feed_->Put("stable.json", nlohmann::json({{"releases", {release("9.0.0", true)}}}).dump(2));
       },
       "update manifest: signature does not verify", false},
      {"a signature that is no signature",
       [&] {
         feed_->Publish(doc, "release");
         feed_->Put("stable.json.sig", "not base64 at all!");
       },
       "update manifest: signature does not verify", false},
      {"no manifest",
       [&] {
         feed_->Remove("stable.json");
         feed_->Remove("stable.json.sig");
       },
       "update manifest: HTTP 404", false},
      {"larger than a manifest may be",
       [&] {
         nlohmann::json big = doc;
         big["padding"] = std::string(2 << 20, 'x');
         feed_->Publish(big, "release");
       },
       "update manifest: ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.serve();
    auto svc = update::Service::New(config());
    auto [d, st] = svc->Check(base::Background());
    ASSERT_FALSE(st.has_value());
    if (c.prefix) {
      EXPECT_TRUE(st.error().message().starts_with(c.error)) << st.error().message();
      EXPECT_FALSE(base::Is(st.error(), update::kErrBadSignature)) << st.error().message();
    } else {
      EXPECT_EQ(st.error().message(), c.error);
    }
    EXPECT_EQ(d.Reason, "update check failed");
    EXPECT_EQ(svc->State().LastError, st.error().message());
    EXPECT_TRUE(svc->State().LatestSeen.empty());
    EXPECT_FALSE(svc->Decision().second);
  }
}

TEST_F(UpdateFeed, AFailedCheckKeepsTheLastGoodDecision) {
  feed_->Publish({{"releases", {release("0.1.1", true)}}}, "release");
  update::Config c = config();
  c.Policy = update::Policy::kPatch;
  auto svc = update::Service::New(c);
  auto [d, st] = svc->Check(base::Background());
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(update::Name(d.Action), "auto");
  feed_->Publish({{"releases", {release("0.1.2", true)}}}, "other");
  auto [d2, st2] = svc->Check(base::Background());
  EXPECT_FALSE(st2.has_value());
  auto [cached, fresh] = svc->Decision();
  EXPECT_TRUE(fresh);
  EXPECT_EQ(cached.Target.Version, "0.1.1");
  EXPECT_EQ(svc->State().LatestSeen, "0.1.1");
  EXPECT_EQ(svc->State().LastError, "update manifest: signature does not verify");
}

}  // namespace
}  // namespace tavmo

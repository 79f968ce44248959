#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/io.h"
#include "base/testdir.h"
#include "content/update/service.h"

namespace tavmo::update {
namespace {

namespace fs = std::filesystem;

// A 32-byte key in Base64: the checks below never get as far as a
// signature.
constexpr std::string_view kSomeKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

Config baseConfig(const fs::path& dir) {
  Config c;
  c.StateDir = dir.string();
  c.CurrentVersion = "0.1.0";
  c.Install = Install{};
  c.PublicKey = std::string(kSomeKey);
  return c;
}

class UpdateService : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = base::MakeTestDir("update_service"); }
  void TearDown() override { fs::remove_all(dir_); }
  State onDisk() const { return DecodeState(base::ReadFile(dir_ / kStateFile).value()).value(); }
  fs::path dir_;
};

TEST_F(UpdateService, ChecksThatFetchNothingRecordWhy) {
  struct Case {
    std::string name;
    std::function<void(Config&)> change;
    std::string reason;
    std::string last_error;  // "" when nothing is recorded
    bool fails;
  };
  const std::vector<Case> cases = {
      {"checking off", [](Config& c) { c.Enabled = false; }, "update checking is disabled", "", false},
      {"policy off", [](Config& c) { c.Policy = Policy::kOff; }, "update checking is disabled", "", false},
      {"running version not semantic", [](Config& c) { c.CurrentVersion = "dev"; }, "current version is not semantic",
       "current version is not semantic: dev", false},
      {"no release key", [](Config& c) { c.PublicKey = " "; }, "update check failed",
       BuiltInReleaseKey().empty() ? "no update signing key configured (update.public_key)" : "", true},
      {"a key that is none", [](Config& c) { c.PublicKey = "not-a-key"; }, "update check failed",
       "update.public_key: trusted key \"not-a-key\": not a 32-byte ed25519 public key in hex or base64", true},
      {"plain http", [](Config& c) { c.ManifestURL = "http://127.0.0.1:1/stable.json"; }, "update check failed",
       "update manifest http://127.0.0.1:1/stable.json: only https:// addresses are fetched for updates", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_ / kStateFile);
    Config cfg = baseConfig(dir_);
    c.change(cfg);
    auto svc = Service::New(cfg);
    auto [d, st] = svc->Check(base::Background());
    EXPECT_EQ(d.Action, Action::kNone);
    EXPECT_EQ(d.Reason, c.reason);
    EXPECT_FALSE(d.Step.has_value());
    EXPECT_EQ(!st.has_value(), c.fails);
    EXPECT_FALSE(svc->Decision().second);
    if (c.last_error.empty() && !c.fails) {
      EXPECT_FALSE(fs::exists(dir_ / kStateFile));
      continue;
    }
    if (c.last_error.empty()) continue;  // a build that carries a key
    EXPECT_EQ(svc->State().LastError, c.last_error);
    EXPECT_EQ(onDisk().LastError, c.last_error);
    struct stat sb {};
    ASSERT_EQ(::stat((dir_ / kStateFile).c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0600u);
  }
}

TEST_F(UpdateService, KeepsItsStateAcrossRestartsAndReplacesABrokenFile) {
  {
    std::ofstream(dir_ / kStateFile) << "{not json";
    Config cfg = baseConfig(dir_);
    cfg.CurrentVersion = "dev";
    auto svc = Service::New(cfg);
    EXPECT_TRUE(svc->State().LastError.empty());  // the broken file counts as a fresh state
    (void)svc->Check(base::Background());
  }
  State s = onDisk();
  EXPECT_EQ(s.LastError, "current version is not semantic: dev");
  EXPECT_FALSE(base::IsZero(s.LastCheck));
  // The installation time is always written, the zero time before any.
  std::string text = base::ReadFile(dir_ / kStateFile).value();
  EXPECT_NE(text.find("\"last_applied_at\": \"0001-01-01T00:00:00Z\""), std::string::npos) << text;
  EXPECT_EQ(text.find("latest_seen"), std::string::npos) << text;

  auto again = Service::New(baseConfig(dir_));
  EXPECT_EQ(again->State().LastError, s.LastError);
  EXPECT_EQ(again->State().LastCheck, s.LastCheck);
}

TEST_F(UpdateService, RunReturnsAtOnceWhenCheckingIsOff) {
  Config cfg = baseConfig(dir_);
  cfg.Enabled = false;
  auto svc = Service::New(cfg);
  svc->Run(base::Background());  // would sleep two minutes if it ran
  EXPECT_FALSE(fs::exists(dir_ / kStateFile));
}

TEST_F(UpdateService, IntervalsHaveAFloorAndADefault) {
  Config cfg = baseConfig(dir_);
  cfg.Interval = std::chrono::minutes(10);
  EXPECT_EQ(Service::New(cfg)->config().Interval, std::chrono::hours(1));
  cfg.Interval = base::Duration::zero();
  EXPECT_EQ(Service::New(cfg)->config().Interval, std::chrono::hours(24));
  cfg.Interval = std::chrono::hours(-1);
  EXPECT_EQ(Service::New(cfg)->config().Interval, std::chrono::hours(24));
  cfg.Interval = std::chrono::hours(6);
  EXPECT_EQ(Service::New(cfg)->config().Interval, std::chrono::hours(6));
}

TEST(UpdateManifest, DecodesLenientlyAndRefusesCutOffDocuments) {
  auto m = DecodeManifest(R"({"channel":"stable","extra":1,"releases":[{"version":"1.0.0","date":"2026-12-01",
      "auto_ok":true,"assets":[{"os":"linux","arch":"amd64","url":"https://x/a.tgz","sha256":"AB"}]}]})");
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->Releases.at(0).Assets.at(0).SHA256, "AB");
  EXPECT_TRUE(m->Releases.at(0).AutoOK);
  auto cut = DecodeManifest(R"({"releases":[{"version":"1.0.0")");
  ASSERT_FALSE(cut.has_value());
  EXPECT_TRUE(cut.error().message().starts_with("update manifest: ")) << cut.error().message();
  auto typed = DecodeManifest(R"({"releases":[{"version":1}]})");
  ASSERT_FALSE(typed.has_value());
  EXPECT_TRUE(typed.error().message().starts_with("update manifest: ")) << typed.error().message();
  EXPECT_EQ(SignatureURL("https://h/u/stable.json"), "https://h/u/stable.json.sig");
  EXPECT_EQ(SignatureURL("https://h/u/stable.json?c=1"), "https://h/u/stable.json.sig?c=1");
}

}  // namespace
}  // namespace tavmo::update

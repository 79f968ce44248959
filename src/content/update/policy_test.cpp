#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "content/update/policy.h"

namespace tavmo::update {
namespace {

Release rel(std::string v, bool auto_ok = false, bool migrations = false, std::string min = "") {
  Release r;
  r.Version = std::move(v);
  r.AutoOK = auto_ok;
  r.Migrations = migrations;
  r.MinVersion = std::move(min);
  return r;
}

Version ver(std::string_view s) { return ParseVersion(s).value(); }

TEST(UpdatePolicy, ParsesConfiguredPoliciesAndWorksOutThePolicyInForce) {
  const std::map<std::string, Policy> parsed = {
      {" Auto ", Policy::kPatch}, {"patch", Policy::kPatch}, {"MINOR", Policy::kMinor}, {"off", Policy::kOff},
      {"none", Policy::kOff},     {"disabled", Policy::kOff}, {"weekly", Policy::kManual}, {"", Policy::kManual}};
  for (const auto& [text, want] : parsed) EXPECT_EQ(ParsePolicy(text), want) << text;

  struct Case {
    Policy configured;
    bool enabled;
    InstallMode mode;
    std::string running;
    Policy in_force;
    std::string limit;
  };
  const std::vector<Case> cases = {
      {Policy::kMinor, true, InstallMode::kBinary, "1.2.0", Policy::kMinor, ""},
      {Policy::kMinor, true, InstallMode::kBinary, "0.9.0", Policy::kPatch, "zero_major"},
      {Policy::kPatch, true, InstallMode::kBinary, "1.0.0", Policy::kPatch, ""},
      {Policy::kManual, true, InstallMode::kBinary, "1.0.0", Policy::kAnnounce, ""},
      {Policy::kOff, false, InstallMode::kBinary, "1.0.0", Policy::kOff, ""},  // a configured off gives no limit
      {Policy::kPatch, false, InstallMode::kBinary, "1.0.0", Policy::kOff, "disabled"},
      {Policy::kPatch, true, InstallMode::kPackage, "1.0.0", Policy::kAnnounce, "package"},
      {Policy::kMinor, true, InstallMode::kDocker, "1.0.0", Policy::kAnnounce, "container"},
      {Policy::kManual, true, InstallMode::kDocker, "1.0.0", Policy::kAnnounce, ""},
  };
  for (const Case& c : cases) {
    Effective e = EffectiveOf(c.configured, c.enabled, c.mode, ver(c.running));
    EXPECT_EQ(e.Configured, c.configured);
    EXPECT_EQ(e.InForce, c.in_force) << Name(c.configured) << " " << c.running << " " << Name(c.mode);
    EXPECT_EQ(e.Limit, c.limit) << Name(c.configured) << " " << c.running << " " << Name(c.mode);
  }
}

// Every row of the decision, in the order it is taken, and every allowance.
TEST(UpdatePolicy, DecidesEveryRowOfTheTable) {
  struct Case {
    std::string name;
    std::string running;
    std::vector<Release> releases;
    Policy policy;
    InstallMode mode;
    PackageManager manager;
    Action action;
    Step step;
    std::string key;
    std::map<std::string, std::string> vars;
    std::string reason;
    std::vector<std::string> skipped;
  };
  const std::vector<Case> cases = {
      {"no releases", "1.0.0", {}, Policy::kPatch, InstallMode::kBinary, PackageManager::kNone, Action::kNone,
       Step::kNone, "no_releases", {}, "no releases in manifest", {}},
      {"only pre-releases and junk", "1.0.0", {rel("1.1.0-rc.1"), rel("junk")}, Policy::kPatch, InstallMode::kBinary,
       PackageManager::kNone, Action::kNone, Step::kNone, "no_releases", {}, "no releases in manifest", {}},
      {"up to date", "1.2.0", {rel("1.2.0"), rel("1.1.0")}, Policy::kPatch, InstallMode::kBinary,
       PackageManager::kNone, Action::kNone, Step::kNone, "up_to_date", {}, "up to date", {}},
      {"minimum before major", "1.2.0", {rel("2.0.0", true, false, "1.5.0")}, Policy::kMinor, InstallMode::kBinary,
       PackageManager::kNone, Action::kInstruct, Step::kMajor, "below_minimum", {{"version", "v1.5.0"}},
       "install is older than this release's minimum (v1.5.0); upgrade in steps", {"2.0.0"}},
      {"unreadable minimum is ignored", "1.2.0", {rel("1.2.1", true, false, "soon")}, Policy::kPatch,
       InstallMode::kBinary, PackageManager::kNone, Action::kAuto, Step::kPatch, "patch_auto", {{"policy", "patch"}},
       "patch release under policy patch", {"1.2.1"}},
      {"major", "1.2.0", {rel("2.0.0", true)}, Policy::kMinor, InstallMode::kBinary, PackageManager::kNone,
       Action::kInstruct, Step::kMajor, "major", {}, "major release - read the upgrade notes first", {"2.0.0"}},
      {"manual announces", "1.2.0", {rel("1.3.0", true)}, Policy::kManual, InstallMode::kBinary,
       PackageManager::kNone, Action::kConfirm, Step::kMinor, "announced_only", {{"policy", "manual"}},
       "policy is manual - updates are announced, not applied", {"1.3.0"}},
      {"not auto_ok", "1.2.0", {rel("1.2.1")}, Policy::kPatch, InstallMode::kBinary, PackageManager::kNone,
       Action::kConfirm, Step::kPatch, "not_auto_ok", {}, "release is not marked auto_ok - apply it deliberately",
       {"1.2.1"}},
      {"migrations on a passed-over release", "1.2.0", {rel("1.2.1", true, true), rel("1.2.2", true)},
       Policy::kPatch, InstallMode::kBinary, PackageManager::kNone, Action::kConfirm, Step::kPatch, "migrations", {},
       "release changes the database schema - confirm so a backup is taken first", {"1.2.1", "1.2.2"}},
      {"minor under minor", "1.2.0", {rel("1.3.0", true)}, Policy::kMinor, InstallMode::kBinary,
       PackageManager::kNone, Action::kAuto, Step::kMinor, "minor_auto", {}, "minor release under policy minor",
       {"1.3.0"}},
      {"0.x minor needs confirmation", "0.9.4", {rel("0.10.0", true)}, Policy::kMinor, InstallMode::kBinary,
       PackageManager::kNone, Action::kConfirm, Step::kMinor, "zero_minor", {},
       "0.x minor releases may break compatibility - confirm required", {"0.10.0"}},
      {"0.x patch under minor", "0.9.4", {rel("0.9.5", true)}, Policy::kMinor, InstallMode::kBinary,
       PackageManager::kNone, Action::kAuto, Step::kPatch, "patch_auto", {{"policy", "minor"}},
       "patch release under policy minor", {"0.9.5"}},
      {"minor under patch", "1.2.0", {rel("1.3.0", true)}, Policy::kPatch, InstallMode::kBinary,
       PackageManager::kNone, Action::kConfirm, Step::kMinor, "minor_needs_policy", {{"policy", "patch"}},
       "minor release - policy patch applies patches only", {"1.3.0"}},
      {"homebrew", "1.2.0", {rel("1.2.1", true)}, Policy::kPatch, InstallMode::kPackage, PackageManager::kHomebrew,
       Action::kInstruct, Step::kPatch, "package", {{"manager", "Homebrew"}},
       "installed with Homebrew - upgrade it with Homebrew, which keeps track of the installed version", {"1.2.1"}},
      {"homebrew, not auto_ok", "1.2.0", {rel("1.2.1")}, Policy::kPatch, InstallMode::kPackage,
       PackageManager::kHomebrew, Action::kInstruct, Step::kPatch, "not_auto_ok", {},
       "release is not marked auto_ok - apply it deliberately", {"1.2.1"}},
      {"unknown package manager", "1.2.0", {rel("1.2.1", true)}, Policy::kPatch, InstallMode::kPackage,
       PackageManager::kNone, Action::kInstruct, Step::kPatch, "package_unknown", {},
       "installed by a package manager - upgrade it there, so the package manager keeps track of the installed "
       "version",
       {"1.2.1"}},
      {"container", "1.2.0", {rel("1.2.1", true)}, Policy::kPatch, InstallMode::kDocker, PackageManager::kNone,
       Action::kInstruct, Step::kPatch, "container", {},
       "container install cannot replace its own image - use an external updater or upgrade manually", {"1.2.1"}},
      {"running pre-release", "0.63.0-nightly.20261130", {rel("0.63.0"), rel("0.62.9")}, Policy::kManual,
       InstallMode::kBinary, PackageManager::kNone, Action::kConfirm, Step::kPatch, "announced_only",
       {{"policy", "manual"}}, "policy is manual - updates are announced, not applied", {"0.63.0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Manifest m;
    m.Releases = c.releases;
    DecideInput in{ver(c.running), &m, c.policy, c.mode, c.manager};
    Decision d = Decide(in);
    EXPECT_EQ(Name(d.Action), Name(c.action));
    ASSERT_TRUE(d.Step.has_value());
    EXPECT_EQ(Name(*d.Step), Name(c.step));
    EXPECT_EQ(d.ReasonKey, "server.update.reason." + c.key);
    EXPECT_EQ(d.ReasonVars, c.vars);
    EXPECT_EQ(d.Reason, c.reason);
    std::vector<std::string> skipped;
    for (const Release& r : d.Skipped) skipped.push_back(r.Version);
    EXPECT_EQ(skipped, c.skipped);
  }
  Decision none = Decide(DecideInput{ver("1.0.0"), nullptr});
  EXPECT_EQ(none.ReasonKey, "server.update.reason.no_releases");
  EXPECT_TRUE(none.Target.Version.empty());
}

TEST(UpdatePolicy, MaintenanceWindowRunsAcrossMidnight) {
  auto at = [](int h, int m) {
    std::tm t{};
    t.tm_hour = h;
    t.tm_min = m;
    return t;
  };
  struct Case {
    std::string window;
    bool set;
    std::vector<std::pair<std::tm, bool>> times;
  };
  const std::vector<Case> cases = {
      {"22:00-02:00", true, {{at(23, 30), true}, {at(1, 59), true}, {at(2, 0), false}, {at(21, 59), false},
                             {at(22, 0), true}}},
      {" 2:00 - 4:30 ", true, {{at(2, 0), true}, {at(4, 29), true}, {at(4, 30), false}, {at(14, 0), false}}},
      {"02:00-02:00", true, {{at(14, 0), true}, {at(2, 0), true}}},
      {"24:00-02:00", false, {{at(14, 0), true}}},
      {"02:60-03:00", false, {{at(14, 0), true}}},
      {"02:00", false, {{at(14, 0), true}}},
      {"", false, {{at(0, 0), true}}},
  };
  for (const Case& c : cases) {
    Window w = ParseWindow(c.window);
    EXPECT_EQ(w.Set, c.set) << c.window;
    for (const auto& [t, want] : c.times) {
      EXPECT_EQ(w.Allows(t), want) << c.window << " at " << t.tm_hour << ":" << t.tm_min;
    }
  }
  EXPECT_EQ(ParseWindow("2:05-4:00").String(), "02:05-04:00");
}

TEST(UpdatePolicy, StepsAndManifestRanges) {
  EXPECT_EQ(StepTo(ver("0.9.4"), ver("0.10.0")), Step::kMinor);
  EXPECT_EQ(StepTo(ver("1.4.2"), ver("2.0.0")), Step::kMajor);
  EXPECT_EQ(StepTo(ver("1.4.2"), ver("1.4.2")), Step::kNone);
  EXPECT_EQ(StepTo(ver("1.4.2"), ver("1.5.0-rc.1")), Step::kNone);
  EXPECT_EQ(StepTo(ver("1.4.2"), ver("1.4.3")), Step::kPatch);

  Manifest m;
  for (const char* v : {"1.3.0", "1.0.0", "1.1.0-rc.1", "1.0.1", "1.2.0", "1.1.0", "x"}) m.Releases.push_back(rel(v));
  std::vector<std::string> between;
  for (const Release& r : m.Between(ver("1.0.0"), ver("1.2.0"))) between.push_back(r.Version);
  EXPECT_EQ(between, (std::vector<std::string>{"1.0.1", "1.1.0", "1.2.0"}));
  EXPECT_EQ(m.Latest()->Version, "1.3.0");

  Release r;
  r.Assets = {{"linux", "amd64", "https://a", "x", ""}, {"Darwin", "ARM64", "https://b", "y", ""}};
  EXPECT_EQ(r.AssetFor("darwin", "arm64")->URL, "https://b");
  EXPECT_FALSE(r.AssetFor("windows", "amd64").has_value());
  r.Severity = "Security";
  EXPECT_TRUE(r.IsSecurity());
}

}  // namespace
}  // namespace tavmo::update

// The update status answer over snapshots of the update service: installs
// of every kind, decisions fresh or not, languages; and the lines for
// upgrading by hand.
#include "httpapi/handlers/updateadmin/updateadmin.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/platform.h"

namespace tavmo::handlers::updateadmin {
namespace {

using update::Action;
using update::InstallMode;
using update::PackageManager;
using update::Policy;
using update::Step;

update::Install installOf(InstallMode mode, PackageManager pm = PackageManager::kNone, std::string pkg = "",
                          bool cask = false) {
  update::Install in;
  in.Mode = mode;
  in.Manager = pm;
  in.Package = std::move(pkg);
  in.Cask = cask;
  return in;
}

Observed observed(Policy policy, update::Install install, std::string current = "1.2.0") {
  Observed o;
  o.Current = current;
  o.HasService = true;
  o.Enabled = policy != Policy::kOff;
  o.Policy = policy;
  o.Install = install;
  o.Effective = update::EffectiveOf(policy, true, install.Mode, *update::ParseVersion(current));
  return o;
}

update::Release release(std::string v, bool migrations = false) {
  update::Release r;
  r.Version = std::move(v);
  r.Date = "2026-12-01";
  r.Migrations = migrations;
  r.NotesURL = "https://example.org/notes/" + r.Version;
  return r;
}

update::Decision decision(Action a, Step s, update::Release target, std::string key = "",
                          std::map<std::string, std::string> vars = {}) {
  update::Decision d;
  d.Action = a;
  d.Step = s;
  d.Target = std::move(target);
  if (!key.empty()) d.ReasonKey = "server.update.reason." + key;
  d.Reason = "english fallback";
  d.ReasonVars = std::move(vars);
  return d;
}

TEST(UpdateStatus, WithoutAServiceSaysCheckingIsOff) {
  auto j = nlohmann::ordered_json(Describe(Observe(nullptr, "0.3.0"), "en"));
  EXPECT_EQ(j["current"], "0.3.0");
  EXPECT_EQ(j["enabled"], false);
  EXPECT_EQ(j["policy"], "off");
  EXPECT_EQ(j["behavior"], "off");
  EXPECT_EQ(j["can_self_apply"], false);
  EXPECT_EQ(j["reason"], "Update checking is disabled.");
  EXPECT_EQ(j["mode"], std::string(update::Name(update::DetectInstall().Mode)));
  EXPECT_EQ(j["action"], "none");
  EXPECT_EQ(j["step"], "none");
  EXPECT_EQ(j["policy_name"], "off");
  EXPECT_EQ(j["policy_badge"], "Policy: off");
  EXPECT_FALSE(j.contains("policy_limit"));
  EXPECT_FALSE(j.contains("policy_note"));
  EXPECT_FALSE(j.contains("restart_required") && j["restart_required"] == true);
}

TEST(UpdateStatus, InstallsAndLimitsInEveryKind) {
  struct Case {
    const char* name;
    Policy policy;
    update::Install install;
    std::string current;
    nlohmann::json want;  // keys that must hold these values
    std::vector<std::string> absent;
    std::string note_has;  // "" for no note
  };
  const std::vector<Case> cases = {
      {"binary patch policy",
       Policy::kPatch,
       installOf(InstallMode::kBinary),
       "1.2.0",
       {{"mode", "binary"},
        {"can_self_apply", true},
        {"behavior", "patch"},
        {"policy_name", "install patches"},
        {"policy_badge", "Policy: install patches"}},
       {"policy_limit", "policy_note", "package_manager", "upgrade_command"},
       ""},
      {"homebrew cask",
       Policy::kPatch,
       installOf(InstallMode::kPackage, PackageManager::kHomebrew, "tavmo", true),
       "1.2.0",
       {{"mode", "package"},
        {"can_self_apply", false},
        {"package_manager", "homebrew"},
        {"package_manager_name", "Homebrew"},
        {"upgrade_command", "brew upgrade --cask tavmo"},
        {"policy_limit", "package"},
        {"behavior", "announce"},
        {"policy_badge", "Announces only"}},
       {},
       "Homebrew owns the binary"},
      {"unknown package manager",
       Policy::kMinor,
       installOf(InstallMode::kPackage, PackageManager::kNone, "tavmo"),
       "1.2.0",
       {{"package_manager_name", ""}, {"upgrade_command", ""}, {"policy_limit", "package"}},
       {},
       "a package manager owns the binary"},
      {"container",
       Policy::kMinor,
       installOf(InstallMode::kDocker),
       "1.2.0",
       {{"mode", "docker"}, {"can_self_apply", false}, {"policy_limit", "container"}},
       {"package_manager"},
       "a container cannot replace its own image"},
      {"minor on 0.x",
       Policy::kMinor,
       installOf(InstallMode::kBinary),
       "0.4.0",
       {{"policy_limit", "zero_major"}, {"behavior", "patch"}, {"policy_badge", "Installs patches"}},
       {},
       "installs patches only while tavmo is on 0.x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto j = Describe(observed(c.policy, c.install, c.current), "en");
    for (const auto& [k, v] : c.want.items()) EXPECT_EQ(nlohmann::json(j.value(k, nlohmann::ordered_json())), v) << k;
    for (const auto& k : c.absent) EXPECT_FALSE(j.contains(k)) << k;
    if (c.note_has.empty()) {
      EXPECT_FALSE(j.contains("policy_note"));
    } else {
      ASSERT_TRUE(j.contains("policy_note")) << j.dump();
      EXPECT_NE(j["policy_note"].get<std::string>().find(c.note_has), std::string::npos) << j["policy_note"];
      EXPECT_EQ(j["policy_note"].get<std::string>().find('{'), std::string::npos) << "unfilled: " << j["policy_note"];
    }
  }
}

TEST(UpdateStatus, ShowsOnlyAFreshDecisionWithItsReleasesAndState) {
  Observed o = observed(Policy::kPatch, installOf(InstallMode::kBinary));
  o.State.LastCheck = base::Time(std::chrono::sys_days(std::chrono::year(2026) / 1 / 31)) + std::chrono::hours(8) +
                      std::chrono::minutes(5) + std::chrono::seconds(9) + std::chrono::milliseconds(250);
  o.State.LastError = "";
  o.State.LastApplied = "1.2.1";
  auto stale = Describe(o, "en");
  EXPECT_EQ(stale["action"], "none");
  EXPECT_EQ(stale["checked_at"], "2026-01-31T08:05:09Z");
  EXPECT_EQ(stale["restart_required"], true);
  EXPECT_EQ(stale["last_applied"], "1.2.1");
  EXPECT_FALSE(stale.contains("latest"));

  update::Decision d = decision(Action::kConfirm, Step::kMinor, release("1.4.0", true), "minor_needs_policy",
                                {{"policy", "patch"}});
  update::Release skipped = release("1.3.0");
  skipped.Severity = "SECURITY";
  d.Skipped = {skipped, d.Target};
  o.Decision = d;
  auto j = Describe(o, "en");
  EXPECT_EQ(j["action"], "confirm");
  EXPECT_EQ(j["step"], "minor");
  EXPECT_EQ(j["reason"], "A minor release. The update policy (“install patches”) installs patches only.");
  EXPECT_EQ(j["latest"],
            nlohmann::ordered_json::parse(
                R"({"version":"1.4.0","date":"2026-12-01","notes_url":"https://example.org/notes/1.4.0","migrations":true})"));
  ASSERT_EQ(j["skipped"].size(), 1u);
  EXPECT_EQ(j["skipped"][0]["security"], true);
  EXPECT_FALSE(j["skipped"][0].contains("migrations"));
  // A binary that can install it itself gets no hand-made steps.
  EXPECT_FALSE(j.contains("instructions"));

  o.State.LastApplied = "1.2.0";
  EXPECT_EQ(Describe(o, "en")["restart_required"], false);
}

TEST(UpdateStatus, SpeaksTheReadersLanguage) {
  Observed o = observed(Policy::kMinor, installOf(InstallMode::kDocker));
  o.Decision = decision(Action::kInstruct, Step::kPatch, release("1.2.1"), "container");
  auto en = Describe(o, "en");
  auto tr = Describe(o, "tr");
  for (const char* k : {"reason", "policy_name", "policy_badge", "policy_note"}) {
    ASSERT_TRUE(tr.contains(k)) << k;
    EXPECT_NE(tr[k], en[k]) << k << " is not in Turkish: " << tr[k];
  }
  EXPECT_EQ(en["reason"], "A container cannot replace its own image. Use an external updater, or upgrade by hand.");
  EXPECT_EQ(tr["instructions"], en["instructions"]) << "command lines stay as they are";
}

TEST(UpdateInstructions, LinesForEveryInstall) {
  const std::string manual = "# or download manually for " + std::string(base::BuildOS()) + "/" +
                             std::string(base::BuildArch()) + " and restart the service";
  update::Release imaged = release("2.0.0");
  imaged.Image = "registry.example/tavmo:2.0.0";
  struct Case {
    const char* name;
    update::Decision d;
    update::Install install;
    bool has_service;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"binary patch", decision(Action::kConfirm, Step::kPatch, release("1.2.1")), installOf(InstallMode::kBinary),
       true, {"tavmo self-update", manual}},
      {"binary major",
       decision(Action::kInstruct, Step::kMajor, release("2.0.0")),
       installOf(InstallMode::kBinary),
       true,
       {"# back up your database and data directory first",
        "# major release - read the notes first: https://example.org/notes/2.0.0", "tavmo self-update --to 2.0.0",
        manual}},
      {"no version known", decision(Action::kInstruct, Step::kMajor, update::Release{}), installOf(InstallMode::kBinary),
       true,
       {"# back up your database and data directory first", "# major release - read the notes first: ",
        "tavmo self-update --to <version>", manual}},
      {"container with migrations",
       decision(Action::kInstruct, Step::kMinor, release("1.3.0", true)),
       installOf(InstallMode::kDocker),
       true,
       {"# back up your database and data directory first", "docker compose down",
        "# docker-compose.yml: image: docker.io/tavmo/tavmo:1.3.0", "docker compose pull tavmo",
        "docker compose up -d"}},
      {"container, image named by the release", decision(Action::kInstruct, Step::kMajor, imaged),
       installOf(InstallMode::kDocker), true,
       {"# back up your database and data directory first", "docker compose down",
        "# docker-compose.yml: image: registry.example/tavmo:2.0.0", "docker compose pull tavmo",
        "docker compose up -d"}},
      {"winget", decision(Action::kInstruct, Step::kPatch, release("1.2.1")),
       installOf(InstallMode::kPackage, PackageManager::kWinget, "Tavmo.Tavmo"), true,
       {"# stop tavmo first: a running tavmo.exe cannot be replaced", "winget upgrade Tavmo.Tavmo",
        "# then restart tavmo, so the new version is the one running"}},
      {"snap with migrations", decision(Action::kInstruct, Step::kPatch, release("1.2.1", true)),
       installOf(InstallMode::kPackage, PackageManager::kSnap, "tavmo"), true,
       {"# back up your database and data directory first", "snap refresh tavmo",
        "# then restart tavmo, so the new version is the one running"}},
      {"unknown manager", decision(Action::kInstruct, Step::kPatch, release("1.2.1")),
       installOf(InstallMode::kPackage, PackageManager::kNone, "tavmo"), true,
       {"# upgrade tavmo with the package manager that installed it",
        "# then restart tavmo, so the new version is the one running"}},
      {"no service: a plain executable", decision(Action::kInstruct, Step::kPatch, release("1.2.1")),
       installOf(InstallMode::kDocker), false, {"tavmo self-update", manual}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Instructions(c.d, c.install, c.has_service), c.want);
  }
}

}  // namespace
}  // namespace tavmo::handlers::updateadmin

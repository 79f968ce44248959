#include "content/update/policy.h"

#include <charconv>

#include <fmt/format.h>

#include "base/strings.h"

namespace tavmo::update {
namespace {

struct allowance {
  bool allowed = false;
  std::string key;
  std::map<std::string, std::string> vars;
  std::string sentence;
};

// Whether the service may install target by itself: the policy and the
// zero major count here; the install mode is judged by Decide.
allowance autoAllowed(const DecideInput& in, const Release& target, Step step, const std::vector<Release>& skipped) {
  Effective eff = EffectiveOf(in.Policy, true, InstallMode::kBinary, in.Current);
  std::string configured(Name(in.Policy));
  if (eff.InForce == Policy::kOff || eff.InForce == Policy::kAnnounce) {
    return {false, "announced_only", {{"policy", configured}},
            "policy is " + configured + " - updates are announced, not applied"};
  }
  if (!target.AutoOK) return {false, "not_auto_ok", {}, "release is not marked auto_ok - apply it deliberately"};
  bool schema = target.Migrations;
  for (const Release& r : skipped) schema = schema || r.Migrations;
  if (schema) return {false, "migrations", {}, "release changes the database schema - confirm so a backup is taken first"};
  if (step == Step::kMinor) {
    if (eff.InForce == Policy::kMinor) return {true, "minor_auto", {}, "minor release under policy minor"};
    if (eff.Limit == "zero_major") {
      return {false, "zero_minor", {}, "0.x minor releases may break compatibility - confirm required"};
    }
    return {false, "minor_needs_policy", {{"policy", configured}},
            "minor release - policy " + configured + " applies patches only"};
  }
  if (step == Step::kPatch) return {true, "patch_auto", {{"policy", configured}}, "patch release under policy " + configured};
  return {false, "unhandled", {}, "unhandled step"};
}

Decision decided(Action action, Step step, std::string_view key, std::string reason,
                 std::map<std::string, std::string> vars = {}) {
  Decision d;
  d.Action = action;
  d.Step = step;
  d.ReasonKey = std::string(kReasonKeyPrefix) + std::string(key);
  d.Reason = std::move(reason);
  d.ReasonVars = std::move(vars);
  return d;
}

// Hours and minutes "H:MM" as minutes after midnight.
std::optional<int> clockMinutes(std::string_view text) {
  auto parts = base::Split(base::TrimSpace(text), ":");
  if (parts.size() != 2) return std::nullopt;
  int v[2];
  for (int i = 0; i < 2; ++i) {
    const std::string& p = parts[i];
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v[i]);
    if (p.empty() || ec != std::errc() || end != p.data() + p.size()) return std::nullopt;
  }
  if (v[0] < 0 || v[0] > 23 || v[1] < 0 || v[1] > 59) return std::nullopt;
  return v[0] * 60 + v[1];
}

}  // namespace

std::string_view Name(Policy p) {
  switch (p) {
    case Policy::kOff: return "off";
    case Policy::kAnnounce: return "announce";
    case Policy::kPatch: return "patch";
    case Policy::kMinor: return "minor";
    case Policy::kManual: break;
  }
  return "manual";
}

std::string_view Name(Action a) {
  switch (a) {
    case Action::kAuto: return "auto";
    case Action::kConfirm: return "confirm";
    case Action::kInstruct: return "instruct";
    case Action::kNone: break;
  }
  return "none";
}

Policy ParsePolicy(std::string_view text) {
  std::string s = base::ToLower(base::TrimSpace(text));
  if (s == "off" || s == "none" || s == "disabled") return Policy::kOff;
  if (s == "auto" || s == "patch") return Policy::kPatch;
  if (s == "minor") return Policy::kMinor;
  return Policy::kManual;
}

Effective EffectiveOf(Policy configured, bool enabled, InstallMode mode, const Version& running) {
  Effective e;
  e.Configured = configured;
  switch (configured) {
    case Policy::kOff: e.InForce = Policy::kOff; break;
    case Policy::kMinor:
      if (running.Major == 0) {
        e.InForce = Policy::kPatch;
        e.Limit = "zero_major";
      } else {
        e.InForce = Policy::kMinor;
      }
      break;
    case Policy::kPatch: e.InForce = Policy::kPatch; break;
    default: e.InForce = Policy::kAnnounce; break;
  }
  if (e.InForce == Policy::kOff) return e;
  if (!enabled) {
    e.InForce = Policy::kOff;
    e.Limit = "disabled";
  } else if ((e.InForce == Policy::kPatch || e.InForce == Policy::kMinor) && mode != InstallMode::kBinary) {
    e.InForce = Policy::kAnnounce;
    e.Limit = mode == InstallMode::kPackage ? "package" : "container";
  }
  return e;
}

Decision Decide(const DecideInput& in) {
  std::optional<Release> latest = in.Manifest ? in.Manifest->Latest() : std::nullopt;
  if (!latest) return decided(Action::kNone, Step::kNone, "no_releases", "no releases in manifest");
  auto target = ParseVersion(latest->Version);
  if (!target) return decided(Action::kNone, Step::kNone, "unparsable", "unparsable release version");
  Step step = StepTo(in.Current, *target);
  if (step == Step::kNone) {
    Decision d = decided(Action::kNone, Step::kNone, "up_to_date", "up to date");
    d.Target = *latest;
    return d;
  }
  std::vector<Release> skipped = in.Manifest->Between(in.Current, *target);
  auto finish = [&](Decision d) {
    d.Target = *latest;
    d.Skipped = skipped;
    return d;
  };
  if (auto min = ParseVersion(latest->MinVersion); min && in.Current.Compare(*min) < 0) {
    return finish(decided(Action::kInstruct, step, "below_minimum",
                          "install is older than this release's minimum (" + min->String() + "); upgrade in steps",
                          {{"version", min->String()}}));
  }
  if (step == Step::kMajor) {
    return finish(decided(Action::kInstruct, Step::kMajor, "major", "major release - read the upgrade notes first"));
  }
  allowance a = autoAllowed(in, *latest, step, skipped);
  if (a.allowed) {
    if (in.Mode == InstallMode::kBinary) return finish(decided(Action::kAuto, step, a.key, a.sentence, a.vars));
    if (in.Mode == InstallMode::kPackage) {
      std::string label(Label(in.Manager));
      if (!label.empty()) {
        return finish(decided(Action::kInstruct, step, "package",
                              "installed with " + label + " - upgrade it with " + label +
                                  ", which keeps track of the installed version",
                              {{"manager", label}}));
      }
      return finish(decided(Action::kInstruct, step, "package_unknown",
                            "installed by a package manager - upgrade it there, so the package manager keeps track "
                            "of the installed version"));
    }
    return finish(decided(Action::kInstruct, step, "container",
                          "container install cannot replace its own image - use an external updater or upgrade "
                          "manually"));
  }
  Action action = in.Mode == InstallMode::kBinary ? Action::kConfirm : Action::kInstruct;
  return finish(decided(action, step, a.key, a.sentence, a.vars));
}

Window ParseWindow(std::string_view text) {
  auto parts = base::Split(base::TrimSpace(text), "-");
  if (parts.size() != 2) return {};
  auto from = clockMinutes(parts[0]), to = clockMinutes(parts[1]);
  if (!from || !to) return {};
  return Window{*from, *to, true};
}

bool Window::Allows(const std::tm& local) const {
  if (!Set || FromMin == ToMin) return true;
  int minute = local.tm_hour * 60 + local.tm_min;
  if (FromMin < ToMin) return FromMin <= minute && minute < ToMin;
  return minute >= FromMin || minute < ToMin;
}

std::string Window::String() const {
  if (!Set) return "";
  return fmt::format("{:02}:{:02}-{:02}:{:02}", FromMin / 60, FromMin % 60, ToMin / 60, ToMin % 60);
}

}  // namespace tavmo::update

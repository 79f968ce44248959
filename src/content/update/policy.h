// The update policy an operator configures, the policy really in force for
// this install, the decision taken for the newest release of a manifest,
// with a reason in the server's message catalogue, and the maintenance
// window in which automatic installation may happen.
//
// Pure functions of their arguments; safe from any thread.
#pragma once

#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "content/update/install.h"
#include "content/update/manifest.h"
#include "content/update/version.h"

namespace tavmo::update {

// kManual is configured only; kAnnounce is in force only.
enum class Policy { kOff, kManual, kAnnounce, kPatch, kMinor };
enum class Action { kNone, kAuto, kConfirm, kInstruct };

std::string_view Name(Policy p);
std::string_view Name(Action a);

// Trimmed and lower-cased: off/none/disabled, auto/patch, minor; anything
// else is manual.
Policy ParsePolicy(std::string_view text);

// The first word of every reason key.
inline constexpr std::string_view kReasonKeyPrefix = "server.update.reason.";

struct Effective {
  Policy Configured = Policy::kManual;
  Policy InForce = Policy::kAnnounce;
  // "", "zero_major", "disabled", "package" or "container".
  std::string Limit;
};
Effective EffectiveOf(Policy configured, bool enabled, InstallMode mode, const Version& running);

struct DecideInput {
  Version Current;
  const update::Manifest* Manifest = nullptr;  // may be null
  update::Policy Policy = update::Policy::kManual;
  InstallMode Mode = InstallMode::kBinary;
  PackageManager Manager = PackageManager::kNone;
};

struct Decision {
  update::Action Action = update::Action::kNone;
  // Empty only in the update service's early answers.
  std::optional<update::Step> Step;
  Release Target;  // empty when there is none
  std::string Reason;
  std::string ReasonKey;
  std::map<std::string, std::string> ReasonVars;
  std::vector<Release> Skipped;  // oldest first
};

Decision Decide(const DecideInput& in);

// Minutes after local midnight; Set false allows every time.
struct Window {
  int FromMin = 0;
  int ToMin = 0;
  bool Set = false;

  // Whether the local time of day (hours and minutes of local) falls in
  // the window; the end minute is outside, and a window whose end comes
  // before its start runs across midnight.
  bool Allows(const std::tm& local) const;
  // "HH:MM-HH:MM", or "" when not set.
  std::string String() const;
};
// "H:MM-H:MM" (hours 0-23, minutes 0-59, blanks allowed around each part);
// anything else is a window that is not set.
Window ParseWindow(std::string_view text);

}  // namespace tavmo::update

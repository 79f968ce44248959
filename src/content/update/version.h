// The version numbers the self-update compares: semantic versions read and
// ordered by kit/semver (so the plug-in registries and this package share
// one grammar and one order), and the size of the step from one release to
// another.
//
// Pure functions; safe from any thread.
#pragma once

#include <string_view>

#include "base/error.h"
#include "kit/semver/semver.h"

namespace tavmo::update {

using Version = semver::Version;

// The text trimmed, one leading lower-case "v" dropped, a build suffix
// after "+" ignored, a pre-release after the first "-"; exactly three
// non-negative decimal numbers. Error: `not a semantic version: "<text>"`.
inline base::Result<Version> ParseVersion(std::string_view text) { return semver::Parse(text); }

// -1, 0 or +1: numbers first, a release above its pre-releases, then
// pre-release labels byte by byte.
inline int Compare(const Version& a, const Version& b) { return a.Compare(b); }

// How far an upgrade goes.
enum class Step { kNone, kPatch, kMinor, kMajor };
std::string_view Name(Step s);

// kNone when target is a pre-release or not above current; else kMajor
// when the major numbers differ, kPatch when the minor numbers are equal,
// kMinor otherwise.
Step StepTo(const Version& current, const Version& target);

}  // namespace tavmo::update

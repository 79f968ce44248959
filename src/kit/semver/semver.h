// Semantic versions as releases and feeds write them: MAJOR.MINOR.PATCH,
// an optional pre-release after "-", an optional build suffix after "+"
// (ignored), an optional leading "v". Shared by the app registry's host
// version ranges and the self-update.
//
// Pure and safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavmo::semver {

struct Version {
  uint64_t Major = 0;
  uint64_t Minor = 0;
  uint64_t Patch = 0;
  std::string Pre;  // the pre-release text, empty for a release
  std::string Raw;  // the trimmed input

  // -1, 0 or 1: the numbers first, then a release above any of its
  // pre-releases, then pre-releases byte by byte.
  int Compare(const Version& other) const;
  // "v1.2.3", with "-" and the pre-release when there is one (Raw and any
  // build suffix play no part).
  std::string String() const;
  bool IsPre() const { return !Pre.empty(); }
  // Whether candidate is a release (never a pre-release) above this one.
  bool Newer(const Version& candidate) const { return !candidate.IsPre() && Compare(candidate) < 0; }
};

// The text trimmed, one leading "v" dropped (when at least 2 characters are
// left to read), a "+" and what follows dropped, split at the first "-"
// into the core and the pre-release; the core must be exactly three
// dot-separated non-negative decimal numbers. Error: `not a semantic
// version: "<text>"`.
base::Result<Version> Parse(std::string_view text);

}  // namespace tavmo::semver

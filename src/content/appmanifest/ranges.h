// The host versions an app works with: its manifest's "tavmo" range and
// "min_tavmo" lowest version, the host's own version, the verdict and the
// refusal when the host lies outside.
//
// The host version is set once at start, before apps load; the functions
// are safe from any thread after that.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "kit/pluginwire/manifest.h"
#include "kit/semver/semver.h"

namespace tavmo::appmanifest {

// The server's version text (kit/version's String); "dev" until set. Only
// its first word counts.
void SetHostVersion(std::string_view text);
std::string HostVersionText();

struct Comparator {
  std::string Op;  // ">=", "<=", ">", "<" or "="
  semver::Version V;
  bool Holds(const semver::Version& host) const;
};

// Alternatives (joined by "||") of comparators that must all hold.
struct Range {
  std::vector<std::vector<Comparator>> Alternatives;
  // No alternatives, or every comparator of one of them holds.
  bool Admits(const semver::Version& host) const;
};

struct ParsedRange {
  appmanifest::Range Range;
  std::string Text;  // the words joined by single blanks
};

// A range as a manifest writes it (">=0.40.0 <0.50.0 || >= 1.0.0"); an
// empty text is an empty range.
base::Result<ParsedRange> ParseTavmoRange(std::string_view text);
// A release version of a range; pre-releases refused.
base::Result<semver::Version> ParseTavmoVersion(std::string_view text);
// The manifest's range with min_tavmo added to each alternative.
base::Result<ParsedRange> CompatRange(const pluginwire::Manifest& m);

// The host as a release: "rc", "beta" and "alpha" pre-releases count as
// their release; any other pre-release, or an unreadable version, is none.
std::optional<semver::Version> HostRelease();
// The host version shown to people and apps.
std::string TavmoVersion();

// The verdict on an app's range: {"requires","ok","tavmo","message"}.
struct Compat {
  std::string Requires;
  bool OK = true;
  std::string Tavmo;
  std::string Message;  // a failed verdict's sentence in a review
  // The verdict with its sentence in the language filled when it failed.
  Compat Said(std::string_view lang, std::string_view name, std::string_view version) const;
};
std::string CompatJSON(const Compat& c);

// None when the manifest names no range.
std::optional<Compat> CompatOf(const pluginwire::Manifest& m);

struct RangeJudgement {
  bool Admitted = false;
  std::string Range;  // normalised (the trimmed text when it does not parse)
  std::string Tavmo;
  std::optional<base::Error> Err;
};
// For the storage plug-in update checks: a feed's range judged as an app's.
RangeJudgement JudgeTavmoRange(std::string_view text);

// An install refusal whose code is "incompatible".
struct Incompatible {
  std::string Code = "incompatible";
  std::string Message;
  std::string Requires;
  std::string Tavmo;
};
// The refusal for an app whose range does not admit this host, or none.
std::optional<Incompatible> RefuseIncompatible(const pluginwire::Manifest& m);

}  // namespace tavmo::appmanifest

// A storage's scan exclusions ("scan_exclude"): path patterns the sync
// engine never puts into the catalogue, one per line.
//
// Pattern language: "*", "?", "[...]" (with "^" or "!" to negate) and "\"
// within one segment; "**" as a whole segment spans any number of segments.
// A one-segment pattern without a leading "/" or "./" matches a name at any
// depth; others match from the storage root. A pattern that matches a
// folder excludes everything below it.
//
// A compiled Rule is immutable and may be read by many threads at once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "backends/storage/storage.h"

namespace tavmo::scanrule {

inline constexpr size_t kMaxPatterns = 200;
inline constexpr size_t kMaxLineBytes = 512;

// Why a value did not compile.
using Problem = std::string;
inline constexpr std::string_view kProblemSyntax = "syntax";
inline constexpr std::string_view kProblemLimit = "limit";
inline constexpr std::string_view kProblemEverything = "everything";

// The identity every InvalidError carries.
inline const base::Sentinel kErrInvalid{"invalid scan exclusion"};

// A value that did not compile. As an error (AsError) it carries itself as
// payload (base::As<InvalidError>) and kErrInvalid as identity.
struct InvalidError {
  std::string Pattern;  // the offending line or value; empty for the whole list
  scanrule::Problem Problem;
  std::string Detail;

  std::string Error() const;
  const base::Sentinel& Unwrap() const { return kErrInvalid; }
  base::Error AsError() const;
};

class Rule {
 public:
  struct Compiled {
    std::string Raw;
    std::vector<std::string> Segs;
    bool Floating = false;
  };

  Rule() = default;

  // The engine leaves this path out: a bookkeeping folder lies on it, or a
  // pattern excludes it.
  bool Skips(std::string_view path) const;
  // A pattern excludes the path or one of its parent folders.
  bool Excluded(std::string_view path) const;
  // The lines as written (trimmed), in order.
  std::vector<std::string> Patterns() const;
  bool Empty() const { return patterns_.empty(); }

 private:
  friend base::Result<Rule> Parse(const nlohmann::json& value);
  std::vector<Compiled> patterns_;
};

// The rule of a storage configuration: empty when "scan_exclude" is absent
// or blank, else Parse of its value.
base::Result<Rule> FromConfig(const storage::Config& config);
// Compiles a value: none, text (one pattern per line) or a list of texts.
base::Result<Rule> Parse(const nlohmann::json& value);

// The InvalidError inside err, if err is one.
const InvalidError* AsInvalid(const base::Error& err);

}  // namespace tavmo::scanrule

// The descriptor table behind decoding and the environment pass: one row
// per configuration key or variable, naming its YAML path, its variable
// (and the alternative read when the first is empty), the value form of the
// variable and the member it sets.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "edge/config/config.h"

namespace tavmo::config {

// How a variable's value is read. The forms are described beside ApplyEnv.
enum class Form {
  kText,              // as given
  kTextNonBlank,      // as given, when not blank
  kTrimmed,           // white space removed at both ends
  kTrimmedNonBlank,   // trimmed, when not blank
  kLower,             // trimmed and lower-cased
  kDomain,            // trimmed, lower-cased, dots removed at both ends
  kFlag,              // "1" or "true" (any case) is true, anything else false
  kTrimmedFlag,       // a flag after trimming; blank is not given
  kSwitch,            // blank not given; "0", "no", "off", "false" false; else true
  kOnFlag,            // "1", "true", "on" true; anything else false
  kRecoveryFlag,      // "0", "false", "no", "off" false; anything else true
  kInverseFlag,       // "0" or "false" set the member true (it says "disabled")
  kCount,             // trimmed whole number, taken when above 0
  kBareCount,         // untrimmed whole number, taken when above 0
  kBigCount,          // untrimmed 64-bit whole number, taken when above 0
  kAnyInt,            // trimmed whole number of any value
  kNonNegInt,         // trimmed 64-bit whole number of 0 or more
  kPercent,           // whole number with an optional trailing "%"; warns
  kDuration,          // duration text, taken when above 0
  kAnyDuration,       // duration text of any value
  kWarnDuration,      // duration text of any value; warns when unreadable
  kWarnNonNegDuration,  // duration text of 0 or more; warns otherwise
  kWarnPosDuration,   // duration text above 0; warns otherwise
  kDays,              // days or duration text of 0 or more
  kList,              // comma list, items trimmed, empties dropped
  kListNonEmpty,      // as kList, kept only when an item remains
  kSplitList,         // when not blank: split at commas and white space
  kSplitListSemi,     // when not blank: split at commas, semicolons and white space
  kCommaRaw,          // when not empty: split at commas only, items kept as given
  kServiceURL,        // when not blank: an absolute http(s) address, else cleared with a warning
  kAutoUpgrade,       // "1"/"true" give "patch", anything else "manual"
};

using FieldRef = std::variant<std::string*, int64_t*, bool*, Duration*, Strings*, std::optional<bool>*>;

struct Field {
  std::string_view yaml;  // dotted YAML path; empty when the file cannot set it here
  std::string_view env;   // variable; empty when none
  std::string_view alt;   // read only when env is empty
  Form form;
  FieldRef (*ref)(Config&);
};

// Every row, in the order the environment pass applies them.
std::span<const Field> Fields();

}  // namespace tavmo::config

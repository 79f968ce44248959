// Deprecation windows: old forms the server still accepts, since when they
// are deprecated and until when they stay accepted. The windows come from a
// JSON document built into the executable, checked once at first use (a bad
// document stops the program) and read-only afterwards, so every function
// here may be called from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/time.h"

namespace tavmo::compat {

struct Rule {
  int64_t Minors = 0;  // a window stays open this many minor versions
  int64_t Months = 0;  // and this many months after it opens
};

struct Window {
  std::string ID;
  std::string Form;
  std::string Since;      // MAJOR.MINOR
  std::string SinceDate;  // YYYY-MM-DD
  std::string Docs;
  std::string Announced;  // optional version
  std::string Removed;    // optional version
  Rule rule;

  struct UntilPoint {
    std::string version;  // "%d.%d"
    std::string date;     // YYYY-MM-DD
  };
  UntilPoint Until() const;
  // Whether the old form is still accepted by the running version at now.
  bool Open(std::string_view running_version, base::Time now) const;
};

// JSON with the document's keys; "announced" and "removed" only when set.
void to_json(nlohmann::json& j, const Rule& r);
void to_json(nlohmann::json& j, const Window& w);

// The window with the id; an unknown id stops the program.
const Window& Get(std::string_view id);
// Every window of the built-in document.
const std::vector<Window>& Windows();

// Decodes and checks a windows document (unknown keys refused).
base::Result<std::vector<Window>> Parse(std::string_view json);

// A version "MAJOR.MINOR[.PATCH]" with an optional leading "v".
struct Version {
  int64_t major = 0, minor = 0;
};
base::Result<Version> ParseVersion(std::string_view text);

}  // namespace tavmo::compat

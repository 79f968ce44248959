// The version text of the executable: the version, the commit and the build
// time fixed when it was built. Pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace tavmo::version {

std::string_view Version();
std::string_view Commit();     // "unknown" when not built from a repository
std::string_view BuildTime();  // RFC 3339, UTC

// "0.1.0", or "0.1.0 (abc123, 2026-12-15T06:00:00Z)" with what is known.
std::string String();
// The same rule over given values; empty and "unknown" count as unknown.
std::string Format(std::string_view version, std::string_view commit, std::string_view build_time);

}  // namespace tavmo::version

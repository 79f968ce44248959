#include "kit/version/version.h"

#include "kit/version/build_values.h"

namespace tavmo::version {

std::string_view Version() { return TAVMO_VERSION_TEXT; }
std::string_view Commit() { return TAVMO_VERSION_COMMIT_TEXT; }
std::string_view BuildTime() { return TAVMO_VERSION_BUILT_TEXT; }

std::string Format(std::string_view version, std::string_view commit, std::string_view build_time) {
  auto known = [](std::string_view s) { return !s.empty() && s != "unknown"; };
  std::string out(version);
  std::string extra;
  if (known(commit)) extra += commit;
  if (known(build_time)) {
    if (!extra.empty()) extra += ", ";
    extra += build_time;
  }
  if (!extra.empty()) out += " (" + extra + ")";
  return out;
}

std::string String() { return Format(Version(), Commit(), BuildTime()); }

}  // namespace tavmo::version

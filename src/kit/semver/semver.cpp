#include "kit/semver/semver.h"

#include <charconv>
#include <vector>

#include "base/strings.h"

namespace tavmo::semver {
namespace {

bool number(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

base::Result<Version> Parse(std::string_view text) {
  std::string_view raw = base::TrimSpace(text);
  Version v;
  v.Raw = std::string(raw);
  std::string_view s = raw;
  if (s.size() >= 2 && s.front() == 'v') s.remove_prefix(1);
  if (size_t plus = s.find('+'); plus != std::string_view::npos) s = s.substr(0, plus);
  std::string_view core = s;
  if (size_t dash = s.find('-'); dash != std::string_view::npos) {
    core = s.substr(0, dash);
    v.Pre = std::string(s.substr(dash + 1));
  }
  std::vector<std::string> parts = base::Split(core, ".");
  if (parts.size() != 3 || !number(parts[0], v.Major) || !number(parts[1], v.Minor) || !number(parts[2], v.Patch)) {
    return base::Fail(base::Errorf("not a semantic version: {}", base::Quote(raw)));
  }
  return v;
}

int Version::Compare(const Version& o) const {
  auto cmp = [](uint64_t a, uint64_t b) { return a < b ? -1 : a > b ? 1 : 0; };
  if (int c = cmp(Major, o.Major)) return c;
  if (int c = cmp(Minor, o.Minor)) return c;
  if (int c = cmp(Patch, o.Patch)) return c;
  if (Pre == o.Pre) return 0;
  if (Pre.empty()) return 1;
  if (o.Pre.empty()) return -1;
  return Pre < o.Pre ? -1 : 1;
}

std::string Version::String() const {
  std::string s = "v" + std::to_string(Major) + "." + std::to_string(Minor) + "." + std::to_string(Patch);
  if (!Pre.empty()) s += "-" + Pre;
  return s;
}

}  // namespace tavmo::semver

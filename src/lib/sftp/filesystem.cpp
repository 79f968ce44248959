#include "lib/sftp/filesystem.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace tavmo::sftp {

base::Error StatusError(Code code, std::string_view text) {
  return base::Error(std::string(text.empty() ? CodeText(code) : text)).WithPayload(StatusPayload{code});
}

Code CodeOf(const base::Error& err) {
  if (const auto* p = base::As<StatusPayload>(err)) return p->Status;
  return kFailure;
}

Attrs AttrsOf(const FileInfo& fi) {
  Attrs a;
  a.Flags = kAttrSize | kAttrUIDGID | kAttrPermissions | kAttrACModTime;
  a.Size = static_cast<uint64_t>(std::max<int64_t>(fi.Size, 0));
  a.UID = fi.UID;
  a.GID = fi.GID;
  a.Permissions = fi.Mode;
  int64_t secs = std::clamp<int64_t>(base::UnixSeconds(fi.ModTime), 0, 0xffffffffLL);
  a.ATime = static_cast<uint32_t>(secs);
  a.MTime = static_cast<uint32_t>(secs);
  return a;
}

namespace {

std::string modeText(uint32_t mode) {
  std::string s(10, '-');
  if ((mode & 0170000) == kModeDir) s[0] = 'd';
  static constexpr std::array<char, 3> kRWX{'r', 'w', 'x'};
  for (int i = 0; i < 9; i++) {
    if (mode & (0400u >> i)) s[1 + i] = kRWX[i % 3];
  }
  return s;
}

constexpr std::array<const char*, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

std::string LongName(const FileInfo& fi, base::Time now) {
  base::Civil c = base::ToCivil(fi.ModTime);
  // Like ls: the time of day within about six months, else the year.
  auto age = now - fi.ModTime;
  bool recent = age < std::chrono::hours(24 * 182) && age > -std::chrono::hours(24 * 182);
  std::string when = recent ? fmt::format("{} {:2} {:02}:{:02}", kMonths[(c.month + 11) % 12], c.day, c.hour, c.minute)
                            : fmt::format("{} {:2}  {}", kMonths[(c.month + 11) % 12], c.day, c.year);
  std::string uid = std::to_string(fi.UID);
  std::string gid = std::to_string(fi.GID);
  return fmt::format("{} {:3} {:<8} {:<8} {:8} {} {}", modeText(fi.Mode), 1, uid, gid, std::max<int64_t>(fi.Size, 0),
                     when, fi.Name);
}

}  // namespace tavmo::sftp

#include "lib/ftp/command.h"

#include <cctype>
#include <chrono>
#include <ctime>

#include <fmt/format.h>

namespace tavmo::ftp {

namespace {

constexpr unsigned char kIAC = 255;

// Drops telnet commands (IAC x, and IAC WILL/WONT/DO/DONT x); IAC IAC is
// one byte 255.
std::string dropTelnet(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c != kIAC) {
      out.push_back(s[i]);
      continue;
    }
    if (i + 1 >= s.size()) break;
    auto next = static_cast<unsigned char>(s[i + 1]);
    if (next == kIAC) {
      out.push_back(s[i]);
      ++i;
    } else if (next >= 251 && next <= 254) {
      i += 2;
    } else {
      ++i;
    }
  }
  return out;
}

}  // namespace

Command ParseCommand(std::string_view line) {
  Command c;
  size_t sp = line.find(' ');
  std::string_view verb = line.substr(0, sp);
  for (char ch : verb) c.Verb.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(ch))));
  if (sp != std::string_view::npos) c.Arg = std::string(line.substr(sp + 1));
  return c;
}

LineReader::Status LineReader::Next(std::string& line) {
  size_t nl = buf_.find('\n');
  if (nl == std::string::npos) {
    if (buf_.size() > kMaxLine) return kTooLong;
    return kNeedMore;
  }
  if (nl > kMaxLine) return kTooLong;
  std::string_view raw(buf_.data(), nl);
  if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  line = dropTelnet(raw);
  buf_.erase(0, nl + 1);
  return kLine;
}

std::string FormatTime(base::Time t) {
  time_t secs = static_cast<time_t>(base::UnixSeconds(t));
  struct tm tm {};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}{:02}{:02}{:02}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

std::optional<base::Time> ParseTime(std::string_view s) {
  if (s.size() < 14) return std::nullopt;
  for (size_t i = 0; i < 14; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return std::nullopt;
  }
  if (s.size() > 14) {
    if (s[14] != '.' || s.size() == 15) return std::nullopt;
    for (size_t i = 15; i < s.size(); ++i) {
      if (!std::isdigit(static_cast<unsigned char>(s[i]))) return std::nullopt;
    }
  }
  auto num = [&](size_t at, size_t n) {
    int v = 0;
    for (size_t i = at; i < at + n; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  struct tm tm {};
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(4, 2) - 1;
  tm.tm_mday = num(6, 2);
  tm.tm_hour = num(8, 2);
  tm.tm_min = num(10, 2);
  tm.tm_sec = num(12, 2);
  if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 ||
      tm.tm_sec > 60) {
    return std::nullopt;
  }
  // A client may name any year from 0000 to 9999; a Time holds about
  // 1677 to 2262, and a second outside that would overflow it.
  constexpr int64_t kEarliest = std::chrono::ceil<base::seconds>(base::Time::min()).time_since_epoch().count();
  constexpr int64_t kLatest = std::chrono::floor<base::seconds>(base::Time::max()).time_since_epoch().count();
  int64_t secs = static_cast<int64_t>(timegm(&tm));
  if (secs < kEarliest || secs > kLatest) return std::nullopt;
  return base::FromUnixSeconds(secs);
}

std::string ListLine(const FileInfo& fi, base::Time now) {
  std::string mode = fi.Dir ? "d" : "-";
  static constexpr const char* kBits = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) mode.push_back((fi.Mode >> (8 - i)) & 1 ? kBits[i] : '-');
  time_t secs = static_cast<time_t>(base::UnixSeconds(fi.ModTime));
  struct tm tm {};
  gmtime_r(&secs, &tm);
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  constexpr auto kHalfYear = std::chrono::hours(24 * 182);
  bool recent = fi.ModTime > now - kHalfYear && fi.ModTime < now + std::chrono::hours(24);
  std::string when = recent ? fmt::format("{:02}:{:02}", tm.tm_hour, tm.tm_min) : fmt::format("{:>5}", tm.tm_year + 1900);
  return fmt::format("{} 1 ftp ftp {:>12} {} {:>2} {} {}", mode, fi.Dir ? 0 : fi.Size, kMonths[tm.tm_mon % 12],
                     tm.tm_mday, when, fi.Name);
}

std::string Facts(const FileInfo& fi) {
  bool writable = fi.Mode & 0200;
  std::string perm;
  if (fi.Dir) {
    perm = writable ? "elcmpdf" : "el";
    return fmt::format("type=dir;modify={};perm={}; {}", FormatTime(fi.ModTime), perm, fi.Name);
  }
  perm = (fi.Mode & 0400) ? "r" : "";
  if (writable) perm += "wadf";
  return fmt::format("type=file;size={};modify={};perm={}; {}", fi.Size, FormatTime(fi.ModTime), perm, fi.Name);
}

std::string QuotePath(std::string_view path) {
  std::string out = "\"";
  for (char c : path) {
    out.push_back(c);
    if (c == '"') out.push_back('"');
  }
  out.push_back('"');
  return out;
}

}  // namespace tavmo::ftp

#include "lib/sql/value.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

namespace tavmo::sql {
namespace {

std::string Quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s.substr(0, 64)) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  if (s.size() > 64) out += "...";
  out += '"';
  return out;
}

std::string Describe(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kText:
      return fmt::format("TEXT {}", Quoted(v.as_text()));
    case Value::Kind::kBytes:
      return fmt::format("BLOB {}", Quoted(v.as_bytes()));
    default:
      return std::string(KindName(v.kind()));
  }
}

base::Error ConvError(const Value& v, std::string_view to) {
  if (v.is_null()) return base::Errorf("converting NULL to {} is unsupported", to);
  return base::Errorf("converting {} to {}: invalid syntax", Describe(v), to);
}

std::optional<int64_t> ParseInt(std::string_view s) {
  int64_t out = 0;
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return out;
}

std::optional<double> ParseDouble(std::string_view s) {
  if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) return std::nullopt;
  std::string tmp(s);
  char* end = nullptr;
  errno = 0;
  double d = std::strtod(tmp.c_str(), &end);
  if (end != tmp.c_str() + tmp.size() || errno == ERANGE) return std::nullopt;
  return d;
}

// Fixed-width unsigned digits at s[pos..pos+n).
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

std::string FormatWith(base::Time t, char sep, bool zulu) {
  using namespace std::chrono;
  auto day = floor<days>(t);
  year_month_day ymd{day};
  auto tod = t - day;
  auto h = duration_cast<hours>(tod);
  auto m = duration_cast<minutes>(tod - h);
  auto s = duration_cast<seconds>(tod - h - m);
  int64_t ns = duration_cast<nanoseconds>(tod - h - m - s).count();
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}{}{:02d}:{:02d}:{:02d}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), sep,
                                h.count(), m.count(), s.count());
  if (ns != 0) {
    std::string frac = fmt::format("{:09d}", ns);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  if (zulu) out += 'Z';
  return out;
}

}  // namespace

std::string_view KindName(Value::Kind k) {
  switch (k) {
    case Value::Kind::kNull: return "NULL";
    case Value::Kind::kInt: return "INTEGER";
    case Value::Kind::kDouble: return "REAL";
    case Value::Kind::kText: return "TEXT";
    case Value::Kind::kBytes: return "BLOB";
    case Value::Kind::kBool: return "BOOLEAN";
    case Value::Kind::kTime: return "TIME";
  }
  return "?";
}

base::Result<int64_t> ValueToInt(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kInt:
      return v.as_int();
    case Value::Kind::kBool:
      return v.as_bool() ? 1 : 0;
    case Value::Kind::kDouble: {
      double d = v.as_double();
      if (std::trunc(d) == d && d >= -9.2233720368547758e18 && d < 9.2233720368547758e18)
        return static_cast<int64_t>(d);
      break;
    }
    case Value::Kind::kText:
      if (auto i = ParseInt(v.as_text())) return *i;
      break;
    case Value::Kind::kBytes:
      if (auto i = ParseInt(v.as_bytes())) return *i;
      break;
    default:
      break;
  }
  return base::Fail(ConvError(v, "int64"));
}

base::Result<double> ValueToDouble(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kDouble:
      return v.as_double();
    case Value::Kind::kInt:
      return static_cast<double>(v.as_int());
    case Value::Kind::kText:
      if (auto d = ParseDouble(v.as_text())) return *d;
      break;
    case Value::Kind::kBytes:
      if (auto d = ParseDouble(v.as_bytes())) return *d;
      break;
    default:
      break;
  }
  return base::Fail(ConvError(v, "float64"));
}

base::Result<std::string> ValueToString(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kText:
      return v.as_text();
    case Value::Kind::kBytes:
      return v.as_bytes();
    case Value::Kind::kInt:
      return std::to_string(v.as_int());
    case Value::Kind::kDouble:
      return fmt::format("{}", v.as_double());
    case Value::Kind::kBool:
      return std::string(v.as_bool() ? "true" : "false");
    case Value::Kind::kTime:
      return FormatWith(v.as_time(), 'T', true);
    case Value::Kind::kNull:
      break;
  }
  return base::Fail(ConvError(v, "string"));
}

base::Result<std::string> TakeString(Value& v) {
  if (v.kind() == Value::Kind::kText) return std::move(v.text_ref());
  if (v.kind() == Value::Kind::kBytes) return std::move(v.bytes_ref());
  return ValueToString(v);
}

base::Result<bool> ValueToBool(const Value& v) {
  auto text = [](std::string_view s) -> std::optional<bool> {
    if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
    if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return false;
    return std::nullopt;
  };
  switch (v.kind()) {
    case Value::Kind::kBool:
      return v.as_bool();
    case Value::Kind::kInt:
      return v.as_int() != 0;
    case Value::Kind::kText:
      if (auto b = text(v.as_text())) return *b;
      break;
    case Value::Kind::kBytes:
      if (auto b = text(v.as_bytes())) return *b;
      break;
    default:
      break;
  }
  return base::Fail(ConvError(v, "bool"));
}

base::Result<base::Time> ValueToTime(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kTime:
      return v.as_time();
    case Value::Kind::kText:
      if (auto t = ParseTimeText(v.as_text())) return *t;
      break;
    case Value::Kind::kBytes:
      if (auto t = ParseTimeText(v.as_bytes())) return *t;
      break;
    default:
      break;
  }
  return base::Fail(ConvError(v, "time"));
}

std::optional<base::Time> ParseTimeText(std::string_view s) {
  using namespace std::chrono;
  if (s.ends_with('Z')) s.remove_suffix(1);
  if (auto m = s.find(" m="); m != std::string_view::npos) s = s.substr(0, m);

  int Y, M, D, h = 0, mi = 0, sec = 0;
  int64_t nanos = 0;
  int64_t offset_seconds = 0;
  if (!Digits(s, 0, 4, Y) || s.size() < 10 || s[4] != '-' || !Digits(s, 5, 2, M) || s[7] != '-' ||
      !Digits(s, 8, 2, D))
    return std::nullopt;
  size_t pos = 10;
  if (pos < s.size()) {
    char sep = s[pos];
    if (sep != ' ' && sep != 'T') return std::nullopt;
    if (!Digits(s, pos + 1, 2, h) || pos + 3 >= s.size() || s[pos + 3] != ':' || !Digits(s, pos + 4, 2, mi))
      return std::nullopt;
    pos += 6;
    if (pos < s.size()) {
      if (s[pos] != ':' || !Digits(s, pos + 1, 2, sec)) return std::nullopt;
      pos += 3;
      if (pos < s.size() && s[pos] == '.') {
        size_t start = ++pos;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
        size_t n = pos - start;
        if (n == 0 || n > 9) return std::nullopt;
        int64_t f = 0;
        for (size_t i = start; i < pos; ++i) f = f * 10 + (s[i] - '0');
        for (size_t i = n; i < 9; ++i) f *= 10;
        nanos = f;
      }
      if (pos < s.size()) {
        int oh = 0, om = 0;
        if (sep == ' ' && s[pos] == ' ') {
          // Long form: " -0700 MST".
          if (pos + 6 >= s.size() || (s[pos + 1] != '+' && s[pos + 1] != '-') || !Digits(s, pos + 2, 2, oh) ||
              !Digits(s, pos + 4, 2, om) || s[pos + 6] != ' ')
            return std::nullopt;
          std::string_view abbr = s.substr(pos + 7);
          if (abbr.empty() || abbr.find(' ') != std::string_view::npos) return std::nullopt;
          offset_seconds = (oh * 3600 + om * 60) * (s[pos + 1] == '-' ? -1 : 1);
        } else if (s[pos] == '+' || s[pos] == '-') {
          if (s.size() != pos + 6 || !Digits(s, pos + 1, 2, oh) || s[pos + 3] != ':' || !Digits(s, pos + 4, 2, om))
            return std::nullopt;
          offset_seconds = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
        } else {
          return std::nullopt;
        }
        if (oh > 23 || om > 59) return std::nullopt;
      }
    }
  }
  year_month_day ymd{year(Y), month(static_cast<unsigned>(M)), day(static_cast<unsigned>(D))};
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  // Outside what base::Time spans: its first or last instant, not wrapped.
  __int128 ns = (static_cast<__int128>(sys_days(ymd).time_since_epoch().count()) * 86400 + h * 3600 + mi * 60 + sec -
                 offset_seconds) *
                    1'000'000'000 +
                nanos;
  if (ns > std::numeric_limits<int64_t>::max()) return base::Time::max();
  if (ns < std::numeric_limits<int64_t>::min()) return base::Time::min();
  return base::Time(base::Duration(static_cast<int64_t>(ns)));
}

std::string FormatTimeText(base::Time t) { return FormatWith(t, ' ', false); }

namespace detail {
base::Status IntRangeError(int64_t v, std::string_view type) {
  return base::Fail(base::Errorf("converting INTEGER {} to {}: value out of range", v, type));
}
}  // namespace detail

}  // namespace tavmo::sql

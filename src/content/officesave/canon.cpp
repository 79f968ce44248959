#include "content/officesave/canon.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "base/strings.h"
#include "base/utf8.h"

namespace tavmo::officesave {

namespace {

constexpr double kTwo63 = 9223372036854775808.0;
constexpr int64_t kTwo53 = int64_t{1} << 53;
constexpr size_t kCellUnits = 32767;

bool digit(char c) { return c >= '0' && c <= '9'; }
bool allDigits(std::string_view s) {
  for (char c : s)
    if (!digit(c)) return false;
  return true;
}

// All leading spaces and at most one trailing space.
std::string_view trimNumber(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  s.remove_prefix(i);
  if (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

std::string_view dropZeros(std::string_view digits) {
  size_t i = 0;
  while (i + 1 < digits.size() && digits[i] == '0') ++i;
  return digits.substr(i);
}

void appendG17(std::string& buf, double v) {
  char tmp[40];
  int n = std::snprintf(tmp, sizeof tmp, "%.17g", v);
  buf.append(tmp, static_cast<size_t>(n));
}

bool parseDouble(std::string_view s, double& out) {
  std::string z(s);
  char* end = nullptr;
  out = std::strtod(z.c_str(), &end);
  return !z.empty() && end == z.c_str() + z.size();
}

bool numberStart(char c) { return c == ' ' || c == '+' || c == '-' || digit(c); }

// "." followed by one or more digits.
bool pointDigits(std::string_view s) { return s.size() >= 2 && s[0] == '.' && allDigits(s.substr(1)); }
// "-", a point and one or more digits.
bool minusPointDigits(std::string_view s) { return s.size() >= 3 && s[0] == '-' && pointDigits(s.substr(1)); }

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
int daysIn(int month, int year) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && leap(year)) return 29;
  return days[month - 1];
}
bool validDay(int month, int day, int year) { return month >= 1 && month <= 12 && day >= 1 && day <= daysIn(month, year); }

int num(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

void textForm(std::string& buf, std::string_view v, bool dropTabs) {
  for (char c : v) {
    if (c == '\t' && dropTabs) continue;
    if (c == '\n' && !buf.empty() && buf.back() == '\r') buf.pop_back();
    buf.push_back(c);
  }
}

}  // namespace

csvHexResult csvHex(std::string_view d) {
  if (d.empty()) return {};
  d = dropZeros(d);
  if (d.size() > 16) return {};
  uint64_t v = 0;
  for (char c : d) {
    int x;
    if (digit(c))
      x = c - '0';
    else if (c >= 'a' && c <= 'f')
      x = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      x = c - 'A' + 10;
    else
      return {};
    v = v << 4 | static_cast<uint64_t>(x);
  }
  return {static_cast<int64_t>(v), true};
}

csvWholeResult csvWhole(std::string_view value) {
  std::string_view t = trimNumber(value);
  bool negative = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return {};
  int64_t v;
  if (t.size() >= 3 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    auto h = csvHex(t.substr(2));
    if (!h.ok || h.value < 0) return {};
    v = h.value;
  } else {
    if (!allDigits(t)) return {};
    t = dropZeros(t);
    if (t.size() > 19 || (t.size() == 19 && t > "9223372036854775807")) return {0, false, true};
    v = 0;
    for (char c : t) v = v * 10 + (c - '0');
  }
  return {negative ? -v : v, true, false};
}

void appendCSVWhole(std::string& buf, int64_t n) {
  if (n >= -kTwo53 && n <= kTwo53) {
    buf.append(std::to_string(n));
    return;
  }
  double f = static_cast<double>(n);
  if (f >= kTwo63) {
    buf.append(kCSVHugeInteger);
    return;
  }
  appendG17(buf, f);
}

csvDoubleResult csvWholeDouble(std::string_view value) {
  std::string_view t = value;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) t.remove_prefix(1);
  // d.d+e+d+
  if (t.size() < 6 || !digit(t[0]) || t[1] != '.') return {};
  size_t i = 2;
  while (i < t.size() && digit(t[i])) ++i;
  if (i == 2 || i + 2 >= t.size() || t[i] != 'e' || t[i + 1] != '+') return {};
  if (!allDigits(t.substr(i + 2))) return {};
  double v;
  if (!parseDouble(value, v)) return {};
  if (std::trunc(v) != v || !(v > -kTwo63 && v < kTwo63)) return {};
  return {true, v};
}

bool appendCSVDecimal(std::string& buf, std::string_view value) {
  std::string_view t = trimNumber(value);
  std::string_view body = t;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  size_t dot = body.find('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string_view whole = body.substr(0, dot), frac = body.substr(dot + 1);
  if (!allDigits(whole) || frac.empty() || frac.size() > 64 || !allDigits(frac)) return false;
  whole = dropZeros(whole);
  if (frac.size() <= 6 && whole.size() <= 9) {
    if (negative) buf.push_back('-');
    buf.append(whole);
    buf.push_back('.');
    buf.append(frac);
    return true;
  }
  double v;
  if (!parseDouble(t, v)) return false;
  char tmp[512];
  std::snprintf(tmp, sizeof tmp, "%.6f", v);
  parseDouble(tmp, v);
  int n = std::snprintf(tmp, sizeof tmp, "%.*f", static_cast<int>(frac.size()), v);
  if (n < 0 || static_cast<size_t>(n) >= sizeof tmp) return false;
  buf.append(tmp, static_cast<size_t>(n));
  return true;
}

bool csvDate::real() const {
  return year >= 1900 && (validDay(first, second, year) || validDay(second, first, year));
}

csvDateResult csvReadDate(std::string_view v) {
  if (v.size() == 10 && v[4] == '-' && v[7] == '-' && allDigits(v.substr(0, 4)) && allDigits(v.substr(5, 2)) &&
      allDigits(v.substr(8, 2)))
    return {csvDate{num(v.substr(5, 2)), num(v.substr(8, 2)), num(v.substr(0, 4)), true}, true};
  if (v.size() < 8 || v.size() > 10) return {};
  auto isSep = [](char c) { return c == '-' || c == '.' || c == '/'; };
  size_t a = 0;
  while (a < v.size() && digit(v[a])) ++a;
  if (a < 1 || a > 2 || a >= v.size() || !isSep(v[a])) return {};
  char sep = v[a];
  size_t b = a + 1;
  while (b < v.size() && digit(v[b])) ++b;
  if (b - (a + 1) < 1 || b - (a + 1) > 2 || b >= v.size() || v[b] != sep) return {};
  std::string_view year = v.substr(b + 1);
  if (year.size() != 4 || !allDigits(year)) return {};
  return {csvDate{num(v.substr(0, a)), num(v.substr(a + 1, b - a - 1)), num(year), false}, true};
}

void appendCSVDateEN(std::string& buf, int month, int day, int year) {
  if (!validDay(month, day, year)) return;
  buf.append(std::to_string(month)).append("/").append(std::to_string(day)).append("/").append(std::to_string(year));
}

void appendCSVDateTR(std::string& buf, int day, int month, int year) {
  if (!validDay(month, day, year)) return;
  buf.append(std::to_string(day)).append(".");
  if (month < 10) buf.push_back('0');
  buf.append(std::to_string(month)).append(".").append(std::to_string(year));
}

bool csvDateWritten(std::string& scratch, const csvDate& d, std::string_view saved) {
  if (d.year < 1900) return false;
  scratch.clear();
  appendCSVDateEN(scratch, d.first, d.second, d.year);
  if (!scratch.empty() && scratch == saved) return true;
  scratch.clear();
  int day = d.iso ? d.second : d.first, month = d.iso ? d.first : d.second;
  appendCSVDateTR(scratch, day, month, d.year);
  return !scratch.empty() && scratch == saved;
}

csvTextResult csvText(std::string_view value, bool dropTabs) {
  std::string t;
  bool removed = false;
  if (dropTabs && value.find('\t') != std::string_view::npos) {
    t.reserve(value.size());
    for (char c : value)
      if (c != '\t') t.push_back(c);
    removed = true;
  }
  if (!removed) {
    if (value.size() <= kCellUnits) return {};
    t.assign(value);
  }
  if (t.size() > kCellUnits) {
    size_t units = 0;
    for (size_t i = 0; i < t.size();) {
      auto d = base::DecodeRune(t, i);
      size_t w = d.rune > 0xFFFF ? 2 : 1;
      if (units + w > kCellUnits) {
        if (w == 2 && units == kCellUnits - 1) return {};
        t.resize(i);
        break;
      }
      units += w;
      i += d.width;
    }
  }
  if (t == value) return {};
  return {std::move(t), true};
}

bool csvSame(std::string_view a, std::string_view b, bool dropTabs) {
  if (a == b) return true;
  if (a.empty()) return false;
  std::string tmp;
  if (numberStart(a[0])) {
    auto w = csvWhole(a);
    if (w.whole) {
      appendCSVWhole(tmp, w.value);
      if (tmp == b) return true;
    }
    if (w.tooLarge && b == kCSVHugeInteger) return true;
    tmp.clear();
    if (appendCSVDecimal(tmp, a) && tmp == b) return true;
    if (minusPointDigits(a) && b.size() == a.size() + 1 && b.substr(0, 2) == "-0" && b.substr(2) == a.substr(1))
      return true;
    auto d = csvReadDate(a);
    if (d.ok && csvDateWritten(tmp, d.date, b)) return true;
  }
  if (pointDigits(a) && b.size() == a.size() && b[0] == '.' && b.substr(1).find_first_not_of('0') == std::string_view::npos)
    return true;
  if ((a == "false" && b == "FALSE") || (a == "true" && b == "TRUE")) return true;
  auto t = csvText(a, dropTabs);
  return t.ok && t.text == b;
}

bool csvSameRecord(const std::vector<csvField>& a, const std::vector<csvField>& b, bool dropTabs) {
  size_t n = std::max(a.size(), b.size());
  for (size_t k = 0; k < n; ++k) {
    std::string_view x = k < a.size() ? a[k].val : std::string_view{};
    std::string_view y = k < b.size() ? b[k].val : std::string_view{};
    if (!csvSame(x, y, dropTabs)) return false;
  }
  return true;
}

std::string_view csvCanon(std::string& buf, std::string_view v, bool dropTabs) {
  if (v.empty()) return v;
  const size_t at = buf.size();
  auto made = [&] { return std::string_view(buf).substr(at); };
  if (numberStart(v[0])) {
    auto w = csvWhole(v);
    if (w.tooLarge || (w.whole && std::fabs(static_cast<double>(w.value)) >= kTwo63)) {
      buf.append(kCSVHugeInteger);
      return made();
    }
    if (w.whole) {
      buf.append("n:");
      appendCSVWhole(buf, w.value);
      return made();
    }
    buf.append("n:");
    if (appendCSVDecimal(buf, v)) return made();
    if (minusPointDigits(v)) {
      std::string spelled = "-0";
      spelled.append(v.substr(1));
      if (appendCSVDecimal(buf, spelled)) return made();
    }
    buf.resize(at);
    auto d = csvReadDate(v);
    if (d.ok && d.date.real()) {
      int lo = std::min(d.date.first, d.date.second), hi = std::max(d.date.first, d.date.second);
      buf.append("d:").append(std::to_string(lo)).append(",").append(std::to_string(hi)).append(",");
      buf.append(std::to_string(d.date.year));
      return made();
    }
    auto f = csvWholeDouble(v);
    if (f.ok) {
      buf.append("n:");
      appendG17(buf, f.value);
      return made();
    }
  } else if (pointDigits(v)) {
    buf.push_back('.');
    buf.append(v.size() - 1, '0');
    return made();
  } else {
    std::string lower = base::ToLower(v);
    if (lower == "true" || lower == "false") {
      buf.append(lower == "true" ? "TRUE" : "FALSE");
      return made();
    }
  }
  if ((dropTabs && v.find('\t') != std::string_view::npos) || v.find('\r') != std::string_view::npos) {
    textForm(buf, v, dropTabs);
    return made();
  }
  return v;
}

bool csvCommaNumber(std::string_view v) {
  if (!v.empty() && v[0] == '-') v.remove_prefix(1);
  size_t comma = v.find(',');
  if (comma == std::string_view::npos || comma == 0 || comma + 1 == v.size()) return false;
  std::string_view before = v.substr(0, comma), after = v.substr(comma + 1);
  if (!allDigits(after)) return false;
  if (allDigits(before)) return !(before.size() <= 3 && after.size() == 3);
  size_t dot = before.find('.');
  if (dot == std::string_view::npos || dot < 1 || dot > 3 || !allDigits(before.substr(0, dot))) return false;
  std::string_view groups = before.substr(dot);
  if (groups.size() % 4 != 0) return false;
  for (size_t i = 0; i < groups.size(); i += 4)
    if (groups[i] != '.' || !allDigits(groups.substr(i + 1, 3))) return false;
  return true;
}

bool csvThousands(std::string_view v) {
  if (!v.empty() && v[0] == '-') v.remove_prefix(1);
  size_t comma = v.find(',');
  if (comma == std::string_view::npos || comma < 1 || comma > 3 || !allDigits(v.substr(0, comma))) return false;
  std::string_view groups = v.substr(comma);
  if (groups.size() % 4 != 0 || groups.size() / 4 < 2) return false;
  for (size_t i = 0; i < groups.size(); i += 4)
    if (groups[i] != ',' || !allDigits(groups.substr(i + 1, 3))) return false;
  return true;
}

bool csvPointNumber(std::string_view value) {
  std::string_view t = trimNumber(value);
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) t.remove_prefix(1);
  size_t i = 0, digits = 0;
  bool point = false;
  for (; i < t.size(); ++i) {
    if (digit(t[i])) {
      ++digits;
    } else if (t[i] == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (digits == 0) return false;
  if (i == t.size()) return point;
  if (t[i] != 'e' && t[i] != 'E') return false;
  ++i;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  return i < t.size() && allDigits(t.substr(i));
}

bool appendCSVCommaDecimal(std::string& buf, std::string_view s) {
  if (!s.empty() && s[0] == '+') return false;
  std::string_view rest = s;
  if (!rest.empty() && rest[0] == '-') rest.remove_prefix(1);
  size_t dot = rest.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == rest.size()) return false;
  if (!allDigits(rest.substr(0, dot)) || !allDigits(rest.substr(dot + 1))) return false;
  size_t significant = 0;
  bool started = false;
  for (char c : rest) {
    if (c == '.') continue;
    if (c != '0') started = true;
    if (started) ++significant;
  }
  if (significant > 17) return false;
  const size_t at = buf.size();
  if (significant <= 15) {
    buf.append(s);
  } else {
    double v;
    std::string g17;
    if (parseDouble(s, v)) appendG17(g17, v);
    if (!g17.empty() && g17 == s) {
      char tmp[64];
      auto r = std::to_chars(tmp, tmp + sizeof tmp, v);
      std::string_view shortest(tmp, static_cast<size_t>(r.ptr - tmp));
      if (shortest.find('.') == std::string_view::npos) return false;
      buf.append(shortest);
    } else {
      buf.append(s);
    }
  }
  size_t p = buf.find('.', at);
  if (p != std::string::npos) buf[p] = ',';
  return true;
}

}  // namespace tavmo::officesave

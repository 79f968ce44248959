// The dialect's standard filters.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <string>

#include "lib/tmpl/engine.h"

namespace tavmo::tmpl::internal {
namespace {

using Args = std::vector<Value>;

const Value& arg(const Args& a, size_t i) {
  static const Value nil;
  return i < a.size() ? a[i] : nil;
}

double num(const Value& v) {
  if (v.IsNumber()) return v.AsFloat();
  if (v.kind() == Value::Kind::Bool) return v.AsBool() ? 1 : 0;
  auto d = ParseNumber(Text(v));
  return d ? *d : 0;
}

bool isIntLike(const Value& v) {
  if (v.kind() == Value::Kind::Int) return true;
  if (v.IsStr()) {
    const auto& s = v.AsStr();
    return !s.empty() && s.find_first_of(".eE") == std::string::npos && ParseNumber(s).has_value();
  }
  return false;
}

// Arithmetic stays in integers while both sides are integers and it fits.
Value numResult(double d, bool ints) {
  if (ints && std::fabs(d) < 9e15) return Value(static_cast<int64_t>(d));
  return Value(d);
}

std::string lower(std::string s) {
  for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}
std::string upper(std::string s) {
  for (auto& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return s;
}

bool space(char ch) { return std::isspace(static_cast<unsigned char>(ch)) != 0; }

std::string lstrip(std::string s) {
  size_t i = 0;
  while (i < s.size() && space(s[i])) ++i;
  return s.substr(i);
}
std::string rstrip(std::string s) {
  while (!s.empty() && space(s.back())) s.pop_back();
  return s;
}

std::string replaceAll(const std::string& s, const std::string& from, const std::string& to, Context& c) {
  if (from.empty()) {
    std::string r;
    for (char ch : s) {
      r += to;
      r += ch;
      c.CheckString(r);
    }
    return r + to;
  }
  std::string r;
  size_t at = 0;
  while (true) {
    size_t p = s.find(from, at);
    if (p == std::string::npos) break;
    r.append(s, at, p - at);
    r += to;
    c.CheckString(r);
    at = p + from.size();
  }
  r.append(s, at, std::string::npos);
  return r;
}

// Code point boundaries of a UTF-8 text.
std::vector<size_t> codePoints(const std::string& s) {
  std::vector<size_t> at;
  for (size_t i = 0; i < s.size(); ++i)
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) at.push_back(i);
  return at;
}

std::string decodeEntities(const std::string& s) {
  std::string r;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '&') {
      static const std::pair<const char*, const char*> named[] = {
          {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&#34;", "\""},
          {"&apos;", "'"}};
      bool hit = false;
      for (const auto& [e, ch] : named) {
        if (s.compare(i, std::strlen(e), e) == 0) {
          r += ch;
          i += std::strlen(e) - 1;
          hit = true;
          break;
        }
      }
      if (hit) continue;
    }
    r += s[i];
  }
  return r;
}

int cmpValues(const Value& a, const Value& b, bool natural) {
  if (a.IsNumber() && b.IsNumber()) return a.AsFloat() < b.AsFloat() ? -1 : (a.AsFloat() > b.AsFloat() ? 1 : 0);
  if (a.IsNil() != b.IsNil()) return a.IsNil() ? 1 : -1;
  std::string x = Text(a), y = Text(b);
  if (natural) {
    x = lower(x);
    y = lower(y);
  }
  return x.compare(y);
}

Value prop(const Value& v, const std::string& key) {
  if (v.kind() != Value::Kind::Object) return {};
  auto it = v.AsObject().find(key);
  return it == v.AsObject().end() ? Value() : it->second;
}

std::string urlEncode(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string r;
  for (unsigned char ch : s) {
    if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~' || ch == '*' || ch == '!' ||
        ch == '\'' || ch == '(' || ch == ')') {
      r += static_cast<char>(ch);
    } else if (ch == ' ') {
      r += '+';
    } else {
      r += '%';
      r += hex[ch >> 4];
      r += hex[ch & 15];
    }
  }
  return r;
}

std::string urlDecode(const std::string& s) {
  std::string r;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      r += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      r += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      r += s[i];
    }
  }
  return r;
}

}  // namespace

void AddStandardFilters(std::map<std::string, FilterFn, std::less<>>& f) {
  auto str = [&f](const char* name, std::string (*fn)(std::string)) {
    f[name] = [fn](Context&, const Value& in, const Args&, const Object&) { return Value(fn(Text(in))); };
  };
  str("downcase", lower);
  str("upcase", upper);
  str("lstrip", lstrip);
  str("rstrip", rstrip);
  str("strip", [](std::string s) { return lstrip(rstrip(std::move(s))); });
  str("capitalize", [](std::string s) {
    s = lower(std::move(s));
    if (!s.empty()) s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
    return s;
  });
  str("strip_newlines", [](std::string s) {
    s.erase(std::remove_if(s.begin(), s.end(), [](char ch) { return ch == '\n' || ch == '\r'; }), s.end());
    return s;
  });
  str("escape", [](std::string s) { return EscapeHTML(s); });
  str("escape_once", [](std::string s) { return EscapeHTML(decodeEntities(s)); });
  str("url_encode", [](std::string s) { return urlEncode(s); });
  str("url_decode", [](std::string s) { return urlDecode(s); });
  str("strip_html", [](std::string s) {
    std::string r;
    size_t i = 0;
    while (i < s.size()) {
      auto lowerAt = [&](const char* w) { return lower(s.substr(i, std::strlen(w))) == w; };
      if (lowerAt("<script") || lowerAt("<style")) {
        std::string closing = lowerAt("<script") ? "</script>" : "</style>";
        size_t e = lower(s).find(closing, i);
        i = e == std::string::npos ? s.size() : e + closing.size();
      } else if (s.compare(i, 4, "<!--") == 0) {
        size_t e = s.find("-->", i + 4);
        i = e == std::string::npos ? s.size() : e + 3;
      } else if (s[i] == '<') {
        size_t e = s.find('>', i);
        if (e == std::string::npos) {
          r += s[i++];
        } else {
          i = e + 1;
        }
      } else {
        r += s[i++];
      }
    }
    return r;
  });
  f["newline_to_br"] = [](Context& c, const Value& in, const Args&, const Object&) {
    std::string s = Text(in), r;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
      if (s[i] == '\n') r += "<br />";
      r += s[i];
    }
    c.CheckString(r);
    return Value(r);
  };
  f["append"] = [](Context& c, const Value& in, const Args& a, const Object&) {
    std::string r = Text(in) + Text(arg(a, 0));
    c.CheckString(r);
    return Value(std::move(r));
  };
  f["prepend"] = [](Context& c, const Value& in, const Args& a, const Object&) {
    std::string r = Text(arg(a, 0)) + Text(in);
    c.CheckString(r);
    return Value(std::move(r));
  };
  f["replace"] = [](Context& c, const Value& in, const Args& a, const Object&) {
    return Value(replaceAll(Text(in), Text(arg(a, 0)), Text(arg(a, 1)), c));
  };
  f["remove"] = [](Context& c, const Value& in, const Args& a, const Object&) {
    return Value(replaceAll(Text(in), Text(arg(a, 0)), "", c));
  };
  auto once = [](bool last, bool remove) {
    return [last, remove](Context& c, const Value& in, const Args& a, const Object&) {
      std::string s = Text(in), from = Text(arg(a, 0)), to = remove ? "" : Text(arg(a, 1));
      size_t p = last ? s.rfind(from) : s.find(from);
      if (p == std::string::npos) return Value(s);
      s.replace(p, from.size(), to);
      c.CheckString(s);
      return Value(s);
    };
  };
  f["replace_first"] = once(false, false);
  f["replace_last"] = once(true, false);
  f["remove_first"] = once(false, true);
  f["remove_last"] = once(true, true);
  f["size"] = [](Context&, const Value& in, const Args&, const Object&) {
    switch (in.kind()) {
      case Value::Kind::Str: return Value(static_cast<int64_t>(in.AsStr().size()));
      case Value::Kind::Array: return Value(static_cast<int64_t>(in.AsArray().size()));
      case Value::Kind::Object: return Value(static_cast<int64_t>(in.AsObject().size()));
      case Value::Kind::Range:
        return Value(in.RangeHi() >= in.RangeLo() ? in.RangeHi() - in.RangeLo() + 1 : int64_t{0});
      default: return Value(int64_t{0});
    }
  };
  f["slice"] = [](Context& c, const Value& in, const Args& a, const Object&) {
    int64_t start = static_cast<int64_t>(num(arg(a, 0)));
    int64_t len = a.size() > 1 ? static_cast<int64_t>(num(arg(a, 1))) : 1;
    auto window = [&](int64_t n, int64_t& b, int64_t& e) {
      b = start < 0 ? std::max<int64_t>(0, n + start) : std::min(start, n);
      e = std::min(n, b + std::max<int64_t>(0, len));
    };
    if (in.kind() == Value::Kind::Array || in.kind() == Value::Kind::Range) {
      Value arr = ToArray(c, in);
      int64_t b, e;
      window(static_cast<int64_t>(arr.AsArray().size()), b, e);
      return Value(Array(arr.AsArray().begin() + b, arr.AsArray().begin() + e));
    }
    std::string s = Text(in);
    auto cps = codePoints(s);
    int64_t b, e;
    window(static_cast<int64_t>(cps.size()), b, e);
    size_t from = b < static_cast<int64_t>(cps.size()) ? cps[static_cast<size_t>(b)] : s.size();
    size_t to = e < static_cast<int64_t>(cps.size()) ? cps[static_cast<size_t>(e)] : s.size();
    return Value(s.substr(from, to - from));
  };
  f["truncate"] = [](Context&, const Value& in, const Args& a, const Object&) {
    std::string s = Text(in);
    int64_t n = a.empty() ? 50 : static_cast<int64_t>(num(a[0]));
    std::string tail = a.size() > 1 ? Text(a[1]) : "...";
    auto cps = codePoints(s);
    if (static_cast<int64_t>(cps.size()) <= n) return Value(s);
    int64_t keep = std::max<int64_t>(0, n - static_cast<int64_t>(codePoints(tail).size()));
    return Value(s.substr(0, cps[static_cast<size_t>(keep)]) + tail);
  };
  f["truncatewords"] = [](Context&, const Value& in, const Args& a, const Object&) {
    std::string s = Text(in);
    int64_t n = a.empty() ? 15 : static_cast<int64_t>(num(a[0]));
    if (n <= 0) n = 1;
    std::string tail = a.size() > 1 ? Text(a[1]) : "...";
    std::vector<std::string> words;
    size_t i = 0;
    while (i < s.size()) {
      while (i < s.size() && space(s[i])) ++i;
      size_t j = i;
      while (j < s.size() && !space(s[j])) ++j;
      if (j > i) words.push_back(s.substr(i, j - i));
      i = j;
    }
    if (static_cast<int64_t>(words.size()) <= n) return Value(s);
    std::string r;
    for (int64_t k = 0; k < n; ++k) r += (k ? " " : "") + words[static_cast<size_t>(k)];
    return Value(r + tail);
  };
  f["split"] = [](Context& c, const Value& in, const Args& a, const Object&) {
    std::string s = Text(in), sep = Text(arg(a, 0));
    Array parts;
    if (sep.empty()) {
      auto cps = codePoints(s);
      c.CountItems(static_cast<int64_t>(cps.size()));
      for (size_t k = 0; k < cps.size(); ++k)
        parts.emplace_back(s.substr(cps[k], (k + 1 < cps.size() ? cps[k + 1] : s.size()) - cps[k]));
    } else {
      size_t at = 0;
      while (true) {
        size_t p = s.find(sep, at);
        parts.emplace_back(s.substr(at, p == std::string::npos ? std::string::npos : p - at));
        c.CountItems(static_cast<int64_t>(parts.size()));
        if (p == std::string::npos) break;
        at = p + sep.size();
      }
      while (!parts.empty() && parts.back().AsStr().empty()) parts.pop_back();
    }
    return Value(std::move(parts));
  };
  f["join"] = [](Context& c, const Value& in, const Args& a, const Object&) {
    if (in.kind() != Value::Kind::Array && in.kind() != Value::Kind::Range) return Value(Text(in));
    Value arr = ToArray(c, in);
    std::string sep = a.empty() ? " " : Text(a[0]), r;
    for (size_t k = 0; k < arr.AsArray().size(); ++k) {
      if (k) r += sep;
      r += Text(arr.AsArray()[k]);
      c.CheckString(r);
    }
    return Value(std::move(r));
  };
  f["first"] = [](Context& c, const Value& in, const Args&, const Object&) {
    if (in.IsStr()) return in.AsStr().empty() ? Value("") : Value(in.AsStr().substr(0, 1));
    if (in.kind() == Value::Kind::Range) return in.RangeHi() >= in.RangeLo() ? Value(in.RangeLo()) : Value();
    Value arr = ToArray(c, in);
    return arr.AsArray().empty() ? Value() : arr.AsArray().front();
  };
  f["last"] = [](Context& c, const Value& in, const Args&, const Object&) {
    if (in.IsStr()) return in.AsStr().empty() ? Value("") : Value(in.AsStr().substr(in.AsStr().size() - 1));
    if (in.kind() == Value::Kind::Range) return in.RangeHi() >= in.RangeLo() ? Value(in.RangeHi()) : Value();
    Value arr = ToArray(c, in);
    return arr.AsArray().empty() ? Value() : arr.AsArray().back();
  };
  f["reverse"] = [](Context& c, const Value& in, const Args&, const Object&) {
    Array r = ToArray(c, in).AsArray();
    std::reverse(r.begin(), r.end());
    return Value(std::move(r));
  };
  auto sorter = [](bool natural) {
    return [natural](Context& c, const Value& in, const Args& a, const Object&) {
      Array r = ToArray(c, in).AsArray();
      std::string key = a.empty() ? "" : Text(a[0]);
      std::stable_sort(r.begin(), r.end(), [&](const Value& x, const Value& y) {
        return key.empty() ? cmpValues(x, y, natural) < 0 : cmpValues(prop(x, key), prop(y, key), natural) < 0;
      });
      return Value(std::move(r));
    };
  };
  f["sort"] = sorter(false);
  f["sort_natural"] = sorter(true);
  f["uniq"] = [](Context& c, const Value& in, const Args&, const Object&) {
    Array r;
    const Value list = ToArray(c, in);
    for (const auto& v : list.AsArray()) {
      bool seen = std::any_of(r.begin(), r.end(), [&](const Value& x) { return Equal(x, v); });
      if (!seen) r.push_back(v);
    }
    return Value(std::move(r));
  };
  f["compact"] = [](Context& c, const Value& in, const Args&, const Object&) {
    Array r;
    const Value list = ToArray(c, in);
    for (const auto& v : list.AsArray())
      if (!v.IsNil()) r.push_back(v);
    return Value(std::move(r));
  };
  f["concat"] = [](Context& c, const Value& in, const Args& a, const Object&) {
    Array r = ToArray(c, in).AsArray();
    const Value more = ToArray(c, arg(a, 0));
    for (const auto& v : more.AsArray()) r.push_back(v);
    c.CountItems(static_cast<int64_t>(r.size()));
    return Value(std::move(r));
  };
  f["map"] = [](Context& c, const Value& in, const Args& a, const Object&) {
    Array r;
    std::string key = Text(arg(a, 0));
    const Value list = ToArray(c, in);
    for (const auto& v : list.AsArray()) r.push_back(prop(v, key));
    return Value(std::move(r));
  };
  f["where"] = [](Context& c, const Value& in, const Args& a, const Object&) {
    Array r;
    std::string key = Text(arg(a, 0));
    const Value list = ToArray(c, in);
    for (const auto& v : list.AsArray()) {
      Value p = prop(v, key);
      if (a.size() > 1 ? Equal(p, a[1]) : Truthy(p)) r.push_back(v);
    }
    return Value(std::move(r));
  };
  f["sum"] = [](Context& c, const Value& in, const Args& a, const Object&) {
    double s = 0;
    bool ints = true;
    const Value list = ToArray(c, in);
    for (const auto& v : list.AsArray()) {
      Value x = a.empty() ? v : prop(v, Text(a[0]));
      ints = ints && (isIntLike(x) || x.IsNil());
      s += num(x);
    }
    return numResult(s, ints);
  };
  f["default"] = [](Context&, const Value& in, const Args& a, const Object& kw) {
    auto af = kw.find("allow_false");
    bool allowFalse = af != kw.end() && Truthy(af->second);
    bool isFalse = in.kind() == Value::Kind::Bool && !in.AsBool();
    bool empty = in.IsNil() || (isFalse && !allowFalse) || (in.IsStr() && in.AsStr().empty()) ||
                 (in.kind() == Value::Kind::Array && in.AsArray().empty()) ||
                 (in.kind() == Value::Kind::Object && in.AsObject().empty());
    return empty ? arg(a, 0) : in;
  };
  // Numbers.
  auto arith = [](char op) {
    return [op](Context& c, const Value& in, const Args& a, const Object&) {
      double x = num(in), y = num(arg(a, 0));
      bool ints = isIntLike(in) && isIntLike(arg(a, 0));
      switch (op) {
        case '+': return numResult(x + y, ints);
        case '-': return numResult(x - y, ints);
        case '*': return numResult(x * y, ints);
        case '/': {
          if (y == 0) c.Fail("divided_by: division by zero");
          return numResult(x / y, ints && std::fmod(x, y) == 0);
        }
        default: {
          if (y == 0) c.Fail("modulo: division by zero");
          return numResult(std::fmod(x, y), ints);
        }
      }
    };
  };
  f["plus"] = arith('+');
  f["minus"] = arith('-');
  f["times"] = arith('*');
  f["divided_by"] = arith('/');
  f["modulo"] = arith('%');
  auto unary = [](double (*fn)(double), bool toInt) {
    return [fn, toInt](Context&, const Value& in, const Args&, const Object&) {
      double r = fn(num(in));
      return toInt ? numResult(r, true) : numResult(r, isIntLike(in));
    };
  };
  f["abs"] = unary([](double d) { return std::fabs(d); }, false);
  f["floor"] = unary([](double d) { return std::floor(d); }, true);
  f["ceil"] = unary([](double d) { return std::ceil(d); }, true);
  f["round"] = [](Context&, const Value& in, const Args& a, const Object&) {
    double x = num(in);
    int64_t places = a.empty() ? 0 : static_cast<int64_t>(num(a[0]));
    if (places <= 0) return numResult(std::floor(x + 0.5), true);
    double m = std::pow(10.0, static_cast<double>(std::min<int64_t>(places, 15)));
    return Value(std::floor(x * m + 0.5) / m);
  };
  f["at_least"] = [](Context&, const Value& in, const Args& a, const Object&) {
    return num(in) >= num(arg(a, 0)) ? numResult(num(in), isIntLike(in))
                                      : numResult(num(arg(a, 0)), isIntLike(arg(a, 0)));
  };
  f["at_most"] = [](Context&, const Value& in, const Args& a, const Object&) {
    return num(in) <= num(arg(a, 0)) ? numResult(num(in), isIntLike(in))
                                      : numResult(num(arg(a, 0)), isIntLike(arg(a, 0)));
  };
  f["json"] = [](Context& c, const Value& in, const Args&, const Object&) {
    std::string r = JSONText(in.kind() == Value::Kind::Range ? ToArray(c, in) : in);
    c.CheckString(r);
    return Value(r);
  };
}

}  // namespace tavmo::tmpl::internal

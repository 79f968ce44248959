// Values, their display text and comparisons.
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "lib/tmpl/engine.h"
#include "lib/tmpl/tmpl.h"

namespace tavmo::tmpl {

Value Value::Range(int64_t lo, int64_t hi) {
  Value v;
  v.kind_ = Kind::Range;
  v.i_ = lo;
  v.hi_ = hi;
  return v;
}

Value Value::FromJSON(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::boolean: return Value(j.get<bool>());
    case nlohmann::json::value_t::number_integer: return Value(j.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned: {
      auto u = j.get<uint64_t>();
      if (u > static_cast<uint64_t>(INT64_MAX)) return Value(static_cast<double>(u));
      return Value(static_cast<int64_t>(u));
    }
    case nlohmann::json::value_t::number_float: return Value(j.get<double>());
    case nlohmann::json::value_t::string: return Value(j.get<std::string>());
    case nlohmann::json::value_t::array: {
      Array a;
      a.reserve(j.size());
      for (const auto& e : j) a.push_back(FromJSON(e));
      return Value(std::move(a));
    }
    case nlohmann::json::value_t::object: {
      Object o;
      for (auto it = j.begin(); it != j.end(); ++it) o.emplace(it.key(), FromJSON(it.value()));
      return Value(std::move(o));
    }
    default: return Value();
  }
}

namespace {

// A recursive-descent reader of JSON text straight into values.
class jsonReader {
 public:
  explicit jsonReader(std::string_view t) : t_(t) {}

  std::optional<Value> document() {
    if (t_.substr(0, 3) == "\xEF\xBB\xBF") p_ = 3;
    Value v;
    if (!value(v, 0)) return std::nullopt;
    space();
    if (p_ != t_.size()) return std::nullopt;
    return v;
  }

 private:
  static constexpr int kMaxDepth = 512;

  void space() {
    while (p_ < t_.size() && (t_[p_] == ' ' || t_[p_] == '\n' || t_[p_] == '\r' || t_[p_] == '\t')) ++p_;
  }
  bool literal(std::string_view word) {
    if (t_.substr(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  bool value(Value& out, int depth) {
    space();
    if (p_ >= t_.size()) return false;
    char c = t_[p_];
    if (c == '{') return object(out, depth + 1);
    if (c == '[') return array(out, depth + 1);
    if (c == '"') {
      std::string s;
      if (!string(s)) return false;
      out = Value(std::move(s));
      return true;
    }
    if (c == 't') return literal("true") && (out = Value(true), true);
    if (c == 'f') return literal("false") && (out = Value(false), true);
    if (c == 'n') return literal("null") && (out = Value(), true);
    return number(out);
  }

  bool object(Value& out, int depth) {
    if (depth > kMaxDepth) return false;
    ++p_;
    Object o;
    space();
    if (p_ < t_.size() && t_[p_] == '}') {
      ++p_;
      out = Value(std::move(o));
      return true;
    }
    for (;;) {
      space();
      if (p_ >= t_.size() || t_[p_] != '"') return false;
      std::string key;
      if (!string(key)) return false;
      space();
      if (p_ >= t_.size() || t_[p_] != ':') return false;
      ++p_;
      Value v;
      if (!value(v, depth)) return false;
      o.insert_or_assign(std::move(key), std::move(v));
      space();
      if (p_ >= t_.size()) return false;
      if (t_[p_] == ',') {
        ++p_;
        continue;
      }
      if (t_[p_] != '}') return false;
      ++p_;
      out = Value(std::move(o));
      return true;
    }
  }

  bool array(Value& out, int depth) {
    if (depth > kMaxDepth) return false;
    ++p_;
    Array a;
    space();
    if (p_ < t_.size() && t_[p_] == ']') {
      ++p_;
      out = Value(std::move(a));
      return true;
    }
    for (;;) {
      Value v;
      if (!value(v, depth)) return false;
      a.push_back(std::move(v));
      space();
      if (p_ >= t_.size()) return false;
      if (t_[p_] == ',') {
        ++p_;
        continue;
      }
      if (t_[p_] != ']') return false;
      ++p_;
      out = Value(std::move(a));
      return true;
    }
  }

  // The length of the well-formed UTF-8 sequence at i, or 0.
  size_t utf8At(size_t i) const {
    auto b = [&](size_t k) { return i + k < t_.size() ? static_cast<unsigned char>(t_[i + k]) : 0u; };
    unsigned c = b(0);
    auto cont = [&](size_t k) { return (b(k) & 0xC0) == 0x80; };
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c == 0xE0) return b(1) >= 0xA0 && b(1) <= 0xBF && cont(2) ? 3 : 0;
    if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
    if (c == 0xED) return b(1) >= 0x80 && b(1) <= 0x9F && cont(2) ? 3 : 0;
    if (c == 0xF0) return b(1) >= 0x90 && b(1) <= 0xBF && cont(2) && cont(3) ? 4 : 0;
    if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
    if (c == 0xF4) return b(1) >= 0x80 && b(1) <= 0x8F && cont(2) && cont(3) ? 4 : 0;
    return 0;
  }

  static void putUTF8(std::string& s, uint32_t cp) {
    if (cp < 0x80) {
      s += static_cast<char>(cp);
    } else if (cp < 0x800) {
      s += static_cast<char>(0xC0 | (cp >> 6));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      s += static_cast<char>(0xE0 | (cp >> 12));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      s += static_cast<char>(0xF0 | (cp >> 18));
      s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  bool hex4(uint32_t& v) {
    if (p_ + 4 > t_.size()) return false;
    v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = t_[p_++];
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v |= static_cast<uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v |= static_cast<uint32_t>(c - 'A' + 10);
      } else {
        return false;
      }
    }
    return true;
  }

  bool string(std::string& s) {
    ++p_;
    for (;;) {
      // A run of plain text is copied at once.
      size_t run = p_;
      while (run < t_.size()) {
        unsigned char c = static_cast<unsigned char>(t_[run]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        if (c < 0x80) {
          ++run;
          continue;
        }
        size_t n = utf8At(run);
        if (n == 0) return false;
        run += n;
      }
      s.append(t_.data() + p_, run - p_);
      p_ = run;
      if (p_ >= t_.size()) return false;
      char c = t_[p_++];
      if (c == '"') return true;
      if (c != '\\') return false;  // a control character
      if (p_ >= t_.size()) return false;
      char e = t_[p_++];
      switch (e) {
        case '"': s += '"'; break;
        case '\\': s += '\\'; break;
        case '/': s += '/'; break;
        case 'b': s += '\b'; break;
        case 'f': s += '\f'; break;
        case 'n': s += '\n'; break;
        case 'r': s += '\r'; break;
        case 't': s += '\t'; break;
        case 'u': {
          uint32_t cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t lo = 0;
            if (!literal("\\u") || !hex4(lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return false;
          }
          putUTF8(s, cp);
          break;
        }
        default: return false;
      }
    }
  }

  bool number(Value& out) {
    size_t start = p_;
    bool negative = p_ < t_.size() && t_[p_] == '-';
    if (negative) ++p_;
    auto digit = [&] { return p_ < t_.size() && t_[p_] >= '0' && t_[p_] <= '9'; };
    if (!digit()) return false;
    if (t_[p_] == '0') {
      ++p_;
    } else {
      while (digit()) ++p_;
    }
    bool whole = true;
    if (p_ < t_.size() && t_[p_] == '.') {
      whole = false;
      ++p_;
      if (!digit()) return false;
      while (digit()) ++p_;
    }
    if (p_ < t_.size() && (t_[p_] == 'e' || t_[p_] == 'E')) {
      whole = false;
      ++p_;
      if (p_ < t_.size() && (t_[p_] == '+' || t_[p_] == '-')) ++p_;
      if (!digit()) return false;
      while (digit()) ++p_;
    }
    const char* b = t_.data() + start;
    const char* e = t_.data() + p_;
    if (whole) {
      // As the parsed document holds them: a whole number in 64 bits, a
      // positive one past the signed range as a float, and any past the
      // 64-bit ranges read as a float below.
      if (negative) {
        int64_t v = 0;
        auto [end, ec] = std::from_chars(b, e, v);
        if (ec == std::errc() && end == e) {
          out = Value(v);
          return true;
        }
      } else {
        uint64_t u = 0;
        auto [end, ec] = std::from_chars(b, e, u);
        if (ec == std::errc() && end == e) {
          out = u > static_cast<uint64_t>(INT64_MAX) ? Value(static_cast<double>(u)) : Value(static_cast<int64_t>(u));
          return true;
        }
      }
    }
    std::string token(b, e);
    errno = 0;
    char* end = nullptr;
    double d = std::strtod(token.c_str(), &end);
    // A number past the range of a double is no number (as the parser has it).
    if (end != token.c_str() + token.size() || !std::isfinite(d)) return false;
    out = Value(d);
    return true;
  }

  std::string_view t_;
  size_t p_ = 0;
};

}  // namespace

std::optional<Value> Value::ParseJSON(std::string_view text) { return jsonReader(text).document(); }

Value Safe(std::string text) { return Value(std::move(text)).WithSafe(true); }

std::string EscapeHTML(std::string_view s) {
  std::string r;
  r.reserve(s.size() + s.size() / 8);
  for (char c : s) {
    switch (c) {
      case '&': r += "&amp;"; break;
      case '\'': r += "&#39;"; break;
      case '<': r += "&lt;"; break;
      case '>': r += "&gt;"; break;
      case '"': r += "&#34;"; break;
      default: r += c;
    }
  }
  return r;
}

namespace internal {

void jsonText(const Value& v, std::string& r) {
  switch (v.kind()) {
    case Value::Kind::Nil: r += "null"; break;
    case Value::Kind::Str: r += nlohmann::json(v.AsStr()).dump(-1, ' ', false,
                                                               nlohmann::json::error_handler_t::replace);
      break;
    case Value::Kind::Array:
      r += '[';
      for (size_t i = 0; i < v.AsArray().size(); ++i) {
        if (i) r += ',';
        jsonText(v.AsArray()[i], r);
      }
      r += ']';
      break;
    case Value::Kind::Object: {
      r += '{';
      bool first = true;
      for (const auto& [k, e] : v.AsObject()) {
        if (!first) r += ',';
        first = false;
        r += nlohmann::json(k).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        r += ':';
        jsonText(e, r);
      }
      r += '}';
      break;
    }
    default: r += Text(v);
  }
}

std::string JSONText(const Value& v) {
  std::string r;
  jsonText(v, r);
  return r;
}

}  // namespace internal

std::string Text(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Nil: return {};
    case Value::Kind::Bool: return v.AsBool() ? "true" : "false";
    case Value::Kind::Int: return std::to_string(v.AsInt());
    case Value::Kind::Float: return internal::NumberText(v.AsFloat());
    case Value::Kind::Str: return v.AsStr();
    case Value::Kind::Array: {
      std::string r;
      for (const auto& e : v.AsArray()) r += Text(e);
      return r;
    }
    case Value::Kind::Object: {
      return internal::JSONText(v);
    }
    case Value::Kind::Range: return std::to_string(v.RangeLo()) + ".." + std::to_string(v.RangeHi());
  }
  return {};
}

namespace internal {

std::string NumberText(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  if (d == std::floor(d) && std::fabs(d) < 1e21) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.0f", d);
    return std::string(buf) == "-0" ? "0" : buf;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, res.ptr);
}

std::optional<double> ParseNumber(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  if (s.empty()) return std::nullopt;
  if (s.front() == '+') s.remove_prefix(1);
  double d = 0;
#if defined(_LIBCPP_VERSION) && _LIBCPP_VERSION < 170000
  // This C++ library reads no floating-point numbers with from_chars (the
  // guest's); strtod reads the same forms once hexadecimal is refused.
  if (s.find_first_of("xX") != std::string_view::npos || std::isspace(static_cast<unsigned char>(s.front())) ||
      s.front() == '+')
    return std::nullopt;
  std::string text(s);
  char* end = nullptr;
  errno = 0;
  d = std::strtod(text.c_str(), &end);
  if (errno == ERANGE || end != text.c_str() + text.size()) return std::nullopt;
#else
  auto res = std::from_chars(s.data(), s.data() + s.size(), d);
  if (res.ec != std::errc() || res.ptr != s.data() + s.size()) return std::nullopt;
#endif
  return d;
}

}  // namespace internal

nlohmann::json Value::ToJSON() const {
  switch (kind_) {
    case Kind::Nil: return nullptr;
    case Kind::Bool: return AsBool();
    case Kind::Int: return i_;
    case Kind::Float: return d_;
    case Kind::Str: return s_;
    case Kind::Array: {
      nlohmann::json a = nlohmann::json::array();
      for (const auto& child : *a_) a.push_back(child.ToJSON());
      return a;
    }
    case Kind::Object: {
      nlohmann::json o = nlohmann::json::object();
      for (const auto& [k, child] : *o_) o[k] = child.ToJSON();
      return o;
    }
    case Kind::Range: return nlohmann::json::array({i_, hi_});
  }
  return nullptr;
}

namespace internal {

bool Truthy(const Value& v) {
  if (v.IsNil()) return false;
  if (v.kind() == Value::Kind::Bool) return v.AsBool();
  return true;
}

bool Equal(const Value& a, const Value& b) {
  if (a.IsNumber() && b.IsNumber()) {
    if (a.kind() == Value::Kind::Int && b.kind() == Value::Kind::Int) return a.AsInt() == b.AsInt();
    return a.AsFloat() == b.AsFloat();
  }
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::Nil: return true;
    case Value::Kind::Bool: return a.AsBool() == b.AsBool();
    case Value::Kind::Str: return a.AsStr() == b.AsStr();
    case Value::Kind::Array: {
      const auto& x = a.AsArray();
      const auto& y = b.AsArray();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i)
        if (!Equal(x[i], y[i])) return false;
      return true;
    }
    case Value::Kind::Object: return &a.AsObject() == &b.AsObject();
    case Value::Kind::Range: return a.RangeLo() == b.RangeLo() && a.RangeHi() == b.RangeHi();
    default: return false;
  }
}

Value ToArray(Context& c, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Array: return v;
    case Value::Kind::Nil: return Value(Array{});
    case Value::Kind::Range: {
      int64_t n = v.RangeHi() >= v.RangeLo() ? v.RangeHi() - v.RangeLo() + 1 : 0;
      c.CountItems(n);
      Array a;
      a.reserve(static_cast<size_t>(n));
      for (int64_t i = v.RangeLo(); i <= v.RangeHi(); ++i) a.emplace_back(i);
      return Value(std::move(a));
    }
    default: return Value(Array{v});
  }
}

}  // namespace internal
}  // namespace tavmo::tmpl

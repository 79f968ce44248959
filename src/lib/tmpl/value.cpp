// Values, their display text and comparisons.
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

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

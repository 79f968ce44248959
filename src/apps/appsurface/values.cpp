// Values as the checks read them: numbers in both forms, texts of values,
// whole numbers, yes/no and choices; and the field, setting and PIN checks.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "apps/appsurface/appsurface.h"
#include "apps/appsurface/values_impl.h"
#include "base/strings.h"
#include "edge/srvtext/srvtext.h"

namespace tavmo::appsurface {

namespace {

// The binary subtype that marks a number kept as its JSON text.
constexpr std::uint64_t kNumberTextSubtype = 0x4e;

template <class F>
std::string toChars(F v, std::chars_format fmt) {
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, fmt);
  if (r.ec != std::errc()) return {};
  return std::string(buf, r.ptr);
}

// Builds a tree like the library's own parser, but keeps number literals.
class keepingSax {
 public:
  using json = nlohmann::json;
  bool null() { return put(json(nullptr)); }
  bool boolean(bool v) { return put(json(v)); }
  bool number_integer(json::number_integer_t v) { return put(NumberText(std::to_string(v))); }
  bool number_unsigned(json::number_unsigned_t v) { return put(NumberText(std::to_string(v))); }
  bool number_float(json::number_float_t, const json::string_t& literal) { return put(NumberText(literal)); }
  bool string(json::string_t& v) { return put(json(std::move(v))); }
  bool binary(json::binary_t& v) { return put(json::binary(std::move(v))); }
  bool start_object(std::size_t) { return open(json::object()); }
  bool key(json::string_t& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = e.what();
    return false;
  }

  json root;
  std::string error_;

 private:
  // Places v where the parser stands; the placed value.
  json* place(json v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    json& slot = top[key_];
    slot = std::move(v);
    return &slot;
  }
  bool put(json v) {
    place(std::move(v));
    return true;
  }
  bool open(json v) {
    stack_.push_back(place(std::move(v)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  std::vector<json*> stack_;
  std::string key_;
};

void writeCompact(const nlohmann::json& v, std::string& out) {
  if (auto lit = AsNumberText(v)) {
    out += *lit;
  } else if (v.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ',';
      first = false;
      writeCompact(e, out);
    }
    out += ']';
  } else if (v.is_object()) {
    out += '{';
    bool first = true;
    for (const auto& [k, e] : v.items()) {
      if (!first) out += ',';
      first = false;
      out += nlohmann::json(k).dump();
      out += ':';
      writeCompact(e, out);
    }
    out += '}';
  } else if (v.is_number_float()) {
    double d = v.get<double>();
    if (!std::isfinite(d)) throw std::domain_error("not a finite number");
    double a = std::fabs(d);
    // As JSON writers commonly do: plain digits unless very large or small.
    out += (a != 0 && (a < 1e-6 || a >= 1e21)) ? toChars(d, std::chars_format::scientific) : ShortestDecimal(d);
  } else {
    out += v.dump();
  }
}

bool parseInt64(std::string_view s, int64_t& out) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) return false;
  }
  if (s.empty()) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out, 10);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

std::optional<double> parseFloat(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  double d = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), d, std::chars_format::general);
  if (r.ptr != s.data() + s.size()) return std::nullopt;
  if (r.ec == std::errc::result_out_of_range) return std::nullopt;
  if (r.ec != std::errc()) return std::nullopt;
  return d;
}

bool exponentDigits(std::string_view s, int& out) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  auto r = std::from_chars(s.data(), s.data() + s.size(), out, 10);
  return !s.empty() && r.ec == std::errc() && r.ptr == s.data() + s.size();
}

}  // namespace

nlohmann::json NumberText(std::string_view literal) {
  return nlohmann::json::binary(std::vector<std::uint8_t>(literal.begin(), literal.end()), kNumberTextSubtype);
}

std::optional<std::string> AsNumberText(const nlohmann::json& v) {
  if (!v.is_binary()) return std::nullopt;
  const auto& b = v.get_binary();
  if (!b.has_subtype() || b.subtype() != kNumberTextSubtype) return std::nullopt;
  return std::string(b.begin(), b.end());
}

base::Result<nlohmann::json> ParseKeepingNumbers(std::string_view text) {
  keepingSax sax;
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json, true);
  if (!ok) return base::Fail(base::Error("json: " + (sax.error_.empty() ? std::string("does not read") : sax.error_)));
  return std::move(sax.root);
}

std::string ShortestDecimal(double v) {
  if (!std::isfinite(v)) return toChars(v, std::chars_format::general);
  return toChars(v, std::chars_format::fixed);
}

std::string ShortestDecimal(float v) {
  if (!std::isfinite(v)) return toChars(v, std::chars_format::general);
  return toChars(v, std::chars_format::fixed);
}

std::string ShortestGeneral(double v) {
  if (!std::isfinite(v) || v == 0) return ShortestDecimal(v);
  std::string sci = toChars(v, std::chars_format::scientific);
  size_t e = sci.find('e');
  int exp = 0;
  if (e == std::string::npos || !exponentDigits(std::string_view(sci).substr(e + 1), exp)) return sci;
  if (exp < -4 || exp >= 6) return sci;
  return ShortestDecimal(v);
}

bool Answered(const nlohmann::json& v) {
  if (v.is_null()) return false;
  if (v.is_string()) return !base::TrimSpace(v.get_ref<const std::string&>()).empty();
  if (v.is_array()) return !v.empty();
  return true;
}

bool IsScalar(const nlohmann::json& v) {
  return v.is_boolean() || v.is_number() || v.is_string() || AsNumberText(v).has_value();
}

std::string ValueString(const nlohmann::json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number_integer()) return v.dump();
  if (v.is_number_float()) return ShortestDecimal(v.get<double>());
  if (auto lit = AsNumberText(v)) return *lit;
  if (v.is_string()) return v.get<std::string>();
  try {
    std::string out;
    writeCompact(v, out);
    return out;
  } catch (const std::exception&) {
    return {};
  }
}

std::optional<int64_t> WholeNumber(const nlohmann::json& v) {
  int64_t n = 0;
  if (v.is_string()) {
    if (parseInt64(base::TrimSpace(v.get_ref<const std::string&>()), n)) return n;
    return std::nullopt;
  }
  if (auto lit = AsNumberText(v)) {
    if (parseInt64(*lit, n)) return n;
    return std::nullopt;
  }
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!std::isfinite(d) || std::trunc(d) != d || std::fabs(d) > 9007199254740992.0) return std::nullopt;
    return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

std::optional<int64_t> WholeOrTruncated(const nlohmann::json& v) {
  std::optional<double> d;
  if (v.is_string()) {
    d = parseFloat(base::TrimSpace(v.get_ref<const std::string&>()));
  } else if (auto lit = AsNumberText(v)) {
    d = parseFloat(*lit);
  } else if (v.is_number()) {
    d = v.get<double>();
  }
  if (!d || !std::isfinite(*d) || std::fabs(*d) > 2147483648.0) return std::nullopt;
  return static_cast<int64_t>(std::trunc(*d));
}

std::optional<bool> YesNo(const nlohmann::json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_string()) {
    std::string_view t = base::TrimSpace(v.get_ref<const std::string&>());
    if (t == "true") return true;
    if (t == "false") return false;
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> Choices(const nlohmann::json& v, bool multi) {
  if (IsScalar(v)) return std::vector<std::string>{ValueString(v)};
  if (!v.is_array() || !multi) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : v) {
    if (!IsScalar(e)) return std::nullopt;
    out.push_back(ValueString(e));
  }
  return out;
}

size_t UTF16Length(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte
    n += c >= 0xF0 ? 2 : 1;            // four-byte sequences are surrogate pairs
  }
  return n;
}

std::optional<FieldProblem> CheckFieldValue(const nlohmann::json& v, const pluginwire::Field& field) {
  if (!Answered(v)) return std::nullopt;
  if (field.Type == "int") {
    auto n = WholeNumber(v);
    if (!n) return FieldProblem{field.Key, "int", 0};
    if (field.Min && *n < *field.Min) return FieldProblem{field.Key, "min", *field.Min};
    if (field.Max && *n > *field.Max) return FieldProblem{field.Key, "max", *field.Max};
    return std::nullopt;
  }
  if (field.Type == "select") {
    auto picked = Choices(v, field.Multi);
    if (!picked) return FieldProblem{field.Key, "option", 0};
    if (field.Options.empty()) return std::nullopt;
    for (const std::string& c : *picked) {
      bool offered = false;
      for (const pluginwire::FieldOption& o : field.Options) offered = offered || o.Value == c;
      if (!offered) return FieldProblem{field.Key, "option", 0};
    }
    return std::nullopt;
  }
  if (field.Type == "bool") {
    if (!YesNo(v)) return FieldProblem{field.Key, "bool", 0};
    return std::nullopt;
  }
  if (!IsScalar(v)) return FieldProblem{field.Key, "text", 0};
  return std::nullopt;
}

std::optional<FieldProblem> CheckSetting(std::string_view raw, const pluginwire::Field& field) {
  if (base::TrimSpace(raw).empty()) {
    if (field.Required && !field.ShowWhen && !field.RequiredWhen) return FieldProblem{field.Key, "required", 0};
    return std::nullopt;
  }
  if (field.Type == "select" && field.Multi) {
    nlohmann::json parts = nlohmann::json::array();
    for (const std::string& p : base::Split(raw, ",")) {
      std::string_view t = base::TrimSpace(p);
      if (!t.empty()) parts.push_back(std::string(t));
    }
    return CheckFieldValue(parts, field);
  }
  return CheckFieldValue(nlohmann::json(std::string(raw)), field);
}

int64_t PinLength(const nlohmann::json& length) {
  auto n = WholeOrTruncated(length);
  if (!n) return 6;
  return std::clamp<int64_t>(*n, 4, 8);
}

std::optional<FieldProblem> CheckPin(std::string_view node_id, int64_t length, const nlohmann::json& v) {
  if (!Answered(v)) return std::nullopt;
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    if (s.find_first_of(" \t\r\n") == std::string::npos && static_cast<int64_t>(UTF16Length(s)) == length)
      return std::nullopt;
  }
  return FieldProblem{std::string(node_id), "pin", length};
}

std::string FieldProblem::Say(std::string_view locale) const {
  std::string key = "server.field." + Code;
  std::string n = std::to_string(Limit);
  if (Code == "max") return srvtext::Text(locale, key, {{"max", n}});
  if (Code == "min") return srvtext::Text(locale, key, {{"min", n}});
  if (Code == "pin" || Code == "too_long" || Code == "too_short") return srvtext::Plural(locale, key, Limit);
  return srvtext::Text(locale, key);
}

void to_json(nlohmann::ordered_json& j, const FieldProblem& p) {
  j = nlohmann::ordered_json::object();
  j["key"] = p.Key;
  j["reason"] = p.Code;
  if (p.Limit != 0) j["limit"] = p.Limit;
}

}  // namespace tavmo::appsurface

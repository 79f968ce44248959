#include "lib/yaml/yaml.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <yaml-cpp/yaml.h>

#include "base/strings.h"

namespace tavmo::yaml {
namespace {

Mark MarkOf(const YAML::Mark& m) {
  if (m.is_null()) return {};
  return Mark{m.line + 1, m.column + 1};
}

struct Converter {
  size_t nodes = 0;

  base::Result<Node> Convert(const YAML::Node& in, int depth) {
    if (depth > kMaxDepth) {
      return base::Fail(base::Errorf("yaml: line {}: nesting deeper than {} levels", in.Mark().line + 1, kMaxDepth));
    }
    if (++nodes > kMaxNodes) {
      return base::Fail(base::Errorf("yaml: line {}: document expands to more than {} nodes", in.Mark().line + 1, kMaxNodes));
    }
    Node out;
    out.mark = MarkOf(in.Mark());
    const std::string& tag = in.Tag();
    if (tag == "!") {
      out.quoted = true;
    } else if (tag == "tag:yaml.org,2002:str") {
      out.quoted = true;
      out.tag = "!!str";
    } else if (tag.starts_with("tag:yaml.org,2002:")) {
      out.tag = "!!" + tag.substr(18);
    } else if (tag != "?" && !tag.empty()) {
      out.tag = tag;
    }
    switch (in.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        out.kind = Kind::kNull;
        break;
      case YAML::NodeType::Scalar:
        out.kind = Kind::kScalar;
        out.scalar = in.Scalar();
        break;
      case YAML::NodeType::Sequence:
        out.kind = Kind::kSequence;
        for (const auto& item : in) out.items.push_back(TRY(Convert(item, depth + 1)));
        break;
      case YAML::NodeType::Map:
        out.kind = Kind::kMap;
        for (const auto& kv : in) {
          const YAML::Node& k = kv.first;
          std::string key;
          if (k.IsScalar()) {
            key = k.Scalar();
          } else if (!k.IsNull()) {
            return base::Fail(base::Errorf("yaml: line {}: a mapping key must be a scalar", k.Mark().line + 1));
          }
          for (const auto& [seen, _] : out.entries) {
            if (seen == key) {
              return base::Fail(
                  base::Errorf("yaml: line {}: mapping key {} already defined", k.Mark().line + 1, base::Quote(key)));
            }
          }
          Node value = TRY(Convert(kv.second, depth + 1));
          out.entries.emplace_back(std::move(key), std::move(value));
        }
        break;
    }
    return out;
  }
};

bool IsDigits(std::string_view s, int base) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = base == 8    ? (c >= '0' && c <= '7')
              : base == 10 ? (c >= '0' && c <= '9')
                           : std::isxdigit(static_cast<unsigned char>(c)) != 0;
    if (!ok) return false;
  }
  return true;
}

// Parses a core-schema integer; false when s is not one or overflows.
bool ParseInt(std::string_view s, int64_t& out) {
  bool neg = false;
  std::string_view body = s;
  int base = 10;
  if (body.starts_with("0o")) {
    body.remove_prefix(2);
    base = 8;
  } else if (body.starts_with("0x")) {
    body.remove_prefix(2);
    base = 16;
  } else {
    if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
      neg = body[0] == '-';
      body.remove_prefix(1);
    }
  }
  if (!IsDigits(body, base)) return false;
  std::string text(body);
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(text.c_str(), &end, base);
  if (errno == ERANGE || end != text.c_str() + text.size()) return false;
  if (neg) {
    if (v > static_cast<unsigned long long>(std::numeric_limits<int64_t>::max()) + 1) return false;
    out = static_cast<int64_t>(0 - v);
  } else {
    if (v > static_cast<unsigned long long>(std::numeric_limits<int64_t>::max())) return false;
    out = static_cast<int64_t>(v);
  }
  return true;
}

bool IsFloatText(std::string_view s) {
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf" || s == "+.Inf" || s == "+.INF" || s == "-.inf" ||
      s == "-.Inf" || s == "-.INF" || s == ".nan" || s == ".NaN" || s == ".NAN") {
    return true;
  }
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  size_t digits = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    size_t exp = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++exp;
    if (exp == 0) return false;
  }
  return i == s.size();
}

}  // namespace

const Node* Node::Find(std::string_view key) const {
  if (kind != Kind::kMap) return nullptr;
  for (const auto& [k, v] : entries) {
    if (k == key) return &v;
  }
  return nullptr;
}

base::Result<Node> Parse(std::string_view text) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    if (e.mark.is_null()) return base::Fail(base::Errorf("yaml: {}", e.msg));
    return base::Fail(base::Errorf("yaml: line {}: {}", e.mark.line + 1, e.msg));
  } catch (const std::exception& e) {
    return base::Fail(base::Errorf("yaml: {}", e.what()));
  }
  try {
    Converter c;
    return c.Convert(root, 0);
  } catch (const YAML::Exception& e) {
    return base::Fail(base::Errorf("yaml: {}", e.msg));
  }
}

ScalarType Resolve(const Node& n) {
  if (n.kind == Kind::kNull) return ScalarType::kNull;
  if (n.kind != Kind::kScalar || n.quoted) return ScalarType::kString;
  if (!n.tag.empty()) {
    if (n.tag == "!!int") return ScalarType::kInt;
    if (n.tag == "!!float") return ScalarType::kFloat;
    if (n.tag == "!!bool") return ScalarType::kBool;
    if (n.tag == "!!null") return ScalarType::kNull;
    return ScalarType::kString;
  }
  const std::string& s = n.scalar;
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return ScalarType::kNull;
  if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE") {
    return ScalarType::kBool;
  }
  int64_t i;
  if (ParseInt(s, i)) return ScalarType::kInt;
  if (IsFloatText(s)) return ScalarType::kFloat;
  return ScalarType::kString;
}

base::Error ErrorAt(const Node& n, std::string_view what) {
  if (n.mark.line <= 0) return base::Error(std::string(what));
  return base::Errorf("line {}: {}", n.mark.line, what);
}

std::string_view Describe(const Node& n) {
  switch (n.kind) {
    case Kind::kNull:
      return "null";
    case Kind::kMap:
      return "mapping";
    case Kind::kSequence:
      return "sequence";
    case Kind::kScalar:
      break;
  }
  switch (Resolve(n)) {
    case ScalarType::kInt:
    case ScalarType::kFloat:
      return "number";
    case ScalarType::kBool:
      return "boolean";
    case ScalarType::kNull:
      return "null";
    case ScalarType::kString:
      break;
  }
  return "text";
}

namespace {
base::Error CannotRead(const Node& n, std::string_view as) {
  if (n.kind == Kind::kScalar) {
    return ErrorAt(n, fmt::format("cannot read {} {} as {}", Describe(n), n.quoted ? "\"" + n.scalar + "\"" : n.scalar, as));
  }
  return ErrorAt(n, fmt::format("cannot read a {} as {}", Describe(n), as));
}
}  // namespace

base::Result<bool> AsBool(const Node& n) {
  if (n.kind == Kind::kScalar && !n.quoted) {
    const std::string& s = n.scalar;
    // Core-schema booleans plus the YAML 1.1 words that configuration files
    // commonly use.
    static constexpr std::string_view kTrue[] = {"true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON"};
    static constexpr std::string_view kFalse[] = {"false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF"};
    for (auto w : kTrue)
      if (s == w) return true;
    for (auto w : kFalse)
      if (s == w) return false;
  }
  return base::Fail(CannotRead(n, "a boolean"));
}

base::Result<int64_t> AsInt(const Node& n) {
  if (n.kind == Kind::kScalar && !n.quoted && (n.tag.empty() || n.tag == "!!int")) {
    int64_t v;
    if (ParseInt(n.scalar, v)) return v;
    // A float with a whole value (1e3) reads as that integer.
    if (IsFloatText(n.scalar)) {
      double d = std::strtod(n.scalar.c_str(), nullptr);
      if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18) return static_cast<int64_t>(d);
    }
  }
  return base::Fail(CannotRead(n, "a whole number"));
}

base::Result<double> AsFloat(const Node& n) {
  if (n.kind == Kind::kScalar && !n.quoted) {
    int64_t i;
    if (ParseInt(n.scalar, i)) return static_cast<double>(i);
    if (IsFloatText(n.scalar)) {
      std::string s = n.scalar;
      if (s.ends_with("inf") || s.ends_with("Inf") || s.ends_with("INF")) {
        return s[0] == '-' ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
      }
      if (s.find("nan") != std::string::npos || s.find("NaN") != std::string::npos || s.find("NAN") != std::string::npos) {
        return std::numeric_limits<double>::quiet_NaN();
      }
      return std::strtod(s.c_str(), nullptr);
    }
  }
  return base::Fail(CannotRead(n, "a number"));
}

base::Result<std::string> AsString(const Node& n) {
  if (n.kind == Kind::kScalar) return n.scalar;
  return base::Fail(CannotRead(n, "text"));
}

base::Result<std::vector<std::string>> AsStringList(const Node& n) {
  if (n.kind != Kind::kSequence) return base::Fail(CannotRead(n, "a list"));
  std::vector<std::string> out;
  out.reserve(n.items.size());
  for (const Node& item : n.items) {
    if (item.kind == Kind::kNull) {
      out.emplace_back();
      continue;
    }
    out.push_back(TRY(AsString(item)));
  }
  return out;
}

}  // namespace tavmo::yaml

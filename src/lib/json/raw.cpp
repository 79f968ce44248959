#include "lib/json/raw.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "base/strings.h"
#include "base/utf8.h"

namespace tavmo::json {
namespace {

constexpr size_t kRawMaxDepth = 512;

struct RawParser {
  std::string_view in;
  size_t pos = 0;
  // Refuse what the tree library refuses too (ParseRawStrict).
  bool strict = false;

  base::Error Bad(std::string_view what) const { return base::Errorf("json: {} at offset {}", what, pos); }

  void SkipSpace() {
    while (pos < in.size() && (in[pos] == ' ' || in[pos] == '\t' || in[pos] == '\n' || in[pos] == '\r')) pos++;
  }

  bool Literal(std::string_view word) {
    if (in.substr(pos, word.size()) != word) return false;
    pos += word.size();
    return true;
  }

  static int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool Hex4(uint32_t& out) {
    if (pos + 4 > in.size()) return false;
    out = 0;
    for (int i = 0; i < 4; i++) {
      int d = HexDigit(in[pos + i]);
      if (d < 0) return false;
      out = out << 4 | static_cast<uint32_t>(d);
    }
    pos += 4;
    return true;
  }

  base::Status String(std::string& out) {
    pos++;  // the opening quote
    for (;;) {
      if (pos >= in.size()) return base::Fail(Bad("unterminated string"));
      char c = in[pos];
      if (c == '"') {
        pos++;
        if (strict && !base::ValidUTF8(out)) return base::Fail(Bad("invalid UTF-8 in a string"));
        return base::Ok();
      }
      if (static_cast<unsigned char>(c) < 0x20) return base::Fail(Bad("control character in a string"));
      if (c != '\\') {
        out.push_back(c);
        pos++;
        continue;
      }
      if (++pos >= in.size()) return base::Fail(Bad("unterminated string"));
      char e = in[pos++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          uint32_t u = 0;
          if (!Hex4(u)) return base::Fail(Bad("bad \\u escape"));
          if (u >= 0xD800 && u <= 0xDBFF && in.substr(pos, 2) == "\\u") {
            size_t save = pos;
            pos += 2;
            uint32_t lo = 0;
            if (Hex4(lo) && lo >= 0xDC00 && lo <= 0xDFFF) {
              u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              pos = save;
            }
          }
          if (strict && u >= 0xD800 && u <= 0xDFFF) return base::Fail(Bad("lone surrogate escape"));
          base::AppendRune(out, static_cast<char32_t>(u));  // a lone surrogate is written as U+FFFD
          break;
        }
        default:
          return base::Fail(Bad("bad escape"));
      }
    }
  }

  base::Status Number(std::string& out) {
    size_t start = pos;
    auto digits = [&] {
      size_t s = pos;
      while (pos < in.size() && in[pos] >= '0' && in[pos] <= '9') pos++;
      return pos - s;
    };
    if (pos < in.size() && in[pos] == '-') pos++;
    if (pos < in.size() && in[pos] == '0') {
      pos++;
    } else if (digits() == 0) {
      return base::Fail(Bad("bad number"));
    }
    if (pos < in.size() && in[pos] == '.') {
      pos++;
      if (digits() == 0) return base::Fail(Bad("bad number"));
    }
    if (pos < in.size() && (in[pos] == 'e' || in[pos] == 'E')) {
      pos++;
      if (pos < in.size() && (in[pos] == '+' || in[pos] == '-')) pos++;
      if (digits() == 0) return base::Fail(Bad("bad number"));
    }
    out.assign(in.substr(start, pos - start));
    if (strict && std::isinf(std::strtod(out.c_str(), nullptr))) {
      pos = start;
      return base::Fail(Bad("number out of range"));
    }
    return base::Ok();
  }

  base::Status Value(RawValue& v, size_t depth) {
    if (depth > kRawMaxDepth) return base::Fail(Bad("nested too deeply"));
    SkipSpace();
    if (pos >= in.size()) return base::Fail(Bad("unexpected end"));
    v.begin = pos;
    char c = in[pos];
    if (c == '{') {
      v.kind = RawKind::kObject;
      pos++;
      SkipSpace();
      if (pos < in.size() && in[pos] == '}') {
        pos++;
      } else {
        for (;;) {
          SkipSpace();
          if (pos >= in.size() || in[pos] != '"') return base::Fail(Bad("expected a member name"));
          std::string name;
          TRY(String(name));
          SkipSpace();
          if (pos >= in.size() || in[pos] != ':') return base::Fail(Bad("expected ':'"));
          pos++;
          RawValue member;
          TRY(Value(member, depth + 1));
          v.members.emplace_back(std::move(name), std::move(member));
          SkipSpace();
          if (pos < in.size() && in[pos] == ',') {
            pos++;
            continue;
          }
          if (pos < in.size() && in[pos] == '}') {
            pos++;
            break;
          }
          return base::Fail(Bad("expected ',' or '}'"));
        }
      }
    } else if (c == '[') {
      v.kind = RawKind::kArray;
      pos++;
      SkipSpace();
      if (pos < in.size() && in[pos] == ']') {
        pos++;
      } else {
        for (;;) {
          RawValue item;
          TRY(Value(item, depth + 1));
          v.items.push_back(std::move(item));
          SkipSpace();
          if (pos < in.size() && in[pos] == ',') {
            pos++;
            continue;
          }
          if (pos < in.size() && in[pos] == ']') {
            pos++;
            break;
          }
          return base::Fail(Bad("expected ',' or ']'"));
        }
      }
    } else if (c == '"') {
      v.kind = RawKind::kString;
      TRY(String(v.text));
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      v.kind = RawKind::kNumber;
      TRY(Number(v.text));
    } else if (Literal("true")) {
      v.kind = RawKind::kBool;
      v.text = "true";
    } else if (Literal("false")) {
      v.kind = RawKind::kBool;
      v.text = "false";
    } else if (Literal("null")) {
      v.kind = RawKind::kNull;
    } else {
      return base::Fail(Bad("unexpected character"));
    }
    v.end = pos;
    return base::Ok();
  }
};

// sorted: members by name and strings re-escaped (Canonical); else members
// as written and strings as in source (Compact).
void Write(std::string& out, const RawValue& v, bool sorted, std::string_view source) {
  switch (v.kind) {
    case RawKind::kNull: out += "null"; break;
    case RawKind::kBool:
    case RawKind::kNumber: out += v.text; break;
    case RawKind::kString:
      if (sorted) {
        out += QuoteString(v.text);
      } else {
        out += source.substr(v.begin, v.end - v.begin);
      }
      break;
    case RawKind::kArray:
      out += '[';
      for (size_t i = 0; i < v.items.size(); i++) {
        if (i) out += ',';
        Write(out, v.items[i], sorted, source);
      }
      out += ']';
      break;
    case RawKind::kObject: {
      out += '{';
      bool first = true;
      auto one = [&](const std::string& name, const RawValue& m) {
        if (!first) out += ',';
        first = false;
        out += QuoteString(name);
        out += ':';
        Write(out, m, sorted, source);
      };
      if (sorted) {
        std::map<std::string_view, const RawValue*> byName;
        for (const auto& [name, m] : v.members) byName[name] = &m;
        for (const auto& [name, m] : byName) one(std::string(name), *m);
      } else {
        for (const auto& [name, m] : v.members) one(name, m);
      }
      out += '}';
      break;
    }
  }
}

}  // namespace

const RawValue* RawValue::Find(std::string_view name) const {
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->first == name) return &it->second;
  }
  return nullptr;
}

base::Result<RawValue> ParseRaw(std::string_view text) {
  size_t end = 0;
  RawValue v = TRY(ParseRawPrefix(text, end));
  if (end != text.size()) {
    RawParser p{text, end};
    return base::Fail(p.Bad("bytes after the value"));
  }
  return v;
}

base::Result<RawValue> ParseRawStrict(std::string_view text) {
  RawParser p{text};
  p.strict = true;
  RawValue v;
  TRY(p.Value(v, 0));
  p.SkipSpace();
  if (p.pos != text.size()) return base::Fail(p.Bad("bytes after the value"));
  return v;
}

base::Result<RawValue> ParseRawPrefix(std::string_view text, size_t& end) {
  RawParser p{text};
  RawValue v;
  TRY(p.Value(v, 0));
  p.SkipSpace();
  end = p.pos;
  return v;
}

std::string QuoteString(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (u < 0x20) {
      out += "\\u00";
      out += kHex[u >> 4];
      out += kHex[u & 15];
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

std::string Canonical(const RawValue& v) {
  std::string out;
  Write(out, v, true, {});
  return out;
}

std::string Compact(std::string_view source, const RawValue& v) {
  std::string out;
  Write(out, v, false, source);
  return out;
}

bool Equal(const RawValue& a, const RawValue& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case RawKind::kNull: return true;
    case RawKind::kBool:
    case RawKind::kString: return a.text == b.text;
    case RawKind::kNumber: return a.text == b.text || RawDouble(a) == RawDouble(b);
    case RawKind::kArray:
      if (a.items.size() != b.items.size()) return false;
      for (size_t i = 0; i < a.items.size(); i++) {
        if (!Equal(a.items[i], b.items[i])) return false;
      }
      return true;
    case RawKind::kObject: {
      std::map<std::string_view, const RawValue*> ma, mb;
      for (const auto& [n, v] : a.members) ma[n] = &v;
      for (const auto& [n, v] : b.members) mb[n] = &v;
      if (ma.size() != mb.size()) return false;
      for (auto ia = ma.begin(), ib = mb.begin(); ia != ma.end(); ++ia, ++ib) {
        if (ia->first != ib->first || !Equal(*ia->second, *ib->second)) return false;
      }
      return true;
    }
  }
  return false;
}

std::optional<int64_t> RawInteger(const RawValue& v) {
  if (v.kind != RawKind::kNumber) return std::nullopt;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), n);
  if (ec != std::errc() || end != v.text.data() + v.text.size()) return std::nullopt;
  return n;
}

std::optional<double> RawDouble(const RawValue& v) {
  if (v.kind != RawKind::kNumber) return std::nullopt;
  return std::strtod(v.text.c_str(), nullptr);
}

std::string_view RawKindName(RawKind k) {
  switch (k) {
    case RawKind::kNull: return "null";
    case RawKind::kBool: return "boolean";
    case RawKind::kNumber: return "number";
    case RawKind::kString: return "string";
    case RawKind::kArray: return "array";
    case RawKind::kObject: return "object";
  }
  return "null";
}

namespace {

// One value read as T, or the reason it is not one (without the field).
template <class T>
base::Result<T> rawAs(const RawValue& v);

base::Error rawWrongType(std::string_view want, const RawValue& v) {
  return base::Errorf("type must be {}, but is {}", want, RawKindName(v.kind));
}

template <>
base::Result<std::string> rawAs<std::string>(const RawValue& v) {
  if (v.kind != RawKind::kString) return base::Fail(rawWrongType("string", v));
  return v.text;
}

template <>
base::Result<bool> rawAs<bool>(const RawValue& v) {
  if (v.kind != RawKind::kBool) return base::Fail(rawWrongType("boolean", v));
  return v.text == "true";
}

template <>
base::Result<int64_t> rawAs<int64_t>(const RawValue& v) {
  if (v.kind != RawKind::kNumber) return base::Fail(rawWrongType("number", v));
  auto n = RawInteger(v);
  if (!n) return base::Fail("must be a whole number");
  return *n;
}

template <>
base::Result<double> rawAs<double>(const RawValue& v) {
  if (v.kind != RawKind::kNumber) return base::Fail(rawWrongType("number", v));
  return *RawDouble(v);
}

template <class E>
base::Result<std::vector<E>> rawList(const RawValue& v) {
  if (v.kind != RawKind::kArray) return base::Fail(rawWrongType("array", v));
  std::vector<E> out;
  out.reserve(v.items.size());
  for (const auto& item : v.items) out.push_back(TRY(rawAs<E>(item)));
  return out;
}

template <>
base::Result<std::vector<std::string>> rawAs<std::vector<std::string>>(const RawValue& v) {
  return rawList<std::string>(v);
}

template <>
base::Result<std::vector<int64_t>> rawAs<std::vector<int64_t>>(const RawValue& v) {
  return rawList<int64_t>(v);
}

}  // namespace

template <class T>
base::Result<std::optional<T>> RawGetOptional(const RawValue& obj, std::string_view key) {
  if (obj.kind != RawKind::kObject) return base::Fail("json: not an object");
  const RawValue* m = obj.Find(key);
  if (m == nullptr || m->IsNull()) return std::optional<T>();
  auto v = rawAs<T>(*m);
  if (!v) return base::Fail(base::Errorf("json: field {}: {}", base::Quote(key), v.error().message()));
  return std::optional<T>(std::move(*v));
}

template <class T>
base::Result<T> RawGet(const RawValue& obj, std::string_view key) {
  auto v = TRY(RawGetOptional<T>(obj, key));
  if (!v) return base::Fail(base::Errorf("json: field {} is required", base::Quote(key)));
  return std::move(*v);
}

#define TAVMO_RAW_GET(T)                                                                           \
  template base::Result<std::optional<T>> RawGetOptional<T>(const RawValue&, std::string_view); \
  template base::Result<T> RawGet<T>(const RawValue&, std::string_view);
TAVMO_RAW_GET(std::string)
TAVMO_RAW_GET(bool)
TAVMO_RAW_GET(int64_t)
TAVMO_RAW_GET(double)
TAVMO_RAW_GET(std::vector<std::string>)
TAVMO_RAW_GET(std::vector<int64_t>)
#undef TAVMO_RAW_GET

}  // namespace tavmo::json

#include "signin/confine/strict_json.h"

#include <algorithm>
#include <set>

namespace tavmo::confine {

namespace {

class StrictJSONReader {
 public:
  explicit StrictJSONReader(std::string_view t) : t_(t) {}

  base::Result<JSONValue> Value(size_t depth) {
    skipSpace();
    if (pos_ >= t_.size()) return fail();
    char c = t_[pos_];
    JSONValue v;
    if (c == '{') {
      if (depth >= kJSONMaxDepth) return fail();
      ++pos_;
      v.kind = JSONValue::Object;
      std::set<std::string, std::less<>> seen;
      skipSpace();
      if (peek('}')) return v;
      for (;;) {
        skipSpace();
        if (pos_ >= t_.size() || t_[pos_] != '"') return fail();
        std::string name = TRY(String());
        if (!seen.insert(name).second) return fail();
        skipSpace();
        if (!peek(':')) return fail();
        JSONValue member = TRY(Value(depth + 1));
        v.members.emplace_back(std::move(name), std::move(member));
        skipSpace();
        if (peek(',')) continue;
        if (peek('}')) return v;
        return fail();
      }
    }
    if (c == '[') {
      if (depth >= kJSONMaxDepth) return fail();
      ++pos_;
      v.kind = JSONValue::Array;
      skipSpace();
      if (peek(']')) return v;
      for (;;) {
        v.items.push_back(TRY(Value(depth + 1)));
        skipSpace();
        if (peek(',')) continue;
        if (peek(']')) return v;
        return fail();
      }
    }
    if (c == '"') {
      v.kind = JSONValue::String;
      v.text = TRY(String());
      return v;
    }
    if (word("true")) {
      v.kind = JSONValue::Bool;
      v.boolean = true;
      return v;
    }
    if (word("false")) {
      v.kind = JSONValue::Bool;
      return v;
    }
    if (word("null")) return v;
    if (c == '-' || (c >= '0' && c <= '9')) {
      v.kind = JSONValue::Number;
      v.text = TRY(Number());
      return v;
    }
    return fail();
  }

 private:
  base::Error bad() const { return base::Error("json: invalid at offset " + std::to_string(pos_)); }
  base::Result<JSONValue> fail() const { return base::Fail(bad()); }

  void skipSpace() {
    while (pos_ < t_.size() && (t_[pos_] == ' ' || t_[pos_] == '\t' || t_[pos_] == '\r' || t_[pos_] == '\n')) ++pos_;
  }
  bool peek(char c) {
    if (pos_ < t_.size() && t_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool word(std::string_view w) {
    if (t_.substr(pos_, w.size()) != w) return false;
    pos_ += w.size();
    return true;
  }
  static bool digit(char c) { return c >= '0' && c <= '9'; }

  base::Result<std::string> Number() {
    size_t start = pos_;
    peek('-');
    if (pos_ >= t_.size()) return base::Fail(bad());
    if (t_[pos_] == '0') {
      ++pos_;
    } else if (digit(t_[pos_])) {
      while (pos_ < t_.size() && digit(t_[pos_])) ++pos_;
    } else {
      return base::Fail(bad());
    }
    if (peek('.')) {
      if (pos_ >= t_.size() || !digit(t_[pos_])) return base::Fail(bad());
      while (pos_ < t_.size() && digit(t_[pos_])) ++pos_;
    }
    if (pos_ < t_.size() && (t_[pos_] == 'e' || t_[pos_] == 'E')) {
      ++pos_;
      if (!peek('+')) peek('-');
      if (pos_ >= t_.size() || !digit(t_[pos_])) return base::Fail(bad());
      while (pos_ < t_.size() && digit(t_[pos_])) ++pos_;
    }
    return std::string(t_.substr(start, pos_ - start));
  }

  static void appendRune(std::string& out, uint32_t r) {
    if (r < 0x80) {
      out += static_cast<char>(r);
    } else if (r < 0x800) {
      out += static_cast<char>(0xC0 | (r >> 6));
      out += static_cast<char>(0x80 | (r & 0x3F));
    } else if (r < 0x10000) {
      out += static_cast<char>(0xE0 | (r >> 12));
      out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (r & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (r >> 18));
      out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (r & 0x3F));
    }
  }

  // Four hex digits at pos_, or -1.
  int hex4() {
    if (pos_ + 4 > t_.size()) return -1;
    int v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = t_[pos_ + i];
      int d = digit(c) ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    pos_ += 4;
    return v;
  }

  // The length of the valid UTF-8 sequence at p, or 0.
  static size_t utf8Len(std::string_view s, size_t p) {
    unsigned char c = s[p];
    auto cont = [&](size_t i) { return p + i < s.size() && (static_cast<unsigned char>(s[p + i]) & 0xC0) == 0x80; };
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
      if (!cont(1) || !cont(2)) return 0;
      unsigned char c1 = s[p + 1];
      if (c == 0xE0 && c1 < 0xA0) return 0;
      if (c == 0xED && c1 > 0x9F) return 0;
      return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
      if (!cont(1) || !cont(2) || !cont(3)) return 0;
      unsigned char c1 = s[p + 1];
      if (c == 0xF0 && c1 < 0x90) return 0;
      if (c == 0xF4 && c1 > 0x8F) return 0;
      return 4;
    }
    return 0;
  }

  base::Result<std::string> String() {
    ++pos_;  // opening quote
    std::string out;
    while (pos_ < t_.size()) {
      unsigned char c = t_[pos_];
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c < 0x20) return base::Fail(bad());
      if (c == '\\') {
        if (++pos_ >= t_.size()) break;
        char e = t_[pos_++];
        switch (e) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': {
            int u = hex4();
            if (u < 0) return base::Fail(bad());
            uint32_t r = static_cast<uint32_t>(u);
            if (r >= 0xD800 && r < 0xDC00) {
              size_t save = pos_;
              int lo = -1;
              if (pos_ + 2 <= t_.size() && t_[pos_] == '\\' && t_[pos_ + 1] == 'u') {
                pos_ += 2;
                lo = hex4();
                if (lo < 0) return base::Fail(bad());
              }
              if (lo >= 0xDC00 && lo < 0xE000) {
                r = 0x10000 + ((r - 0xD800) << 10) + (static_cast<uint32_t>(lo) - 0xDC00);
              } else {
                r = 0xFFFD;
                pos_ = save;
              }
            } else if (r >= 0xDC00 && r < 0xE000) {
              r = 0xFFFD;
            }
            appendRune(out, r);
            break;
          }
          default: return base::Fail(bad());
        }
        continue;
      }
      if (c < 0x80) {
        out += static_cast<char>(c);
        ++pos_;
        continue;
      }
      size_t n = utf8Len(t_, pos_);
      if (n == 0) {
        appendRune(out, 0xFFFD);
        ++pos_;
      } else {
        out.append(t_.substr(pos_, n));
        pos_ += n;
      }
    }
    return base::Fail(bad());
  }

  std::string_view t_;
  size_t pos_ = 0;
};

void writeJSONString(std::string& out, std::string_view s) {
  static const char* kHex = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = s[i];
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (c < 0x20) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      continue;
    }
    // U+2028 and U+2029 break JavaScript string literals.
    if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      out += (static_cast<unsigned char>(s[i + 2]) == 0xA8) ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    out += static_cast<char>(c);
  }
  out += '"';
}

void writeJSONValue(std::string& out, const JSONValue& v) {
  switch (v.kind) {
    case JSONValue::Null: out += "null"; return;
    case JSONValue::Bool: out += v.boolean ? "true" : "false"; return;
    case JSONValue::Number: out += v.text; return;
    case JSONValue::String: writeJSONString(out, v.text); return;
    case JSONValue::Array: {
      out += '[';
      for (size_t i = 0; i < v.items.size(); ++i) {
        if (i) out += ',';
        writeJSONValue(out, v.items[i]);
      }
      out += ']';
      return;
    }
    case JSONValue::Object: {
      std::vector<const std::pair<std::string, JSONValue>*> sorted;
      sorted.reserve(v.members.size());
      for (const auto& m : v.members) sorted.push_back(&m);
      std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
      out += '{';
      for (size_t i = 0; i < sorted.size(); ++i) {
        if (i) out += ',';
        writeJSONString(out, sorted[i]->first);
        out += ':';
        writeJSONValue(out, sorted[i]->second);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

base::Result<JSONValue> ReadJSONValue(std::string_view text) { return StrictJSONReader(text).Value(0); }

std::string WriteJSON(const JSONValue& v) {
  std::string out;
  writeJSONValue(out, v);
  return out;
}

}  // namespace tavmo::confine

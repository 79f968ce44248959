#include "httpapi/handlers/kit/raw_members.h"

#include <nlohmann/json.hpp>

#include "lib/json/json.h"
#include "lib/json/text.h"

namespace tavmo::handlers::kit {

namespace {

bool rawBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void rawSkipBlanks(std::string_view s, size_t& i) {
  while (i < s.size() && rawBlank(s[i])) ++i;
}

// The end of the string token starting at i (at its opening quote).
size_t rawStringEnd(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// The end of the value starting at i; the text is known to be valid JSON.
size_t rawValueEnd(std::string_view s, size_t i) {
  if (s[i] == '"') return rawStringEnd(s, i);
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    for (; i < s.size(); ++i) {
      char c = s[i];
      if (c == '"') {
        i = rawStringEnd(s, i) - 1;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return i + 1;
      }
    }
    return std::string_view::npos;
  }
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && !rawBlank(s[i])) ++i;
  return i;
}

}  // namespace

std::optional<RawMembers> rawMembers(std::string_view text) {
  auto parsed = json::Parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  RawMembers out;
  size_t i = 0;
  rawSkipBlanks(text, i);
  ++i;  // '{'
  for (;;) {
    rawSkipBlanks(text, i);
    if (text[i] == '}') break;
    if (text[i] == ',') {
      ++i;
      rawSkipBlanks(text, i);
    }
    size_t keyEnd = rawStringEnd(text, i);
    auto key = nlohmann::json::parse(text.substr(i, keyEnd - i), nullptr, false);
    if (!key.is_string()) return std::nullopt;
    i = keyEnd;
    rawSkipBlanks(text, i);
    ++i;  // ':'
    rawSkipBlanks(text, i);
    size_t end = rawValueEnd(text, i);
    if (end == std::string_view::npos) return std::nullopt;
    out[key.get<std::string>()] = std::string(text.substr(i, end - i));
    i = end;
  }
  return out;
}

std::string compactJSON(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') {
      size_t end = rawStringEnd(text, i);
      if (end == std::string_view::npos) end = text.size();
      out.append(text.substr(i, end - i));
      i = end - 1;
    } else if (!rawBlank(c)) {
      out += c;
    }
  }
  return out;
}

std::string encodeRawMembers(const RawMembers& m) {
  std::string out = "{";
  for (const auto& [k, v] : m) {
    (void)json::AppendKey(out, k);  // keys came from a parsed document: valid UTF-8
    out += compactJSON(v);
  }
  return out + "}";
}

}  // namespace tavmo::handlers::kit

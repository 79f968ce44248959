#pragma once

#include <string>
#include <string_view>

namespace tavmo::base {

// Appends s in double quotes with JSON's escapes for the quote, the
// backslash and control bytes, as the JSON library writes them; every
// other byte is copied as it is, so the caller checks s is UTF-8 first.
inline void AppendQuotedJSON(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t plain = 0;  // start of the bytes not yet copied
  for (size_t i = 0; i < s.size(); i++) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(s.data() + plain, s.size() - plain);
  out += '"';
}

// JSON text with "<", ">" and "&" written as \u003c, \u003e and \u0026,
// so that it can sit inside a page or a script. The three characters occur
// only inside strings, so the document stays valid and means the same.
inline std::string EscapeMarkupJSON(std::string text) {
  // One pass over the bytes: find_first_of with a set searches the set for
  // every byte of the text (a listing's answer is megabytes).
  auto markup = [](char c) { return c == '<' || c == '>' || c == '&'; };
  size_t first = 0;
  while (first < text.size() && !markup(text[first])) first++;
  if (first == text.size()) return text;
  std::string out;
  out.reserve(text.size() + 16);
  out.append(text, 0, first);
  for (size_t i = first; i < text.size(); i++) {
    switch (text[i]) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += text[i];
    }
  }
  return out;
}

}  // namespace tavmo::base

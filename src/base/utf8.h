// Reading and writing UTF-8 one rune at a time. A byte that does not start
// a valid sequence reads as U+FFFD and is one byte wide, so every input has
// a definite rune sequence; a valid U+FFFD is three bytes wide, which is
// how callers tell the two apart.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavmo::base {

inline constexpr char32_t kReplacementRune = 0xFFFD;

struct DecodedRune {
  char32_t rune;
  size_t width;  // bytes consumed, 1 to 4
};

// Decodes the rune at s[i] (i < s.size()). Overlong forms, surrogates and
// values above U+10FFFF are invalid: U+FFFD of width one.
inline DecodedRune DecodeRune(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  const size_t left = s.size() - i;
  auto cont = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  auto isCont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (left >= 2 && isCont(cont(1))) return {char32_t((b0 & 0x1F) << 6 | (cont(1) & 0x3F)), 2};
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (left >= 3 && isCont(cont(1)) && isCont(cont(2))) {
      char32_t r = (b0 & 0x0F) << 12 | (cont(1) & 0x3F) << 6 | (cont(2) & 0x3F);
      if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) return {r, 3};
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (left >= 4 && isCont(cont(1)) && isCont(cont(2)) && isCont(cont(3))) {
      char32_t r = (b0 & 0x07) << 18 | (cont(1) & 0x3F) << 12 | (cont(2) & 0x3F) << 6 | (cont(3) & 0x3F);
      if (r >= 0x10000 && r <= 0x10FFFF) return {r, 4};
    }
  }
  return {kReplacementRune, 1};
}

// Whether d was decoded from bytes that are not valid UTF-8.
inline bool InvalidRune(DecodedRune d) { return d.rune == kReplacementRune && d.width == 1; }

// Appends r as UTF-8; surrogates and values above U+10FFFF are written as
// U+FFFD.
inline void AppendRune(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kReplacementRune;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// The longest start of s of at most n bytes that does not end inside a
// UTF-8 sequence.
inline std::string_view Utf8Prefix(std::string_view s, size_t n) {
  if (s.size() <= n) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

// s for a message: whole when it has at most n bytes, else its start
// (Utf8Prefix) then "…".
inline std::string ClipText(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  return std::string(Utf8Prefix(s, n)) + "…";
}

// Whether r has the Unicode White_Space property (tab, line breaks, NEL
// and no-break spaces included).
bool IsUnicodeSpace(char32_t r);

// s without surrounding Unicode white space (TrimSpace in strings.h trims
// ASCII white space only).
std::string_view TrimUnicodeSpace(std::string_view s);

}  // namespace tavmo::base

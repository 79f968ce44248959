// Reading and writing UTF-8 one rune at a time, the way name rules need
// it: a byte that does not start a valid sequence reads as U+FFFD and is
// one byte wide, so every input has a definite rune sequence.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavmo::namefold {

inline constexpr char32_t kReplacement = 0xFFFD;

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
  return {kReplacement, 1};
}

// Appends r as UTF-8; invalid values are written as U+FFFD.
inline void AppendRune(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kReplacement;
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

// Whether r has the Unicode White_Space property (tab, line breaks, NEL
// and no-break spaces included).
inline bool IsSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// s without surrounding Unicode white space.
inline std::string_view TrimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    auto d = DecodeRune(s, begin);
    if (!IsSpace(d.rune)) break;
    begin += d.width;
  }
  size_t end = s.size();
  while (end > begin) {
    size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    auto d = DecodeRune(s, start);
    if (start + d.width != end || !IsSpace(d.rune)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

}  // namespace tavmo::namefold

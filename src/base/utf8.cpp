#include "base/utf8.h"

namespace tavmo::base {

bool IsUnicodeSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimUnicodeSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    auto d = DecodeRune(s, begin);
    if (!IsUnicodeSpace(d.rune)) break;
    begin += d.width;
  }
  size_t end = s.size();
  while (end > begin) {
    size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    auto d = DecodeRune(s, start);
    if (start + d.width != end || !IsUnicodeSpace(d.rune)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

}  // namespace tavmo::base

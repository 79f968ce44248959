#include "lib/http/tls_hello.h"

#include <cctype>
#include <cstdint>

namespace tavmo::http {

namespace {

uint16_t be16(const unsigned char* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

}  // namespace

std::string ParseServerName(const unsigned char* p, size_t n) {
  if (n < 2 || be16(p) != n - 2) return {};
  p += 2;
  n -= 2;
  while (n >= 3) {
    uint8_t type = p[0];
    size_t len = be16(p + 1);
    if (3 + len > n) return {};
    if (type == 0) {
      std::string name(reinterpret_cast<const char*>(p + 3), len);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return name;
    }
    p += 3 + len;
    n -= 3 + len;
  }
  return {};
}

std::vector<std::string> ParseProtocols(const unsigned char* p, size_t n) {
  std::vector<std::string> out;
  if (n < 2 || be16(p) != n - 2) return out;
  p += 2;
  n -= 2;
  while (n >= 1) {
    size_t len = p[0];
    if (len == 0 || 1 + len > n) return {};
    out.emplace_back(reinterpret_cast<const char*>(p + 1), len);
    p += 1 + len;
    n -= 1 + len;
  }
  return out;
}


}  // namespace tavmo::http

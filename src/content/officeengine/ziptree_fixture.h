// Zip archives written byte by byte for the tree's tests and its fuzz
// target: stored members whose names, declared sizes and file types are
// whatever a test asks, lies included.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/crypto/crc.h"

namespace tavmo::officeengine::testzip {

struct member {
  member(std::string n, std::string d, uint32_t m = 0100644, std::optional<uint32_t> claimed = std::nullopt)
      : name(std::move(n)), data(std::move(d)), mode(m), declared(claimed) {}
  std::string name;
  std::string data;
  uint32_t mode;                      // Unix type and permissions
  std::optional<uint32_t> declared;  // the size the headers claim, when it differs
};

inline void put16(std::string& s, uint32_t v) {
  s += static_cast<char>(v & 0xff);
  s += static_cast<char>((v >> 8) & 0xff);
}
inline void put32(std::string& s, uint32_t v) {
  put16(s, v & 0xffff);
  put16(s, v >> 16);
}

// The archive's bytes: local records, the central directory, the end
// record. Members are stored (not compressed), made on Unix, dated
// 2024-05-06 07:08:10.
inline std::string build(const std::vector<member>& members) {
  std::string out, dir;
  constexpr uint32_t kTime = (7 << 11) | (8 << 5) | 5, kDate = ((2024 - 1980) << 9) | (5 << 5) | 6;
  for (const member& m : members) {
    uint32_t crc = crypto::Crc32(m.data);
    uint32_t size = m.declared.value_or(static_cast<uint32_t>(m.data.size()));
    auto offset = static_cast<uint32_t>(out.size());
    put32(out, 0x04034b50);
    put16(out, 20);
    put16(out, 0x800);
    put16(out, 0);
    put16(out, kTime);
    put16(out, kDate);
    put32(out, crc);
    put32(out, static_cast<uint32_t>(m.data.size()));
    put32(out, size);
    put16(out, static_cast<uint32_t>(m.name.size()));
    put16(out, 0);
    out += m.name;
    out += m.data;
    put32(dir, 0x02014b50);
    put16(dir, (3 << 8) | 20);
    put16(dir, 20);
    put16(dir, 0x800);
    put16(dir, 0);
    put16(dir, kTime);
    put16(dir, kDate);
    put32(dir, crc);
    put32(dir, static_cast<uint32_t>(m.data.size()));
    put32(dir, size);
    put16(dir, static_cast<uint32_t>(m.name.size()));
    put16(dir, 0);
    put16(dir, 0);
    put16(dir, 0);
    put16(dir, 0);
    put32(dir, m.mode << 16);
    put32(dir, offset);
    dir += m.name;
  }
  auto dirOffset = static_cast<uint32_t>(out.size());
  out += dir;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<uint32_t>(members.size()));
  put16(out, static_cast<uint32_t>(members.size()));
  put32(out, static_cast<uint32_t>(dir.size()));
  put32(out, dirOffset);
  put16(out, 0);
  return out;
}

}  // namespace tavmo::officeengine::testzip

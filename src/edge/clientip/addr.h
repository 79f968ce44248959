// IP addresses and networks as small values.
//
// Addr holds an IPv4 or IPv6 address; IPv4-mapped IPv6 addresses are kept
// as IPv4 and zones are dropped, which is the one address form this package
// works with. Prefix is an address with a length. Both are plain values,
// safe to share between threads.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavmo::clientip {

struct Addr {
  std::array<uint8_t, 16> bytes{};  // IPv4 uses the first four
  bool v4 = false;
  bool valid = false;

  static Addr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  // Bits of the address: 32 or 128 (0 when invalid).
  int BitLen() const { return valid ? (v4 ? 32 : 128) : 0; }
  bool IsLoopback() const;
  bool IsLinkLocalUnicast() const;
  bool IsMulticast() const;
  bool IsUnspecified() const;
  // Canonical text: dotted quad or the shortest IPv6 form.
  std::string String() const;
  // The address with the low (BitLen - bits) bits cleared.
  Addr Masked(int bits) const;
  // The address plus one (wrapping), for first-host arithmetic.
  Addr Next() const;

  friend bool operator==(const Addr&, const Addr&) = default;
  // IPv4 before IPv6, then numerically.
  friend bool operator<(const Addr& a, const Addr& b);
};

// Parses a bare address ("10.0.0.1", "::1", "fe80::1%eth0"); IPv4-mapped
// forms become IPv4, a zone is dropped. No brackets, no port.
std::optional<Addr> ParseAddr(std::string_view text);

// Peer parsing: trims white space, keeps the host of "host:port" when the
// text splits so, trims "[" and "]" from both ends, then ParseAddr.
std::optional<Addr> ParsePeer(std::string_view text);

struct Prefix {
  Addr addr;  // masked to bits
  int bits = 0;

  bool Contains(const Addr& a) const;
  // "10.0.0.0/8"; the bare address for a full-length prefix when bare_full.
  std::string String(bool bare_full = false) const;
  friend bool operator==(const Prefix&, const Prefix&) = default;
};

// Parses "a.b.c.d/n" or "x::/n"; the address is masked to its length and
// an IPv4-mapped network of length >= 96 becomes IPv4 with length - 96.
std::optional<Prefix> ParsePrefix(std::string_view text);

}  // namespace tavmo::clientip

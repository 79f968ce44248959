// XDR (RFC 4506) encoding and decoding of the basic types ONC RPC and NFS
// use: 32- and 64-bit integers, booleans, fixed and counted opaque data
// and strings, each padded to four bytes. The decoder never reads past its
// input and refuses counts above the caller's cap; a failed read leaves it
// failed, so a request is checked once at its end.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tavmo::nfs {

class Decoder {
 public:
  explicit Decoder(std::string_view in) : in_(in) {}

  uint32_t U32() {
    if (!need(4)) return 0;
    auto* p = reinterpret_cast<const unsigned char*>(in_.data() + pos_);
    pos_ += 4;
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
  }
  uint64_t U64() {
    uint64_t hi = U32();
    return (hi << 32) | U32();
  }
  bool Bool() {
    uint32_t v = U32();
    if (v > 1) ok_ = false;
    return v == 1;
  }
  // n bytes and their padding.
  std::string_view Fixed(size_t n) {
    size_t padded = (n + 3) & ~size_t{3};
    if (n > in_.size() || !need(padded)) return {};
    std::string_view out = in_.substr(pos_, n);
    pos_ += padded;
    return out;
  }
  // A counted opaque or string of at most max bytes.
  std::string_view Opaque(size_t max) {
    uint32_t n = U32();
    if (!ok_) return {};
    if (n > max) {
      ok_ = false;
      return {};
    }
    return Fixed(n);
  }

  bool ok() const { return ok_; }
  void fail() { ok_ = false; }
  size_t remaining() const { return ok_ ? in_.size() - pos_ : 0; }
  size_t pos() const { return pos_; }

 private:
  bool need(size_t n) {
    if (!ok_ || in_.size() - pos_ < n) {
      ok_ = false;
      return false;
    }
    return true;
  }
  std::string_view in_;
  size_t pos_ = 0;
  bool ok_ = true;
};

class Encoder {
 public:
  explicit Encoder(std::string& out) : out_(out) {}

  void U32(uint32_t v) {
    char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                 static_cast<char>(v)};
    out_.append(b, 4);
  }
  void U64(uint64_t v) {
    U32(static_cast<uint32_t>(v >> 32));
    U32(static_cast<uint32_t>(v));
  }
  void Bool(bool v) { U32(v ? 1 : 0); }
  void Fixed(std::string_view b) {
    out_.append(b);
    out_.append((4 - b.size() % 4) % 4, '\0');
  }
  void Opaque(std::string_view b) {
    U32(static_cast<uint32_t>(b.size()));
    Fixed(b);
  }
  size_t size() const { return out_.size(); }
  std::string& out() { return out_; }

 private:
  std::string& out_;
};

}  // namespace tavmo::nfs

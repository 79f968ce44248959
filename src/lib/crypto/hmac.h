// HMAC-SHA256 and constant-time comparison.
//
// Pure functions, safe from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace tavmo::crypto {

// The raw 32-byte HMAC-SHA256 of data under key.
std::string HmacSha256(std::string_view key, std::string_view data);
// HMAC-SHA256 under one key, many times: the key's inner and outer pads
// are hashed once, so each Sum costs the data's hashing alone (the
// one-shot HmacSha256 sets up a whole MAC each call). Sum equals
// HmacSha256(key, data). Sum may run on many threads at once; the key's
// states are wiped when it goes.
class KeyedHmacSha256 {
 public:
  explicit KeyedHmacSha256(std::string_view key);
  ~KeyedHmacSha256();
  KeyedHmacSha256(const KeyedHmacSha256&) = delete;
  KeyedHmacSha256& operator=(const KeyedHmacSha256&) = delete;

  // The raw 32-byte HMAC-SHA256 of data.
  std::string Sum(std::string_view data) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// HMAC-SHA-1 (one-time password codes); raw 20 bytes.
std::string HmacSha1(std::string_view key, std::string_view data);

// Whether a and b are equal, in time that depends only on their lengths
// (never on where they differ). Different lengths are unequal.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace tavmo::crypto

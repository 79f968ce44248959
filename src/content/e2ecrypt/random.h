// Where the formats' random values (salts, keys, nonces, ids) come from: a
// source the caller may pass, else the system's cryptographic source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavmo::e2ecrypt {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Fills exactly n bytes or fails.
  virtual base::Status Read(char* out, size_t n) = 0;
};

// n bytes from src, or from the system's source when src is null; a
// failure is "e2e: random bytes: " and the cause.
base::Result<std::string> RandomBytes(RandomSource* src, size_t n);

// A stream that repeats from its seed: SHA-256 of the seed and a 4-byte
// big-endian counter, block after block. Only for fixed test vectors,
// which other implementations of the formats make from the same seed;
// nothing that keeps data secret may use it.
class SeededStream final : public RandomSource {
 public:
  explicit SeededStream(std::string_view seed) : seed_(seed) {}
  base::Status Read(char* out, size_t n) override;

 private:
  std::string seed_;
  std::string block_;
  size_t used_ = 0;
  uint32_t counter_ = 0;
};

}  // namespace tavmo::e2ecrypt

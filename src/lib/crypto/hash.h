// Message digests: SHA-256, SHA-1 and MD5, one-shot and streaming.
//
// One-shot functions return the raw digest bytes (use base::HexEncode for
// text). A Hasher is a base::Writer that digests everything written to it;
// Sum may be called at any time and writing may go on afterwards. Hashers
// are used by one thread at a time; the free functions are thread-safe.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/io.h"

namespace tavmo::crypto {

inline constexpr size_t kSha256Size = 32;
inline constexpr size_t kSha1Size = 20;
inline constexpr size_t kMd5Size = 16;

std::string Sha256(std::string_view data);
std::string Sha1(std::string_view data);
std::string Md5(std::string_view data);
// Lower-case hex of the digest.
std::string Sha256Hex(std::string_view data);
std::string Md5Hex(std::string_view data);

class Hasher final : public base::Writer {
 public:
  enum class Algorithm { kSha256, kSha1, kMd5 };
  explicit Hasher(Algorithm algorithm);
  ~Hasher() override;
  Hasher(Hasher&&) noexcept;
  Hasher& operator=(Hasher&&) noexcept;

  static Hasher Sha256() { return Hasher(Algorithm::kSha256); }
  static Hasher Sha1() { return Hasher(Algorithm::kSha1); }
  static Hasher Md5() { return Hasher(Algorithm::kMd5); }

  base::Status Write(std::string_view data) override;
  // The digest of everything written so far (raw bytes).
  std::string Sum() const;
  // Forgets everything written.
  void Reset();
  size_t Size() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavmo::crypto

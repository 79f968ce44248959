#include "lib/crypto/secret.h"

#include <cstring>
#include <utility>

#include <openssl/crypto.h>

namespace tavmo::crypto {

Secret::Secret(std::string_view bytes) {
  if (bytes.empty()) return;
  data_ = new char[bytes.size()];
  std::memcpy(data_, bytes.data(), bytes.size());
  size_ = bytes.size();
}

Secret Secret::Take(std::string&& s) {
  Secret out(s);
  Cleanse(s);
  return out;
}

Secret::~Secret() { Wipe(); }

Secret::Secret(Secret&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

Secret& Secret::operator=(Secret&& other) noexcept {
  if (this != &other) {
    Wipe();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void Secret::Wipe() {
  if (data_ != nullptr) {
    OPENSSL_cleanse(data_, size_);
    delete[] data_;
  }
  data_ = nullptr;
  size_ = 0;
}

bool EqualBytes(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void Cleanse(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

}  // namespace tavmo::crypto

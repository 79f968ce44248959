// Secret: a move-only byte buffer for keys and passwords in memory.
//
// The bytes live on the heap and are wiped with OPENSSL_cleanse when the
// buffer is destroyed or assigned over, so they do not linger in freed
// memory the way copies of std::string do. Copies must be explicit
// (Clone). A Secret is a plain value: not safe for concurrent mutation,
// safe to read from many threads.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavmo::crypto {

// Whether a and b hold the same bytes; the time taken depends only on the
// lengths.
bool EqualBytes(std::string_view a, std::string_view b);

class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string_view bytes);
  // Takes the bytes of s and wipes s itself.
  static Secret Take(std::string&& s);
  ~Secret();

  Secret(Secret&& other) noexcept;
  Secret& operator=(Secret&& other) noexcept;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;

  Secret Clone() const { return Secret(view()); }

  const char* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return {data_ ? data_ : "", size_}; }

  // Compares the bytes in constant time for equal lengths.
  friend bool operator==(const Secret& a, std::string_view b) { return EqualBytes(a.view(), b); }
  friend bool operator==(const Secret& a, const Secret& b) { return EqualBytes(a.view(), b.view()); }

 private:
  void Wipe();
  char* data_ = nullptr;
  size_t size_ = 0;
};

// Overwrites a string's bytes with zeros (the compiler cannot drop it) and
// clears it.
void Cleanse(std::string& s);

}  // namespace tavmo::crypto

#include "content/e2ecrypt/random.h"

#include "lib/crypto/hash.h"
#include "lib/crypto/random.h"
#include "lib/crypto/secret.h"

namespace tavmo::e2ecrypt {

base::Result<std::string> RandomBytes(RandomSource* src, size_t n) {
  if (src == nullptr) {
    auto r = crypto::RandomBytes(n);
    if (!r) return base::Fail(base::Wrap(r.error(), "e2e: random bytes"));
    return r;
  }
  std::string out(n, '\0');
  auto st = src->Read(out.data(), n);
  if (!st) {
    crypto::Cleanse(out);
    return base::Fail(base::Wrap(st.error(), "e2e: random bytes"));
  }
  return out;
}

base::Status SeededStream::Read(char* out, size_t n) {
  for (size_t i = 0; i < n; i++) {
    if (used_ == block_.size()) {
      std::string in = seed_;
      for (int s = 24; s >= 0; s -= 8) in.push_back(static_cast<char>(counter_ >> s));
      counter_++;
      block_ = crypto::Sha256(in);
      used_ = 0;
    }
    out[i] = block_[used_++];
  }
  return base::Ok();
}

}  // namespace tavmo::e2ecrypt

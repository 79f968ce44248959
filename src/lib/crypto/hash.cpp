#include "lib/crypto/hash.h"

#include <openssl/evp.h>

#include <memory>

#include "base/strings.h"

namespace tavmo::crypto {
namespace {

const EVP_MD* MD(Hasher::Algorithm a) {
  switch (a) {
    case Hasher::Algorithm::kSha256: return EVP_sha256();
    case Hasher::Algorithm::kSha1: return EVP_sha1();
    case Hasher::Algorithm::kMd5: return EVP_md5();
  }
  return EVP_sha256();
}

// One digest context per thread, set up again for each digest: the
// provider's state is reused instead of made and freed every time.
EVP_MD_CTX* threadDigestCtx() {
  static thread_local std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  return ctx.get();
}

std::string Digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_MD_CTX* ctx = threadDigestCtx();
  // These only fail on allocation failure or a broken library.
  if (ctx == nullptr || EVP_DigestInit_ex2(ctx, md, nullptr) != 1 || EVP_DigestUpdate(ctx, data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(ctx, out, &len) != 1)
    std::abort();
  return std::string(reinterpret_cast<char*>(out), len);
}

// The digest fetched from the provider once: a digest given by its legacy
// handle is fetched again on every use.
const EVP_MD* Fetched(const char* name, const EVP_MD* legacy) {
  const EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  return md != nullptr ? md : legacy;
}

}  // namespace

std::string Sha256(std::string_view data) {
  static const EVP_MD* md = Fetched("SHA256", EVP_sha256());
  return Digest(md, data);
}
std::string Sha1(std::string_view data) {
  static const EVP_MD* md = Fetched("SHA1", EVP_sha1());
  return Digest(md, data);
}
std::string Md5(std::string_view data) {
  static const EVP_MD* md = Fetched("MD5", EVP_md5());
  return Digest(md, data);
}
std::string Sha256Hex(std::string_view data) { return base::HexEncode(Sha256(data)); }
std::string Md5Hex(std::string_view data) { return base::HexEncode(Md5(data)); }

struct Hasher::Impl {
  const EVP_MD* md;
  EVP_MD_CTX* ctx;
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Hasher::Hasher(Algorithm algorithm) : impl_(std::make_unique<Impl>()) {
  impl_->md = MD(algorithm);
  impl_->ctx = EVP_MD_CTX_new();
  if (impl_->ctx == nullptr) std::abort();
  Reset();
}

Hasher::~Hasher() = default;
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;

void Hasher::Reset() {
  if (EVP_DigestInit_ex(impl_->ctx, impl_->md, nullptr) != 1) std::abort();
}

base::Status Hasher::Write(std::string_view data) {
  if (EVP_DigestUpdate(impl_->ctx, data.data(), data.size()) != 1) {
    return base::Fail("crypto: digest update failed");
  }
  return base::Ok();
}

std::string Hasher::Sum() const {
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  if (copy == nullptr || EVP_MD_CTX_copy_ex(copy, impl_->ctx) != 1) std::abort();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(copy, out, &len);
  EVP_MD_CTX_free(copy);
  return std::string(reinterpret_cast<char*>(out), len);
}

size_t Hasher::Size() const { return static_cast<size_t>(EVP_MD_get_size(impl_->md)); }

}  // namespace tavmo::crypto

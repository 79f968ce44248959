#include "kit/pathkey/pathkey.h"

#include <openssl/evp.h>

#include <array>
#include <cstdlib>
#include <memory>

#include "base/path_clean.h"
#include "base/strings.h"

namespace tavmo::pathkey {
namespace {

const EVP_MD* md5() {
  static const EVP_MD* md = [] {
    EVP_MD* fetched = EVP_MD_fetch(nullptr, "MD5", nullptr);
    if (fetched == nullptr) std::abort();  // no default provider: nothing can work
    return fetched;
  }();
  return md;
}

struct CtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

EVP_MD_CTX* threadCtx() {
  thread_local std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx) std::abort();
  return ctx.get();
}

std::array<unsigned char, 5> tailOf(int64_t storageID) {
  const auto id = static_cast<uint32_t>(static_cast<uint64_t>(storageID));
  return {0, static_cast<unsigned char>(id), static_cast<unsigned char>(id >> 8),
          static_cast<unsigned char>(id >> 16), static_cast<unsigned char>(id >> 24)};
}

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

std::string Hash(int64_t storageID, std::string_view path) {
  EVP_MD_CTX* ctx = threadCtx();
  EVP_DigestInit_ex(ctx, md5(), nullptr);

  if (base::PathSegmentsClean(path)) {
    if (path.front() != '/') EVP_DigestUpdate(ctx, "/", 1);
    EVP_DigestUpdate(ctx, path.data(), path.size());
  } else if (!path.empty()) {
    std::string rooted;
    rooted.reserve(path.size() + 1);
    rooted.push_back('/');
    rooted.append(path);
    std::string cleaned = base::CleanPath(rooted);
    std::string_view key = base::TrimRight(cleaned, "/");
    EVP_DigestUpdate(ctx, key.data(), key.size());
  }

  const std::array<unsigned char, 5> tail = tailOf(storageID);
  EVP_DigestUpdate(ctx, tail.data(), tail.size());

  unsigned char digest[16];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx, digest, &n);

  std::string out(32, '\0');
  for (int i = 0; i < 16; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0xf];
  }
  return out;
}

std::string TailHex(int64_t storageID) {
  std::string out;
  for (unsigned char b : tailOf(storageID)) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xf]);
  }
  return out;
}

}  // namespace tavmo::pathkey

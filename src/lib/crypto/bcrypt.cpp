#include "lib/crypto/bcrypt.h"

#include <crypt.h>
#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "lib/crypto/hmac.h"
#include "lib/crypto/random.h"
#include "lib/crypto/secret.h"

namespace tavmo::crypto {
namespace {

constexpr std::string_view kAlphabet = "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

base::Status CheckPassword(std::string_view password) {
  if (password.size() > kBcryptMaxPassword) return base::Fail(kErrPasswordTooLong);
  if (password.find('\0') != std::string_view::npos) return base::Fail(kErrPasswordNUL);
  return base::Ok();
}

// crypt_r over a heap-held crypt_data (it is tens of KiB: too big for the
// small stacks of worker threads). Returns the produced text, or empty.
std::string Crypt(std::string_view password, const std::string& setting) {
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  std::string phrase(password);
  const char* out = crypt_r(phrase.c_str(), setting.c_str(), data.get());
  Cleanse(phrase);
  std::string result;
  if (out != nullptr && out[0] != '*') result = out;
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  return result;
}

}  // namespace

bool IsBcryptHash(std::string_view s) {
  if (s.size() != kBcryptHashSize) return false;
  if (s[0] != '$' || s[1] != '2' || (s[2] != 'a' && s[2] != 'b' && s[2] != 'y') || s[3] != '$') return false;
  if (s[4] < '0' || s[4] > '3' || s[5] < '0' || s[5] > '9' || s[6] != '$') return false;
  int cost = (s[4] - '0') * 10 + (s[5] - '0');
  if (cost < kBcryptMinCost || cost > kBcryptMaxCost) return false;
  for (char c : s.substr(7)) {
    if (kAlphabet.find(c) == std::string_view::npos) return false;
  }
  return true;
}

base::Result<int> BcryptCost(std::string_view hash) {
  if (!IsBcryptHash(hash)) return base::Fail(kErrNotBcryptHash);
  return (hash[4] - '0') * 10 + (hash[5] - '0');
}

base::Result<std::string> BcryptHash(std::string_view password, int cost) {
  TRY(CheckPassword(password));
  if (cost < kBcryptMinCost || cost > kBcryptMaxCost) {
    return base::Fail(base::Errorf("crypto: bcrypt cost {} outside {}..{}", cost, kBcryptMinCost, kBcryptMaxCost));
  }
  std::string rnd = TRY(RandomBytes(16));
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), rnd.data(), static_cast<int>(rnd.size()), setting,
                       sizeof setting) == nullptr) {
    return base::Fail(base::Errorf("crypto: bcrypt salt: {}", std::strerror(errno)));
  }
  std::string out = Crypt(password, setting);
  if (!IsBcryptHash(out)) return base::Fail("crypto: bcrypt hashing failed");
  return out;
}

base::Status BcryptVerify(std::string_view hash, std::string_view password) {
  if (!IsBcryptHash(hash)) return base::Fail(kErrNotBcryptHash);
  TRY(CheckPassword(password));
  std::string out = Crypt(password, std::string(hash));
  if (out.empty()) return base::Fail("crypto: bcrypt check failed");
  if (!ConstantTimeEqual(out, hash)) return base::Fail(kErrPasswordMismatch);
  return base::Ok();
}

void BcryptVerifyDummy(std::string_view password) {
  // Made once per process from a random password, at the default cost.
  static const std::string dummy = [] {
    auto pw = RandomToken(24);
    auto h = BcryptHash(pw ? *pw : std::string_view("timing"), kBcryptDefaultCost);
    if (pw) Cleanse(*pw);
    if (h) return std::move(*h);
    return std::string("$2b$10$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW");
  }();
  // The same checks and early refusals as a real verify, so both take the
  // same time for any password.
  (void)BcryptVerify(dummy, password);
}

}  // namespace tavmo::crypto

#include "httpapi/handlers/kit/account_guards.h"

#include "lib/crypto/random.h"

namespace tavmo::handlers::kit {

base::Result<bool> IsLastAdmin(const base::Context& ctx, db::UsersStore& store, int64_t account_id) {
  auto accounts = store.ListUsers(ctx);
  if (!accounts) return base::Fail(accounts.error());
  bool listed = false;
  int admins = 0;
  for (const auto& u : *accounts) {
    if (u.Role != "admin") continue;
    ++admins;
    if (u.ID == account_id) listed = true;
  }
  return listed && admins == 1;
}

base::Result<std::string> GenerateRandomPassword(size_t length) {
  static_assert(kPasswordAlphabet.size() == 62);
  // 248 is the largest multiple of 62 a byte reaches: bytes from it up are
  // drawn again, so every character has four byte values.
  constexpr unsigned kFair = 256 / kPasswordAlphabet.size() * kPasswordAlphabet.size();
  std::string out;
  out.reserve(length);
  while (out.size() < length) {
    auto bytes = crypto::RandomBytes(length - out.size() + 4);
    if (!bytes) return base::Fail(bytes.error());
    for (unsigned char b : *bytes) {
      if (b >= kFair) continue;
      out.push_back(kPasswordAlphabet[b % kPasswordAlphabet.size()]);
      if (out.size() == length) break;
    }
  }
  return out;
}

}  // namespace tavmo::handlers::kit

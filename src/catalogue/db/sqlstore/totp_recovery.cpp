// Two-factor recovery codes: each stored digest is used once.
#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalogue/db/sqlstore/store.h"
#include "lib/json/json.h"

namespace tavmo::db::sqlstore {

base::Result<bool> Store::ConsumeTotpRecoveryCode(const base::Context& ctx, int64_t user_id,
                                                  std::string_view digest) {
  if (digest.empty()) return false;
  // Compare-and-set on the stored list, so two sign-ins with the same code
  // cannot both use it.
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::string stored;
    auto st = Conn(ctx, db_)
                  .QueryRow(ctx, "SELECT COALESCE(totp_recovery_codes_json, '[]') FROM users WHERE id=?", user_id)
                  .Scan(stored);
    if (!st) {
      if (base::Is(st.error(), sql::kErrNoRows)) return false;
      return base::Fail(st.error());
    }
    auto codes = nlohmann::json::parse(stored, nullptr, false);
    if (!codes.is_array()) return false;
    std::vector<std::string> left;
    bool found = false;
    for (const auto& c : codes) {
      if (!c.is_string()) continue;
      if (!found && c.get<std::string>() == digest) {
        found = true;
        continue;
      }
      left.push_back(c.get<std::string>());
    }
    if (!found) return false;
    auto res = TRY(Conn(ctx, db_).Exec(
        ctx, "UPDATE users SET totp_recovery_codes_json=?, updated_at=CURRENT_TIMESTAMP WHERE id=? AND "
             "COALESCE(totp_recovery_codes_json, '[]')=?",
        json::Dump(nlohmann::json(left)), user_id, stored));
    if (TRY(res.RowsAffected()) == 1) return true;
  }
  return false;
}

}  // namespace tavmo::db::sqlstore

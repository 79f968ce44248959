// The sign-in reads of one request: a session's or an API token's account
// together with the account's tenant and permission overrides, in one
// statement, so the sign-in middleware, its block checks and the request's
// permission load cost one round on the connection.
#include <span>
#include <string>
#include <vector>

#include "base/strings.h"
#include "db/drivers/sqlite/rows.h"
#include "db/drivers/sqlite/store.h"
#include "db/store_codecs.h"
#include "db/store_records.h"

namespace tavmo::db::sqlite {
namespace {

// The items of a column list, split at its top-level commas.
std::vector<std::string_view> signinColumnItems(std::string_view list) {
  std::vector<std::string_view> out;
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i <= list.size(); ++i) {
    if (i == list.size() || (list[i] == ',' && depth == 0)) {
      out.push_back(base::TrimSpace(list.substr(start, i - start)));
      start = i + 1;
    } else if (list[i] == '(') {
      ++depth;
    } else if (list[i] == ')') {
      --depth;
    }
  }
  return out;
}

// A column list of one table with every column read through alias:
// "id, COALESCE(x, '')" becomes "u.id, COALESCE(u.x, '')".
std::string signinQualified(std::string_view list, std::string_view alias) {
  constexpr std::string_view kCoalesce = "COALESCE(";
  std::string out;
  for (std::string_view item : signinColumnItems(list)) {
    if (!out.empty()) out += ", ";
    if (item.starts_with(kCoalesce)) {
      out.append(kCoalesce).append(alias).append(".").append(item.substr(kCoalesce.size()));
    } else {
      out.append(alias).append(".").append(item);
    }
  }
  return out;
}

// Reads a window of values scanned earlier, as if it were a row of its own.
class signinWindow final : public sql::RowScanner {
 public:
  explicit signinWindow(std::span<const sql::Value> values) : values_(values) {}
  base::Status ScanDests(std::span<const sql::Dest> dests) override {
    if (dests.size() != values_.size())
      return base::Fail(base::Errorf("sql: expected {} destination arguments in Scan, not {}", values_.size(),
                                     dests.size()));
    for (size_t i = 0; i < dests.size(); ++i) TRY(dests[i].assign(dests[i].ptr, values_[i]));
    return base::Ok();
  }

 private:
  std::span<const sql::Value> values_;
};

// Every column of the row as a value; the no-rows error when there is none.
base::Result<std::vector<sql::Value>> signinValues(sql::Row row, size_t columns) {
  std::vector<sql::Value> values(columns);
  std::vector<sql::Dest> dests;
  dests.reserve(columns);
  for (auto& v : values) dests.push_back(sql::MakeDest(v));
  TRY(row.ScanDests(dests));
  return values;
}

// The tenant columns that follow the account's: its id, enabled and
// platform flags, all NULL without a tenant row.
constexpr std::string_view kTenantColumns = "p.id, p.enabled, p.is_supertenant";
constexpr size_t kTenantColumnCount = 3;

base::Result<std::optional<AccountTenant>> scanTenant(std::span<const sql::Value> values) {
  std::optional<int64_t> id;
  std::optional<bool> enabled, platform;
  signinWindow w(values);
  TRY(w.Scan(id, enabled, platform));
  if (!id) return std::optional<AccountTenant>();
  return std::optional<AccountTenant>(AccountTenant{*id, enabled.value_or(false), platform.value_or(false)});
}

// The last column: the account's overrides document, NULL without a row.
base::Result<StringMap> scanOverrides(std::span<const sql::Value> values) {
  std::optional<std::string> overrides;
  signinWindow w(values.last(1));
  TRY(w.Scan(overrides));
  if (!overrides) return StringMap();
  return DecodePermOverrides(*overrides);
}

struct signinShapes {
  std::string session_query;
  std::string token_query;
  size_t user_columns;
  size_t token_columns;
};

const signinShapes& shapes() {
  static const signinShapes s = [] {
    signinShapes out;
    out.user_columns = signinColumnItems(kUserColumns).size();
    out.token_columns = signinColumnItems(kAPITokenColumns).size();
    std::string user = signinQualified(kUserColumns, "u");
    out.session_query = "SELECT " + user + ", " + std::string(kTenantColumns) +
                        ", up.overrides_json"
                        " FROM sessions s JOIN users u ON u.id=s.user_id"
                        " LEFT JOIN providers p ON p.id=u.provider_id"
                        " LEFT JOIN user_permissions up ON up.user_id=u.id"
                        " WHERE s.token=? AND s.expires_at>CURRENT_TIMESTAMP";
    out.token_query = "SELECT " + signinQualified(kAPITokenColumns, "t") + ", " + user + ", " +
                      std::string(kTenantColumns) +
                      ", up.overrides_json"
                      " FROM api_tokens t JOIN users u ON u.id=t.user_id"
                      " LEFT JOIN providers p ON p.id=u.provider_id"
                      " LEFT JOIN user_permissions up ON up.user_id=u.id"
                      " WHERE t.token_hash=?";
    return out;
  }();
  return s;
}

}  // namespace

base::Result<SessionAccount> Store::GetSessionAccount(const base::Context& ctx, std::string_view token) {
  const signinShapes& q = shapes();
  auto values = TRY(signinValues(Conn(ctx, db_).QueryRow(ctx, q.session_query, token),
                                 q.user_columns + kTenantColumnCount + 1));
  std::span<const sql::Value> all(values);
  SessionAccount out;
  signinWindow user(all.first(q.user_columns));
  out.User = TRY(ScanUser(user));
  out.Tenant = TRY(scanTenant(all.subspan(q.user_columns, kTenantColumnCount)));
  if (auto overrides = scanOverrides(all)) out.Overrides = std::move(*overrides);
  return out;
}

base::Result<TokenAccount> Store::GetAPITokenAccount(const base::Context& ctx, std::string_view token_hash) {
  const signinShapes& q = shapes();
  auto values = TRY(signinValues(Conn(ctx, db_).QueryRow(ctx, q.token_query, token_hash),
                                 q.token_columns + q.user_columns + kTenantColumnCount + 1));
  std::span<const sql::Value> all(values);
  TokenAccount out;
  signinWindow token(all.first(q.token_columns));
  out.Token = TRY(ExactMatch(ScanAPIToken(token), &model::APIToken::TokenHash, token_hash));
  signinWindow user(all.subspan(q.token_columns, q.user_columns));
  out.User = TRY(ScanUser(user));
  out.Tenant = TRY(scanTenant(all.subspan(q.token_columns + q.user_columns, kTenantColumnCount)));
  out.Overrides = TRY(scanOverrides(all));
  return out;
}

}  // namespace tavmo::db::sqlite

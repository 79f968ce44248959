#include "signin/auth/drivers/apitoken/apitoken.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "signin/auth/token_admission.h"
#include "signin/auth/token_guards.h"
#include "base/strings.h"
#include "signin/confine/confine.h"
#include "lib/http/request.h"
#include "access/tokenperm/tokenperm.h"
#include "catalogue/db/store.h"

namespace tavmo::auth::apitoken {

namespace {

constexpr std::string_view kVerbs[] = {"read", "write", "delete", "mcp", "admin"};
// Domain separation of watch-key digests (12 bytes).
constexpr std::string_view kWatchKeyLabel{"tavmo-watch\0", 12};

bool apitokenIsVerb(std::string_view s) { return std::find(std::begin(kVerbs), std::end(kVerbs), s) != std::end(kVerbs); }

std::string apitokenValidForms() {
  std::vector<std::string> forms(std::begin(kVerbs), std::end(kVerbs));
  forms.emplace_back("root:<storage>://<path>");
  for (const tokenperm::Def& d : tokenperm::Catalogue())
    for (const std::string& l : d.Levels) forms.push_back(d.Key + ":" + l);
  return base::Join(forms, ", ");
}

base::Error apitokenUnknown(std::string_view item) {
  UnknownScopeError e{std::string(item)};
  return base::Error(e.Error()).WithPayload(e);
}

}  // namespace

std::string UnknownScopeError::Error() const {
  return "unknown scope " + base::Quote(Scope) + " (valid: " + apitokenValidForms() + ")";
}

std::string ConflictingLevelsError::Error() const {
  return "permission " + base::Quote(Key) + " is named at two levels; name it once";
}

std::string ExtractToken(const http::Request& r) { return extractAPIToken(r); }
std::string HashToken(std::string_view token) { return hashAPIToken(token); }

std::string HashWatchKey(std::string_view key) {
  std::string in(kWatchKeyLabel);
  in.append(key);
  return HashToken(in);
}

bool IsValidScope(std::string_view item) {
  if (apitokenIsVerb(item)) return true;
  if (item.size() >= 5 && item.starts_with("root:")) return confine::parseRoot(item.substr(5)).has_value();
  auto e = tokenperm::ParseEntry(item);
  return e && e->IsEntry;
}

base::Result<Issued> ParseIssued(std::string_view scopes) {
  std::set<std::string, std::less<>> seen;
  std::set<std::string, std::less<>> verbs;
  std::map<std::string, std::string> levels;
  Issued out;
  for (const std::string& piece : base::Split(scopes, ",")) {
    std::string item(base::TrimSpace(piece));
    if (item.empty() || !seen.insert(item).second) continue;
    if (!IsValidScope(item)) return base::Fail(apitokenUnknown(item));
    if (item.starts_with("root:")) {
      if (!out.Roots.empty()) return base::Fail(base::Error(SeveralRootsError{}.Error()).WithPayload(SeveralRootsError{}));
      out.Roots.push_back(item);
      continue;
    }
    auto e = tokenperm::ParseEntry(item);
    if (e && e->IsEntry) {
      auto [it, fresh] = levels.try_emplace(e->Key, e->Level);
      if (!fresh && it->second != e->Level) {
        ConflictingLevelsError c{e->Key};
        return base::Fail(base::Error(c.Error()).WithPayload(c));
      }
      continue;
    }
    verbs.insert(item);
  }
  for (std::string_view v : kVerbs)
    if (verbs.contains(v)) out.Verbs.emplace_back(v);
  if (out.Verbs.empty()) return base::Fail(ErrNoScope);
  for (const tokenperm::Def& d : tokenperm::Catalogue()) {
    auto it = levels.find(d.Key);
    if (it != levels.end() && it->second != d.DefaultLevel) out.Perms.push_back(d.Key + ":" + it->second);
  }
  return out;
}

std::string JoinScopes(const std::vector<std::string>& verbs, const std::vector<std::string>& roots,
                       const std::vector<std::string>& perms) {
  std::vector<std::string> all = verbs;
  all.insert(all.end(), roots.begin(), roots.end());
  all.insert(all.end(), perms.begin(), perms.end());
  return base::Join(all, ",");
}

base::Status Driver::Init(const base::Context&, const Settings&) {
  if (!store_) return base::Fail("apitoken: nil store");
  return base::Ok();
}

base::Result<TokenAuthenticator::TokenAuth> Driver::AuthenticateToken(const http::Request& r) {
  if (!store_) return base::Fail(ErrUnauthorized);
  std::string token = ExtractToken(r);
  if (token.empty()) return base::Fail(ErrUnauthorized);
  const base::Context& ctx = r.Context();
  auto rec = store_->GetAPITokenByHash(ctx, HashToken(token));
  if (!rec) return base::Fail(ErrUnauthorized);
  if (tokenExpired(*rec, base::Now())) return base::Fail(ErrUnauthorized);
  auto user = store_->GetUser(ctx, rec->UserID);
  if (!user) return base::Fail(ErrUnauthorized);
  if (!TokenMayBeUsed(ctx, store_, &*user, &*rec)) return base::Fail(ErrUnauthorized);
  TouchAPIToken(ctx, *store_, rec->ID);
  return TokenAuth{std::move(*user), std::move(*rec)};
}

base::Result<model::User> Driver::Authenticate(const http::Request& r) {
  TokenAuth a = TRY(AuthenticateToken(r));
  return std::move(a.User);
}

std::shared_ptr<Driver> New(std::shared_ptr<db::Store> store) { return std::make_shared<Driver>(std::move(store)); }

void Register() {
  static std::once_flag once;
  std::call_once(once, [] { auth::Register(kName, [] { return std::make_shared<Driver>(nullptr); }); });
}

}  // namespace tavmo::auth::apitoken

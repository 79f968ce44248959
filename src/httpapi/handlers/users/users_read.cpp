// GET /api/admin/users, /users/suggest and /users/{id}, and the
// registration of the package's handlers.
#include <string>
#include <vector>

#include "base/strings.h"
#include "catalogue/db/store.h"
#include "catalogue/identity/identity.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/lang.h"
#include "httpapi/handlers/kit/names.h"
#include "httpapi/handlers/kit/path_values.h"
#include "httpapi/handlers/kit/tenant_gates.h"
#include "httpapi/handlers/users/users.h"
#include "httpapi/handlers/users/users_common.h"
#include "httpapi/handlers/wire/users.h"

namespace tavmo::handlers::users {

void Users::List(http::ResponseWriter& w, http::Request& r) const {
  auto accounts = Store->ListUsers(r.Context());
  if (!accounts) return writeStoreError(w, accounts.error());
  std::string q(base::TrimSpace(r.QueryValue("q")));
  std::vector<const model::User*> out;
  for (const auto& u : *accounts) {
    if (!q.empty() && !kit::LabelMatches(q, {u.Email, u.DisplayName, u.Username})) continue;
    out.push_back(&u);
  }
  wire::WriteAccountList(w, out);
}

void Users::Suggest(http::ResponseWriter& w, http::Request& r) const {
  std::string email(base::TrimSpace(r.QueryValue("email")));
  if (email.find('@') == std::string::npos) {
    return wire::WriteNameSuggestion(w, "", "");
  }
  std::vector<std::string> preferred;
  if (std::string lang = r.QueryValue("lang"); !lang.empty()) preferred.push_back(lang);
  std::string lang = kit::RequestLang(r, preferred);
  wire::WriteNameSuggestion(w, identity::Suggest(email), identity::SuggestName(email, lang));
}

void Users::Get(http::ResponseWriter& w, http::Request& r) const {
  auto account = target(w, r);
  if (!account) return;
  wire::WriteAccount(w, *account);
}

std::optional<model::User> Users::target(http::ResponseWriter& w, http::Request& r) const {
  auto id = kit::PathInt(r, "id");
  if (!id) {
    kit::WriteErrorText(w, 400, "bad id");
    return std::nullopt;
  }
  auto account = Store->GetUser(r.Context(), *id);
  if (!account) {
    writeLoadError(w, account.error(), "not found");
    return std::nullopt;
  }
  if (!kit::UserInTenant(r.Context(), &*account)) {
    kit::WriteErrorText(w, 404, "not found");
    return std::nullopt;
  }
  return std::move(*account);
}

void RegisterUsers(routes::HandlerSet& set, std::shared_ptr<const Users> users,
                   std::shared_ptr<const UsersAdmin> admin) {
  using Op = void (Users::*)(http::ResponseWriter&, http::Request&) const;
  const std::pair<const char*, Op> ops[] = {{"Users.List", &Users::List},     {"Users.Suggest", &Users::Suggest},
                                            {"Users.Get", &Users::Get},       {"Users.Create", &Users::Create},
                                            {"Users.Update", &Users::Update}, {"Users.Delete", &Users::Delete}};
  for (const auto& [action, op] : ops) {
    set.Set(action, [users, op](http::ResponseWriter& w, http::Request& r) { ((*users).*op)(w, r); });
  }
  set.Set("UsersAdmin.ResetPassword",
          [admin](http::ResponseWriter& w, http::Request& r) { admin->ResetPassword(w, r); });
}

}  // namespace tavmo::handlers::users

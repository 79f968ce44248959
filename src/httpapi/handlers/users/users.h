// The user administration endpoints under /api/admin/users: listing,
// reading, creating (with an invitation by mail), changing, deleting
// accounts, a username proposal for an address, and the password reset.
//
// They sit behind the delegated-administration route guard with the key
// "admin.users". Administrators act freely within their tenant; a
// delegated administrator (an account holding "admin.users" without the
// administrator role) never acts on an administrator's account and never
// hands out more than it holds itself; whatever touches or makes an
// administrator needs a signed-in session, not an API token; and the last
// administrator can be neither demoted, switched off nor deleted.
//
// Refusals of an e-mail address, a username or a password take the form of
// the account rules ({"error", "message", "field"}); every other refusal is
// {"error": text}, a store failure 500 with its own text.
//
// A Users and a UsersAdmin are built once at start and only read
// afterwards; their operations run on many request threads at once and
// keep nothing between requests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "catalogue/db/store_fwd.h"
#include "httpapi/handlers/kit/access.h"
#include "httpapi/handlers/kit/mail.h"
#include "httpapi/routes/handler_set.h"
#include "httpapi/tenanturl/tenanturl.h"
#include "lib/http/handler.h"

namespace tavmo::handlers::users {

// The directory that claims an address, as the live sign-in methods know.
struct DirectoryClaim {
  std::string Name;   // the directory's name
  std::string Label;  // its display label
  bool Found = false;
};
// The first live directory serving tenant (0 for the platform's own) whose
// address rule claims address.
using DirectoryFunc = std::function<DirectoryClaim(std::string_view address, int64_t tenant)>;
// Ends what an account still holds open beyond its web sessions (the file
// protocols' live sessions) after its password changed or it went away.
using SignOutFunc = std::function<void(int64_t account_id)>;

class Users {
 public:
  std::shared_ptr<db::Store> Store;  // ListUsers confined to the request's tenant
  std::shared_ptr<kit::ACLResolver> ACL;
  std::shared_ptr<kit::Mailer> Mail;        // may be null: invitations are not mailed
  std::shared_ptr<kit::MailDrawer> Drawer;  // may be null: the built-in mails
  std::optional<tenanturl::Resolver> Tenants;
  DirectoryFunc DirectoryFor;  // may be empty
  SignOutFunc SignOut;         // may be empty

  // GET /api/admin/users[?q=words].
  void List(http::ResponseWriter& w, http::Request& r) const;
  // GET /api/admin/users/suggest?email=&lang=.
  void Suggest(http::ResponseWriter& w, http::Request& r) const;
  // GET /api/admin/users/{id}.
  void Get(http::ResponseWriter& w, http::Request& r) const;
  // POST /api/admin/users.
  void Create(http::ResponseWriter& w, http::Request& r) const;
  // PATCH /api/admin/users/{id}.
  void Update(http::ResponseWriter& w, http::Request& r) const;
  // DELETE /api/admin/users/{id}.
  void Delete(http::ResponseWriter& w, http::Request& r) const;

 private:
  // The account of {id} as the caller may see it; nullopt after the answer.
  std::optional<model::User> target(http::ResponseWriter& w, http::Request& r) const;
  // Mails the invitation; whether it went out.
  bool invite(const http::Request& r, const model::User& account, std::string_view password) const;
};

class UsersAdmin {
 public:
  std::shared_ptr<db::Store> Store;
  std::shared_ptr<kit::ACLResolver> ACL;
  SignOutFunc SignOut;  // may be empty

  // POST /api/admin/users/{id}/reset-password.
  void ResetPassword(http::ResponseWriter& w, http::Request& r) const;
};

// Registers "Users.List", "Users.Suggest", "Users.Get", "Users.Create",
// "Users.Update", "Users.Delete" and "UsersAdmin.ResetPassword".
void RegisterUsers(routes::HandlerSet& set, std::shared_ptr<const Users> users,
                   std::shared_ptr<const UsersAdmin> admin);

}  // namespace tavmo::handlers::users

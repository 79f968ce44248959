// The guards the route tables place around routes: sign-in, token verbs and
// scopes, permissions, administrator checks, confinement, the tenant
// resolver and the audit recorder.
//
// Guards is an interface: the sign-in, token and permission services fill
// it in. Until they exist the router uses RefusingGuards, which fails
// closed: every guard that would need a service to let a request through
// refuses it with the answer that guard gives an unknown caller. A Guards
// object is shared by every request and must be safe for concurrent use.
#pragma once

#include <memory>
#include <string_view>
#include <utility>

#include "lib/http/handler.h"

namespace tavmo::routes {

class Guards {
 public:
  virtual ~Guards() = default;

  // Sign-in by API token or session. Required: an anonymous caller gets
  // 401 {"error":"unauthorized"}; optional: it goes on anonymously.
  virtual http::Middleware SignIn(bool required) = 0;
  // API-token sign-in only (sessions do not count); with_door adds the MCP
  // OAuth door on the MCP path.
  virtual http::Middleware APIToken(bool with_door) = 0;
  // Notes a presented token, or a session's user, without refusing.
  virtual http::Middleware AnnotateToken() = 0;
  virtual http::Middleware AnnotateUser() = 0;

  // A token without the verb gets 403; requests without a token pass.
  virtual http::Middleware RequireVerb(std::string_view verb) = 0;
  // Only a token that holds the scope passes.
  virtual http::Middleware RequireScope(std::string_view scope) = 0;
  // The caller's effective permissions must hold key.
  virtual http::Middleware RequirePermission(std::string_view key) = 0;
  // Refuses tokens whose kind is not "user".
  virtual http::Middleware RequirePersonalCaller() = 0;

  // Administrator role (and an admin-scoped, unconfined token).
  virtual http::Middleware RequireAdmin() = 0;
  // A token with the admin scope and no folder confinement.
  virtual http::Middleware RequireAdminToken() = 0;
  // An administrator, or a signed-in session holding key.
  virtual http::Middleware RequireAdminPermission(std::string_view key) = 0;
  // An administrator, or a session holding any administration key.
  virtual http::Middleware RequirePanel() = 0;

  // Holds a confined caller inside its root.
  virtual http::Middleware Confine() = 0;
  // Puts the caller's tenant scope into the context (multi-tenant mode).
  virtual http::Middleware TenantResolver() = 0;
  // Records an audit entry for successful changing requests.
  virtual http::Middleware Audit() = 0;
};

// Passes every guard to another Guards object; a layer that fills in some
// guards derives from it and overrides only those.
class ForwardingGuards : public Guards {
 public:
  explicit ForwardingGuards(std::shared_ptr<Guards> base) : base_(std::move(base)) {}

  http::Middleware SignIn(bool required) override { return base_->SignIn(required); }
  http::Middleware APIToken(bool with_door) override { return base_->APIToken(with_door); }
  http::Middleware AnnotateToken() override { return base_->AnnotateToken(); }
  http::Middleware AnnotateUser() override { return base_->AnnotateUser(); }
  http::Middleware RequireVerb(std::string_view verb) override { return base_->RequireVerb(verb); }
  http::Middleware RequireScope(std::string_view scope) override { return base_->RequireScope(scope); }
  http::Middleware RequirePermission(std::string_view key) override { return base_->RequirePermission(key); }
  http::Middleware RequirePersonalCaller() override { return base_->RequirePersonalCaller(); }
  http::Middleware RequireAdmin() override { return base_->RequireAdmin(); }
  http::Middleware RequireAdminToken() override { return base_->RequireAdminToken(); }
  http::Middleware RequireAdminPermission(std::string_view key) override { return base_->RequireAdminPermission(key); }
  http::Middleware RequirePanel() override { return base_->RequirePanel(); }
  http::Middleware Confine() override { return base_->Confine(); }
  http::Middleware TenantResolver() override { return base_->TenantResolver(); }
  http::Middleware Audit() override { return base_->Audit(); }

 protected:
  std::shared_ptr<Guards> base_;
};

// Guards for an installation without the sign-in, token and permission
// services: required sign-in answers 401 {"error":"unauthorized"}, the
// token-only sign-in 401 "missing api token" (or "invalid api token" when
// one is presented), the administrator guards and permission checks 403.
// Optional sign-in and the annotations pass requests on anonymously; the
// audit recorder passes them on (nothing it could record gets past the
// refusing sign-in). The tenant resolver passes requests unchanged on a
// single-tenant installation and refuses them (403) on a multi-tenant one.
std::shared_ptr<Guards> RefusingGuards(bool multi_tenant);

// A middleware refusal: status with the JSON body {"error": text}.
void WriteGuardRefusal(http::ResponseWriter& w, int status, std::string_view text);

}  // namespace tavmo::routes

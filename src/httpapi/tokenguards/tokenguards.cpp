#include "httpapi/tokenguards/tokenguards.h"
#include "catalogue/db/store.h"

#include <string>

#include "signin/auth/token_guards.h"
#include "signin/confine/confine.h"

namespace tavmo::tokenguards {

namespace {

class TokenGuards final : public routes::Guards {
 public:
  TokenGuards(std::shared_ptr<routes::Guards> base, std::shared_ptr<db::Store> store,
              std::shared_ptr<auth::MCPOAuthDoor> door)
      : base_(std::move(base)), store_(std::move(store)), door_(std::move(door)) {}

  http::Middleware SignIn(bool required) override { return base_->SignIn(required); }
  http::Middleware APIToken(bool with_door) override {
    return auth::APITokenMiddleware(with_door ? door_ : nullptr, store_);
  }
  http::Middleware AnnotateToken() override { return auth::AnnotateToken(store_); }
  http::Middleware AnnotateUser() override { return base_->AnnotateUser(); }
  http::Middleware RequireVerb(std::string_view verb) override { return auth::RequireVerb(std::string(verb)); }
  http::Middleware RequireScope(std::string_view scope) override { return auth::RequireScope(std::string(scope)); }
  http::Middleware RequirePermission(std::string_view key) override { return base_->RequirePermission(key); }
  http::Middleware RequirePersonalCaller() override { return base_->RequirePersonalCaller(); }
  http::Middleware RequireAdmin() override { return [](http::Handler next) { return auth::RequireAdmin(std::move(next)); }; }
  http::Middleware RequireAdminToken() override {
    return [](http::Handler next) { return auth::RequireAdminToken(std::move(next)); };
  }
  http::Middleware RequireAdminPermission(std::string_view key) override { return base_->RequireAdminPermission(key); }
  http::Middleware RequirePanel() override { return base_->RequirePanel(); }
  http::Middleware Confine() override { return [](http::Handler next) { return confine::Middleware(std::move(next)); }; }
  http::Middleware TenantResolver() override { return base_->TenantResolver(); }
  http::Middleware Audit() override { return base_->Audit(); }

 private:
  std::shared_ptr<routes::Guards> base_;
  std::shared_ptr<db::Store> store_;
  std::shared_ptr<auth::MCPOAuthDoor> door_;
};

}  // namespace

std::shared_ptr<routes::Guards> New(std::shared_ptr<routes::Guards> base, std::shared_ptr<db::Store> store,
                                 std::shared_ptr<auth::MCPOAuthDoor> door) {
  return std::make_shared<TokenGuards>(std::move(base), std::move(store), std::move(door));
}

}  // namespace tavmo::tokenguards

#include "web/handlers/kit/route_guards.h"

#include "signin/auth/token.h"
#include "signin/auth/token_guards.h"
#include "signin/auth/user.h"
#include "web/handlers/kit/answers.h"
#include "web/handlers/kit/perm_guards.h"

namespace tavmo::handlers {

namespace {

class permissionGuards final : public api::ForwardingGuards {
 public:
  permissionGuards(std::shared_ptr<api::Guards> base, std::shared_ptr<ACLResolver> resolver)
      : ForwardingGuards(std::move(base)), resolver_(std::move(resolver)) {}
  http::Middleware RequirePermission(std::string_view key) override {
    return handlers::RequirePermission(resolver_, std::string(key));
  }
  http::Middleware RequireAdminPermission(std::string_view key) override {
    return handlers::RequireAdminPermission(resolver_, std::string(key));
  }

 private:
  std::shared_ptr<ACLResolver> resolver_;
};

}  // namespace

http::Middleware RequirePermission(std::shared_ptr<ACLResolver> resolver, std::string key) {
  return [resolver, key](http::Handler next) -> http::Handler {
    return [resolver, key, next](http::ResponseWriter& w, http::Request& r) {
      if (requirePerm(w, r, resolver.get(), key)) next(w, r);
    };
  };
}

http::Middleware RequireAdminPermission(std::shared_ptr<ACLResolver> resolver, std::string key) {
  return [resolver, key](http::Handler next) -> http::Handler {
    return [resolver, key, next](http::ResponseWriter& w, http::Request& r) {
      const base::Context& ctx = r.Context();
      if (auth::CallerMayAdminister(ctx)) return next(w, r);
      if (auth::UserFrom(ctx) == nullptr) return writeErrorText(w, 401, "unauthorized");
      if (auth::TokenFrom(ctx) != nullptr) {
        return writeErrorText(
            w, 403, "delegated administration is available to a signed-in session only, not to an API token");
      }
      if (!resolver) return writeErrorText(w, 403, "forbidden");
      if (requirePerm(w, r, resolver.get(), key)) next(w, r);
    };
  };
}

std::shared_ptr<api::Guards> WithPermissionGuards(std::shared_ptr<api::Guards> base,
                                                  std::shared_ptr<ACLResolver> resolver) {
  return std::make_shared<permissionGuards>(std::move(base), std::move(resolver));
}

}  // namespace tavmo::handlers

#include "httpapi/handlers/kit/route_guards.h"

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "signin/auth/token.h"
#include "signin/auth/token_guards.h"
#include "signin/auth/user.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/perm_guards.h"

namespace tavmo::handlers::kit {

namespace {

class permissionGuards final : public routes::ForwardingGuards {
 public:
  permissionGuards(std::shared_ptr<routes::Guards> base, std::shared_ptr<ACLResolver> resolver)
      : ForwardingGuards(std::move(base)), resolver_(std::move(resolver)) {}
  http::Middleware RequirePermission(std::string_view key) override {
    return kit::RequirePermission(resolver_, std::string(key));
  }
  http::Middleware RequireAdminPermission(std::string_view key) override {
    return kit::RequireAdminPermission(resolver_, std::string(key));
  }
  http::Middleware RequirePersonalCaller() override { return kit::RequirePersonalCaller(); }

 private:
  std::shared_ptr<ACLResolver> resolver_;
};

}  // namespace

http::Middleware RequirePermission(std::shared_ptr<ACLResolver> resolver, std::string key) {
  return [resolver, key](http::Handler next) -> http::Handler {
    return [resolver, key, next](http::ResponseWriter& w, http::Request& r) {
      if (RequirePerm(w, r, resolver.get(), key)) next(w, r);
    };
  };
}

http::Middleware RequireAdminPermission(std::shared_ptr<ACLResolver> resolver, std::string key) {
  return [resolver, key](http::Handler next) -> http::Handler {
    return [resolver, key, next](http::ResponseWriter& w, http::Request& r) {
      const base::Context& ctx = r.Context();
      if (auth::CallerMayAdminister(ctx)) return next(w, r);
      if (auth::UserFrom(ctx) == nullptr) return WriteErrorText(w, 401, "unauthorized");
      if (auth::TokenFrom(ctx) != nullptr) {
        return WriteErrorText(
            w, 403, "delegated administration is available to a signed-in session only, not to an API token");
      }
      if (!resolver) return WriteErrorText(w, 403, "forbidden");
      if (RequirePerm(w, r, resolver.get(), key)) next(w, r);
    };
  };
}

bool deniedToApp(http::ResponseWriter& w, const http::Request& r) {
  const model::APIToken* token = auth::TokenFrom(r.Context());
  if (token == nullptr || base::TrimSpace(token->Kind) == "user") return false;
  std::string label(base::TrimSpace(token->Label));
  if (label.empty()) label = "unnamed";
  const std::string id = std::to_string(token->ID);
  WriteJSON(w, 403,
            nlohmann::ordered_json{
                {"error", "this request is authenticated by an app token (" + label + ", id " + id +
                              "), which cannot manage its owner's credentials (API tokens, S3 access keys, SSH keys, "
                              "NFS exports). Sign in as a person to mint your own, or - if this token really belongs "
                              "to one person - change its kind with PATCH /api/admin/ai-tokens/" +
                              id + " {\"kind\":\"user\"}."},
                {"reason", "app_token"},
                {"token_kind", "app"}});
  return true;
}

bool PersonCaller(const http::Request& r) {
  if (auth::UserFrom(r.Context()) == nullptr) return false;
  const model::APIToken* t = auth::TokenFrom(r.Context());
  return t == nullptr || (t->Source == "desktop" && base::TrimSpace(t->Kind) == "user");
}

http::Middleware RequirePersonalCaller() {
  return [](http::Handler next) -> http::Handler {
    return [next](http::ResponseWriter& w, http::Request& r) {
      if (!deniedToApp(w, r)) next(w, r);
    };
  };
}

std::shared_ptr<routes::Guards> WithPermissionGuards(std::shared_ptr<routes::Guards> base,
                                                  std::shared_ptr<ACLResolver> resolver) {
  return std::make_shared<permissionGuards>(std::move(base), std::move(resolver));
}

}  // namespace tavmo::handlers::kit

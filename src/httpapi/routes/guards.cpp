#include "httpapi/routes/guards.h"

#include <string>

#include <nlohmann/json.hpp>

namespace tavmo::routes {

void WriteGuardRefusal(http::ResponseWriter& w, int status, std::string_view text) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  nlohmann::json body = {{"error", std::string(text)}};
  (void)w.Write(body.dump() + "\n");
}

namespace {

http::Middleware Refuse(int status, std::string text) {
  return [status, text = std::move(text)](http::Handler) -> http::Handler {
    return [status, text](http::ResponseWriter& w, http::Request&) { WriteGuardRefusal(w, status, text); };
  };
}

http::Middleware PassOn() {
  return [](http::Handler next) { return next; };
}

bool guardsHasToken(const http::Request& r) {
  if (!r.header.Get("X-Tavmo-Token").empty()) return true;
  std::string auth = r.header.Get("Authorization");
  return auth.size() > 7 && (auth.starts_with("Bearer ") || auth.starts_with("bearer "));
}

class Refusing final : public Guards {
 public:
  explicit Refusing(bool multi_tenant) : multi_tenant_(multi_tenant) {}
  http::Middleware SignIn(bool required) override {
    return required ? Refuse(401, "unauthorized") : PassOn();
  }
  http::Middleware APIToken(bool) override {
    return [](http::Handler) -> http::Handler {
      return [](http::ResponseWriter& w, http::Request& r) {
        WriteGuardRefusal(w, 401, guardsHasToken(r) ? "invalid api token" : "missing api token");
      };
    };
  }
  http::Middleware AnnotateToken() override { return PassOn(); }
  http::Middleware AnnotateUser() override { return PassOn(); }
  http::Middleware RequireVerb(std::string_view verb) override {
    return Refuse(403, "token missing scope: " + std::string(verb));
  }
  http::Middleware RequireScope(std::string_view scope) override {
    return Refuse(403, "token missing scope: " + std::string(scope));
  }
  http::Middleware RequirePermission(std::string_view) override { return Refuse(403, "forbidden"); }
  http::Middleware RequirePersonalCaller() override { return Refuse(403, "forbidden"); }
  http::Middleware RequireAdmin() override { return Refuse(403, "forbidden"); }
  http::Middleware RequireAdminToken() override { return Refuse(403, "token missing scope: admin"); }
  http::Middleware RequireAdminPermission(std::string_view) override { return Refuse(401, "unauthorized"); }
  http::Middleware RequirePanel() override { return Refuse(401, "unauthorized"); }
  http::Middleware Confine() override { return Refuse(403, "forbidden"); }
  http::Middleware TenantResolver() override { return multi_tenant_ ? Refuse(403, "forbidden") : PassOn(); }
  http::Middleware Audit() override { return PassOn(); }

 private:
  bool multi_tenant_;
};

}  // namespace

std::shared_ptr<Guards> RefusingGuards(bool multi_tenant) { return std::make_shared<Refusing>(multi_tenant); }

}  // namespace tavmo::routes

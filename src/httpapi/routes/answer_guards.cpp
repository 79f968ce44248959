#include "httpapi/routes/answer_guards.h"

#include <set>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "catalogue/model/accounts.h"
#include "httpapi/originguard/originguard.h"

namespace tavmo::routes {

namespace {

void WriteJSON(http::ResponseWriter& w, int code, const nlohmann::ordered_json& body) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(code);
  (void)w.Write(body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n");
}

http::Middleware Identity() {
  return [](http::Handler next) { return next; };
}

const std::vector<std::string> kDemoGuarded = {"/api/admin",         "/api/ai/admin",     "/api/auth/password",
                                                "/api/auth/profile", "/api/auth/totp",    "/metrics"};

}  // namespace

http::Handler APINoStore(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    if (r.url.path.starts_with("/api/")) w.Header().Set("Cache-Control", "no-store");
    next(w, r);
  };
}

std::vector<std::string> untrustedOrigins(const config::Config& cfg) {
  std::vector<std::string> out;
  if (!cfg.ExternalServices.OnlyOffice.FrameOrigin.empty()) out.push_back(cfg.ExternalServices.OnlyOffice.FrameOrigin);
  if (!cfg.AppUIOrigin.empty()) out.push_back(cfg.AppUIOrigin);
  return out;
}

void noCORSWriter::strip() {
  if (done) return;
  done = true;
  std::vector<std::string> names;
  for (const auto& f : w_.Header()) {
    if (f.name.size() >= 15 && base::EqualFold(std::string_view(f.name).substr(0, 15), "Access-Control-")) {
      names.push_back(f.name);
    }
  }
  for (const auto& n : names) w_.Header().Del(n);
}

void noCORSWriter::WriteHeader(int code) {
  strip();
  w_.WriteHeader(code);
}

base::Status noCORSWriter::Write(std::string_view data) {
  strip();
  return w_.Write(data);
}

base::Status noCORSWriter::WriteFile(int fd, int64_t off, int64_t len) {
  strip();
  return w_.WriteFile(fd, off, len);
}

base::Status noCORSWriter::Flush() {
  strip();
  return http::Flush(w_);
}

http::Middleware corsNever(const std::vector<std::string>& origins) {
  auto never = std::make_shared<std::set<std::string, std::less<>>>();
  for (const auto& o : origins) {
    if (auto c = originguard::Canonical(o)) never->insert(*c);
  }
  if (never->empty()) return Identity();
  return [never](http::Handler next) -> http::Handler {
    return [never, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      auto c = originguard::Canonical(r.header.Get("Origin"));
      if (!c || !never->contains(*c)) return next(w, r);
      noCORSWriter nw(w);
      next(nw, r);
      // A handler that wrote nothing leaves the answer to the server, which
      // sends the same header map: strip before that happens too.
      nw.strip();
    };
  };
}

const std::vector<std::string> kOriginGuardExempt = {
    "/api/public",
    "/s",
    "/d",
    "/u",
    "/api/files/onlyoffice/callback",
    "/api/auth/desktop/exchange",
    "/api/auth/connect/exchange",
    "/api/oauth/register",
    "/api/oauth/token",
    "/api/oauth/revoke",
    "/s3",
};

http::Middleware originGuard(const config::Config& cfg, db::Store* store) {
  originguard::Config c;
  c.Trusted = cfg.CORS.AllowedOrigins;
  c.Untrusted = untrustedOrigins(cfg);
  if (cfg.PublicURLSet) c.Self = cfg.PublicURL;
  c.Exempt = kOriginGuardExempt;
  c.SessionCookie = "tavmo_session";
  c.Store = store;
  return originguard::NewMiddleware(std::move(c));
}

const char* const kDemoRefusalError =
    "this is a public demo: the admin surface is read-only here, and the shared demo account cannot be changed - run "
    "your own tavmo to try this";

bool demoGuardBlocks(std::string_view method, std::string_view path) {
  if (method == "GET" || method == "HEAD" || method == "OPTIONS") return false;
  for (const auto& p : kDemoGuarded) {
    if (path == p || (path.starts_with(p) && path.size() > p.size() && path[p.size()] == '/')) return true;
  }
  return false;
}

http::Middleware DemoGuard(bool demo_mode) {
  if (!demo_mode) return Identity();
  return [](http::Handler next) -> http::Handler {
    return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      if (!demoGuardBlocks(r.method, r.url.path)) return next(w, r);
      WriteJSON(w, 403, {{"demo", "read-only"}, {"error", kDemoRefusalError}});
    };
  };
}

http::Middleware MaintenanceLockout(db::Store* store, UserFromFunc user_from) {
  return [store, user_from = std::move(user_from)](http::Handler next) -> http::Handler {
    return [store, user_from, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      const model::User* u = user_from ? user_from(r.Context()) : nullptr;
      if (u != nullptr && u->ProviderID && store != nullptr) {
        auto tenant = store->GetProvider(r.Context(), *u->ProviderID);
        if (tenant && !tenant->IsSupertenant) {
          return WriteJSON(w, 401, {{"error", "unauthorized"}, {"reason", "maintenance"}});
        }
      }
      next(w, r);
    };
  };
}

}  // namespace tavmo::routes

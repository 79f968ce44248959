// Guards the router places around every request or every authenticated
// route group: no-store for API answers, no CORS grants for the framed
// origins, the cross-site origin guard built from the configuration, the
// demo-mode guard and the maintenance lockout of tenant users.
//
// Each function builds its middleware once; the middleware are stateless
// and safe to run on any number of requests at once.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "edge/config/config.h"
#include "catalogue/db/store_fwd.h"
#include "lib/http/handler.h"

#include <nlohmann/json_fwd.hpp>

namespace tavmo::model {
struct User;
}

namespace tavmo::routes {

// Sets Cache-Control "no-store" on answers to paths under "/api/" before
// the next handler runs (which may still replace it).
http::Handler APINoStore(http::Handler next);

// The office frame origin and the app-interface origin, in that order, each
// only when set.
std::vector<std::string> untrustedOrigins(const config::Config& cfg);

// Removes every Access-Control- header of the answer, once, at the first
// WriteHeader, Write or Flush. Headers set after that are left alone.
class noCORSWriter final : public http::ResponseWriter, public http::Flusher {
 public:
  explicit noCORSWriter(http::ResponseWriter& w) : w_(w) {}
  http::Headers& Header() override { return w_.Header(); }
  void WriteHeader(int code) override;
  base::Status Write(std::string_view data) override;
  base::Status WriteFile(int fd, int64_t off, int64_t len) override;
  base::Status Flush() override;
  http::ResponseWriter* Unwrap() override { return &w_; }
  // Strips now unless already done.
  void strip();
  bool done = false;

 private:
  http::ResponseWriter& w_;
};

// Answers to requests whose Origin is one of origins (compared in canonical
// form) carry no CORS grant. With no usable origin the middleware is the
// identity.
http::Middleware corsNever(const std::vector<std::string>& origins);

// Path prefixes the origin guard never judges.
extern const std::vector<std::string> kOriginGuardExempt;
// The cross-site origin guard with the router's settings. The store, when
// given, must outlive the middleware.
http::Middleware originGuard(const config::Config& cfg, db::Store* store);

// The refusal body of demo mode's read-only surfaces.
extern const char* const kDemoRefusalError;
// Whether the demo guard refuses a request (path after base-path stripping).
bool demoGuardBlocks(std::string_view method, std::string_view path);
// In demo mode, refuses state-changing requests to the administration
// surface and the shared account's settings; otherwise the identity.
http::Middleware DemoGuard(bool demo_mode);

// The signed-in user of a request context, or nullptr.
using UserFromFunc = std::function<const model::User*(const base::Context&)>;
// Lets only users of the platform's own tenant (and users without a
// tenant) through; others get 401 {"error":"unauthorized","reason":
// "maintenance"}. A tenant that cannot be loaded lets the request pass.
http::Middleware MaintenanceLockout(db::Store* store, UserFromFunc user_from);

// Error messages: every error answer of the API carries a "message" a
// person can read, in the request's language: the handler's own sentence
// when it wrote one,
// else the catalogue's text for the answer's code ("server.error." + code,
// filled from the answer's fields), else a sentence for the kind of
// failure (its status). "error" and "code" stay as written, for programs.
// A 500 answer while the catalogue cannot be reached is answered as that
// outage instead (outage::Write: 503, Retry-After, its sentence), and any
// other 503 error answer says when to try again (Retry-After) unless it
// did.
//
// The middleware holds back a JSON error answer of at most 1 MiB until the
// handler returns and then sends it with its message; every other answer
// passes through untouched. Stateless; safe on any number of requests.

// The message for an error answer's body: the body's own when it is a
// sentence (not empty, not its code, not code-shaped), else the
// catalogue's in lang.
std::string ErrorSentence(const nlohmann::ordered_json& body, int status, std::string_view lang);

// Whether a text has the shape of a code ("name_taken", "NAME_TAKEN").
bool CodeShaped(std::string_view text);

// The language of an API answer for a request that names none of its own:
// its Accept-Language, else the server's default.
std::string AnswerLang(const http::Request& r);

// Fills the message of JSON error answers to paths under /api/.
http::Handler ErrorSentences(http::Handler next);

}  // namespace tavmo::routes

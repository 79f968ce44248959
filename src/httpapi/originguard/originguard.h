// Refusal of state-changing requests that a browser sends on behalf of
// another site (cross-site request forgery).
//
// A Guard judges each request by its Sec-Fetch-Site header and, where a
// browser sends none, by Origin (or Referer). Safe methods, exempt paths and
// requests carrying an explicit credential (a bearer token or an API token
// header) are never judged. A refused request gets a 403 JSON answer with
// the code "cross_origin_refused"; refusals are logged and, for signed-in
// users, written to the audit log at most once a minute per user and
// reason. A Guard is fixed once built and safe for concurrent use.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "catalogue/db/store_fwd.h"
#include "lib/http/handler.h"

namespace tavmo::originguard {

struct Config {
  // Trusted origins; an entry may hold one "*" as a wildcard.
  std::vector<std::string> Trusted;
  // Origins never trusted, even when Trusted names them.
  std::vector<std::string> Untrusted;
  // The system's own public address, when configured explicitly.
  std::string Self;
  // Path prefixes never judged (each path and everything below it).
  std::vector<std::string> Exempt;
  // Name of the session cookie, used only to find who was refused.
  std::string SessionCookie;
  // The catalogue, for GetSessionByToken and InsertAuditEntry; may be
  // absent. It must outlive the guard.
  db::Store* Store = nullptr;
  // Clock; the real clock when absent.
  std::function<base::Time()> Now;
};

struct Verdict {
  bool refused = false;
  std::string reason;  // "cross-site", "same-site", "null-origin", "foreign-origin"
  std::string site;    // Sec-Fetch-Site as read
  std::string origin;  // the source origin as read
};

// Lower-case scheme, "://" and lower-case host without the scheme's
// default port; nullopt for texts that are not http(s) addresses with a host.
std::optional<std::string> Canonical(std::string_view text);

class Guard : public std::enable_shared_from_this<Guard> {
 public:
  // Never fails; entries that cannot be read are skipped.
  static std::shared_ptr<Guard> New(Config cfg);

  // The guarded handler.
  http::Handler Middleware(http::Handler next);
  // The verdict for r; no side effects.
  Verdict Judge(const http::Request& r) const;

  explicit Guard(Config cfg);

 private:
  struct Wildcard {
    std::string prefix, suffix;
  };

  bool Trusted(const std::string& origin) const;
  void Record(const http::Request& r, const Verdict& v);
  bool Allow(const std::string& key);

  Config cfg_;
  std::string self_;
  std::set<std::string, std::less<>> exact_;
  std::vector<Wildcard> wild_;
  std::set<std::string, std::less<>> untrusted_;
  std::vector<std::string> exempt_;
  std::function<base::Time()> now_;

  std::mutex mu_;
  std::unordered_map<std::string, base::Time> seen_;
};

// A middleware from a Guard built once.
http::Middleware NewMiddleware(Config cfg);

}  // namespace tavmo::originguard

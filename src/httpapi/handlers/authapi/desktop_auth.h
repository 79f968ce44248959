// Desktop and connect sign-in: a client application gets an API token
// without seeing the password. The signed-in browser completes the sign-in
// and a one-time code is parked under the application's state; the
// application redeems it with its PKCE verifier. Desktop grants get the
// desktop scopes; connect grants go to a trusted return address with the
// scopes the person allowed.
//
// One DesktopAuth is built at start and serves every request. The waiting
// list is behind its own lock (a grant is taken out under it, so one grant
// is redeemed at most once, right or wrong); the limiter has its own.
// Grants live in memory only: a restart forgets them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "catalogue/db/store_fwd.h"
#include "catalogue/model/accounts.h"
#include "edge/returnto/returnto.h"
#include "lib/http/handler.h"
#include "httpapi/routes/handler_set.h"
#include "httpapi/handlers/kit/access.h"
#include "httpapi/handlers/kit/oauth_limiter.h"

namespace tavmo::handlers::authapi {

// A parked grant.
struct desktopPending {
  std::string challenge;
  std::string code;
  int64_t userID = 0;
  std::string email;
  std::string label;
  std::string scopes;
  std::string source;    // "desktop" or "connect"
  std::string redirect;  // connect: the return address as sent
  base::Time expires;
};

// A connect request resolved against the trusted return addresses.
struct connectGrant {
  returnto::Address redirect;
  std::string name;
  std::string label;
  std::string scopes;
  std::vector<std::string> verbs;
  bool comments = false;
};

// Refusal of a full waiting list.
struct grantError {
  std::string Error() const { return "too many sign-ins waiting for their app; try again in a few minutes"; }
};

class DesktopAuth {
 public:
  static constexpr size_t kMaxField = 512;
  static constexpr size_t kMaxPending = 20000;
  static constexpr size_t kMaxName = 60;
  static constexpr size_t kMaxLabel = 80;
  static constexpr int64_t kMaxBody = 16384;

  DesktopAuth(std::shared_ptr<db::Store> store, std::shared_ptr<kit::ACLResolver> acl,
              std::shared_ptr<returnto::Origins> origins);

  void Complete(http::ResponseWriter& w, http::Request& r);
  void Check(http::ResponseWriter& w, http::Request& r);
  void Exchange(http::ResponseWriter& w, http::Request& r);
  void ConnectExchange(http::ResponseWriter& w, http::Request& r);

  // Parks a grant under state for life; the code, or the refusal.
  base::Result<std::string> park(std::string_view state, desktopPending grant, base::Duration life);
  size_t waiting();

  // The clock; the system's when unset. Set before use.
  std::function<base::Time()> now;

 private:
  const model::User* browserCaller(http::ResponseWriter& w, const http::Request& r);
  void completeRedirect(http::ResponseWriter& w, http::Request& r, const model::User& u, const std::string& state,
                        const std::string& challenge, const std::string& redirect, const std::string& name,
                        const std::string& scope, bool allow);
  std::optional<connectGrant> grantOf(http::ResponseWriter& w, const http::Request& r, const model::User& u,
                                      std::string_view redirect, std::string_view name, std::string_view scope);
  void exchange(http::ResponseWriter& w, http::Request& r, bool connect);
  void refusedExchange(const http::Request& r, const desktopPending& g, std::string_view reason);
  bool mayHold(const base::Context& ctx, const model::User& u, std::string_view source);
  void dropExpired(base::Time t);
  base::Time clock() const;

  std::shared_ptr<db::Store> store_;
  std::shared_ptr<kit::ACLResolver> acl_;
  std::shared_ptr<returnto::Origins> origins_;
  std::mutex mu_;
  std::map<std::string, desktopPending, std::less<>> pending_;
  // No grant expires before this; the list is swept only once it passed.
  base::Time firstExpiry_ = base::Time::max();
  kit::OAuthLimiter limiter_;
};

// The scopes of a desktop token for a role, canonical.
base::Result<std::string> desktopScopes(std::string_view role);
// The verbs a connect scope text asks for and whether it asks for comments.
std::vector<std::string> connectVerbs(std::string_view scope, std::string_view role, bool& comments);
// The application's name as shown: white space runs as one space, control
// and format characters and U+FFFD dropped, at most 60 characters.
std::string connectName(std::string_view raw);
// The first n characters of text, trimmed.
std::string clipRunes(std::string_view text, size_t n);

// Registers "DesktopAuth.*".
void RegisterDesktopAuth(routes::HandlerSet& set, std::shared_ptr<DesktopAuth> d);

}  // namespace tavmo::handlers::authapi

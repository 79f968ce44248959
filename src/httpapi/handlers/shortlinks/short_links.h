// Short addresses of share and file-request links. The server makes none
// itself: the running app plug-in that declares itself the link shortener
// does, on its route bases. GET and POST /api/files/short-links ask it for
// a share's short address (an existing one, or one made when needed);
// Available, ForUpload and MailAddress give other handlers the same.
//
// Built once at start; keeps no state of its own, so requests may share it
// from many threads.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "catalogue/model/accounts.h"
#include "catalogue/model/sharing.h"
#include "lib/http/handler.h"
#include "httpapi/routes/handler_set.h"
#include "httpapi/handlers/kit/app_registry.h"
#include "httpapi/handlers/sharemail/sharemail.h"

namespace tavmo::handlers::shortlinks {

inline constexpr int64_t kShortLinkBodyLimit = 4096;

class ShortLinks {
 public:
  // The share checks of the mail endpoints and the tenant addresses.
  std::shared_ptr<sharemail::ShareMail> Grants;
  // The app plug-in API handler's answers on app permissions; may be null.
  std::shared_ptr<kit::AppPermissions> Apps;
  std::shared_ptr<kit::AppRegistry> Registry;  // may be null

  // GET /api/files/short-links?share=TOKEN: an existing short address.
  void Get(http::ResponseWriter& w, http::Request& r) const;
  // POST /api/files/short-links {"share": TOKEN}: made when needed.
  void Post(http::ResponseWriter& w, http::Request& r) const;

  // Whether short links can be offered to the request's caller.
  bool Available(const http::Request& r) const;
  // The short address of target for user, or "".
  std::string ForUpload(const base::Context& ctx, const model::User& user, std::string_view ip,
                        const kit::ShortenTarget& target) const;
  // The address to mail for a share: an existing short address, or the
  // long link.
  std::string MailAddress(const http::Request& r, const model::Share& share, std::string_view long_link) const;

 private:
  void serve(http::ResponseWriter& w, http::Request& r, std::string_view token, bool existing) const;
  std::optional<kit::Shortener> shortener(const base::Context& ctx) const;
  bool holds(const base::Context& ctx, const model::User* user, const kit::Shortener& s) const;
};

// Registers "ShortLinks.Get" and "ShortLinks.Post".
void RegisterShortLinks(routes::HandlerSet& set, std::shared_ptr<ShortLinks> s);

}  // namespace tavmo::handlers::shortlinks

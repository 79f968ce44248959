// Share links by mail: POST /api/files/permissions/share-mail mails a
// share or file-request link to up to 20 addresses, GET
// /api/files/permissions/share-message gives the mail's text for the caller
// to send. The mail service and the mail templates reach these handlers
// through the kit's mail interfaces and may be absent (mail then answers
// "not_configured").
//
// A ShareMail is built once at start; its limiter guards its own counts,
// so requests may share it from many threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "catalogue/db/store_fwd.h"
#include "catalogue/model/files.h"
#include "catalogue/model/sharing.h"
#include "lib/http/handler.h"
#include "httpapi/routes/handler_set.h"
#include "httpapi/handlers/kit/access.h"
#include "httpapi/handlers/kit/ip_limiter.h"
#include "httpapi/handlers/kit/mail.h"
#include "httpapi/tenanturl/tenanturl.h"

namespace tavmo::handlers::sharemail {

// The share that passed the mail check.
struct mailableShareOf {
  model::Share share;
  model::Node node;
  model::Storage storage;
  std::string rel;
};

class ShareMail {
 public:
  std::shared_ptr<db::Store> Store;
  std::shared_ptr<kit::ACLResolver> ACL;
  std::shared_ptr<kit::Mailer> Mail;        // may be null
  std::shared_ptr<kit::MailDrawer> Drawer;  // may be null
  std::optional<tenanturl::Resolver> Tenants;
  // The address to mail for a share and its long link (a short address
  // when one exists); the long link when absent.
  std::function<std::string(const http::Request&, const model::Share&, std::string_view)> ShortAddress;

  // POST /api/files/permissions/share-mail.
  void Send(http::ResponseWriter& w, http::Request& r);
  // GET /api/files/permissions/share-message.
  void Message(http::ResponseWriter& w, http::Request& r);

  // The share of token (or id when token is empty) when the caller may
  // mail it; nullopt after the refusal.
  std::optional<mailableShareOf> mailableShare(http::ResponseWriter& w, http::Request& r, std::string_view token,
                                               int64_t id, std::string_view lang) const;

 private:
  base::Result<kit::DrawnMail> draw(const http::Request& r, const mailableShareOf& s, std::string_view lang) const;
  kit::IPLimiter& rate();

  std::once_flag rateOnce_;
  std::unique_ptr<kit::IPLimiter> rate_;
};

// The addresses of email then emails: split at blanks, commas and
// semicolons, lower-cased, with "@", each once in first-seen order.
std::vector<std::string> parseRecipients(std::string_view email, const std::vector<std::string>& emails);

// Registers "Grants.ShareMail" and "Grants.ShareMessage".
void RegisterShareMail(routes::HandlerSet& set, std::shared_ptr<ShareMail> m);

}  // namespace tavmo::handlers::sharemail

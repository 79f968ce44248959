// Mail the handlers send: the mail service and the drawing of mail
// templates belong to the notification subsystem and reach the handlers
// through the two small interfaces below, either of which may be absent
// (the handler then answers that mail is not set up). The drawer renders
// the mail templates.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"

namespace tavmo::templates {
class Renderer;
}

namespace tavmo::handlers::kit {

// Mail is not set up, or its settings are not verified.
inline const base::Sentinel kErrMailNotConfigured{"mail: not configured"};

// Sends one mail (the notification subsystem's mail service).
class Mailer {
 public:
  virtual ~Mailer() = default;
  virtual base::Status Send(const base::Context& ctx, std::string_view to, std::string_view subject,
                            std::string_view text, std::string_view html) = 0;
};

struct DrawnMail {
  std::string Subject, HTML, Text;
};

// Draws a mail template ("mail.share", "mail.file_request", "mail.smtp_test",
// "mail.account", "mail.grant") in a language for a tenant (0: none) with its data.
// Implementations must be safe from any thread.
class MailDrawer {
 public:
  virtual ~MailDrawer() = default;
  virtual base::Result<DrawnMail> Draw(const base::Context& ctx, std::string_view tmpl, std::string_view lang,
                                       int64_t tenant, const nlohmann::json& data) = 0;
};

// The mails drawn from the mail templates of renderer (the tenant's and
// the instance's edits with the built-in templates behind them); data
// carries the template's variables.
std::shared_ptr<MailDrawer> NewTemplateMail(std::shared_ptr<templates::Renderer> renderer);
// The built-in mail templates only, without brand.
std::shared_ptr<MailDrawer> NewBuiltinMail();

}  // namespace tavmo::handlers::kit

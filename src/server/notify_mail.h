// The notification service's mail: a mail about one notification or a
// digest, drawn from the mail templates ("mail.notification",
// "mail.digest") in the reader's language and for the reader's tenant, and
// sent through the SMTP mailer.
//
// The service is built before the handlers that make the renderer and the
// mailer, so both are given later with Attach; until then, and without a
// mailer, a mail fails as not configured. Safe for concurrent use.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "apps/runtime/outfn.h"
#include "content/notify/service.h"

namespace tavmo::mailer {
class Service;
}
namespace tavmo::templates {
class Renderer;
}

namespace tavmo::server {

class NotifyMail {
 public:
  void Attach(std::shared_ptr<templates::Renderer> renderer, std::shared_ptr<mailer::Service> mail);
  base::Status Send(const base::Context& ctx, const std::string& lang, const std::string& to,
                    const notify::MailContent& content) const;
  // The notification service's mail function over m.
  static notify::MailFunc Func(std::shared_ptr<NotifyMail> m);
  // One app's mail, drawn from "mail.app" in the mail's language.
  base::Status SendApp(const base::Context& ctx, const runtime::AppMail& mail) const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<templates::Renderer> renderer_;
  std::shared_ptr<mailer::Service> mail_;
};

// The app registry's mail sink over the same renderer and mailer.
class AppMailSink final : public runtime::AppMailer {
 public:
  explicit AppMailSink(std::shared_ptr<NotifyMail> m) : m_(std::move(m)) {}
  base::Status SendAppMail(const base::Context& ctx, const runtime::AppMail& mail) override {
    return m_->SendApp(ctx, mail);
  }

 private:
  std::shared_ptr<NotifyMail> m_;
};

}  // namespace tavmo::server

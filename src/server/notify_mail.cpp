#include "server/notify_mail.h"

#include "content/mailer/mailer.h"
#include "content/templates/renderer.h"
#include "lib/tmpl/tmpl.h"

namespace tavmo::server {

namespace {

class mailerSender final : public templates::MessageSender {
 public:
  explicit mailerSender(mailer::Service* m) : m_(m) {}
  base::Status SendMessage(const base::Context& ctx, std::string_view to, const mailer::Message& m) override {
    return m_->SendMessage(ctx, to, m);
  }

 private:
  mailer::Service* m_;
};

}  // namespace

void NotifyMail::Attach(std::shared_ptr<templates::Renderer> renderer, std::shared_ptr<mailer::Service> mail) {
  std::lock_guard lock(mu_);
  renderer_ = std::move(renderer);
  mail_ = std::move(mail);
}

base::Status NotifyMail::Send(const base::Context& ctx, const std::string& lang, const std::string& to,
                              const notify::MailContent& content) const {
  std::shared_ptr<templates::Renderer> renderer;
  std::shared_ptr<mailer::Service> mail;
  {
    std::lock_guard lock(mu_);
    renderer = renderer_;
    mail = mail_;
  }
  if (!mail) return base::Fail(base::Error(mailer::ErrNotConfigured));
  tmpl::Array lines;
  for (const auto& l : content.Lines) lines.push_back(tmpl::Value(l));
  tmpl::Object data{
      {"notice", tmpl::Value(tmpl::Object{{"event", tmpl::Value(content.Event)},
                                          {"title", tmpl::Value(content.Title)},
                                          {"lines", tmpl::Value(std::move(lines))}})},
      {"link", tmpl::Value(tmpl::Object{{"url", tmpl::Value(content.Link)}})},
  };
  if (content.Digest) data["digest"] = tmpl::Value(tmpl::Object{{"minutes", tmpl::Value(content.Minutes)}});
  templates::Target target;
  target.TenantID = content.TenantID;
  target.Lang = lang;
  mailerSender sender(mail.get());
  return templates::Send(ctx, renderer.get(), &sender, to, target, content.Digest ? "mail.digest" : "mail.notification",
                         data);
}

base::Status NotifyMail::SendApp(const base::Context& ctx, const runtime::AppMail& mail) const {
  std::shared_ptr<templates::Renderer> renderer;
  std::shared_ptr<mailer::Service> m;
  {
    std::lock_guard lock(mu_);
    renderer = renderer_;
    m = mail_;
  }
  if (!m) return base::Fail(base::Error(mailer::ErrNotConfigured));
  tmpl::Object data{
      {"app", tmpl::Value(tmpl::Object{{"name", tmpl::Value(mail.App)}})},
      {"message", tmpl::Value(tmpl::Object{{"subject", tmpl::Value(mail.Subject)}, {"body", tmpl::Value(mail.Body)}})},
  };
  templates::Target target;
  target.Lang = mail.Lang;
  mailerSender sender(m.get());
  return templates::Send(ctx, renderer.get(), &sender, mail.To, target, "mail.app", data);
}

notify::MailFunc NotifyMail::Func(std::shared_ptr<NotifyMail> m) {
  return [m = std::move(m)](const base::Context& ctx, const std::string& lang, const std::string& to,
                            const notify::MailContent& content) { return m->Send(ctx, lang, to, content); };
}

}  // namespace tavmo::server

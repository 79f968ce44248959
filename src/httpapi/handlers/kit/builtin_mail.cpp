#include <nlohmann/json.hpp>

#include "content/templates/renderer.h"
#include "httpapi/handlers/kit/mail.h"

namespace tavmo::handlers::kit {
namespace {

// The server's mails drawn from the mail templates.
class templateMail final : public MailDrawer {
 public:
  explicit templateMail(std::shared_ptr<templates::Renderer> r) : r_(std::move(r)) {}
  base::Result<DrawnMail> Draw(const base::Context& ctx, std::string_view tmpl, std::string_view lang, int64_t tenant,
                               const nlohmann::json& data) override {
    templates::Target t;
    t.TenantID = tenant;
    t.Lang = lang.empty() ? std::string("en") : std::string(lang);
    auto m = r_->Mail(ctx, t, tmpl, templates::DataFromJSON(data));
    if (!m) return base::Fail(m.error());
    return DrawnMail{std::move(m->Subject), std::move(m->HTML), std::move(m->Text)};
  }

 private:
  std::shared_ptr<templates::Renderer> r_;
};

}  // namespace

std::shared_ptr<MailDrawer> NewTemplateMail(std::shared_ptr<templates::Renderer> renderer) {
  if (!renderer) renderer = std::make_shared<templates::Renderer>();
  return std::make_shared<templateMail>(std::move(renderer));
}

std::shared_ptr<MailDrawer> NewBuiltinMail() { return NewTemplateMail(nullptr); }

}  // namespace tavmo::handlers::kit

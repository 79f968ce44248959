#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "edge/srvtext/srvtext.h"
#include "httpapi/handlers/kit/mail.h"
#include "lib/http/answers.h"

namespace tavmo::handlers::kit {
namespace {

std::string mailDataText(const nlohmann::json& data, const char* group, const char* key) {
  auto g = data.find(group);
  if (g == data.end() || !g->is_object()) return "";
  auto v = g->find(key);
  if (v == g->end()) return "";
  return v->is_string() ? v->get<std::string>() : v->dump();
}

// The lines of a mail as text and as HTML paragraphs; the line equal to
// url becomes its link.
DrawnMail mailOfLines(std::string subject, const std::vector<std::string>& lines, const std::string& url) {
  DrawnMail m;
  m.Subject = std::move(subject);
  for (const std::string& l : lines) {
    m.Text += l + "\n";
    m.HTML += "<p>" + (l == url ? "<a href=\"" + http::HTMLEscape(url) + "\">" + http::HTMLEscape(url) + "</a>"
                                : http::HTMLEscape(l)) +
              "</p>\n";
  }
  return m;
}

DrawnMail shareMailDrawn(bool drop, std::string_view lang, const nlohmann::json& data) {
  std::string stem = drop ? "server.mail.file_request." : "server.mail.share.";
  std::string name = drop ? mailDataText(data, "folder", "name") : mailDataText(data, "item", "name");
  std::string url = mailDataText(data, "link", "url");
  std::vector<std::string> lines = {srvtext::Text(lang, stem + "body", {{"name", name}}), url};
  int64_t days = data.value("/link/days_left"_json_pointer, int64_t{0});
  if (days > 0) lines.push_back(srvtext::Plural(lang, "server.mail.share.days_left", days));
  if (data.value("/link/pin_withheld"_json_pointer, false)) {
    lines.push_back(srvtext::Text(lang, "server.mail.share.pin_withheld"));
  }
  return mailOfLines(srvtext::Text(lang, stem + "subject", {{"name", name}}), lines, url);
}

DrawnMail accountMailDrawn(std::string_view lang, const nlohmann::json& data) {
  std::string url = mailDataText(data, "link", "url");
  srvtext::Vars vars{{"email", mailDataText(data, "account", "email")},
                     {"password", mailDataText(data, "account", "password")}};
  std::vector<std::string> lines = {srvtext::Text(lang, "server.mail.account.body", vars), url,
                                    srvtext::Text(lang, "server.mail.account.email", vars),
                                    srvtext::Text(lang, "server.mail.account.password", vars),
                                    srvtext::Text(lang, "server.mail.account.change", vars)};
  return mailOfLines(srvtext::Text(lang, "server.mail.account.subject", vars), lines, url);
}

DrawnMail grantMailDrawn(std::string_view lang, const nlohmann::json& data) {
  std::string url = mailDataText(data, "link", "url");
  srvtext::Vars vars{{"path", mailDataText(data, "item", "path")}};
  return mailOfLines(srvtext::Text(lang, "server.mail.grant.subject", vars),
                     {srvtext::Text(lang, "server.mail.grant.body", vars), url}, url);
}

// The server's mails in the catalogue's texts.
class builtinMail final : public MailDrawer {
 public:
  base::Result<DrawnMail> Draw(const base::Context&, std::string_view tmpl, std::string_view lang, int64_t,
                               const nlohmann::json& data) override {
    if (tmpl == "mail.share" || tmpl == "mail.file_request") return shareMailDrawn(tmpl == "mail.file_request", lang, data);
    if (tmpl == "mail.account") return accountMailDrawn(lang, data);
    if (tmpl == "mail.grant") return grantMailDrawn(lang, data);
    if (tmpl == "mail.smtp_test") {
      srvtext::Vars vars{{"name", data.is_object() ? data.value("name", std::string("tavmo")) : std::string("tavmo")}};
      return mailOfLines(srvtext::Text(lang, "server.mail.smtp_test.subject", vars),
                         {srvtext::Text(lang, "server.mail.smtp_test.body", vars)}, "");
    }
    return base::Fail(base::Errorf("templates: no template {}", tmpl));
  }
};

}  // namespace

std::shared_ptr<MailDrawer> NewBuiltinMail() { return std::make_shared<builtinMail>(); }

}  // namespace tavmo::handlers::kit

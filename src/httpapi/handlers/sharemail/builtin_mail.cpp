#include <nlohmann/json.hpp>

#include "edge/srvtext/srvtext.h"
#include "lib/http/answers.h"
#include "httpapi/handlers/sharemail/sharemail.h"

namespace tavmo::handlers::sharemail {
namespace {

std::string dataText(const nlohmann::json& data, const char* group, const char* key) {
  auto g = data.find(group);
  if (g == data.end() || !g->is_object()) return "";
  auto v = g->find(key);
  if (v == g->end()) return "";
  return v->is_string() ? v->get<std::string>() : v->dump();
}

// The mail of a share or file-request link in the catalogue's texts.
class builtinMail final : public MailDrawer {
 public:
  base::Result<drawnMail> Draw(const base::Context&, std::string_view tmpl, std::string_view lang, int64_t,
                               const nlohmann::json& data) override {
    bool drop = tmpl == "mail.file_request";
    if (!drop && tmpl != "mail.share") return base::Fail(base::Errorf("templates: no template {}", tmpl));
    std::string stem = drop ? "server.mail.file_request." : "server.mail.share.";
    std::string name = drop ? dataText(data, "folder", "name") : dataText(data, "item", "name");
    std::string url = dataText(data, "link", "url");
    std::vector<std::string> lines = {srvtext::Text(lang, stem + "body", {{"name", name}}), url};
    int64_t days = data.value("/link/days_left"_json_pointer, int64_t{0});
    if (days > 0) lines.push_back(srvtext::Plural(lang, "server.mail.share.days_left", days));
    if (data.value("/link/pin_withheld"_json_pointer, false)) {
      lines.push_back(srvtext::Text(lang, "server.mail.share.pin_withheld"));
    }
    drawnMail m;
    m.Subject = srvtext::Text(lang, stem + "subject", {{"name", name}});
    for (const std::string& l : lines) {
      m.Text += l + "\n";
      m.HTML += "<p>" + (l == url ? "<a href=\"" + http::HTMLEscape(url) + "\">" + http::HTMLEscape(url) + "</a>"
                                  : http::HTMLEscape(l)) +
                "</p>\n";
    }
    return m;
  }
};

}  // namespace

std::shared_ptr<MailDrawer> NewBuiltinMail() { return std::make_shared<builtinMail>(); }

}  // namespace tavmo::handlers::sharemail

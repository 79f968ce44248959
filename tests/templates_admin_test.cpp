// The template editor's endpoints through the real executable and a private
// SMTP sink (scripts/smtp-private.sh): overrides saved under revisions with
// the conflict answered with the current revision, reset to the built-in
// text, drafts the renderer refuses never stored, previews and a test mail
// that goes to the caller's own address only.
//
// test-peer: smtp
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/admin_exe.h"
#include "support/smtp_sink.h"

namespace {

namespace fs = std::filesystem;
namespace testproc = tavmo::testproc;
using nlohmann::json;

constexpr const char* kAdminEmail = "root@templates.test";

class TemplatesExe : public testproc::AdminExe {
 protected:
  TemplatesExe()
      : AdminExe("templates_admin", kAdminEmail, {"TAVMO_SECRET_KEY=templates-admin-test-secret-key-0123456789"}) {}
  void SetUp() override {
    sink.emplace(work / "sink");
    Start();
  }
  void TearDown() override {
    proc.reset();
    sink.reset();
    AdminExe::TearDown();
  }
  std::vector<std::string> mails() {
    std::vector<std::string> out;
    for (int n = 1; fs::exists(sink->mail(n)); ++n)
      out.push_back(testproc::ReadText(sink->mail(n, ".env")) + "\n" + sink->message(n));
    return out;
  }

  std::optional<testproc::SmtpSink> sink;
};

TEST_F(TemplatesExe, OverridesMoveByRevisionAndResetToTheDefault) {
  const std::string share = "/api/admin/templates/mail.share";
  auto list = call("GET", "/api/admin/templates/");
  ASSERT_EQ(list.status, 200) << list.text;
  EXPECT_EQ(list.body["scope"], (json{{"tenant", false}}));
  EXPECT_EQ(list.body["templates"].size(), 29u);
  EXPECT_EQ(list.body["max_bytes"], 131072);
  EXPECT_NE(std::find(list.body["languages"].begin(), list.body["languages"].end(), "tr"), list.body["languages"].end());
  EXPECT_EQ(list.body["templates"][0]["source"], "default");

  auto first = call("PUT", share, {{"subject", "Files for {{ item.name }}"}, {"body", "<p>One {{ item.name }}</p>"},
                                   {"text", ""}, {"revision", 0}});
  ASSERT_EQ(first.status, 200) << first.text;
  EXPECT_EQ(first.body["template"]["revision"], 1);
  EXPECT_EQ(first.body["template"]["source"], "instance");
  EXPECT_NE(first.body["preview"].value("html", "").find("One "), std::string::npos) << first.text;
  EXPECT_TRUE(first.body["template"].contains("updated_at"));

  auto second = call("PUT", share, {{"body", "<p>Two</p>"}, {"revision", 1}});
  ASSERT_EQ(second.status, 200) << second.text;
  EXPECT_EQ(second.body["template"]["revision"], 2);
  // The editor that opened revision 1 is told who is ahead, and by how far.
  auto stale = call("PUT", share, {{"body", "<p>Stale</p>"}, {"revision", 1}});
  ASSERT_EQ(stale.status, 409) << stale.text;
  EXPECT_EQ(stale.body.value("error", ""), "template_changed");
  EXPECT_EQ(stale.body.value("revision", 0), 2);
  EXPECT_NE(stale.body.value("message", "").find("Somebody saved this template"), std::string::npos);
  EXPECT_EQ(sql("SELECT body FROM templates WHERE tkey = 'mail.share'"), "<p>Two</p>");
  // Revision 0 replaces whatever is stored.
  auto replace = call("PUT", share, {{"body", "<p>Three</p>"}, {"revision", 0}});
  ASSERT_EQ(replace.status, 200) << replace.text;
  EXPECT_EQ(replace.body["template"]["revision"], 3);

  auto got = call("GET", share);
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.body["current"]["body"], "<p>Three</p>");
  // A blank stored subject reads as the built-in one.
  EXPECT_EQ(got.body["current"]["subject"], got.body["default"]["subject"]);
  EXPECT_NE(got.body["default"].value("body", ""), "");

  auto reset = call("DELETE", share);
  ASSERT_EQ(reset.status, 200) << reset.text;
  EXPECT_EQ(reset.body["removed"], true);
  EXPECT_EQ(reset.body["template"]["source"], "default");
  EXPECT_EQ(reset.body["template"]["revision"], 0);
  EXPECT_EQ(call("GET", share).body["current"], call("GET", share).body["default"]);
  EXPECT_EQ(call("DELETE", share).body["removed"], false);
  EXPECT_EQ(sql("SELECT count(*) FROM templates"), "0");
  auto audit = sql("SELECT group_concat(action, ',') FROM audit_log WHERE action LIKE 'template.%'");
  EXPECT_NE(audit.find("template.update"), std::string::npos) << audit;
  EXPECT_NE(audit.find("template.reset"), std::string::npos) << audit;
}

TEST_F(TemplatesExe, RefusedDraftsAreNeverStored) {
  struct refusal {
    const char* name;
    const char* key;
    json body;
    int status;
    const char* error;
  } cases[] = {
      {"a body over the request cap", "mail.share", {{"body", std::string(524289, 'x')}}, 413,
       "request body too large"},
      {"a body of 10 MB", "mail.share", {{"body", std::string(10 << 20, 'x')}}, 413, "request body too large"},
      {"a part over 128 KiB", "mail.share", {{"subject", std::string(131073, 'x')}, {"body", "x"}}, 413,
       "template_too_large"},
      {"broken syntax", "mail.share", {{"body", "{{ broken"}}, 422, "template_invalid"},
      {"a page without its script's element", "page.zip_wait", {{"body", "<p id=\"bar\"></p><p id=\"pct\"></p>"}},
       422, "template_hooks_missing"},
      {"a revision that is no number", "mail.share", {{"body", "x"}, {"revision", "one"}}, 400, "bad json"},
      {"an unknown key", "mail.nothing", {{"body", "x"}}, 404, "not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call("PUT", std::string("/api/admin/templates/") + c.key, c.body);
    EXPECT_EQ(r.status, c.status) << r.text.substr(0, 400);
    EXPECT_EQ(r.body.value("error", ""), c.error);
    if (std::string(c.error) == "request body too large") {
      // The cap, in bytes and in the sentence.
      EXPECT_EQ(r.body.value("limit_bytes", 0), 524288) << r.text.substr(0, 400);
      EXPECT_NE(r.body.value("message", "").find("512 KiB"), std::string::npos) << r.text.substr(0, 400);
    } else if (c.status == 413) {
      EXPECT_EQ(r.body.value("max", 0), 131072);
      EXPECT_NE(r.body.value("message", "").find("128"), std::string::npos) << r.text;
    }
    if (c.status == 422 && std::string(c.error) == "template_hooks_missing") {
      EXPECT_EQ(r.body["missing"], json::array({"dl"}));
      EXPECT_TRUE(r.body["preview"].contains("html"));
    }
    if (std::string(c.error) == "template_invalid") {
      EXPECT_NE(r.body.value("detail", ""), "");
    }
  }
  EXPECT_EQ(sql("SELECT count(*) FROM templates"), "0");

  // A page keeps no subject even when one is sent.
  auto page = call("PUT", "/api/admin/templates/page.error", {{"subject", "No subject here"}, {"body", "<p>Oops</p>"}});
  ASSERT_EQ(page.status, 200) << page.text;
  EXPECT_EQ(sql("SELECT '[' || subject || ']' FROM templates WHERE tkey = 'page.error'"), "[]");
}

TEST_F(TemplatesExe, PreviewsRenderDraftsAndWhatIsSaved) {
  auto saved = call("POST", "/api/admin/templates/mail.share/preview", {{"saved", true}, {"lang", "xx-none"}});
  ASSERT_EQ(saved.status, 200) << saved.text;
  EXPECT_EQ(saved.body["lang"], "en") << "an unknown language falls back to the caller's";
  EXPECT_NE(saved.body["preview"].value("subject", ""), "");

  auto script = call("POST", "/api/admin/templates/mail.share/preview",
                     {{"body", "<p>Hi {{ item.name }}</p><script>window.top.x=1</script>"}, {"lang", "tr"}});
  ASSERT_EQ(script.status, 200) << script.text;
  EXPECT_EQ(script.body["lang"], "tr");
  std::string html = script.body["preview"].value("html", "");
  EXPECT_EQ(html.find("<script"), std::string::npos) << html;
  EXPECT_FALSE(script.body["preview"].value("removed", json::array()).empty()) << script.text;
  EXPECT_EQ(sql("SELECT count(*) FROM templates"), "0") << "a preview stores nothing";

  EXPECT_EQ(call("POST", "/api/admin/templates/mail.share/preview", json::array({1})).status, 400);
}

TEST_F(TemplatesExe, TheTestMailGoesToTheCallerOnly) {
  if (!sink->skip().empty()) GTEST_SKIP() << sink->skip();
  const std::string test = "/api/admin/templates/mail.share/test";
  // Mail not set up: refused before anything is sent.
  auto offline = call("POST", test, {{"body", "<p>x</p>"}});
  ASSERT_EQ(offline.status, 503) << offline.text;
  EXPECT_EQ(offline.body.value("error", ""), "template_test_no_mail");

  ASSERT_EQ(call("PATCH", "/api/admin/settings",
                 {{"smtp.host", "127.0.0.1"},
                  {"smtp.port", sink->port()},
                  {"smtp.from", "Tavmo <noreply@templates.test>"}})
                .status,
            200);
  auto verify = call("POST", "/api/admin/settings/smtp-test", json::object());
  ASSERT_EQ(verify.status, 200) << verify.text;
  ASSERT_EQ(mails().size(), 0u);

  auto sent = call("POST", test, {{"subject", "Draft subject {{ item.name }}"}, {"body", "<p>Draft body</p>"},
                                  {"to", "someone-else@templates.test"}});
  ASSERT_EQ(sent.status, 200) << sent.text;
  EXPECT_EQ(sent.body, (json{{"sent", true}, {"to", kAdminEmail}}));
  auto box = mails();
  ASSERT_EQ(box.size(), 1u);
  EXPECT_NE(box[0].find(kAdminEmail), std::string::npos) << box[0];
  EXPECT_EQ(box[0].find("someone-else"), std::string::npos) << box[0];
  EXPECT_NE(box[0].find("Draft subject"), std::string::npos) << box[0];

  // A layout is sent around its sample mail; pages cannot be mailed.
  EXPECT_EQ(call("POST", "/api/admin/templates/mail.layout/test", {{"saved", true}}).status, 200);
  EXPECT_EQ(mails().size(), 2u);
  EXPECT_EQ(call("POST", "/api/admin/templates/page.pin/test", json::object()).status, 404);
  EXPECT_EQ(sql("SELECT count(*) FROM audit_log WHERE action = 'template.test'"), "2");
}

}  // namespace

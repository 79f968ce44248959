// The webhook targets' endpoints through the real executable, with a
// loopback receiver that logs what it gets (the server allows loopback
// targets only under its test switch): addresses checked before anything
// is stored, secrets sealed in the catalogue and never answered, a test
// delivery signed like a real one, and a failed one told as a failure.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "support/admin_exe.h"
#include "support/command.h"
#include "support/webhook_receiver.h"

namespace {

namespace testproc = tavmo::testproc;
using nlohmann::json;

class WebhooksExe : public testproc::AdminExe {
 protected:
  WebhooksExe()
      : AdminExe("webhooks_admin", "root@webhooks.test",
                 {"TAVMO_SECRET_KEY=webhooks-admin-test-secret-key-0123456789", "TAVMO_NOTIFY_ENABLED=1",
                  "TAVMO_TEST_WEBHOOK_LOOPBACK=1"}) {}
  void SetUp() override { Start(); }
};

TEST_F(WebhooksExe, AddressesNamesAndLanguagesAreCheckedBeforeAnythingIsStored) {
  auto made = call("POST", "/api/admin/webhooks",
                   {{"name", " ops "}, {"url", "HTTP://127.0.0.1:9/hook"}, {"events", {" file.uploaded ", "", "file.deleted"}}});
  ASSERT_EQ(made.status, 200) << made.text;
  EXPECT_EQ(made.body["name"], "ops");
  EXPECT_EQ(made.body["events"], json::array({"file.uploaded", "file.deleted"}));
  EXPECT_EQ(made.body["secret_set"], false);
  EXPECT_EQ(made.body["enabled"], true);
  EXPECT_EQ(made.body["lang"], "");
  EXPECT_EQ(sql("SELECT events FROM webhook_targets"), "file.uploaded,file.deleted");

  struct refusal {
    const char* name;
    json body;
    const char* field;
    const char* error;
    const char* says;
  } cases[] = {
      {"another scheme", {{"name", "a"}, {"url", "ftp://x"}}, "url", "url must start with http:// or https://",
       "must start with http:// or https://"},
      {"the scheme alone", {{"name", "a"}, {"url", "http://"}}, "url", "url_invalid", "host name"},
      {"a password in the address", {{"name", "a"}, {"url", "https://u:pw@hooks.test/"}}, "url", "url_invalid",
       "no user name or password"},
      {"blanks for an address", {{"name", "a"}, {"url", "   "}}, "url", "url required", "Enter the address"},
      {"no name", {{"name", "  "}, {"url", "https://hooks.test/"}}, "name", "name required", "Give the webhook a name"},
      {"a language not spoken", {{"name", "a"}, {"url", "https://hooks.test/"}, {"lang", "xx-YY"}}, "lang",
       "invalid_lang", "Choose a language"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call("POST", "/api/admin/webhooks", c.body);
    EXPECT_EQ(r.status, 400) << r.text;
    EXPECT_EQ(r.body.value("field", ""), c.field);
    EXPECT_EQ(r.body.value("error", ""), c.error);
    EXPECT_NE(r.body.value("message", "").find(c.says), std::string::npos) << r.text;
  }
  EXPECT_EQ(sql("SELECT count(*) FROM webhook_targets"), "1");

  // A change is checked the same way and writes nothing when refused.
  std::string one = "/api/admin/webhooks/" + std::to_string(made.body.value("id", 0));
  auto bad = call("PATCH", one, {{"name", "renamed"}, {"url", "ftp://x"}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(sql("SELECT name || ' ' || url FROM webhook_targets"), "ops HTTP://127.0.0.1:9/hook");
  auto tr = call("PATCH", one, {{"lang", "tr-TR"}, {"events", json::array()}, {"enabled", false}});
  ASSERT_EQ(tr.status, 200) << tr.text;
  EXPECT_EQ(tr.body["lang"], "tr");
  EXPECT_EQ(tr.body["events"], json::array());
  EXPECT_EQ(tr.body["enabled"], false);
  EXPECT_EQ(call("PATCH", "/api/admin/webhooks/x1", {{"name", "n"}}).status, 400);
  EXPECT_EQ(call("PATCH", "/api/admin/webhooks/999", {{"name", "n"}}).status, 404);
  EXPECT_EQ(call("POST", "/api/admin/webhooks", json::array()).status, 400);

  EXPECT_EQ(call("DELETE", one).status, 204);
  EXPECT_EQ(call("DELETE", one).status, 404);
}

TEST_F(WebhooksExe, SecretsAreSealedAndTestsAreSignedLikeDeliveries) {
  testproc::WebhookReceiver rx(work / "receiver", "ok");
  ASSERT_GT(rx.port(), 0) << "python3's http.server did not start";
  const std::string secret = "hook-secret-1234";
  auto made = call("POST", "/api/admin/webhooks",
                   {{"name", "signed"}, {"url", "http://127.0.0.1:" + std::to_string(rx.port()) + "/hook"},
                    {"secret", secret}});
  ASSERT_EQ(made.status, 200) << made.text;
  EXPECT_EQ(made.body["secret_set"], true);
  EXPECT_EQ(made.text.find(secret), std::string::npos);
  std::string stored = sql("SELECT secret FROM webhook_targets");
  EXPECT_TRUE(stored.starts_with("enc:v1:")) << stored;
  EXPECT_EQ(stored.find(secret), std::string::npos);
  auto listed = call("GET", "/api/admin/webhooks");
  EXPECT_EQ(listed.text.find(secret), std::string::npos);
  EXPECT_EQ(listed.text.find("enc:v1:"), std::string::npos);

  std::string one = "/api/admin/webhooks/" + std::to_string(made.body.value("id", 0));
  // A switched-off target still hears its test.
  ASSERT_EQ(call("PATCH", one, {{"enabled", false}}).status, 200);
  auto test = call("POST", one + "/test", json::object());
  ASSERT_EQ(test.status, 200) << test.text;
  EXPECT_EQ(test.body["ok"], true) << test.text;
  EXPECT_EQ(test.body["result"]["status"], "sent");
  EXPECT_EQ(test.body["result"]["http_status"], 200);
  auto hits = rx.Hits();
  ASSERT_EQ(hits.size(), 1u);
  std::string body = hits[0]["body"];
  EXPECT_EQ(json::parse(body, nullptr, false).value("event", ""), "webhook_test") << body;
  std::string signature = hits[0]["headers"].value("X-Tavmo-Signature", "");
  std::ofstream(work / "body.json", std::ios::binary) << body;
  auto want = tavmo::testcmd::Run(
      {"python3", "-c",
       "import hmac,hashlib,sys;print('sha256='+hmac.new(sys.argv[1].encode(),open(sys.argv[2],'rb').read(),"
       "hashlib.sha256).hexdigest(),end='')",
       secret, (work / "body.json").string()});
  EXPECT_EQ(signature, want.out);

  auto listedAfter = call("GET", "/api/admin/webhooks");
  ASSERT_EQ(listedAfter.body["items"].size(), 1u);
  const json& item = listedAfter.body["items"][0];
  EXPECT_EQ(item["last_status"]["status"], "sent");
  EXPECT_EQ(item["last_http_status"], 200);
  EXPECT_TRUE(item.contains("last_delivery_at"));

  // An empty secret removes it; a change without one keeps it.
  ASSERT_EQ(call("PATCH", one, {{"name", "still signed"}}).body["secret_set"], true);
  EXPECT_EQ(sql("SELECT secret FROM webhook_targets"), stored);
  EXPECT_EQ(call("PATCH", one, {{"secret", ""}}).body["secret_set"], false);
  EXPECT_EQ(sql("SELECT '[' || secret || ']' FROM webhook_targets"), "[]");

  // Nobody answers: still a 200, with the failure in the result.
  auto closed = call("PATCH", one, {{"url", "http://127.0.0.1:1/hook"}});
  ASSERT_EQ(closed.status, 200) << closed.text;
  auto failed = call("POST", one + "/test", json::object());
  ASSERT_EQ(failed.status, 200) << failed.text;
  EXPECT_EQ(failed.body["ok"], false);
  EXPECT_EQ(failed.body["result"]["status"], "failed");
  EXPECT_NE(failed.body["result"].value("error", ""), "");
  EXPECT_EQ(call("POST", "/api/admin/webhooks/424242/test", json::object()).status, 404);
}

}  // namespace

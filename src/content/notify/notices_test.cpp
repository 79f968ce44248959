#include "content/notify/notices.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace tavmo::notify {
namespace {

// The notice's meta keys of the built-in languages.
std::vector<std::string> TextKeys(const Event& e) {
  std::vector<std::string> out;
  for (const auto& [k, v] : e.Meta->items())
    if (k.starts_with("title_") || k.starts_with("body_")) out.push_back(k);
  return out;
}

const std::vector<std::string> kEveryLanguage = {"body_en", "body_tr", "title_en", "title_tr"};

TEST(Notices, TheBotCheckFallbackNamesItsCauseInWords) {
  struct {
    const char* cause;
    const char* words;
  } cases[] = {
      {"http_503", "the provider answered with a server error"},
      {"internal-error", "the provider answered with a server error"},
      {"bad_response_json", "the provider's answer could not be read"},
      {"timeout", "the provider did not answer in time"},
      {"misconfigured:invalid-input-secret", "the provider refused the secret"},
      {"strange-thing", "strange-thing"},
  };
  for (const auto& c : cases) {
    Event e = CaptchaFallback(12, 5, c.cause, "login");
    EXPECT_EQ(e.Event, "captcha_fallback");
    EXPECT_EQ(e.Severity, "warning");
    EXPECT_FALSE(e.UserID);
    EXPECT_EQ(e.Title, "Bot protection fell back to the local check");
    EXPECT_NE(e.Body.find("In the last 5 minutes, 12 forms"), std::string::npos) << e.Body;
    EXPECT_NE(e.Body.find(std::string("Last reason: ") + c.words + "."), std::string::npos) << c.cause << ": " << e.Body;
    EXPECT_EQ(e.Meta["count"], 12);
    EXPECT_EQ(e.Meta["minutes"], 5);
    EXPECT_EQ(e.Meta["cause"], c.cause);
    EXPECT_EQ(e.Meta["form"], "login");
    EXPECT_EQ(TextKeys(e), kEveryLanguage);
    EXPECT_EQ(e.Meta["title_tr"], "Bot koruması yerel denetime geçti");
  }
}

TEST(Notices, AMisconfiguredBotCheckSaysWhy) {
  Event e = CaptchaMisconfigured("sitekey-secret-mismatch", "signup");
  EXPECT_EQ(e.Severity, "error");
  EXPECT_NE(e.Body.find("forms cannot be checked with it: the site key and the secret do not belong together."),
            std::string::npos)
      << e.Body;
  EXPECT_NE(e.Meta["body_tr"].get<std::string>().find("site anahtarı ile gizli değer birbirine ait değil"),
            std::string::npos);
  EXPECT_EQ(e.Meta["reason"], "sitekey-secret-mismatch");
  EXPECT_EQ(TextKeys(e), kEveryLanguage);
}

TEST(Notices, PermissionGapsCountRolesInTheRightForm) {
  Event one = PermissionGaps(std::nullopt, 1);
  EXPECT_EQ(one.Title, "1 role may have lost Encrypt");
  EXPECT_TRUE(one.Body.starts_with("It allows"));
  EXPECT_FALSE(one.UserID);
  Event three = PermissionGaps(9, 3);
  EXPECT_EQ(three.Title, "3 roles may have lost Encrypt");
  EXPECT_TRUE(three.Body.starts_with("They allow"));
  EXPECT_EQ(three.Meta["count"], 3);
  EXPECT_EQ(three.UserID, 9);
  EXPECT_EQ(three.Meta["title_tr"], "3 rol Şifreleme iznini yitirmiş olabilir");
}

TEST(Notices, ALegacyAccountElsewhereKeepsItsNames) {
  Event e = LegacyAccountElsewhere("ldap", "ada", "acme", "globex");
  EXPECT_EQ(e.Title, "Directory account ada is in another tenant");
  EXPECT_NE(e.Body.find("A sign-in to tenant globex as “ada” found an older account by that name in tenant acme."),
            std::string::npos);
  EXPECT_EQ(e.Meta["provider"], "ldap");
  EXPECT_EQ(TextKeys(e), kEveryLanguage);
}

TEST(Notices, TenantDomainChangesTellTheReason) {
  model::ProviderDomain restored;
  restored.Domain = "files.acme.test";
  Event back = TenantDomainChanged(4, &restored, false);
  EXPECT_EQ(back.Event, "tenant_domain_restored");
  EXPECT_EQ(back.Severity, "info");
  EXPECT_EQ(back.UserID, 4);
  EXPECT_EQ(back.Title, "files.acme.test works again");
  EXPECT_FALSE(back.Meta->contains("reason_code"));
  EXPECT_EQ(back.Meta["reason"], "");
  EXPECT_EQ(TextKeys(back), kEveryLanguage);

  model::ProviderDomain texted = restored;
  texted.LastError = "lookup timed out";
  EXPECT_EQ(TenantDomainChanged(4, &texted, true).Meta["reason"], "lookup timed out");

  model::ProviderDomain elsewhere = restored;
  elsewhere.LastErrorCode = "points_elsewhere";
  elsewhere.LastErrorParams = {{"found", "old.host.test"}, {"target", "acme.platform.test"}};
  Event gone = TenantDomainChanged(4, &elsewhere, true);
  EXPECT_EQ(gone.Event, "tenant_domain_suspended");
  EXPECT_EQ(gone.Severity, "warning");
  EXPECT_EQ(gone.Meta["reason_code"], "points_elsewhere");
  EXPECT_EQ(gone.Meta["reason"], "its CNAME points at old.host.test, not acme.platform.test");
  EXPECT_NE(gone.Body.find("(its CNAME points at old.host.test, not acme.platform.test)"), std::string::npos);
  EXPECT_NE(gone.Meta["body_tr"].get<std::string>().find("CNAME kaydı acme.platform.test yerine old.host.test"),
            std::string::npos);
  EXPECT_EQ(DomainReason("en", nullptr), "");
  EXPECT_EQ(TenantDomainChanged(4, nullptr, true).Meta["domain"], "");
}

}  // namespace
}  // namespace tavmo::notify

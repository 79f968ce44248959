// The language of answers and of public pages, the public page chrome and
// public JSON served with content-hash tags.
#include "httpapi/handlers/kit/lang.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "edge/srvtext/srvtext.h"
#include "lib/crypto/hash.h"
#include "httpapi/handlers/kit/kit_testkit.h"
#include "httpapi/webapp/brander.h"

namespace tavmo::handlers::kit {
namespace {

using kit::test::KitRequest;
using kit::test::KitUser;

TEST(RequestLang, PreferenceThenAccountThenHeaderThenDefault) {
  struct Case {
    const char* name;
    std::vector<std::string> preferred;
    std::string locale;  // "" for anonymous
    std::string accept;
    std::string want;
  } cases[] = {
      {"account before header", {}, "tr", "en-US,en;q=0.9", "tr"},
      {"handler preference first", {"en"}, "tr", "tr", "en"},
      {"unknown preference skipped", {"xx", ""}, "tr", "", "tr"},
      {"header order, quality ignored", {}, "", "xx, tr;q=0.8, en;q=0.9", "tr"},
      {"region tag", {}, "", "tr-TR", "tr"},
      {"account locale with region", {}, " TR_tr ", "en", "tr"},
      {"nothing offered", {}, "", "xx", "en"},
  };
  for (const auto& c : cases) {
    std::optional<model::User> u;
    if (!c.locale.empty()) u = KitUser(1, "user", c.locale);
    http::Request r = KitRequest(u, {{"Accept-Language", c.accept}});
    EXPECT_EQ(RequestLang(r, c.preferred), c.want) << c.name;
  }
  EXPECT_EQ(RequestLang(nullptr, {"tr"}), "tr");
  EXPECT_EQ(RequestLang(nullptr), "en");
  EXPECT_EQ(UserLang(nullptr), "");
}

TEST(RequestLang, DirectionFollowsTheScriptSubtagThenThePrimaryLanguage) {
  struct {
    const char* tag;
    bool rtl;
  } cases[] = {
      {"ar", true},       {"he-IL", true},  {"fa_IR", true},   {"pa-Arab", true}, {"az-Arab-IR", true},
      {"ku-Latn", false}, {"az-Latn", false}, {"en", false},   {"tr", false},     {"", false},
      {"AR-eg", true},    {"ar-Latn", false}, {"en-Hebr", true}, {"sr-Cyrl-RS", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsRTL(c.tag), c.rtl) << c.tag;
}

TEST(PublicLocale, QueryThenHeaderThenFallbackNeverTheAccount) {
  auto signedIn = KitUser(1, "user", "tr");
  struct Case {
    const char* name;
    std::string target;
    std::string accept;
    std::string fallback;
    std::string want;
  } cases[] = {
      {"lang beats the account", "/s/x?lang=en", "", "", "en"},
      {"unknown lang falls to the header", "/s/x?lang=xx", "tr", "en", "tr"},
      {"fallback without lang or header", "/s/x", "", "tr", "tr"},
      {"unknown fallback gives en", "/s/x", "", "xx", "en"},
  };
  for (const auto& c : cases) {
    http::Request r = KitRequest(signedIn, {{"Accept-Language", c.accept}}, c.target);
    EXPECT_EQ(PublicLocale(&r, c.fallback), c.want) << c.name;
  }
  EXPECT_EQ(PublicLocale(nullptr, "tr"), "tr");
  EXPECT_EQ(publicLocaleList(), srvtext::Languages());
}

TEST(PublicJSON, ContentTagsRevalidateAndMarkSignedInAnswersPrivate) {
  auto serve = [](const nlohmann::json& v, const std::optional<model::User>& u, const std::string& inm = "") {
    http::Request r = KitRequest(u, {{"If-None-Match", inm}});
    return http::Serve([&](http::ResponseWriter& w, http::Request& rq) { WritePublicJSON(w, &rq, v); }, r);
  };
  nlohmann::json doc{{"name", "Acme"}, {"accent", "#2f6ceb"}};
  auto first = serve(doc, std::nullopt);
  ASSERT_EQ(first.code, 200);
  EXPECT_EQ(first.body, doc.dump() + "\n");
  std::string tag = first.Result().Get("ETag");
  EXPECT_EQ(tag.size(), 34u);
  EXPECT_EQ(tag, "\"" + crypto::Sha256Hex(first.body).substr(0, 32) + "\"");
  EXPECT_EQ(first.Result().Get("Cache-Control"), "public, no-cache");
  EXPECT_EQ(serve(doc, std::nullopt).Result().Get("ETag"), tag);
  EXPECT_NE(serve({{"name", "Acme!"}, {"accent", "#2f6ceb"}}, std::nullopt).Result().Get("ETag"), tag);

  auto again = serve(doc, KitUser(1, "user"), "\"other\", W/" + tag);
  EXPECT_EQ(again.code, 304);
  EXPECT_EQ(again.body, "");
  EXPECT_EQ(again.Result().Get("Cache-Control"), "private, no-cache");
  EXPECT_EQ(again.Result().Get("ETag"), tag);
}

TEST(PublicJSON, EtagMatching) {
  struct Case {
    std::string header;
    bool want;
  } cases[] = {
      {"\"abc\"", true},  {" W/\"abc\" ", true}, {"\"x\", \"abc\"", true}, {"*", true},
      {"abc", false},     {"", false},           {"\"abcd\"", false},     {"W/abc", false},
  };
  for (const auto& c : cases) EXPECT_EQ(etagMatches(c.header, "\"abc\""), c.want) << c.header;
}

class fixedBranding final : public webapp::BrandingSource {
 public:
  webapp::BrandingConfig cfg;
  webapp::BrandingConfig ForShell(const http::Request&) override { return cfg; }
  webapp::BrandingConfig ForProvider(const base::Context&, std::optional<int64_t>) override { return cfg; }
};

TEST(PublicPage, ChromeFooterAndProductLine) {
  std::string line = publicFooterLine("en");
  EXPECT_TRUE(line.starts_with("<footer class=\"brand\"><svg")) << line;
  EXPECT_NE(line.find("aria-hidden=\"true\""), std::string::npos);
  EXPECT_NE(line.find("<span>Shared with <a href=\"https://"), std::string::npos) << line;
  EXPECT_NE(line.find("target=\"_blank\" rel=\"noopener\">tavmo</a></span></footer>"), std::string::npos) << line;
  EXPECT_NE(publicFooterLine("tr").find(">tavmo</a> ile paylaşıldı"), std::string::npos);

  fixedBranding brand;
  http::Request r = KitRequest(std::nullopt, {}, "/s/abc?lang=tr");
  // No branding: the product line alone, no head or brand block.
  PublicPage plain = PublicPageLang(&brand, r, "en");
  EXPECT_EQ(plain.Lang, "tr");
  EXPECT_EQ(plain.Footer, publicFooterLine("tr"));
  EXPECT_EQ(plain.Chrome.Head, "");
  EXPECT_EQ(plain.Chrome.BrandBlock, "");
  EXPECT_EQ(plain.Texts.at("footer"), "{tavmo} ile paylaşıldı");

  brand.cfg = {"A<b>", "/logo.png", "#2f6ceb", "Team & co", false, ""};
  PublicChrome c = publicChromeFor(&brand, r);
  EXPECT_EQ(c.BrandBlock,
            "<div class=\"pbrand\"><img class=\"pbrand__logo\" src=\"/logo.png\" alt=\"\">"
            "<span class=\"pbrand__name\">A&lt;b&gt;</span></div>");
  EXPECT_NE(c.Head.find("--px-accent:#2f6ceb;--px-accent-hover:#275bc7;--px-accent-soft:rgba(47,108,235,0.14)"),
            std::string::npos)
      << c.Head;
  EXPECT_NE(c.Head.find("--px-on-accent:#ffffff;--px-accent-edge:#2f6ceb}"), std::string::npos) << c.Head;
  EXPECT_EQ(c.Footer("en"), "<div class=\"pfoot\"><div class=\"pfoot__custom\">Team &amp; co</div>" +
                                publicFooterLine("en") + "</div>");

  brand.cfg = {"", "", "#fff", "", true, ""};
  PublicChrome hidden = publicChromeFor(&brand, r);
  EXPECT_EQ(hidden.Footer("en"), "");
  EXPECT_NE(hidden.Head.find("--px-on-accent:#15171c;--px-accent-edge:rgba(21,23,28,0.35)}"), std::string::npos)
      << hidden.Head;
  EXPECT_EQ(publicChromeFor(nullptr, r).Footer("en"), publicFooterLine("en"));
}

}  // namespace
}  // namespace tavmo::handlers::kit

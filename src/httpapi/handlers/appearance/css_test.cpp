#include "httpapi/handlers/appearance/css.h"

#include <gtest/gtest.h>

#include <string>

#include "httpapi/handlers/appearance/appearance.h"

namespace tavmo::handlers::appearance {
namespace {

constexpr std::string_view kScopeOpen = "@scope (:root) to (.fe-css-immune) {\n";

// The scoped text of an accepted stylesheet.
std::string scopedOf(std::string_view css) {
  auto r = SanitizeCSS(css);
  EXPECT_TRUE(r) << css << ": " << (r ? "" : r.error().message());
  return r ? r->Scoped : std::string();
}

TEST(SanitizeCSSTest, Rewrites) {
  struct Case {
    const char* in;
    const char* scoped;
  } cases[] = {
      {"@import url(x.css); a{color:red}", "  a{color:red}"},
      {"@IMPORT 'x.css';b{}", " b{}"},
      {"a{} @import 'x.css'", "a{}  "},  // no ";": the rest goes
      {"a{background:url(https://e.test/a.png)}", "a{background:url(\"data:,\")}"},
      {"a{background:URL( '//e.test/a.png' )}", "a{background:url(\"data:,\")}"},
      {"a{background:url(data:image/png;base64,AAAA)}", "a{background:url(data:image/png;base64,AAAA)}"},
      {"a{mask:url(#m)}", "a{mask:url(#m)}"},
      {"a{b:url()}", "a{b:url()}"},
      {"a{b:url(rel/x.png)}", "a{b:url(\"data:,\")}"},
      {"a{b:my-url(https://e.test)}", "a{b:my-url(https://e.test)}"},
      {"a{b:image-set(\"x.png\" 1x)}", "a{b:none}"},
      {"a{b:-webkit-image-set(url(x.png) 2x)}", "a{b:none}"},
      {"a{width:expression(alert(document.cookie))}", "a{width:none}"},
      {"a{width:EXPRESSION (1)}", "a{width:EXPRESSION (1)}"},  // no call: "expression" and "(" apart
      {"a{b:my-expression(1)}", "a{b:my-expression(1)}"},
      {"a{content:\"}{url(x)\"}", "a{content:\"}{url\\(x)\"}"},
      {"/* a { */ b{}", "/* a { */ b{}"},
      {"/* @import x; */ b{}", "/* \\40 import x; */ b{}"},
      {"a{} /* open", "a{} /* open"},
      {"a{b:url(data:x@import)}", "a{b:url(\"data:,\")}"},
      {"a{b:url(#a\"b\")}", "a{b:url(\"data:,\")}"},
      {"a\\:b{}", "a\\:b{}"},
      {".f\\@import{}", ".f\\40 import{}"},
      {"a{content:'x\n} b{c:url(http://e.test)}", "a{content:'x\n} b{c:url(\"data:,\")}"},
      {"<@import x;/style>{}", "< /style>{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(scopedOf(c.in), c.scoped) << c.in;
}

TEST(SanitizeCSSTest, Refusals) {
  struct Case {
    std::string in;
    const char* err;
  } cases[] = {
      {std::string(65537, ' '), "the stylesheet is capped at 64 KB"},
      {"a{}</STYLE>", "a stylesheet has no reason to contain \"</style\""},
      {"/* </Style */", "a stylesheet has no reason to contain \"</style\""},
      {"a{}}", "the stylesheet has one closing brace too many"},
      {"a{", "the stylesheet has an unclosed block"},
      {"a{b:url(x}", "the stylesheet has an unclosed url("},
      {"a{b:image-set(x}", "the stylesheet has an unclosed image-set("},
      {"a{b:Expression(x}", "the stylesheet has an unclosed expression("},
      {"@font-face{src:url(x)", "the stylesheet has an unclosed block"},
      {"a{b:\\75rl(http://e.test)}", "the stylesheet has a character escape outside a string"},
      {"@\\69mport 'x.css';", "the stylesheet has a character escape outside a string"},
      // The first fault met in the text decides.
      {"a{}} b{c:url(x}", "the stylesheet has one closing brace too many"},
  };
  for (const auto& c : cases) {
    auto r = SanitizeCSS(c.in);
    ASSERT_FALSE(r) << c.in.substr(0, 60);
    EXPECT_EQ(r.error().message(), c.err) << c.in.substr(0, 60);
    EXPECT_FALSE(ValidateCustomCSS(c.in));
  }
  std::string full(65536, ' ');
  full.replace(0, 4, "a{} ");
  EXPECT_TRUE(SanitizeCSS(full));
}

TEST(SanitizeCSSTest, RenderHoistsTopLevelFontsAndKeyframes) {
  auto r = SanitizeCSS(
      "@font-face{font-family:X;src:url(https://e.test/x.woff)} a{animation:k 1s}"
      "@keyframes k{from{opacity:0}to{opacity:1}} @media print{@font-face{font-family:Y}}");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Hoisted,
            "@font-face{font-family:X;src:url(\"data:,\")}\n@keyframes k{from{opacity:0}to{opacity:1}}\n");
  std::string out = r->Render();
  EXPECT_EQ(out.find("/* tavmo operator stylesheet */\n@font-face{"), 0u) << out;
  size_t scope = out.find(kScopeOpen);
  ASSERT_NE(scope, std::string::npos) << out;
  EXPECT_LT(out.find("@keyframes"), scope);
  EXPECT_GT(out.find("@media print{@font-face{font-family:Y}}"), scope);  // nested: stays scoped
  EXPECT_TRUE(out.ends_with("\n}\n"));

  EXPECT_EQ(SanitizeCSS(" \n\t ")->Render(), "");
  auto open = SanitizeCSS("a{} /* runs on");
  ASSERT_TRUE(open);
  EXPECT_NE(open->Render().find("a{} /* runs on\n}\n"), std::string::npos);
}

TEST(SanitizeCSSTest, FromSettings) {
  struct Case {
    std::map<std::string, std::string> settings;
    bool served;
  } cases[] = {
      {{{"ui.custom_css", "a{color:red}"}, {"ui.custom_css_enabled", "true"}}, true},
      {{{"ui.custom_css", "a{color:red}"}, {"ui.custom_css_enabled", "off"}}, false},
      {{{"ui.custom_css", "a{color:red}"}}, false},
      {{{"ui.custom_css", "a{color:red}}"}, {"ui.custom_css_enabled", "1"}}, false},  // refused: served empty
  };
  for (const auto& c : cases) {
    std::string css = CustomCSSFromSettings(c.settings);
    EXPECT_EQ(!css.empty(), c.served) << css;
    if (c.served) {
      EXPECT_NE(css.find(std::string(kScopeOpen) + "a{color:red}\n}"), std::string::npos) << css;
    }
  }
}

TEST(SanitizeCSSTest, ScanningSteps) {
  EXPECT_EQ(AtRuleName("@Font-Face{", 0), "font-face");
  EXPECT_EQ(SkipAtStatement("@x a;b", 0), 5u);
  EXPECT_EQ(SkipAtStatement("@x {a{}} b", 0), 8u);
  EXPECT_EQ(SkipAtStatement("@x \"; {\" ; b", 0), 10u);
  EXPECT_EQ(SkipBalancedBlock("@x {a{}} b", 0), 8u);
  EXPECT_EQ(SkipBalancedBlock("@x {a{}", 0), std::string_view::npos);
  auto a = ReadFunctionArg("url(a(b)c) d", 4);
  EXPECT_EQ(a.arg, "a(b)c");
  EXPECT_EQ(a.end, 10u);
  EXPECT_EQ(ReadFunctionArg("url(\")\"", 4).end, std::string_view::npos);
  for (auto [arg, safe] : {std::pair{"", true}, std::pair{" '' ", true}, std::pair{"DATA:image/png,x", true},
                           std::pair{"\"#m\"", true}, std::pair{"https://e.test", false}, std::pair{"x.png", false},
                           std::pair{"//e.test/x", false}})
    EXPECT_EQ(SafeCSSTarget(arg), safe) << arg;
}

TEST(BrandingSettingTest, Rules) {
  std::string label60, label61;
  for (int i = 0; i < 60; ++i) label60 += "\xC3\xA9";
  label61 = label60 + "\xC3\xA9";
  std::string name401(401, 'a');
  struct Case {
    std::string key, value;
    const char* err;
  } cases[] = {
      {"branding.name", "", nullptr},
      {"branding.name", std::string(400, 'a'), nullptr},
      {"branding.name", name401, "branding text fields are capped at 400 bytes"},
      {"tenant.3.branding.footer_text", name401, "branding text fields are capped at 400 bytes"},
      {"branding.accent", " #2F6CEB ", nullptr},
      {"branding.accent", "#abcd", "branding.accent must be a #rgb or #rrggbb hex color"},
      {"tenant.7.branding.accent", "blue", "branding.accent must be a #rgb or #rrggbb hex color"},
      {"branding.sso_label", label60, nullptr},
      {"branding.sso_label", label61, "branding.sso_label is capped at 60 characters (it is a button label)"},
      {"branding.hide_powered_by", " OFF ", nullptr},
      {"branding.hide_powered_by", "maybe", "branding.hide_powered_by must be a boolean"},
      {"branding.logo_url", "javascript:alert(1)",
       "branding.logo_url must be an http(s) URL, a site-relative path or a data:image/\u2026 URI"},
      {"branding.logo_url", "/logo.png", nullptr},
      {"branding.other", "anything", nullptr},
  };
  for (const auto& c : cases) {
    auto st = ValidateBrandingSetting(c.key, c.value);
    if (c.err == nullptr) {
      EXPECT_TRUE(st) << c.key << " " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.key;
      EXPECT_EQ(st.error().message(), c.err) << c.key;
    }
  }
}

}  // namespace
}  // namespace tavmo::handlers::appearance

#include "httpapi/webapp/appearance.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "catalogue/db/sqlstore/store_fixture.h"
#include "catalogue/db/store.h"
#include "httpapi/webapp/accent.h"
#include "httpapi/webapp/branding_source.h"
#include "kit/tenant/tenant.h"

namespace tavmo::webapp {
namespace {

TokenMap requiredColours(std::string_view bg = "#ffffff") {
  TokenMap m;
  for (std::string_view t : kRequiredColourTokens) m[std::string(t)] = "#123456";
  m["--fe-bg"] = std::string(bg);
  return m;
}

TEST(AccentTest, DerivedColours) {
  struct Case {
    std::string accent, hover, on, lightEdge, darkEdge;
  } cases[] = {
      {"#2f6ceb", "#275bc7", "#ffffff", "#2f6ceb", "#2f6ceb"},
      {"#ffffff", "#d8d8d8", "#15171c", "rgba(21,23,28,0.35)", "#ffffff"},
      {"#000000", "#000000", "#ffffff", "#000000", "rgba(255,255,255,0.45)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BrandingDarken(c.accent, 0.85), c.hover) << c.accent;
    EXPECT_EQ(AccentOnText(c.accent), c.on) << c.accent;
    EXPECT_EQ(AccentButtonCSS(c.accent), "<style>:root{--px-on-accent:" + c.on + ";--px-accent-edge:" + c.lightEdge +
                                             "}@media (prefers-color-scheme: dark){:root{--px-accent-edge:" +
                                             c.darkEdge + "}}</style>")
        << c.accent;
  }
  EXPECT_NE(AccentHead("#2f6ceb").find("--px-accent-hover:#275bc7;--px-accent-soft:rgba(47,108,235,0.14)"),
            std::string::npos);
  EXPECT_EQ(AccentHead("#12345"), "");
  EXPECT_EQ(AccentHead(""), "");
  EXPECT_EQ(ExpandHex("#ABC"), "#AABBCC");
  EXPECT_EQ(ExpandHex("#AbCdEf"), "#abcdef");
  EXPECT_EQ(BrandingDarken(ExpandHex("#ABC"), 0.85), "#909ead");
}

TEST(ThemeTokensTest, ValueRules) {
  struct Case {
    const char* value;
    bool colour, length;
  } cases[] = {
      {"#abc", true, false},      {"#abcd", true, false},   {"#aabbcc", true, false}, {"#aabbccdd", true, false},
      {" #AABBCC ", true, false}, {"#abcde", false, false}, {"#ggg", false, false},   {"abc", false, false},
      {"0", false, true},         {"8px", false, true},     {"12.5px", false, true},  {"0px", false, true},
      {"100px", false, false},    {"8.25px", false, false}, {"8 px", false, false},   {".5px", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ThemeColour(c.value), c.colour) << c.value;
    EXPECT_EQ(ThemeLength(c.value), c.length) << c.value;
  }
  EXPECT_TRUE(ThemeFont("\"Inter\", system-ui, sans-serif"));
  EXPECT_FALSE(ThemeFont("Inter; } body { color: red"));
  EXPECT_FALSE(ThemeFont(std::string(201, 'a')));
  EXPECT_FALSE(ValidAccent("#abcd"));  // a theme colour, not a branding accent
}

TEST(ThemeTokensTest, Refusals) {
  auto missingOk = requiredColours();
  missingOk.erase("--fe-ok");
  auto shadow = requiredColours();
  shadow["--fe-shadow"] = "#000";
  auto badColour = requiredColours("blue");
  auto badLength = requiredColours();
  badLength["--fe-radius"] = "100px";
  auto badFont = requiredColours();
  badFont["--fe-font"] = "a<b";
  auto blank = requiredColours();
  blank["--fe-ok"] = "  ";
  struct Case {
    std::optional<TokenMap> tokens;
    const char* err;
  } cases[] = {
      {requiredColours(), nullptr},
      {std::nullopt, "theme light variant has no tokens"},
      {TokenMap{}, "theme light variant has no tokens"},
      {missingOk, "theme light variant is missing --fe-ok"},
      {blank, "theme light variant: --fe-ok must be a hex colour like #2f6ceb"},
      {shadow, "theme light variant: \"--fe-shadow\" is not a themeable token"},
      {badColour, "theme light variant: --fe-bg must be a hex colour like #2f6ceb"},
      {badLength, "theme light variant: --fe-radius must be a px length like 8px"},
      {badFont, "theme light variant: --fe-font must be a plain font stack"},
  };
  for (const auto& c : cases) {
    auto st = ValidateThemeTokens("light", c.tokens);
    if (c.err == nullptr) {
      EXPECT_TRUE(st);
    } else {
      ASSERT_FALSE(st) << c.err;
      EXPECT_EQ(st.error().message(), c.err);
    }
  }
}

TEST(ThemeImportTest, Documents) {
  std::string maps = "\"light\":" + nlohmann::json(requiredColours()).dump() +
                     ",\"dark\":" + nlohmann::json(requiredColours("#000")).dump();
  struct Case {
    std::string doc;
    const char* err;
  } cases[] = {
      {"{\"tavmo_theme\":1,\"key\":\" Ocean \",\"name\":\" Ocean blue \"," + maps + "}", nullptr},
      {"{\"tavmo_theme\":2,\"key\":\"ocean\",\"name\":\"Ocean\"," + maps + "}",
       "this file says it is theme format 2; this tavmo reads format 1"},
      {"{\"key\":\"ocean\",\"name\":\"Ocean\"," + maps + "}",
       "this file says it is theme format 0; this tavmo reads format 1"},
      {"not json", "this file is not a tavmo theme (it is not valid JSON)"},
      {"{\"tavmo_theme\":1,\"key\":\"ocean\",\"name\":\"Ocean\",\"light\":[1]}",
       "this file is not a tavmo theme (it is not valid JSON)"},
      {"{\"tavmo_theme\":1,\"key\":\"-ocean\",\"name\":\"Ocean\"," + maps + "}",
       "theme key must be 1-40 characters of a-z, 0-9 and -"},
      {"{\"tavmo_theme\":1,\"key\":\"" + std::string(41, 'a') + "\",\"name\":\"Ocean\"," + maps + "}",
       "theme key must be 1-40 characters of a-z, 0-9 and -"},
      {"{\"tavmo_theme\":1,\"key\":\"ocean\",\"name\":\"  \"," + maps + "}", "theme name is required"},
      // 61 two-byte characters: the cap counts characters.
      {"{\"tavmo_theme\":1,\"key\":\"ocean\",\"name\":\"" + [] {
         std::string s;
         for (int i = 0; i < 61; ++i) s += "\xC3\xA9";
         return s;
       }() + "\"," + maps + "}",
       "theme name is capped at 60 characters"},
      {"{\"tavmo_theme\":1,\"key\":\"ocean\",\"name\":\"Ocean\",\"light\":" + nlohmann::json(requiredColours()).dump() +
           "}",
       "theme dark variant has no tokens"},
  };
  for (const auto& c : cases) {
    auto t = ImportTheme(c.doc);
    if (c.err == nullptr) {
      ASSERT_TRUE(t) << t.error().message();
      EXPECT_EQ(t->Key, "ocean");
      EXPECT_EQ(t->Name, "Ocean blue");
    } else {
      ASSERT_FALSE(t) << c.err;
      EXPECT_EQ(t.error().message(), c.err);
    }
  }
}

TEST(ThemeImportTest, ResolveDefault) {
  model::CustomTheme ocean;
  ocean.Key = "ocean";
  std::vector<model::CustomTheme> themes = {ocean};
  for (auto [stored, want] : {std::pair{"", "default"}, std::pair{" night ", "night"}, std::pair{"Night", "default"},
                              std::pair{"custom:ocean", "custom:ocean"}, std::pair{"custom:OCEAN", "default"},
                              std::pair{"custom:gone", "default"}, std::pair{"terminal", "terminal"}})
    EXPECT_EQ(ResolveThemeID(stored, themes), want) << stored;
}

TEST(PublicThemeTest, Declarations) {
  TokenMap light = requiredColours("#ffffff");
  light["--fe-ppage-ground-1"] = "not a colour";
  light["--fe-font"] = "Inter, sans-serif";
  std::string decls = PxDecls(light);
  EXPECT_EQ(decls.find("--px-bg1:#ffffff;"), 0u) << decls;
  EXPECT_NE(decls.find("--px-font:Inter, sans-serif;"), std::string::npos);
  EXPECT_EQ(PxDecls(std::nullopt), "");
  EXPECT_EQ(PublicThemeCSS(std::nullopt, TokenMap{}), "");
  TokenMap dark = {{"--fe-bg", "#101820"}};
  EXPECT_EQ(PublicThemeCSS(std::nullopt, dark),
            "<style>@media (prefers-color-scheme: dark){:root{--px-bg1:#101820;}}</style>");
}

class AppearanceSourceTest : public db::sqlstore::StoreTest {
 protected:
  model::CustomTheme theme(const std::string& key, const std::string& bg) {
    model::CustomTheme t;
    t.Key = key;
    t.Name = key;
    t.TokensLight = requiredColours(bg);
    t.TokensDark = requiredColours("#000000");
    return t;
  }
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
};

TEST_F(AppearanceSourceTest, CachedUntilInvalidated) {
  AppearanceSource src(store, [this] { return now; });
  ASSERT_TRUE(store->UpsertCustomTheme(ctx, theme("ocean", "#101820")));
  ASSERT_TRUE(store->UpsertSetting(ctx, "ui.default_theme", "custom:ocean"));
  auto p = src.Payload(ctx);
  ASSERT_EQ(p->Themes.size(), 1u);
  EXPECT_EQ(p->Themes[0].ID, "custom:ocean");
  EXPECT_EQ(p->DefaultThemeID, "custom:ocean");
  EXPECT_EQ(src.DefaultTokens(ctx, false)->at("--fe-bg"), "#101820");
  EXPECT_EQ(src.DefaultTokens(ctx, true)->at("--fe-bg"), "#000000");

  ASSERT_TRUE(store->UpsertCustomTheme(ctx, theme("forest2", "#0f0")));
  now += std::chrono::seconds(14);
  EXPECT_EQ(src.Payload(ctx)->Themes.size(), 1u);  // still the cached payload
  now += std::chrono::seconds(1);
  EXPECT_EQ(src.Payload(ctx)->Themes.size(), 2u);

  ASSERT_TRUE(store->DeleteCustomTheme(ctx, "ocean"));
  src.Invalidate();
  EXPECT_EQ(src.Payload(ctx)->DefaultThemeID, "default");  // the stored default names a removed theme
  EXPECT_FALSE(src.DefaultTokens(ctx, false));
}

TEST_F(AppearanceSourceTest, PublicPagesAndTemplatesTakeTheDefaultTheme) {
  auto appearance = std::make_shared<AppearanceSource>(store);
  SettingsBrandingSource branding(store, false);
  branding.AttachAppearance(appearance);
  ASSERT_TRUE(store->UpsertSetting(ctx, "ui.default_theme", "night"));
  EXPECT_EQ(branding.PublicThemeCSS(ctx), "");  // a built-in default adds nothing
  TemplateBrandRecord plain = branding.TemplateBrand(ctx, TemplateTarget{});
  EXPECT_EQ(plain.Accent, "#2f6ceb");
  EXPECT_EQ(plain.ThemeCSS, "");

  ASSERT_TRUE(store->UpsertCustomTheme(ctx, theme("ocean", "#101820")));
  ASSERT_TRUE(store->UpsertSetting(ctx, "ui.default_theme", "custom:ocean"));
  ASSERT_TRUE(store->UpsertSetting(ctx, "branding.accent", "#ABC"));
  appearance->Invalidate();
  branding.Invalidate();
  TemplateBrandRecord b = branding.TemplateBrand(ctx, TemplateTarget{});
  EXPECT_EQ(b.Accent, "#AABBCC");
  EXPECT_EQ(b.AccentHover, "#909ead");
  EXPECT_EQ(b.OnAccent, AccentOnText("#AABBCC"));
  EXPECT_EQ(b.ThemeCSS.find("<style>:root{--px-bg1:#101820;"), 0u) << b.ThemeCSS;
  EXPECT_NE(b.ThemeCSS.find("--px-accent:#ABC;"), std::string::npos) << b.ThemeCSS;
}

TEST(BrandingKeysTest, TenantMapping) {
  base::Context plain = base::Background();
  tenant::Scope seven;
  seven.ProviderID = 7;
  base::Context t7 = tenant::WithScope(plain, seven);
  tenant::Scope platform;
  platform.ProviderID = 1;
  platform.IsSupertenant = true;
  base::Context op = tenant::WithScope(plain, platform);

  EXPECT_EQ(TenantBrandingKey(t7, "branding.accent"), "tenant.7.branding.accent");
  EXPECT_EQ(TenantBrandingKey(t7, "ui.default_theme"), "ui.default_theme");
  EXPECT_EQ(TenantBrandingKey(op, "branding.accent"), "branding.accent");
  EXPECT_EQ(TenantBrandingKey(plain, "branding.accent"), "branding.accent");
  for (auto [key, want] : {std::pair{"branding.name", true}, std::pair{"tenant.7.branding.name", true},
                           std::pair{"tenant.7.other", false}, std::pair{"ui.custom_css", false}})
    EXPECT_EQ(IsBrandingSettingKey(key), want) << key;

  std::map<std::string, std::string> listing = {{"branding.name", "Platform"},
                                                {"branding.accent", "#111111"},
                                                {"tenant.7.branding.name", "Seven"},
                                                {"tenant.7.branding.accent", " "},
                                                {"tenant.8.branding.name", "Eight"},
                                                {"ui.default_theme", "night"}};
  auto platformView = listing;
  OverlayTenantBrandingSettings(op, platformView);
  EXPECT_EQ(platformView, listing);
  OverlayTenantBrandingSettings(t7, listing);
  EXPECT_EQ(listing, (std::map<std::string, std::string>{
                         {"branding.name", "Seven"}, {"branding.accent", "#111111"}, {"ui.default_theme", "night"}}));

  model::Share share;
  share.TenantID = 4;
  EXPECT_EQ(MailTenant(op, &share), 4);
  EXPECT_EQ(MailTenant(tenant::WithScope(plain, [] {
                         tenant::Scope s;
                         s.ProviderID = 9;
                         return s;
                       }()),
                       nullptr),
            9);
  EXPECT_EQ(MailTenant(op, nullptr), 0);
}

}  // namespace
}  // namespace tavmo::webapp

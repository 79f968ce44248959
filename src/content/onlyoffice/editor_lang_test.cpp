#include "content/onlyoffice/editor_lang.h"

#include <gtest/gtest.h>

#include "catalogue/model/accounts.h"
#include "content/onlyoffice/service.h"

namespace tavmo::onlyoffice {
namespace {

TEST(EditorLocale, OneTagToLanguageAndRegion) {
  struct Case {
    std::string tag;
    std::optional<EditorLocale> want;
  };
  const Case cases[] = {
      {"de-CH", EditorLocale{"de", "de-CH"}},
      {"DE_at", EditorLocale{"de", "de-AT"}},
      {"fr-CA", EditorLocale{"fr", "fr-FR"}},  // not a known format: the default one
      {"pt", EditorLocale{"pt", "pt-BR"}},
      {"pt-BR", EditorLocale{"pt", "pt-BR"}},
      {"pt-PT", EditorLocale{"pt-PT", "pt-PT"}},
      {"pt-AO", EditorLocale{"pt-PT", "pt-PT"}},
      {"zh", EditorLocale{"zh", "zh-CN"}},
      {"zh-Hant-HK", EditorLocale{"zh-TW", "zh-TW"}},
      {"zh-HK", EditorLocale{"zh-TW", "zh-TW"}},
      {"zh-MO", EditorLocale{"zh-TW", "zh-TW"}},
      {"zh-Hans-TW", EditorLocale{"zh", "zh-TW"}},  // found by primary-region
      {"sr_Cyrl_RS", EditorLocale{"sr-Cyrl", "sr-Cyrl-RS"}},
      {"sr-RS", EditorLocale{"sr", "sr-Latn-RS"}},
      {"sr-Latn-RS", EditorLocale{"sr", "sr-Latn-RS"}},
      {"az-Latn-AZ", EditorLocale{"az", "az-Latn-AZ"}},
      {"iw", EditorLocale{"he", ""}},
      {"in-ID", EditorLocale{"id", "id-ID"}},
      {"nb-NO", EditorLocale{"no", ""}},
      {"nn", EditorLocale{"no", ""}},
      {"en-001", EditorLocale{"en", "en-US"}},
      {"en-GB", EditorLocale{"en", "en-GB"}},
      {"en-gb-oxendict", EditorLocale{"en", "en-GB"}},  // a variant is ignored
      {"sv-FI", EditorLocale{"sv", "sv-FI"}},
      {"it-CH-DE", EditorLocale{"it", "it-CH"}},  // a second region is ignored
      {"  ko-kr ", EditorLocale{"ko", "ko-KR"}},
      {"ar-EG", EditorLocale{"ar", "ar-EG"}},
      {"ar", EditorLocale{"ar", ""}},
      {"xx", std::nullopt},
      {"Deutsch", std::nullopt},
      {"1de", std::nullopt},
      {"*", std::nullopt},
      {"auto", std::nullopt},
      {"", std::nullopt},
      {"--", std::nullopt},
  };
  for (const auto& c : cases) {
    auto m = matchEditorLang(c.tag);
    if (!c.want) {
      EXPECT_FALSE(m) << c.tag << " gave " << m->Code;
      continue;
    }
    ASSERT_TRUE(m) << c.tag;
    EXPECT_EQ((EditorLocale{m->Code, m->Region}), *c.want) << c.tag << " gave " << m->Code << "/" << m->Region;
  }

  // Every offered language names itself, with its default format.
  ASSERT_EQ(EditorLanguages().size(), 46u);
  int withRegion = 0;
  for (const auto& row : EditorLanguages()) {
    auto m = matchEditorLang(row.Code);
    ASSERT_TRUE(m) << row.Code;
    EXPECT_EQ(m->Code, row.Code);
    if (!m->Region.empty()) {
      ++withRegion;
      auto again = matchEditorLang(m->Region);
      ASSERT_TRUE(again) << m->Region;
      EXPECT_EQ(again->Code, row.Code) << m->Region;
      EXPECT_EQ(again->Region, m->Region);
    }
  }
  EXPECT_EQ(withRegion, 31);
}

TEST(EditorLocale, AcceptLanguageKeepsTheHeadersOrder) {
  using V = std::vector<std::string>;
  const std::pair<std::string, V> cases[] = {
      {"de-CH,de;q=0.9,en;q=0.8", V{"de-CH", "de", "en"}},
      {"en;q=0.1, ja;q=0.9", V{"en", "ja"}},  // quality never reorders
      {"xx, ja;q=0", V{"xx"}},
      {"ja;Q=0.000, fr; q= 0 , it;q=-1", V{}},
      {"de;q=abc, *, , ;q=1", V{"de"}},  // not a number: ignored
      {"es;q=", V{"es"}},
      {"", V{}},
  };
  for (const auto& [header, want] : cases) EXPECT_EQ(acceptLanguageTags(header), want) << header;
}

TEST(EditorLocale, ChoiceOrder) {
  struct Case {
    std::string name, setting, requested, accept, user, fallback;
    EditorLocale want;
  };
  const Case cases[] = {
      {"the browser's region", "auto", "", "de-CH,de;q=0.9,en;q=0.8", "", "", {"de", "de-CH"}},
      {"a refused and an unknown tag, then the user", "auto", "", "xx, ja;q=0", "ko", "", {"ko", "ko-KR"}},
      {"a forced language ignores the browser's region", "de", "", "de-CH", "", "", {"de", "de-DE"}},
      {"a forced tag keeps its own region", "pt_PT", "fr", "it", "", "", {"pt-PT", "pt-PT"}},
      {"a setting that is no tag falls back", "Deutsch", "", "fr-CH", "", "", {"fr", "fr-CH"}},
      {"the requested language first", " AUTO ", "ja", "de", "ko", "tr", {"ja", "ja-JP"}},
      {"the default locale last", "", "", "", "", "tr", {"tr", "tr-TR"}},
      {"an unknown user locale", "", "", "", "xx", "nl", {"nl", "nl-NL"}},
      {"nothing at all", "", "", "", "", "", {"en", "en-US"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ChooseEditorLocale(c.setting, c.requested, c.accept, c.user, c.fallback), c.want) << c.name;
}

TEST(EditorLocale, ServiceReadsTheLiveSetting) {
  auto svc = Service::New(nullptr, {}, "https://ds.example", "k", "https://files.example", base::Duration::zero());
  svc->DefaultLocale = "tr";
  model::User user;
  user.Locale = "ko";
  EXPECT_EQ(svc->EditorLocale(base::Background(), nullptr, "", ""), (EditorLocale{"tr", "tr-TR"}));
  EXPECT_EQ(svc->EditorLocale(base::Background(), &user, "", "xx"), (EditorLocale{"ko", "ko-KR"}));
  EXPECT_EQ(svc->FixedEditorLang(base::Background()), "");

  std::string live = "sr_cyrl";
  svc->LiveEditorLang = [&live](const base::Context&) { return live; };
  EXPECT_EQ(svc->EditorLocale(base::Background(), &user, "ja", "de"), (EditorLocale{"sr-Cyrl", "sr-Cyrl-RS"}));
  EXPECT_EQ(svc->FixedEditorLang(base::Background()), "sr-Cyrl");
  for (std::string s : {"auto", "", "Deutsch"}) {
    live = s;
    EXPECT_EQ(svc->FixedEditorLang(base::Background()), "") << s;
    EXPECT_EQ(svc->EditorLocale(base::Background(), &user, "", "").Lang, "ko") << s;
  }
}

}  // namespace
}  // namespace tavmo::onlyoffice

// Zip member names: stored names kept when flagged or valid UTF-8, others
// decoded with the caller's DOS code page.
#include "httpapi/handlers/kit/zip_names.h"

#include <gtest/gtest.h>

#include "edge/srvtext/srvtext.h"
#include "signin/auth/user.h"

namespace tavmo::handlers::kit {
namespace {

std::string decoded(std::string_view lang, std::string_view raw, uint16_t flags = 0) {
  return ZipNames{oemTableFor(lang)}.name(raw, flags);
}

TEST(ZipNamesTest, NamesDecodeWithTheLanguagesCodePage) {
  const std::string privet = "\x8f\xe0\xa8\xa2\xa5\xe2.txt";  // CP866
  struct {
    const char* lang;
    std::string raw;
    std::string want;
  } cases[] = {
      {"ru", privet, "Привет.txt"},
      {"ru", "\x80", "\u0410"},
      {"pt_BR", "\x81", "\u00fc"},
      {"de-CH", "\x81", "\u00fc"},
      {"tr", "\x8d", "\u0131"},
      {"tr", "\xd5", "\u20ac"},
      {"az", "\x98", "\u0130"},
      {"cs", "\xa5", "\u0105"},  // CP852
      {"he", "\x80", "\u05d0"},  // CP862
      {"en", "\x81", "\u00fc"},  // CP437 too, but:
      {"en", "\xd5", "\u2552"},  // CP437's box drawing where CP850 has a dotless i
      {"zh", "\x9b", "\u00a2"},
      {"fil", "\x9b", "\u00a2"},  // three letters: CP437
      {"ru", "plain.txt", "plain.txt"},
      {"ru", "Привет.txt", "Привет.txt"},  // valid UTF-8 kept
  };
  for (const auto& c : cases) EXPECT_EQ(decoded(c.lang, c.raw), c.want) << c.lang;
  // The UTF-8 flag keeps even bytes that are not UTF-8.
  EXPECT_EQ(decoded("ru", privet, 0x800), privet);
  EXPECT_EQ(ZipNames{}.name(privet, 0), privet);
}

TEST(ZipNamesTest, TheCallersLanguageOrTheDefault) {
  model::User ru;
  ru.ID = 3;
  ru.Locale = "ru";
  base::Context ctx = auth::WithUser(base::Background(), ru);
  EXPECT_EQ(ZipNamesFor(ctx).high, oemTableFor("ru"));
  model::User none;
  none.ID = 4;
  srvtext::SetDefault("de");
  EXPECT_EQ(ZipNamesFor(auth::WithUser(base::Background(), none)).high, oemTableFor(srvtext::Pick({})));
  EXPECT_EQ(ZipNamesFor(base::Background()).high, oemTableFor(srvtext::Pick({})));
  srvtext::SetDefault("en");
}

}  // namespace
}  // namespace tavmo::handlers::kit

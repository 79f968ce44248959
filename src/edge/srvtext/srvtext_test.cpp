#include "edge/srvtext/srvtext.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "edge/srvtext/testing.h"

namespace tavmo::srvtext {
namespace {

// Every test leaves the process-wide state as it found it.
class Catalogue : public ::testing::Test {
 protected:
  void TearDown() override {
    SetPacks(nullptr);
    SetDefault("");
  }
  static void Install(std::map<std::string, std::map<std::string, std::string>> packs) {
    SetPacks(std::make_shared<StaticPacks>(std::move(packs)));
  }
};

TEST_F(Catalogue, ResolvesLanguageCodes) {
  struct Case {
    std::string code, want;
  } cases[] = {
      {" EN_gb ", "en"}, {"*", ""}, {"", ""}, {"  ", ""}, {"tr", "tr"}, {"tr-TR", "tr"}, {"de", ""}, {"-en", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Resolve(c.code), c.want) << c.code;
  EXPECT_EQ(Offered(" TR "), std::make_pair(std::string("tr"), true));
  EXPECT_EQ(Offered("tr-tr"), std::make_pair(std::string("tr-tr"), false));
  EXPECT_EQ(Offered(" "), std::make_pair(std::string(""), false));
}

TEST_F(Catalogue, ResolvesPlugInPacksByPrimarySubtag) {
  Install({{"pt-pt", {{"server.error.bad_path", "Indique o caminho como storage://path."}}}});
  EXPECT_EQ(Resolve("pt-BR"), "pt-pt");
  EXPECT_EQ(Resolve("pt"), "pt-pt");
  Install({{"pt-pt", {}}, {"pt-br", {}}});
  EXPECT_EQ(Resolve("pt-BR"), "pt-br");
  EXPECT_EQ(Offered("pt-br").second, true);
  SetPacks(nullptr);
  EXPECT_EQ(Resolve("pt-BR"), "");
}

TEST_F(Catalogue, PicksRequestLanguage) {
  EXPECT_EQ(Pick({}), "en");
  SetDefault("xx");
  EXPECT_EQ(Pick({}), "en");
  SetDefault(" TR ");
  EXPECT_EQ(Pick({}), "tr");
  EXPECT_EQ(Pick({"de", "", "en-US"}), "en");
  EXPECT_EQ(FromAcceptLanguage("de-DE;q=0.9, tr;q=0.8, en"), "tr");
  EXPECT_EQ(FromAcceptLanguage(" de , * "), "");
  EXPECT_EQ(FromAcceptLanguage(""), "");
}

TEST_F(Catalogue, TextsFallBackAlongTheChain) {
  const std::string key = "server.error.bad_path";
  const std::string en = "Give the file's path as storage://path.";
  EXPECT_EQ(Text("en", key), en);
  EXPECT_EQ(Text("tr", key), "Dosyanın yolunu storage://path biçiminde verin.");
  EXPECT_EQ(Text("tr-TR", key), Text("tr", key));
  EXPECT_EQ(Text("de", key), en);
  EXPECT_EQ(Text("", key), en);
  EXPECT_EQ(Text("tr", "server.error.no_such_code"), "server.error.no_such_code");
  EXPECT_EQ(Text("en", "server.error.request_too_large", {{"max", "10 MB"}}),
            "The request is larger than this server takes (10 MB).");
  EXPECT_EQ(Text("en", "server.origin.refused").substr(0, 36), "This change was sent from another si");
}

TEST_F(Catalogue, PlugInTextsMustFitTheEnglishPlaceholders) {
  const std::string key = "server.error.request_too_large";
  Install({
      {"de", {{key, "Die Anfrage ist zu groß."},  // drops {max}
              {"server.error.bad_path", "Pfad als storage://path angeben."},
              {"server.error.invented", "Nur im Plug-in."}}},
      {"tr", {{key, "İstek çok büyük ({max}, {extra})."}}},  // invents {extra}
      {"en", {{"server.error.bad_path", "Path as storage://path, please."},
              {"server.error.too_many", "Too many: {count}."}}},
  });
  EXPECT_EQ(Text("de", key, {{"max", "1 MB"}}), "The request is larger than this server takes (1 MB).");
  EXPECT_EQ(Text("tr", key, {{"max", "1 MB"}}), "İstek, bu sunucunun kabul ettiğinden büyük (1 MB).");
  EXPECT_EQ(Text("de", "server.error.bad_path"), "Pfad als storage://path angeben.");
  // A key English lacks does not exist, whatever a plug-in holds.
  EXPECT_EQ(Text("de", "server.error.invented"), "server.error.invented");
  // Plug-ins may override built-in English when the text fits.
  EXPECT_EQ(Text("en", "server.error.bad_path"), "Path as storage://path, please.");
  EXPECT_EQ(Text("en", "server.error.too_many", {{"max", "5"}}),
            "At most 5 items can be restored at once. Restore them in smaller groups.");
}

TEST_F(Catalogue, SafeWhilePacksAndDefaultChange) {
  const std::string key = "server.error.bad_path";
  const std::string en = Text("en", key);
  const std::string de = "Pfad als storage://path angeben.";
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; i++) {
    readers.emplace_back([&, i] {
      std::string lang = i % 2 ? "de-AT" : "xx";
      while (!stop.load()) {
        std::string got = Text(Pick({lang}), key);
        if (got != en && got != de && got != Text("tr", key)) bad++;
        (void)Plural("de", "server.error.too_many", i, {{"max", "3"}});
        (void)Bytes("de", 123456 * i);
      }
    });
  }
  for (int i = 0; i < 2000; i++) {
    if (i % 2) {
      Install({{"de", {{key, de}}}});
    } else {
      SetPacks(nullptr);
    }
    SetDefault(i % 3 ? "tr" : "en");
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(Fill, PlaceholdersAndFilling) {
  std::string text = "{b} and {a}, {a} again; {not-a-name} {} {missing}";
  EXPECT_EQ(Placeholders(text), (std::vector<std::string>{"a", "b", "missing"}));
  EXPECT_EQ(Fill(text, {{"a", "1"}, {"b", "{a}"}}), "{a} and 1, 1 again; {not-a-name} {} {missing}");
  EXPECT_EQ(Fill(text, {}), text);
  EXPECT_EQ(Fill("{x", {{"x", "y"}}), "{x");
}

TEST(PluralRules, CategoriesFromCldr) {
  struct Case {
    std::string lang;
    int64_t n;
    std::string want;
  } cases[] = {
      {"en", 1, "one"},      {"en", 0, "other"},  {"en", -1, "one"},     {"en", 10000001, "one"},
      {"en-GB", 2, "other"}, {"tr", 1, "one"},    {"tr", 5, "other"},    {"ru", 21, "one"},
      {"ru", 22, "few"},     {"ru", 25, "many"},  {"ar", 0, "zero"},     {"ar", 2, "two"},
      {"ja", 1, "other"},    {"!!", 1, "one"},    {"", 1, "one"},        {"iw", 2, "two"},  // legacy tag for he
      {"en", INT64_MIN, "other"},
  };
  for (const auto& c : cases) EXPECT_EQ(Category(c.lang, c.n), c.want) << c.lang << " " << c.n;
  EXPECT_EQ(Categories("en"), (std::vector<std::string>{"one", "other"}));
  EXPECT_EQ(Categories("ar"), (std::vector<std::string>{"zero", "one", "two", "few", "many", "other"}));
  EXPECT_EQ(Categories("ja"), (std::vector<std::string>{"other"}));
}

TEST(Numbers, GroupingAndByteSizes) {
  EXPECT_EQ(Number("en", 1234567), "1,234,567");
  EXPECT_EQ(Number("tr", 1234567), "1.234.567");
  EXPECT_EQ(Number("en", -42), "-42");
  struct Case {
    std::string lang;
    int64_t n;
    std::string want;
  } cases[] = {
      {"en", 0, "0 B"},          {"en", 999, "999 B"},         {"en", 1000, "1 KB"},
      {"en", 1500, "1.5 KB"},    {"en", 15300, "15.3 KB"},     {"en", 1234567, "1.23 MB"},
      {"en", 999999, "1,000 KB"}, {"en", -1, "-"},              {"tr", 1500, "1,5 KB"},
      {"en", INT64_MAX, "9,223.4 PB"}, {"en", 2000000000000000000, "2,000 PB"},
  };
  for (const auto& c : cases) EXPECT_EQ(Bytes(c.lang, c.n), c.want) << c.lang << " " << c.n;
}

// Rules of variants and fit, on packs made for the test.
class SmallPacks : public Catalogue {
 protected:
  testing::ScopedBuiltinPacks packs_{{
      {"en",
       {{"server.t.files", "{count} files in {folder}"},
        {"server.t.files_one", "One file in {folder}"},  // may drop {count}: only 1 is "one"
        {"server.t.plain", "Plain"},
        {"server.t.too_many", "Too many"},  // a "many" variant, since server.t.too exists
        {"server.t.too", "Too"},
        {"server.t.source_other", "Other source"},  // "_other" never marks a variant
        {"server.perm.read", "read files"}}},
      {"tr",
       {{"server.t.files", "{folder} içinde {count} dosya"},
        {"server.t.plain", " "},  // blank: falls through to English
        {"server.perm.read", "dosyaları okumak"}}},
  }};
};

TEST_F(SmallPacks, PluralChoosesVariantPerLanguage) {
  EXPECT_EQ(Plural("en", "server.t.files", 1, {{"folder", "a"}}), "One file in a");
  EXPECT_EQ(Plural("en", "server.t.files", 3, {{"folder", "a"}}), "3 files in a");
  EXPECT_EQ(Plural("en", "server.t.files", 3, {{"folder", "a"}, {"count", "three"}}), "three files in a");
  // Turkish has no "_one" text of its own: its base text wins over English's variant.
  EXPECT_EQ(Plural("tr", "server.t.files", 1, {{"folder", "a"}}), "a içinde 1 dosya");
  EXPECT_EQ(Text("tr", "server.t.plain"), "Plain");
  Install({{"tr", {{"server.t.files_one", "{folder} içinde tek dosya"}}}});
  EXPECT_EQ(Plural("tr", "server.t.files", 1, {{"folder", "a"}}), "a içinde tek dosya");
  // Without a count the key's own text is used.
  EXPECT_EQ(Text("en", "server.t.files", {{"folder", "a"}}), "{count} files in a");
  EXPECT_EQ(Plural("en", "server.t.absent", 1), "server.t.absent");
}

TEST_F(SmallPacks, OneVariantMayDropCountOnlyWhereOneIsASingleNumber) {
  // In Russian "one" covers 1, 21, 31, ...: a variant without {count} does not fit.
  Install({{"ru",
            {{"server.t.files", "{count} файлов в {folder}"},
             {"server.t.files_one", "Один файл в {folder}"},
             {"server.t.files_few", "{count} файла в {folder}"}}},
           {"de", {{"server.t.files_one", "Eine Datei in {folder}"}, {"server.t.files", "{count} Dateien in {folder}"}}}});
  EXPECT_EQ(Plural("ru", "server.t.files", 21, {{"folder", "a"}}), "21 файлов в a");
  EXPECT_EQ(Plural("ru", "server.t.files", 22, {{"folder", "a"}}), "22 файла в a");
  EXPECT_EQ(Plural("de", "server.t.files", 1, {{"folder", "a"}}), "Eine Datei in a");
}

TEST_F(SmallPacks, PermissionTextsAreNotOverriddenInBuiltinLanguages) {
  Install({{"en", {{"server.perm.read", "READ"}, {"server.t.plain", "Overridden"}}},
           {"tr", {{"server.perm.read", "OKU"}}},
           {"de", {{"server.perm.read", "Dateien lesen"}}}});
  EXPECT_EQ(Text("en", "server.perm.read"), "read files");
  EXPECT_EQ(Text("tr", "server.perm.read"), "dosyaları okumak");
  EXPECT_EQ(Text("de", "server.perm.read"), "Dateien lesen");
  EXPECT_EQ(Text("en", "server.t.plain"), "Overridden");
}

TEST_F(SmallPacks, LanguagesListsBuiltinAndExtraCodesOnce) {
  EXPECT_EQ(Languages(), (std::vector<std::string>{"en", "tr"}));
  Install({{"de", {{"server.t.plain", "Schlicht"}}}, {"tr", {{"server.t.plain", "Düz"}}}});
  EXPECT_EQ(Languages(), (std::vector<std::string>{"de", "en", "tr"}));
}

TEST_F(SmallPacks, TableListsAFamilyWithVariants) {
  EXPECT_EQ(Table("en", "server.t."), (std::map<std::string, std::string>{{"files", "{count} files in {folder}"},
                                                                          {"files_one", "One file in {folder}"},
                                                                          {"plain", "Plain"},
                                                                          {"source_other", "Other source"},
                                                                          {"too", "Too"}}));
  EXPECT_EQ(Text("en", "server.t.too_many"), "Too many");
  auto tr = Table("tr", "server.t.");
  EXPECT_EQ(tr["files"], "{folder} içinde {count} dosya");
  EXPECT_EQ(tr["files_one"], "{folder} içinde {count} dosya");  // English has the variant; Turkish base serves it
  EXPECT_EQ(tr.size(), 5u);
  EXPECT_TRUE(Table("ja", "server.t.").count("files_one") == 0);  // no "one" category in Japanese
}

// Keys and codes written in the sources, as "server.family.name" literals
// and as the first argument of apierr::New.
TEST(Packs, EveryUsedKeyExistsAndPlaceholdersMatch) {
  const auto* en = BuiltinPack("en");
  const auto* tr = BuiltinPack("tr");
  ASSERT_NE(en, nullptr);
  ASSERT_NE(tr, nullptr);
  for (const auto& [key, text] : *tr) {
    auto it = en->find(key);
    ASSERT_NE(it, en->end()) << "Turkish key missing in English: " << key;
    EXPECT_EQ(Placeholders(text), Placeholders(it->second)) << key;
    EXPECT_FALSE(text.empty()) << key;
  }
  for (const auto& [key, text] : *en) {
    EXPECT_TRUE(std::regex_match(key, std::regex(R"(server\.[a-z0-9_]+\.[a-z0-9_.]+)"))) << key;
    EXPECT_FALSE(text.empty()) << key;
  }

  std::regex key_re(R"re("(server\.[a-z0-9_]+\.[a-z0-9_.]*[a-z0-9_])")re");
  std::regex code_re(R"re(apierr::New\(\s*"([a-z0-9_]+)")re");
  std::set<std::string> missing;
  size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(TAVMO_SOURCE_DIR)) {
    const auto& p = entry.path();
    if (!entry.is_regular_file() || (p.extension() != ".cpp" && p.extension() != ".h")) continue;
    if (p.filename().string().ends_with("_test.cpp")) continue;
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string src = ss.str();
    files++;
    for (std::sregex_iterator it(src.begin(), src.end(), key_re), end; it != end; ++it) {
      if (!en->contains((*it)[1].str())) missing.insert((*it)[1].str() + " (" + p.filename().string() + ")");
    }
    for (std::sregex_iterator it(src.begin(), src.end(), code_re), end; it != end; ++it) {
      std::string key = "server.error." + (*it)[1].str();
      if (!en->contains(key)) missing.insert(key + " (" + p.filename().string() + ")");
    }
  }
  EXPECT_GT(files, 0u);
  EXPECT_TRUE(missing.empty()) << [&] {
    std::string all;
    for (const auto& m : missing) all += m + "\n";
    return all;
  }();
}

}  // namespace
}  // namespace tavmo::srvtext

#include "content/officesave/encodings.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace tavmo::officesave {
namespace {

const codePage& page(std::string_view label) {
  const codePage* p = pageOf(label);
  EXPECT_NE(p, nullptr) << label;
  return *p;
}

std::vector<std::string> labels(const std::vector<const codePage*>& pages) {
  std::vector<std::string> out;
  for (const auto* p : pages) out.emplace_back(pageLabel(*p));
  return out;
}

TEST(EncodingLabel, AliasesAndRefusals) {
  struct Case {
    std::string_view name, label;
  };
  for (const Case& c : {Case{"  Latin1 ", "windows-1252"}, Case{"UTF-16", "utf-16le"}, Case{"utf-16be", "utf-16be"},
                        Case{"UTF8", "utf-8"}, Case{"iso-8859-9", "windows-1254"}, Case{"x-cp1257", "windows-1257"},
                        Case{"ascii", "windows-1252"}, Case{"windows-1251", "windows-1251"},
                        Case{"windows-1258", ""}, Case{"utf-32", ""}, Case{"koi8-r", ""}, Case{"", ""}}) {
    auto r = EncodingLabel(c.name);
    EXPECT_EQ(r.label, c.label) << c.name;
    EXPECT_EQ(r.ok, !c.label.empty()) << c.name;
  }
}

// The undefined high bytes of each page, as the published tables leave them:
// they decode to U+FFFD, nothing encodes to them, and no other high byte is
// a control character.
TEST(CodePages, UndefinedBytesAreExactlyThePublishedOnes) {
  const std::map<std::string, std::string> undefined{
      {"windows-1252", "\x81\x8D\x8F\x90\x9D"},
      {"windows-1254", "\x81\x8D\x8E\x8F\x90\x9D\x9E"},
      {"windows-1250", "\x81\x83\x88\x90\x98"},
      {"windows-1251", "\x98"},
      {"windows-1253", "\x81\x88\x8A\x8C\x8D\x8E\x8F\x90\x98\x9A\x9C\x9D\x9E\x9F\xAA\xD2\xFF"},
      {"windows-1257", "\x81\x83\x88\x8A\x8C\x90\x98\x9A\x9C\x9F\xA1\xA5"},
  };
  ASSERT_EQ(allPages().size(), 6u);
  for (const auto* p : allPages()) {
    const std::string& und = undefined.at(std::string(pageLabel(*p)));
    for (int b = 0x80; b <= 0xFF; ++b) {
      std::string one(1, static_cast<char>(b));
      std::string text = decodePage(one, *p);
      bool isUndefined = und.find(static_cast<char>(b)) != std::string::npos;
      EXPECT_EQ(text == "\xEF\xBF\xBD", isUndefined) << pageLabel(*p) << " byte " << b;
      if (isUndefined) continue;
      // Every defined byte encodes back to itself.
      auto e = encodePage(text, *p);
      EXPECT_TRUE(e.ok) << pageLabel(*p) << " byte " << b;
      EXPECT_EQ(e.bytes, one) << pageLabel(*p) << " byte " << b;
      unsigned char lead = static_cast<unsigned char>(text[0]);
      EXPECT_FALSE(text.size() == 2 && lead == 0xC2 && static_cast<unsigned char>(text[1]) < 0xA0)
          << pageLabel(*p) << " byte " << b << " decodes to a control character";
    }
  }
}

TEST(CodePages, EncodeNamesTheFirstCharacterItCannotWrite) {
  struct Case {
    std::string_view text, label;
    char32_t failed;  // 0: converts
  };
  for (const Case& c : {Case{"Grüße", "windows-1252", 0}, Case{"naïve €", "windows-1251", U'ï'},
                        Case{"ş", "windows-1252", U'ş'}, Case{"Ağır şey", "windows-1254", 0},
                        Case{"ok \xEF\xBF\xBD", "windows-1252", 0xFFFD}, Case{"bad \xFF byte", "windows-1252", 0xFFFD},
                        Case{"Привет", "windows-1251", 0}, Case{"€uro", "windows-1253", 0}}) {
    auto e = encodePage(c.text, page(c.label));
    EXPECT_EQ(e.ok, c.failed == 0) << c.text;
    EXPECT_EQ(e.failed, c.failed) << c.text;
    if (e.ok) {
      EXPECT_EQ(decodePage(e.bytes, page(c.label)), c.text);
    } else {
      EXPECT_TRUE(e.bytes.empty()) << c.text;
    }
  }
  EXPECT_EQ(decodePage("\x81", page("windows-1252")), "\xEF\xBF\xBD");
}

TEST(UTF16, RecognitionByMarkAndByZeros) {
  struct Case {
    std::string bytes, label;
    bool bom;
  };
  std::string asciiLE, asciiBE, both;
  for (char c : std::string("plain ascii text, long enough")) {
    asciiLE += c, asciiLE += '\0';
    asciiBE += '\0', asciiBE += c;
  }
  for (int i = 0; i < 40; ++i) both += (i % 3 == 0) ? std::string("\0a", 2) : (i % 3 == 1 ? std::string("a\0", 2) : "ab");
  std::string late(4100, 'x');
  late += asciiLE;
  for (const Case& c : {Case{"\xFF\xFE", "utf-16le", true}, Case{"\xFE\xFF" "abc", "utf-16be", true},
                        Case{"abc", "", false}, Case{asciiLE, "utf-16le", false}, Case{asciiBE, "utf-16be", false},
                        Case{both, "", false}, Case{late, "", false}}) {
    auto g = utf16Of(c.bytes);
    EXPECT_EQ(g.label, c.label) << c.bytes.size();
    EXPECT_EQ(g.bom, c.bom) << c.bytes.size();
  }
}

TEST(UTF16, DecodeAndEncode) {
  std::string text = "a€😀é";
  for (bool be : {false, true}) {
    std::string bytes = encodeUTF16(text, be);
    EXPECT_EQ(bytes.size(), 2u * 5);  // a, €, two units for the emoji, é
    EXPECT_EQ(decodeUTF16(bytes, be), text);
    EXPECT_EQ(decodeUTF16(bytes + "x", be), text) << "a trailing odd byte is dropped";
  }
  EXPECT_EQ(encodeUTF16("a", false), std::string("a\0", 2));
  EXPECT_EQ(encodeUTF16("a", true), std::string("\0a", 2));
  // A lone high surrogate, then a lone low one.
  EXPECT_EQ(decodeUTF16(std::string("\x00\xD8" "a\0", 4), false), "\xEF\xBF\xBD" "a");
  EXPECT_EQ(decodeUTF16(std::string("\x00\xDC", 2), false), "\xEF\xBF\xBD");
  EXPECT_EQ(decodeUTF16(std::string("\xFF\xFE", 2), false), "\xEF\xBB\xBF") << "a mark left in is U+FEFF";
}

TEST(DetectPage, PicksTheLanguagesPage) {
  struct Case {
    std::string bytes, label;
  };
  auto in = [](std::string_view text, std::string_view label) {
    auto e = encodePage(text, page(label));
    EXPECT_TRUE(e.ok) << text;
    return e.bytes;
  };
  for (const Case& c : {
           Case{"G\xFC\xE7l\xFC \xF0\xFD\xFE\n", "windows-1254"},
           Case{in("Le garçon était très déçu : à l'école, où il a reçu une note médiocre, le maître a grondé.",
                   "windows-1252"),
                "windows-1252"},
           Case{in("Ağaçların altında küçük bir kuş şarkı söylüyordu; çocuklar ışığı gördü.", "windows-1254"),
                "windows-1254"},
           Case{in("Zażółć gęślą jaźń, powiedział łagodnie świętujący człowiek.", "windows-1250"), "windows-1250"},
           Case{in("Съешь же ещё этих мягких французских булок, да выпей чаю.", "windows-1251"), "windows-1251"},
           Case{in("Ξεσκεπάζω την ψυχοφθόρα βδελυγμία και γράφω στο σχολείο μου.", "windows-1253"), "windows-1253"},
           Case{in("Įlinkdama fechtuotojo špaga sublykčiojusi pragręžė apvalų arbūzą.", "windows-1257"),
                "windows-1257"},
       }) {
    EXPECT_EQ(detectPage(c.bytes), c.label) << c.bytes;
  }
  // A byte read alike in every page: ties go to the earlier page.
  EXPECT_EQ(detectPage("caf\xE9"), "windows-1252");
}

// Cyrillic words read in a Latin page become runs of accented letters with
// no ASCII letter, and each such run of three or more loses 2 per letter
// at its end; read in windows-1251 the same letters earn 1 each.
TEST(DetectPage, WordShapeScores) {
  auto bytes = encodePage("да мир книга", page("windows-1251")).bytes;  // words of 2, 3 and 5 letters
  EXPECT_EQ(pageScore(bytes, page("windows-1251")), 10);
  // In windows-1252 every byte is a letter: +1 each, then -6 and -10 at the
  // ends of the two longer words.
  EXPECT_EQ(pageScore(bytes, page("windows-1252")), 10 - 6 - 10);
  // An ASCII letter beside a letter of a non-Latin page costs 2.
  EXPECT_EQ(pageScore("a" + encodePage("д", page("windows-1251")).bytes, page("windows-1251")), -2);
}

// The one-pass scores of detection are pageScore of every page, for texts
// of every page and for random bytes.
TEST(DetectPage, OnePassScoresAreEachPagesScore) {
  std::vector<std::string> samples = {"", "plain ascii only", "\x81\x8D\x90 x\x9D", "caf\xE9 na\xEFve \xA9 \xB0" "C"};
  for (const auto& [text, label] : std::vector<std::pair<std::string, std::string>>{
           {"Ağır şey, çok güzel; ışık.", "windows-1254"}, {"Съешь же ещё этих булок.", "windows-1251"},
           {"Ξεσκεπάζω την ψυχοφθόρα.", "windows-1253"}, {"Zażółć gęślą jaźń.", "windows-1250"}}) {
    samples.push_back(encodePage(text, page(label)).bytes);
  }
  uint32_t seed = 12345;
  for (int k = 0; k < 200; ++k) {
    std::string r;
    for (int i = 0; i < 1 + k * 3; ++i) {
      seed = seed * 1103515245 + 12345;
      // Mostly letters and spaces, a third high bytes.
      unsigned v = (seed >> 16) % 3 == 0 ? 0x80 + (seed >> 8) % 128 : " abcXYZ.,9"[(seed >> 8) % 10];
      r.push_back(static_cast<char>(v));
    }
    samples.push_back(r);
  }
  for (const auto& s : samples) {
    std::vector<int64_t> each;
    for (const auto* p : allPages()) each.push_back(pageScore(s, *p));
    EXPECT_EQ(pageScores(s), each) << s;
  }
}

TEST(AlikePages, PagesThatReadTheFileTheSame) {
  EXPECT_EQ(labels(alikePages("caf\xE9", page("windows-1252"))),
            (std::vector<std::string>{"windows-1252", "windows-1254", "windows-1250", "windows-1257"}));
  EXPECT_EQ(labels(alikePages("plain", page("windows-1251"))),
            (std::vector<std::string>{"windows-1251", "windows-1252", "windows-1254", "windows-1250", "windows-1253",
                                      "windows-1257"}));
  // ð in windows-1252 is ğ in windows-1254.
  auto withEth = labels(alikePages("\xF0", page("windows-1252")));
  EXPECT_EQ(std::count(withEth.begin(), withEth.end(), "windows-1254"), 0);
  EXPECT_EQ(withEth.front(), "windows-1252");
}

}  // namespace
}  // namespace tavmo::officesave

#include "content/officesave/canon.h"

#include <gtest/gtest.h>

#include <string>

namespace tavmo::officesave {
namespace {

// Stored value, saved value, drop tabs, same.
struct SameCase {
  std::string stored, saved;
  bool dropTabs, same;
};

TEST(CSVSame, RespellingsOfTheEditorAreTheSameValue) {
  std::string longText(40000, 'a');
  std::string twentyNines(20, '9');
  for (const SameCase& c : std::vector<SameCase>{
           {"007", "7", true, true},
           {" 42 ", "42", true, true},
           {"42  ", "42", true, false},  // only one trailing space goes
           {"+5", "5", true, true},
           {" 12", "12", true, true},
           {"0x1F", "31", true, true},
           {"1234567890123456789", "1.2345678901234568e+18", true, true},
           {twentyNines, "-9.2233720368547758e+18", true, true},
           {"007.50", "7.50", true, true},
           {"-.5", "-0.5", true, true},
           {".25", ".00", true, true},
           {"2024-03-05", "3/5/2024", true, true},
           {"2024-03-05", "5.03.2024", true, true},
           {"05/03/2024", "5/3/2024", true, true},
           {"05/03/1899", "5/3/1899", true, false},  // years before 1900 only byte for byte
           {"31/02/2024", "2/31/2024", true, false},
           {"true", "TRUE", true, true},
           {"false", "FALSE", true, true},
           {"True", "TRUE", true, false},
           {"1,5", "1.5", true, false},
           {"7", "8", true, false},
           {"a\tb", "ab", true, true},   // tabs dropped under a non-TAB delimiter
           {"a\tb", "ab", false, false},  // not under TAB
           {longText, longText.substr(0, 32767), true, true},
           {longText + "\t", longText.substr(0, 32767), true, true},
           {"", "0", true, false},
           {"same", "same", false, true},
       }) {
    EXPECT_EQ(csvSame(c.stored, c.saved, c.dropTabs), c.same) << c.stored.substr(0, 40) << " / " << c.saved.substr(0, 40);
  }
}

TEST(CSVCanon, RespellingsShareOneForm) {
  struct Case {
    std::string value, canon;
  };
  std::string buf;
  for (const Case& c : {Case{"007", "n:7"}, Case{"7", "n:7"}, Case{"7.50", "n:7.50"}, Case{"2024-03-05", "d:3,5,2024"},
                        Case{"05/03/2024", "d:3,5,2024"}, Case{"3/5/2024", "d:3,5,2024"}, Case{"5.03.2024", "d:3,5,2024"},
                        Case{"True", "TRUE"}, Case{"false", "FALSE"}, Case{".25", ".00"}, Case{"-.5", "n:-0.5"},
                        Case{"99999999999999999999", "-9.2233720368547758e+18"},
                        Case{"1.2345678901234568e+18", "n:1.2345678901234568e+18"},
                        Case{"1234567890123456789", "n:1.2345678901234568e+18"}, Case{"a\tb", "ab"},
                        Case{"line\r\nend", "line\nend"}, Case{"plain", "plain"}, Case{"", ""}}) {
    buf.clear();
    EXPECT_EQ(csvCanon(buf, c.value, true), c.canon) << c.value;
  }
  // A value left as it is comes back as itself.
  std::string v = "plain";
  buf.clear();
  EXPECT_EQ(csvCanon(buf, v, true).data(), v.data());
}

TEST(CSVNumbers, Shapes) {
  struct Case {
    std::string value;
    bool comma, thousands, point;
  };
  for (const Case& c : {Case{"12,5", true, false, false}, Case{"1234,567", true, false, false},
                        Case{"-0,75", true, false, false}, Case{"1.234,56", true, false, false},
                        Case{"1,234", false, false, false}, Case{",5", false, false, false},
                        Case{"1,234,567", false, true, false}, Case{"3.14", false, false, true},
                        Case{".5", false, false, true}, Case{"1e5", false, false, true}, Case{"5", false, false, false},
                        Case{"-2.5E-3", false, false, true}}) {
    EXPECT_EQ(csvCommaNumber(c.value), c.comma) << c.value;
    EXPECT_EQ(csvThousands(c.value), c.thousands) << c.value;
    EXPECT_EQ(csvPointNumber(c.value), c.point) << c.value;
  }
  struct Comma {
    std::string saved, want;
    bool ok;
  };
  for (const Comma& c : {Comma{"5.75", "5,75", true}, Comma{"-0.5", "-0,5", true},
                         Comma{"3.1400000000000001", "3,14", true}, Comma{"+5.75", "", false}, Comma{".5", "", false},
                         Comma{"123456789012345678.5", "", false}}) {
    std::string buf;
    EXPECT_EQ(appendCSVCommaDecimal(buf, c.saved), c.ok) << c.saved;
    EXPECT_EQ(buf, c.want) << c.saved;
  }
}

TEST(CSVNumbers, WholeNumbersAndDates) {
  auto w = csvWhole("-9223372036854775808");
  EXPECT_TRUE(w.tooLarge);
  w = csvWhole("  -0x10 ");
  EXPECT_TRUE(w.whole);
  EXPECT_EQ(w.value, -16);
  EXPECT_FALSE(csvWhole("0xFFFFFFFFFFFFFFFF").whole) << "a negative int64 is no whole number";
  EXPECT_FALSE(csvHex("12345678901234567").ok);
  EXPECT_TRUE(csvHex("0000000000000000001").ok) << "leading zeros do not count";
  std::string buf;
  appendCSVWhole(buf, 9007199254740993);  // 2^53 + 1
  EXPECT_EQ(buf, "9007199254740992");
  buf.clear();
  appendCSVWhole(buf, INT64_MAX);
  EXPECT_EQ(buf, "-9.2233720368547758e+18");
  buf.clear();
  EXPECT_TRUE(appendCSVDecimal(buf, "1.12345678"));
  EXPECT_EQ(buf, "1.12345700");
  EXPECT_TRUE(csvWholeDouble("1.5e+3").ok);
  EXPECT_FALSE(csvWholeDouble("1.55e+0").ok) << "not whole";
  EXPECT_FALSE(csvWholeDouble("1e+3").ok) << "no point";

  buf.clear();
  appendCSVDateEN(buf, 3, 5, 2024);
  EXPECT_EQ(buf, "3/5/2024");
  buf.clear();
  appendCSVDateTR(buf, 5, 3, 2024);
  EXPECT_EQ(buf, "5.03.2024");
  buf.clear();
  appendCSVDateEN(buf, 2, 29, 2023);
  EXPECT_EQ(buf, "") << "no 29 February in 2023";
  auto d = csvReadDate("29.02.2000");
  ASSERT_TRUE(d.ok);
  EXPECT_TRUE(d.date.real());
  EXPECT_FALSE(csvReadDate("29.02.1900").date.real());
  EXPECT_FALSE(csvReadDate("1/2/24").ok);
  EXPECT_FALSE(csvReadDate("1-2/2024").ok);
}

TEST(CSVSameRecord, MissingFieldsCountAsEmpty) {
  std::vector<csvField> a{{"007", "007"}, {"x", "x"}}, b{{"7", "7"}, {"x", "x"}, {"", ""}}, c{{"7", "7"}};
  EXPECT_TRUE(csvSameRecord(a, b, true));
  EXPECT_FALSE(csvSameRecord(a, c, true));
}

}  // namespace
}  // namespace tavmo::officesave

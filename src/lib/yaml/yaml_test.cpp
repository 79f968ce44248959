#include "lib/yaml/yaml.h"

#include <gtest/gtest.h>

namespace tavmo::yaml {
namespace {

TEST(YamlParse, TreeKeepsOrderQuotingAndLines) {
  auto doc = Parse("zeta: 1\nalpha:\n  - a\n  - \"007\"\nmid: 'x'\nempty:\n");
  ASSERT_TRUE(doc) << doc.error().message();
  ASSERT_TRUE(doc->IsMap());
  ASSERT_EQ(doc->entries.size(), 4u);
  EXPECT_EQ(doc->entries[0].first, "zeta");
  EXPECT_EQ(doc->entries[1].first, "alpha");
  EXPECT_EQ(doc->entries[2].first, "mid");
  EXPECT_EQ(doc->entries[3].first, "empty");

  const Node* zeta = doc->Find("zeta");
  ASSERT_NE(zeta, nullptr);
  EXPECT_EQ(zeta->scalar, "1");
  EXPECT_FALSE(zeta->quoted);
  EXPECT_EQ(zeta->mark.line, 1);
  EXPECT_EQ(zeta->mark.column, 7);

  const Node* alpha = doc->Find("alpha");
  ASSERT_TRUE(alpha->IsSequence());
  ASSERT_EQ(alpha->items.size(), 2u);
  EXPECT_TRUE(alpha->items[1].quoted);
  EXPECT_EQ(alpha->items[1].scalar, "007");
  EXPECT_EQ(alpha->items[1].mark.line, 4);
  EXPECT_TRUE(doc->Find("mid")->quoted);
  EXPECT_TRUE(doc->Find("empty")->IsNull());
  EXPECT_EQ(doc->Find("missing"), nullptr);
}

TEST(YamlParse, EmptyDocumentIsNull) {
  auto doc = Parse("");
  ASSERT_TRUE(doc);
  EXPECT_TRUE(doc->IsNull());
}

TEST(YamlParse, ErrorsNameTheLine) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"a: 1\nb: [1, 2\n", "yaml: line 3"},
      {"a: 1\nb:\n  c: 1\n  c: 2\n", "yaml: line 4: mapping key \"c\" already defined"},
      {"a: 1\n\tb: 2\n", "yaml: line 2"},
  };
  for (const auto& c : cases) {
    auto doc = Parse(c.text);
    ASSERT_FALSE(doc) << c.text;
    EXPECT_TRUE(doc.error().message().starts_with(c.want)) << doc.error().message();
  }
}

TEST(YamlParse, AliasBombIsRefused) {
  std::string text = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  char prev = 'a';
  for (char c = 'b'; c <= 'h'; ++c) {
    text += fmt::format("{}: &{} [*{}, *{}, *{}, *{}, *{}, *{}, *{}, *{}, *{}, *{}]\n", c, c, prev, prev, prev, prev,
                        prev, prev, prev, prev, prev, prev);
    prev = c;
  }
  auto doc = Parse(text);
  ASSERT_FALSE(doc);
  EXPECT_NE(doc.error().message().find("more than"), std::string::npos) << doc.error().message();
}

TEST(YamlScalars, TypedReaders) {
  auto doc = Parse(
      "i: 42\nneg: -7\nhex: 0x1f\nf: 1.5\nwhole: 1e3\nt: true\ny: yes\nq: \"42\"\ns: hello\nl: [a, 'b']\n"
      "m: {k: v}\nbig: 99999999999999999999\n");
  ASSERT_TRUE(doc) << doc.error().message();
  auto at = [&](const char* k) -> const Node& { return *doc->Find(k); };

  EXPECT_EQ(*AsInt(at("i")), 42);
  EXPECT_EQ(*AsInt(at("neg")), -7);
  EXPECT_EQ(*AsInt(at("hex")), 31);
  EXPECT_EQ(*AsInt(at("whole")), 1000);
  EXPECT_DOUBLE_EQ(*AsFloat(at("f")), 1.5);
  EXPECT_TRUE(*AsBool(at("t")));
  EXPECT_TRUE(*AsBool(at("y")));
  EXPECT_EQ(*AsString(at("i")), "42");
  EXPECT_EQ(*AsString(at("s")), "hello");
  EXPECT_EQ(*AsStringList(at("l")), (std::vector<std::string>{"a", "b"}));

  EXPECT_EQ(Resolve(at("i")), ScalarType::kInt);
  EXPECT_EQ(Resolve(at("f")), ScalarType::kFloat);
  EXPECT_EQ(Resolve(at("t")), ScalarType::kBool);
  EXPECT_EQ(Resolve(at("q")), ScalarType::kString);
  EXPECT_EQ(Resolve(at("s")), ScalarType::kString);

  // Quoted numbers are text, and mismatches name the line.
  auto qi = AsInt(at("q"));
  ASSERT_FALSE(qi);
  EXPECT_EQ(qi.error().message(), "line 8: cannot read text \"42\" as a whole number");
  EXPECT_FALSE(AsInt(at("f")));
  EXPECT_FALSE(AsInt(at("big")));
  EXPECT_FALSE(AsBool(at("s")));
  auto ml = AsString(at("m"));
  ASSERT_FALSE(ml);
  EXPECT_EQ(ml.error().message(), "line 11: cannot read a mapping as text");
  EXPECT_FALSE(AsStringList(at("s")));
}

}  // namespace
}  // namespace tavmo::yaml

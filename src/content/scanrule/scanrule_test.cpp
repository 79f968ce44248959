#include "content/scanrule/scanrule.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tavmo::scanrule {
namespace {

Rule scanruleOf(const nlohmann::json& v) {
  auto r = Parse(v);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? *r : Rule{};
}

InvalidError scanruleFailure(const nlohmann::json& v) {
  auto r = Parse(v);
  EXPECT_FALSE(r.has_value()) << v.dump();
  if (r) return {};
  EXPECT_TRUE(base::Is(r.error(), kErrInvalid));
  const InvalidError* e = AsInvalid(r.error());
  EXPECT_NE(e, nullptr);
  return e ? *e : InvalidError{};
}

TEST(ScanRuleParse, AbsentBlankAndCommentsGiveEmptyOrBareRules) {
  for (const auto& cfg : {nlohmann::json::object(), nlohmann::json{{"scan_exclude", "  \n "}},
                          nlohmann::json{{"scan_exclude", nullptr}}}) {
    auto r = FromConfig(cfg);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->Empty());
    EXPECT_FALSE(r->Excluded("a/node_modules"));
    EXPECT_TRUE(r->Skips(".thumbs/x"));
    EXPECT_TRUE(r->Skips("a/.versions/1"));
    EXPECT_FALSE(r->Skips(".tavmo-open/x"));
    EXPECT_TRUE(r->Skips("a/.tavmo-upload-9f00c1.part"));
    EXPECT_FALSE(r->Skips(".tavmo-upload-9f00c1.part/x"));
  }
  Rule r = scanruleOf("# comment\n  node_modules  \r\nbuild\r\n\n a\rb ");
  EXPECT_EQ(r.Patterns(), (std::vector<std::string>{"node_modules", "build", "a\rb"}));
  EXPECT_EQ(scanruleOf(nlohmann::json::array({" x ", "#y"})).Patterns(), std::vector<std::string>{"x"});
}

TEST(ScanRuleParse, RefusesBadValuesAndLines) {
  struct Case {
    nlohmann::json value;
    std::string problem, pattern, detail;
  };
  std::vector<Case> cases = {
      {nlohmann::json::array({"a", 5}), "syntax", "5", "every entry of scan_exclude must be a string"},
      {5, "syntax", "5", "scan_exclude must be text, one pattern per line"},
      {nlohmann::json::object(), "syntax", "{}", "scan_exclude must be text, one pattern per line"},
      {"/", "syntax", "/", "names no path"},
      {"./", "syntax", "./", "names no path"},
      {".", "syntax", ".", "names no path"},
      {"//", "syntax", "//", "names no path"},
      {"a/../b", "syntax", "a/../b", "\"..\" cannot be part of a pattern"},
      {"!keep", "syntax", "!keep", "\"!\" (re-including a path) is not supported"},
      {std::string("a\0b", 3), "syntax", std::string("a\0b", 3), "contains a NUL byte"},
      {"[abc", "syntax", "[abc", "not a valid glob (syntax error in pattern)"},
      {"[]", "syntax", "[]", "not a valid glob (syntax error in pattern)"},
      {"[z-a]x", "syntax", "[z-a]x", "not a valid glob (syntax error in pattern)"},
      {"ab\\", "syntax", "ab\\", "not a valid glob (syntax error in pattern)"},
      {"*", "everything", "*", "it would exclude everything on the storage"},
      {"**", "everything", "**", "it would exclude everything on the storage"},
      {"/*", "everything", "/*", "it would exclude everything on the storage"},
      {"/**", "everything", "/**", "it would exclude everything on the storage"},
      {"?*", "everything", "?*", "it would exclude everything on the storage"},
      {"[!.]*", "everything", "[!.]*", "it would exclude everything on the storage"},
      {std::string(513, 'a'), "limit", std::string(513, 'a'), "longer than 512 characters"},
  };
  for (const auto& c : cases) {
    InvalidError e = scanruleFailure(c.value);
    EXPECT_EQ(e.Problem, c.problem) << c.value.dump();
    EXPECT_EQ(e.Pattern, c.pattern) << c.value.dump();
    EXPECT_EQ(e.Detail, c.detail) << c.value.dump();
  }
  EXPECT_EQ(scanruleFailure("a\"b\n*").Error(), "invalid scan exclusion \"*\": it would exclude everything on the storage");
  EXPECT_EQ(scanruleFailure("[\n").Error(), "invalid scan exclusion \"[\": not a valid glob (syntax error in pattern)");
  for (const char* ok : {"*.*", "?", "a\\*b"}) EXPECT_TRUE(Parse(ok).has_value()) << ok;
  EXPECT_TRUE(Parse(std::string(512, 'a')).has_value());
}

TEST(ScanRuleParse, PatternLimit) {
  nlohmann::json list = nlohmann::json::array();
  for (int i = 0; i < 200; ++i) list.push_back("p" + std::to_string(i));
  EXPECT_EQ(scanruleOf(list).Patterns().size(), 200u);
  list.push_back("# comments do not count");
  EXPECT_TRUE(Parse(list).has_value());
  list.push_back("p200");
  InvalidError e = scanruleFailure(list);
  EXPECT_EQ(e.Problem, "limit");
  EXPECT_EQ(e.Error(), "invalid scan exclusion: at most 200 patterns");
}

TEST(ScanRuleMatch, ExcludedAndSkips) {
  struct Case {
    std::string pattern, path;
    bool excluded;
  };
  std::vector<Case> cases = {
      {"node_modules", "node_modules", true},
      {"node_modules", "/web/app/node_modules/left-pad/index.js", true},
      {"node_modules", "web\\node_modules\\x", true},
      {"node_modules", "web/node_modules2", false},
      {"b", "/a/b/c.txt", true},
      {"b", "a/b", true},
      {"b", "a/bb", false},
      {"/build", "build/out.o", true},
      {"./build", "build", true},
      {"/build", "src/build", false},
      {"cache/tmp", "cache/tmp/x", true},
      {"cache/tmp", "a/cache/tmp", false},
      {"**/logs/*.log", "a/b/logs/x.log", true},
      {"**/logs/*.log", "logs/x.log", true},
      {"**/logs/*.log", "logs/sub/x.txt", false},
      {"photos/**", "photos", true},
      {"photos/**", "photos/2024/a.jpg", true},
      {"photos/**", "other/photos", false},
      {"logs/", "x/logs", true},
      {"[!.]*.tmp", "a/b.tmp", true},
      {"[!.]*.tmp", "a/.b.tmp", false},
      {"?.txt", "d/\xc3\xa9.txt", true},
      {"[a-c]x", "bx", true},
      {"[^a-c]x", "bx", false},
      {"a\\*b", "a*b", true},
      {"a\\*b", "axb", false},
      {"*.json", ".tavmo-e2e.json", false},
      {"*.json", "x/.tavmo-e2e.json", false},
      {"*.json", "x/y.json", true},
      {"*.json", ".thumbs/x.json", false},
      {"x", ".tavmo-open/x", false},
      {"*.*", "a/.keepdir", false},
      {"a", "", false},
      {"a", "/", false},
      {"a", ".", false},
      {"a", "b/../a/c", true},
      {"*a*a*a*a*a*a*a*b", std::string(200, 'a'), false},
  };
  for (const auto& c : cases) {
    Rule r = scanruleOf(c.pattern);
    EXPECT_EQ(r.Excluded(c.path), c.excluded) << c.pattern << " vs " << c.path;
  }
  Rule r = scanruleOf("x");
  EXPECT_TRUE(r.Skips(".thumbs/x"));
  EXPECT_TRUE(r.Skips("a/.versions/1"));
  EXPECT_TRUE(r.Skips("file:///.tavmo-trash/1"));
  EXPECT_FALSE(r.Skips(".tavmo-open/x"));
  EXPECT_TRUE(r.Skips("a/x/y"));
  EXPECT_FALSE(r.Skips("a/y"));
}

}  // namespace
}  // namespace tavmo::scanrule

#include "access/tokenperm/tokenperm.h"

#include <gtest/gtest.h>

#include "catalogue/model/accounts.h"

namespace tavmo::tokenperm {
namespace {

TEST(TokenPermLevels, ParseAndCover) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  } parses[] = {{"none", "none"}, {" Read ", "read"}, {"rw", "rw"}, {"WRITE", "rw"}, {"admin", std::nullopt}, {"", std::nullopt}};
  for (const auto& c : parses) EXPECT_EQ(ParseLevel(c.text), c.want) << c.text;

  struct Cover {
    std::string have, want;
    bool ok;
  } covers[] = {
      {"rw", "rw", true},    {"read", "rw", false},  {"none", "rw", false},  {"rw", "read", true},
      {"read", "read", true}, {"none", "read", false}, {"bogus", "read", false}, {"none", "none", true},
      {"none", "other", true},
  };
  for (const auto& c : covers) EXPECT_EQ(Covers(c.have, c.want), c.ok) << c.have << " for " << c.want;
}

TEST(TokenPermLevels, LevelOfAListTable) {
  struct Case {
    std::string scopes, key, want;
  } cases[] = {
      {"read,write", "comments", "read"},
      {"", "comments", "none"},
      {"   ", "comments", "none"},
      {"read,comments:rw", "comments", "rw"},
      {"read,comments: write", "comments", "rw"},
      {"read,comments:RW", "comments", "rw"},
      {"read,COMMENTS:rw", "comments", "read"},
      {"read,comments:read,comments:rw", "comments", "read"},
      {"read,comments:none", "comments", "read"},
      {"read,comments:bogus", "comments", "read"},
      {"read,comments:rw", "tags", "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(LevelIn(c.scopes, c.key), c.want) << c.scopes << " / " << c.key;
  EXPECT_EQ(LevelsIn("read,comments:rw"), (std::map<std::string, std::string>{{"comments", "rw"}}));
  // The token record reads levels through the catalogue.
  model::APIToken t;
  t.Scopes = "read, comments:rw";
  EXPECT_EQ(t.PermLevel(Levels(), "comments"), "rw");
  EXPECT_EQ(t.WithPermissions(Levels()).Permissions.at("comments"), "rw");
}

TEST(TokenPermLevels, Entries) {
  auto ok = ParseEntry(" comments:rw ");
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->IsEntry);
  EXPECT_EQ(ok->Level, "rw");
  for (std::string not_entry : {"read", "root:docs://a", ":rw", "tags:rw", "Comments:rw"}) {
    auto e = ParseEntry(not_entry);
    ASSERT_TRUE(e) << not_entry;
    EXPECT_FALSE(e->IsEntry) << not_entry;
  }
  for (std::string bad : {"comments:none", "comments:max"}) {
    auto e = ParseEntry(bad);
    ASSERT_FALSE(e) << bad;
    const LevelError* le = base::As<LevelError>(e.error());
    ASSERT_NE(le, nullptr);
    EXPECT_EQ(le->Key, "comments");
    EXPECT_EQ(e.error().message(),
              "permission \"comments\" has no level \"" + bad.substr(9) + "\" (valid: read, rw)");
  }
}

TEST(TokenPermLevels, Replace) {
  struct Case {
    std::string scopes;
    std::map<std::string, std::string> levels;
    std::string want;
  } cases[] = {
      {"read,write,comments:rw", {{"comments", "read"}}, "read,write"},
      {"read", {{"comments", "rw"}}, "read,comments:rw"},
      {"read,root:docs://team,comments:rw,write", {}, "read,root:docs://team,write,comments:rw"},
      {" read , ,comments:bogus", {{"tags", "rw"}}, "read"},
      {"read", {{"comments", "none"}}, "read"},
  };
  for (const auto& c : cases) EXPECT_EQ(Replace(c.scopes, c.levels), c.want) << c.scopes;
}

}  // namespace
}  // namespace tavmo::tokenperm

#include "access/perm/catalogue.h"

#include <gtest/gtest.h>

#include "access/perm/conditions.h"

namespace tavmo::perm {
namespace {

TEST(Catalogue, RowsAndDerivedSets) {
  ASSERT_EQ(All().size(), 30u);
  EXPECT_EQ(All()[7].Key, "files.encrypt");
  EXPECT_EQ(All()[29].Key, "admin.full");
  EXPECT_EQ(folderScoped().Len(), 10);
  EXPECT_EQ(viewerHoldable().Len(), 19);
  EXPECT_EQ(roleHoldable().Len(), 29);
  EXPECT_EQ(nonAdminSet().Len(), 24);
  EXPECT_EQ(viewerCappedSet().Len(), 10);
  EXPECT_EQ(viewerDefault().Len(), 14);
  EXPECT_EQ(baselineCatalogue().size(), 28u);
  EXPECT_TRUE(Conditionable("share.upload_links"));
  EXPECT_FALSE(Conditionable("files.tag"));
}

TEST(Catalogue, SetOpsIgnoreUnknownKeys) {
  Set s = Of({"files.tag"});
  for (const char* k : {"app.x.y", "nope", ""}) {
    EXPECT_FALSE(s.Has(k)) << k;
    EXPECT_EQ(s.With(k), s);
    EXPECT_EQ(s.Without(k), s);
  }
  EXPECT_TRUE(Set().Strings().empty());
  EXPECT_EQ(FromStrings({"files.move", "x.future", "files.download"}).Strings(),
            (std::vector<std::string>{"files.download", "files.move"}));
}

TEST(Catalogue, PresetsAndRoleSet) {
  EXPECT_EQ(MatchPreset(allSet()), "full_admin");
  EXPECT_EQ(MatchPreset(userDefault()), "standard");
  EXPECT_EQ(MatchPreset(viewerDefault()), "read_only");
  EXPECT_EQ(MatchPreset(userDefault().Without("files.tag")), "");
  model::PermissionRule r;
  r.Permissions = std::vector<std::string>{"admin.full", "files.download"};
  EXPECT_EQ(RoleSet(r), Of({"files.download"}));
}

TEST(Catalogue, HolderRole) {
  struct Case {
    std::vector<std::string> perms;
    std::map<std::string, std::string> effects;
    std::vector<std::string> paths;
    std::string want;
  } cases[] = {
      {{"files.download", "ai.use"}, {}, {}, "viewer"},
      {{"share.links"}, {}, {}, "user"},
      {{"files.download"}, {{"files.create", "allow"}}, {"Projects"}, "user"},
      {{"files.download"}, {{"files.create", "allow"}}, {}, "viewer"},
      {{"files.download"}, {{"files.create", "deny"}}, {"Projects"}, "viewer"},
  };
  for (const auto& c : cases) {
    model::PermissionRule r;
    r.Permissions = c.perms;
    r.Effects = c.effects;
    r.Conditions.Paths = c.paths;
    EXPECT_EQ(RoleHolder(&r), c.want);
  }
  EXPECT_EQ(RoleHolder(nullptr), "viewer");
  // The preview cleans conditions first: blank paths are no condition.
  model::PermissionRule blank;
  blank.Effects = std::map<std::string, std::string>{{"files.create", "allow"}};
  blank.Conditions.Paths = {"  ", "/"};
  EXPECT_EQ(PreviewHolderRole(blank), "viewer");
  EXPECT_EQ(blank.Conditions.Paths.size(), 2u);
  blank.Conditions.Paths = {"\\Projects\\"};
  EXPECT_EQ(PreviewHolderRole(blank), "user");
}

TEST(Catalogue, RelocateNeeds) {
  using V = std::vector<Perm>;
  EXPECT_EQ(RelocateNeeds(1, "a/b.txt", 1, "a/c.txt"), V{"files.rename"});
  EXPECT_EQ(RelocateNeeds(1, "a/b.txt", 1, "c/b.txt"), V{"files.move"});
  EXPECT_EQ(RelocateNeeds(1, "a/b.txt", 2, "a/b.txt"), V{"files.move"});
  EXPECT_EQ(RelocateNeeds(1, "a/b.txt", 1, "c/d.txt"), (V{"files.move", "files.rename"}));
  EXPECT_EQ(RelocateNeeds(1, "a/b.txt", 1, "/a//b.txt/"), V{"files.rename"});
}

TEST(Catalogue, BadCataloguesAreRefused) {
  std::vector<Def> big(65);
  for (int i = 0; i < 65; ++i) big[i].Key = "k" + std::to_string(i);
  EXPECT_EQ(checkCatalogue(big), "perm: catalogue outgrew Set's uint64");
  std::vector<Def> dup = All();
  dup.push_back(dup[3]);
  EXPECT_EQ(checkCatalogue(dup), "perm: duplicate key files.rename");
  EXPECT_EQ(checkCatalogue(All()), "");
}

TEST(Catalogue, AppKeys) {
  EXPECT_TRUE(IsAppKey("app.notes.edit"));
  EXPECT_TRUE(IsAppKey(AppKey("a-1", "b_2")));
  EXPECT_FALSE(IsAppKey("app.Notes.edit"));
  EXPECT_FALSE(IsAppKey("app._x.y"));
  EXPECT_FALSE(IsAppKey("app.x"));
  EXPECT_FALSE(IsAppKey("app." + std::string(65, 'a') + ".y"));
}

TEST(Conditions, PathPatterns) {
  struct Case {
    const char* pattern;
    const char* path;
    bool want;
  } cases[] = {
      {"Projects", "Projects/a/b.txt", true},
      {"Projects", "Projects", true},
      {"Projects", "Other/x.txt", false},
      {"Projects/*/reports", "Projects/2024/reports/x.txt", true},
      {"Projects/*/reports", "Projects/reports", false},
      {"**/tmp", "tmp", true},
      {"**/tmp", "a/tmp", true},
      {"**/tmp", "a/b/tmp/c.txt", true},
      {"**/tmp", "a/tmpx", false},
      {"**", "", true},
      {"**", "x/y", true},
      {"a?c", "abc", true},
      {"[a-c]x", "bx", true},
      {"[^a-c]x", "bx", false},
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"a[", "a[", false},
      {"P*", "p", false},
  };
  for (const auto& c : cases) EXPECT_EQ(pathPatternMatch(c.pattern, c.path), c.want) << c.pattern << " " << c.path;
}

TEST(Conditions, Normalize) {
  model::PermissionRule r;
  r.Conditions.StorageIDs = {3, 3, 1};
  r.Conditions.Paths = {" \\Projects\\2024\\ ", "Projects/2024", ""};
  ASSERT_TRUE(normalizeConditions(r));
  EXPECT_EQ(r.Conditions.StorageIDs, (std::vector<int64_t>{3, 1}));
  EXPECT_EQ(r.Conditions.Paths, std::vector<std::string>{"Projects/2024"});
  for (const char* bad : {"a/../b", "a//b", "a/[b"}) {
    model::PermissionRule b;
    b.Conditions.Paths = {bad};
    auto st = normalizeConditions(b);
    ASSERT_FALSE(st) << bad;
    EXPECT_TRUE(base::Is(st.error(), ErrPermInvalid));
  }
  model::PermissionRule tag;
  tag.Conditions.Paths = {"x"};
  tag.Effects = std::map<std::string, std::string>{{"files.tag", "allow"}};
  auto st = normalizeConditions(tag);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "perm: invalid: \"files.tag\" cannot differ by folder; only file actions and links can");
  model::PermissionRule zero;
  zero.Conditions.StorageIDs = {0};
  EXPECT_FALSE(normalizeConditions(zero));
}

}  // namespace
}  // namespace tavmo::perm

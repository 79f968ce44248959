#include "access/perm/rolelists.h"

#include <gtest/gtest.h>

#include "access/perm/conditions.h"
#include "access/perm/loader.h"
#include "access/perm/permtest_fixture.h"

namespace tavmo::perm {
namespace {

class RoleListsTest : public PermStoreTest {};

TEST_F(RoleListsTest, LoadsStoredListsAndDefaults) {
  auto viewer = LoadRoleBase(ctx, *store, "viewer");
  ASSERT_TRUE(viewer) << viewer.error().message();
  EXPECT_EQ(*viewer, viewerDefault());
  EXPECT_EQ(viewer->Len(), 14);
  auto user = LoadDefaults(ctx, *store);
  ASSERT_TRUE(user);
  EXPECT_EQ(*user, nonAdminSet());

  PutSetting("permissions.viewer_defaults", R"(["files.create","files.tag"])");
  EXPECT_EQ(LoadRoleBase(ctx, *store, "viewer")->Strings(), std::vector<std::string>{"files.tag"});
  PutSetting("permissions.defaults", R"(["files.download","admin.full","x.future"])");
  EXPECT_EQ(LoadRoleBase(ctx, *store, "user")->Strings(), std::vector<std::string>{"files.download"});

  PutSetting("permissions.defaults", R"({"files.download":true})");
  auto bad = LoadDefaults(ctx, *store);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "perm: defaults: permissions.defaults: not a JSON array of texts");
  auto other = LoadRoleBase(ctx, *store, "admin");
  ASSERT_FALSE(other);
  EXPECT_TRUE(base::Is(other.error(), ErrPermInvalid));
}

TEST_F(RoleListsTest, SaveKeepsForeignKeysAndCatalogueOrder) {
  PutSetting("permissions.defaults", R"(["files.download","admin.full","x.future","app.notes.edit","x.future"])");
  uint64_t g = Generation();
  auto st = SaveRoleBase(ctx, *store, "user", Of({"share.links", "files.tag"}));
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(SettingText("permissions.defaults"), R"(["files.tag","share.links","x.future"])");
  EXPECT_GT(Generation(), g);
  auto foreign = StoredForeign(ctx, *store, "user");
  ASSERT_TRUE(foreign);
  EXPECT_EQ(*foreign, std::vector<std::string>{"x.future"});
}

TEST_F(RoleListsTest, ValidationRefusals) {
  struct Case {
    std::string role;
    Set set;
    std::string message;  // "" passes
  } cases[] = {
      {"viewer", Of({"files.download", "share.links"}), "perm: invalid: a viewer can never hold [share.links]"},
      {"viewer", Of({"share.links", "files.create"}), "perm: invalid: a viewer can never hold [files.create share.links]"},
      {"viewer", Of({"files.download"}), ""},
      {"user", Of({"admin.full"}), "perm: invalid: \"admin.full\" follows the account role and cannot be a default"},
      {"user", Of({"files.create", "admin.users"}), ""},
      {"admin", Of({"files.download"}), "perm: invalid: role \"admin\" has no editable permissions"},
  };
  for (const auto& c : cases) {
    auto st = SaveRoleBase(ctx, *store, c.role, c.set);
    if (c.message.empty()) {
      EXPECT_TRUE(st) << c.role;
      continue;
    }
    ASSERT_FALSE(st) << c.role;
    EXPECT_EQ(st.error().message(), c.message);
    EXPECT_TRUE(base::Is(st.error(), ErrPermInvalid));
  }
  // Nothing is written for a refused save.
  EXPECT_EQ(SettingText("permissions.viewer_defaults"), R"(["files.download"])");
}

TEST(ForeignKeys, ClassifiesCarriesAndValidates) {
  EXPECT_FALSE(Foreign("files.create"));
  EXPECT_FALSE(Foreign("app.notes.edit"));
  EXPECT_TRUE(Foreign("x.future"));
  EXPECT_EQ(ForeignKeys({"x.b", "files.tag", "x.a", "x.b"}), (std::vector<std::string>{"x.b", "x.a"}));
  EXPECT_FALSE(ForeignEffects(Effects{{"files.tag", "allow"}}));
  EXPECT_EQ(WithoutForeign(Effects{{"files.tag", "allow"}, {"x.a", "deny"}}), (Effects{{"files.tag", "allow"}}));
  EXPECT_EQ(WithoutForeign(std::nullopt), Effects{});

  auto kept = KeepForeignEffects(std::nullopt, Effects{{"x.a", "deny"}, {"files.tag", "allow"}});
  EXPECT_EQ(kept, (Effects{{"x.a", "deny"}}));
  EXPECT_EQ(KeepForeignEffects(Effects{{"x.a", "allow"}}, Effects{{"x.a", "deny"}}), (Effects{{"x.a", "deny"}}));
  EXPECT_FALSE(KeepForeignEffects(std::nullopt, Effects{{"files.tag", "allow"}}));

  Effects prev{{"x.old", "allow"}};
  struct Case {
    Effects edit;
    std::string message;
  } cases[] = {
      {{{"x.old", "whatever"}, {"files.delete", "deny"}}, ""},
      {{{"x.new", "allow"}}, "perm: invalid: unknown permission \"x.new\""},
      {{{"admin.full", "allow"}}, "perm: invalid: \"admin.full\" follows the account role and cannot be set"},
      {{{"files.delete", "maybe"}}, "perm: invalid: \"files.delete\": effect must be \"allow\" or \"deny\", got \"maybe\""},
      {{{"app.notes.edit", ""}}, "perm: invalid: \"app.notes.edit\": effect must be \"allow\" or \"deny\", got \"\""},
      // Byte order decides which refusal comes first.
      {{{"x.new", "allow"}, {"admin.full", "allow"}}, "perm: invalid: \"admin.full\" follows the account role and cannot be set"},
  };
  for (const auto& c : cases) {
    auto st = ValidateEffectsEdit(c.edit, prev);
    if (c.message.empty()) EXPECT_TRUE(st);
    else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.message);
    }
  }
}

}  // namespace
}  // namespace tavmo::perm

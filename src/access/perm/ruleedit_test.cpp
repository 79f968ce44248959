#include "access/perm/ruleedit.h"

#include <gtest/gtest.h>

#include "access/perm/conditions.h"
#include "access/perm/rolelists.h"

namespace tavmo::perm {
namespace {

model::PermissionRule editNamed(std::string name) {
  model::PermissionRule r;
  r.Name = std::move(name);
  return r;
}

std::string refusal(model::PermissionRule& r, const model::PermissionRule* prev = nullptr) {
  auto st = NormalizeRuleEdit(r, prev);
  if (st) return "";
  EXPECT_TRUE(base::Is(st.error(), ErrPermInvalid)) << st.error().message();
  return st.error().message();
}

TEST(RuleEdit, Refusals) {
  using Edit = std::function<void(model::PermissionRule&)>;
  struct Case {
    const char* what;
    Edit edit;
    std::string message;
  } cases[] = {
      {"100 characters", [](auto& r) { r.Name = std::string(100, 'a'); }, ""},
      {"100 code points", [](auto& r) { r.Name = std::string(); for (int i = 0; i < 100; ++i) r.Name += "ü"; }, ""},
      {"101 characters", [](auto& r) { r.Name = std::string(101, 'a'); },
       "perm: invalid: rule name is longer than 100 characters"},
      {"blank name", [](auto& r) { r.Name = "   "; }, "perm: invalid: rule name is required"},
      {"role-only key", [](auto& r) { r.Permissions = std::vector<std::string>{"admin.full"}; },
       "perm: invalid: \"admin.full\" follows the account role and cannot be set"},
      {"app key in the list", [](auto& r) { r.Permissions = std::vector<std::string>{"app.notes.edit"}; },
       "perm: invalid: unknown permission \"app.notes.edit\""},
      {"new foreign key", [](auto& r) { r.Permissions = std::vector<std::string>{"x.other"}; },
       "perm: invalid: unknown permission \"x.other\""},
      {"target kind", [](auto& r) { r.Targets = std::vector<model::PermRuleTarget>{{"user", "7"}}; },
       "perm: invalid: unknown target kind \"user\": a role is given to a person on their own page; targets only "
       "name SSO groups (the starting role)"},
      {"blank target", [](auto& r) { r.Targets = std::vector<model::PermRuleTarget>{{"sso_group", "  "}}; },
       "perm: invalid: sso_group target needs a group name"},
      {"effects without folders", [](auto& r) { r.Effects = Effects{{"files.delete", "deny"}}; },
       "perm: invalid: Allow and Deny are only for some folders: pick the folders, or set the permission in the "
       "role's own list"},
      {"link days", [](auto& r) { r.Settings.ShareLinkMaxDays = 0; },
       "perm: invalid: share_link_max_days must be at least 1"},
      {"upload bytes", [](auto& r) { r.Settings.MaxUploadBytes = -1; },
       "perm: invalid: max_upload_bytes must be at least 1"},
      {"app decision", [](auto& r) { r.Settings.Apps = {{"app.a.b", "perhaps"}}; },
       "perm: invalid: \"app.a.b\": effect must be \"allow\" or \"deny\", got \"perhaps\""},
      {"extension with a space", [](auto& r) { r.Settings.BlockedExtensions = {"tar gz"}; },
       "perm: invalid: blocked extension \"tar gz\" is not a file extension"},
      {"files.tag by folder",
       [](auto& r) {
         r.Effects = Effects{{"files.tag", "allow"}};
         r.Conditions.Paths = {"Projects"};
       },
       "perm: invalid: \"files.tag\" cannot differ by folder; only file actions and links can"},
      {"dot-dot segment", [](auto& r) { r.Conditions.Paths = {"a/../b"}; },
       "perm: invalid: path pattern \"a/../b\" has an empty, . or .. segment"},
      {"empty segment", [](auto& r) { r.Conditions.Paths = {"a//b"}; },
       "perm: invalid: path pattern \"a//b\" has an empty, . or .. segment"},
      {"bad pattern", [](auto& r) { r.Conditions.Paths = {"a/[b"}; },
       "perm: invalid: path pattern \"a/[b\" is not a valid pattern"},
      {"language not offered", [](auto& r) { r.Names = {{"FR", "Rôle"}}; },
       "perm: invalid: name in \"FR\": not an interface language this server offers"},
      {"description too long", [](auto& r) { r.Descriptions = {{"en", std::string(1001, 'd')}}; },
       "perm: invalid: description in \"en\" is longer than 1000 characters"},
      {"language twice", [](auto& r) { r.Names = {{"TR", "a"}, {"tr", "b"}}; },
       "perm: invalid: name in \"tr\" is given twice"},
  };
  for (const auto& c : cases) {
    auto r = editNamed("Editors");
    c.edit(r);
    EXPECT_EQ(refusal(r), c.message) << c.what;
  }
}

TEST(RuleEdit, CanonicalForm) {
  auto r = editNamed("  Editors ");
  r.Description = " folder editors ";
  r.Permissions = std::vector<std::string>{"files.move", "files.download", "files.move"};
  r.Targets = std::vector<model::PermRuleTarget>{{"sso_group", " staff "}, {"sso_group", "staff"}};
  r.Settings.BlockedExtensions = {".EXE", "tar.gz", " ", "exe"};
  r.Settings.Apps = {};
  r.Names = {{"EN", "  Editors  "}, {"tr", " "}};
  r.Conditions.Paths = {"\\Projects\\2024\\", "Projects/2024"};
  r.Effects = Effects{{"files.delete", "deny"}};
  ASSERT_EQ(refusal(r), "");
  EXPECT_EQ(r.Name, "Editors");
  EXPECT_EQ(r.Description, "folder editors");
  EXPECT_EQ(*r.Permissions, (std::vector<std::string>{"files.download", "files.move"}));
  ASSERT_EQ(r.Targets->size(), 1u);
  EXPECT_EQ((*r.Targets)[0].Value, "staff");
  EXPECT_EQ(r.Settings.BlockedExtensions, (std::vector<std::string>{"exe", "tar.gz"}));
  EXPECT_EQ(r.Names, (std::map<std::string, std::string>{{"en", "Editors"}}));
  EXPECT_EQ(r.Conditions.Paths, std::vector<std::string>{"Projects/2024"});

  // Blank paths count for the folder check, then are dropped.
  auto blank = editNamed("Blank");
  blank.Conditions.Paths = {"  ", "/"};
  blank.Effects = Effects{{"files.delete", "deny"}};
  ASSERT_EQ(refusal(blank), "");
  EXPECT_TRUE(blank.Conditions.Empty());
  EXPECT_EQ(*blank.Effects, (Effects{{"files.delete", "deny"}}));
}

TEST(RuleEdit, StoredForeignKeysAndLanguagesSurvive) {
  model::PermissionRule prev = editNamed("Old");
  prev.Permissions = std::vector<std::string>{"x.future", "files.tag"};
  prev.Effects = Effects{{"x.gone", "allow"}, {"files.delete", "deny"}};
  prev.Conditions.Paths = {"Projects"};
  prev.Names = {{"fr", "Ancien"}};

  auto r = editNamed("New");
  r.Permissions = std::vector<std::string>{"files.download"};  // drops x.future
  r.Effects = Effects{{"files.delete", "allow"}};
  r.Conditions.Paths = {"Projects"};
  r.Names = {{"fr", "Nouveau"}};
  ASSERT_EQ(refusal(r, &prev), "");
  EXPECT_EQ(*r.Permissions, (std::vector<std::string>{"files.download", "x.future"}));
  EXPECT_EQ(*r.Effects, (Effects{{"files.delete", "allow"}, {"x.gone", "allow"}}));
  EXPECT_EQ(r.Names.at("fr"), "Nouveau");

  // Without conditions the stored foreign effects are not written back.
  auto flat = editNamed("Flat");
  ASSERT_EQ(refusal(flat, &prev), "");
  EXPECT_TRUE(flat.Effects->empty());

  auto added = editNamed("Added");
  added.Permissions = std::vector<std::string>{"x.future", "x.other"};
  EXPECT_EQ(refusal(added, &prev), "perm: invalid: unknown permission \"x.other\"");
}

}  // namespace
}  // namespace tavmo::perm

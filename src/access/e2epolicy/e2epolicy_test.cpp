#include "access/e2epolicy/e2epolicy.h"

#include <gtest/gtest.h>

#include "catalogue/db/sqlstore/store_fixture.h"

namespace tavmo::e2epolicy {
namespace {

TEST(E2EPolicyRules, DecideTable) {
  struct Case {
    bool ceiling;
    std::string_view policy;
    bool admin, may;
    std::string_view answer, reason;
  } cases[] = {
      {false, PolicyPermitted, true, true, AnswerDenied, ReasonTenantDisabled},
      {true, PolicyOff, true, true, AnswerDenied, ReasonPolicyOff},
      {true, PolicyAdmins, false, true, AnswerDenied, ReasonAdminsOnly},
      {true, PolicyAdmins, true, false, AnswerAllowed, ""},
      {true, PolicyApproval, true, false, AnswerAllowed, ""},
      {true, PolicyApproval, false, false, AnswerDenied, ReasonPermission},
      {true, PolicyApproval, false, true, AnswerRequest, ReasonApprovalRequired},
      {true, PolicyPermitted, false, true, AnswerAllowed, ""},
  };
  for (const auto& c : cases) {
    Verdict v = Decide(Settings{c.ceiling, std::string(c.policy)}, c.admin, c.may);
    EXPECT_EQ(v.Answer, c.answer) << c.policy << c.admin << c.may;
    EXPECT_EQ(v.Reason, c.reason) << c.policy << c.admin << c.may;
  }
  EXPECT_EQ(KnownPolicy(" approval "), "approval");
  EXPECT_EQ(KnownPolicy("Approval"), "permitted");
  EXPECT_EQ(KnownPolicy(""), "permitted");
}

TEST(E2EPolicyRules, TargetOfNames) {
  struct Case {
    std::string_view path, folder, kind;
  } cases[] = {
      {"a/b/.tavmo-e2e.json", "a/b", KindFolder}, {"/.TAVMO-E2E.JSON", "", KindFolder},
      {"docs/a.TVE", "docs", KindFile},           {"docs/.tve", "", ""},
      {"docs/a.txt", "", ""},                     {"x/../y/z.tve", "y", KindFile},
  };
  for (const auto& c : cases) {
    Target t = TargetOf(c.path);
    EXPECT_EQ(t.Kind, c.kind) << c.path;
    EXPECT_EQ(t.Folder, c.folder) << c.path;
  }
  EXPECT_FALSE(RelocationEncrypts(base::Background(), nullptr, "x.tve", "y.tve", true));
  EXPECT_FALSE(RelocationEncrypts(base::Background(), nullptr, "a/.tavmo-e2e.json", "a/.TAVMO-e2e.json", true));
  EXPECT_TRUE(RelocationEncrypts(base::Background(), nullptr, "notes.txt", "notes.tve", true));
  EXPECT_TRUE(base::Is(DoorError(nullptr, nullptr, base::Error("db down")), ErrPolicyUndecided));
  base::Error refused = Refused(ReasonPolicyOff);
  EXPECT_EQ(refused.message(), "e2e: encryption not allowed here: policy_off");
  EXPECT_TRUE(base::Is(DoorError(nullptr, nullptr, refused), ErrEncryptionNotAllowed));
  ASSERT_NE(base::As<RefusedError>(refused), nullptr);
  EXPECT_EQ(base::As<RefusedError>(refused)->Reason, "policy_off");
}

class E2EPolicyTest : public db::sqlstore::StoreTest {
 protected:
  model::User MakeUser(const std::string& email, const std::string& role) {
    auto u = store->CreateUser(ctx, email, "", role, "en", "UTC");
    EXPECT_TRUE(u) << u.error().message();
    return u.value_or(model::User{});
  }
  void Approve(const model::User& u, const model::Storage& s, std::string path, std::string kind) {
    model::E2ERequest r;
    r.UserID = u.ID;
    r.Requester = u.Email;
    r.StorageID = s.ID;
    r.Path = std::move(path);
    r.Kind = std::move(kind);
    r.Status = "approved";
    r.ExpiresAt = base::Now() + std::chrono::hours(1);
    auto made = store->CreateE2ERequest(ctx, r);
    ASSERT_TRUE(made) << made.error().message();
  }
};

TEST_F(E2EPolicyTest, ApprovalCoversExactlyOneEncryption) {
  model::Storage s = MakeStorage("disk");
  model::User user = MakeUser("u@x.test", "user");
  model::User admin = MakeUser("a@x.test", "admin");
  ASSERT_TRUE(store->UpsertSetting(ctx, SettingPolicy, "approval"));
  int uses = 0;
  std::string usedFolder;
  Options o;
  o.Store = store;
  o.OnUse = [&](const base::Context&, const model::E2ERequest&, const model::User*, const std::string& folder) {
    ++uses;
    usedFolder = folder;
  };
  Service svc(o);

  EXPECT_TRUE(svc.CheckCreate(ctx, &user, &s, "docs/plain.txt"));
  EXPECT_TRUE(svc.CheckCreate(ctx, nullptr, nullptr, "docs/plain.txt"));
  EXPECT_TRUE(svc.CheckCreate(ctx, &admin, &s, "docs/a.tve"));
  auto before = svc.CheckCreate(ctx, &user, &s, "docs/a.tve");
  ASSERT_FALSE(before);
  EXPECT_EQ(base::As<RefusedError>(before.error())->Reason, ReasonApprovalRequired);

  Approve(user, s, "docs", std::string(KindFile));
  EXPECT_FALSE(svc.CheckCreateWithoutApproval(ctx, &user, &s, "docs/a.tve"));
  EXPECT_TRUE(svc.CheckCreate(ctx, &user, &s, "docs/a.tve"));
  EXPECT_EQ(uses, 1);
  EXPECT_EQ(usedFolder, "docs");
  auto again = svc.CheckCreate(ctx, &user, &s, "docs/b.tve");
  ASSERT_FALSE(again);
  EXPECT_EQ(base::As<RefusedError>(again.error())->Reason, ReasonApprovalRequired);
  EXPECT_EQ(uses, 1);

  ASSERT_TRUE(store->UpsertSetting(ctx, SettingPolicy, "off"));
  auto off = svc.CheckCreate(ctx, &admin, &s, "docs/.tavmo-e2e.json");
  ASSERT_FALSE(off);
  EXPECT_EQ(base::As<RefusedError>(off.error())->Reason, ReasonPolicyOff);
}

TEST_F(E2EPolicyTest, CopiedFolderCarryingEncryption) {
  model::Storage s = MakeStorage("disk");
  model::User user = MakeUser("u@x.test", "user");
  ASSERT_TRUE(store->UpsertSetting(ctx, SettingPolicy, "approval"));
  model::Node box = MakeNode(s.ID, "/box", "dir");
  MakeNode(s.ID, "/box/.tavmo-e2e.json", "file", box.ID);
  model::Node plain = MakeNode(s.ID, "/plain", "dir");
  MakeNode(s.ID, "/plain/a.txt", "file", plain.ID);
  Options o;
  o.Store = store;
  Service svc(o);

  EXPECT_TRUE(svc.CheckCopy(ctx, &user, &s, "dst/plain", s.ID, "plain", true));
  auto refused = svc.CheckCopy(ctx, &user, &s, "dst/box", s.ID, "box", true);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrEncryptionNotAllowed));
  auto atRoot = svc.CheckCopy(ctx, &user, &s, "box2", s.ID, "box", true);
  ASSERT_FALSE(atRoot);
  EXPECT_EQ(base::As<RefusedError>(atRoot.error())->Reason, ReasonApprovalRequired);
  Approve(user, s, "dst", std::string(KindNewFolder));
  EXPECT_TRUE(svc.CheckCopy(ctx, &user, &s, "dst/box", s.ID, "box", true));

  auto isFolder = svc.SourceIsFolder(ctx, s.ID, nullptr, "box");
  ASSERT_TRUE(isFolder);
  EXPECT_TRUE(*isFolder);
  EXPECT_FALSE(*svc.SourceIsFolder(ctx, s.ID, nullptr, "box/.tavmo-e2e.json"));
  EXPECT_FALSE(*svc.SourceIsFolder(ctx, s.ID, nullptr, "missing"));
}

}  // namespace
}  // namespace tavmo::e2epolicy

#include "access/permgap/permgap.h"

#include <gtest/gtest.h>

#include <vector>

#include "access/perm/permtest_fixture.h"
#include "catalogue/db/store.h"

namespace tavmo::permgap {
namespace {

struct SentNotice {
  std::optional<int64_t> account;
  int64_t count;
  bool operator==(const SentNotice&) const = default;
};

class RecordingNotifier : public Notifier {
 public:
  base::Status PermissionGaps(const base::Context&, std::optional<int64_t> account, int64_t count) override {
    sent.push_back({account, count});
    if (fail) return base::Fail("mail down");
    return base::Ok();
  }
  std::vector<SentNotice> sent;
  bool fail = false;
};

class AnnounceTest : public perm::PermStoreTest {
 protected:
  model::Provider Tenant(const std::string& slug, bool super = false) {
    model::Provider p;
    p.Name = slug;
    p.Slug = slug;
    p.Enabled = true;
    p.IsSupertenant = super;
    auto made = store->CreateProvider(ctx, p);
    EXPECT_TRUE(made) << made.error().message();
    return made.value_or(model::Provider{});
  }
  void GapRole(std::optional<int64_t> tenant) {
    model::PermissionRule r;
    r.Name = "Projects";
    r.ProviderID = tenant;
    r.Conditions.Paths = {"Projects"};
    r.Effects = std::map<std::string, std::string>{{"files.create", "allow"}};
    MakeRule(r);
  }
  model::User TenantUser(const std::string& email, const std::string& role, int64_t tenant, bool enabled = true) {
    auto u = MakeUser(email, role);
    EXPECT_TRUE(store->SetUserProvider(ctx, u.ID, tenant, ""));
    EXPECT_TRUE(store->SetUserEnabled(ctx, u.ID, enabled));
    return u;
  }
};

TEST_F(AnnounceTest, TellsTheInstanceAndEachTenantsAdministratorsOnce) {
  auto t = Tenant("acme");
  auto admin = TenantUser("boss@acme.test", "admin", t.ID);
  TenantUser("off@acme.test", "admin", t.ID, false);
  TenantUser("staff@acme.test", "user", t.ID);
  GapRole(t.ID);
  GapRole(t.ID);
  GapRole(std::nullopt);
  PutSetting("permissions.defaults", R"(["files.create"])");

  RecordingNotifier n;
  base::CapturedLog log;
  Announce(ctx, store.get(), &n, log.TextLogger());
  EXPECT_EQ(n.sent, (std::vector<SentNotice>{{std::nullopt, 4}, {admin.ID, 2}}));
  EXPECT_NE(log.Text().find("open=4"), std::string::npos) << log.Text();

  n.sent.clear();
  Announce(ctx, store.get(), &n, log.TextLogger());
  EXPECT_TRUE(n.sent.empty());
}

TEST_F(AnnounceTest, SupertenantAndFailuresAreHandled) {
  auto super = Tenant("platform", true);
  TenantUser("root@platform.test", "admin", super.ID);
  GapRole(super.ID);
  RecordingNotifier n;
  n.fail = true;
  base::CapturedLog log;
  Announce(ctx, store.get(), &n, log.TextLogger());
  EXPECT_EQ(n.sent, (std::vector<SentNotice>{{std::nullopt, 1}}));
  EXPECT_NE(log.Text().find("perm: could not tell the administrators about the roles"), std::string::npos);

  Announce(ctx, nullptr, &n, log.TextLogger());  // no store: nothing
  Announce(ctx, store.get(), nullptr, log.TextLogger());
  EXPECT_EQ(n.sent.size(), 1u);
}

}  // namespace
}  // namespace tavmo::permgap

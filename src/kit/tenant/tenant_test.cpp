#include "kit/tenant/tenant.h"

#include <gtest/gtest.h>

namespace tavmo::tenant {
namespace {

TEST(Tenant, NormalizeRealmTrimsAndLowerCases) {
  EXPECT_EQ(NormalizeRealm(" Sales \t"), "sales");
  EXPECT_EQ(NormalizeRealm("ACME-1"), "acme-1");
  EXPECT_EQ(NormalizeRealm("  "), "");
  // Nothing but trimming and case: inner blanks and dots stay.
  EXPECT_EQ(NormalizeRealm("A b.C"), "a b.c");
}

TEST(Tenant, ScopeTravelsInTheContextAndDecidesStorageAccess) {
  base::Context bare = base::Background();
  EXPECT_FALSE(FromContext(bare));
  EXPECT_TRUE(CanAccessStorage(FromContext(bare), 42));  // no scope: everything

  base::Context ctx = WithScope(bare, Scope{7, "acme", false, {3, 5}});
  auto s = FromContext(ctx);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->ProviderID, 7);
  EXPECT_EQ(s->Slug, "acme");
  EXPECT_TRUE(CanAccessStorage(s, 5));
  EXPECT_FALSE(CanAccessStorage(s, 4));

  Scope platform{1, "default", true, {}};
  EXPECT_TRUE(platform.CanAccessStorage(99));
}

}  // namespace
}  // namespace tavmo::tenant

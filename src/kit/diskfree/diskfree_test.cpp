#include "kit/diskfree/diskfree.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <gtest/gtest.h>

namespace tavmo::diskfree {
namespace {

TEST(DiskFree, MatchesStatvfs) {
  auto u = Measure("/");
  ASSERT_TRUE(u) << u.error().message();
  struct statvfs vfs;
  ASSERT_EQ(statvfs("/", &vfs), 0);
  EXPECT_EQ(u->Total, static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize);
  EXPECT_LE(u->Used, u->Total);
  EXPECT_LE(u->Available, u->Total);
  struct stat st;
  ASSERT_EQ(stat("/", &st), 0);
  EXPECT_EQ(u->Device, "dev:" + std::to_string(static_cast<uint64_t>(st.st_dev)));
  auto f = Free("/");
  ASSERT_TRUE(f);
  EXPECT_LE(*f, u->Total);
}

TEST(DiskFree, MissingPathFails) {
  auto u = Measure("/no/such/path/here");
  ASSERT_FALSE(u);
  EXPECT_TRUE(u.error().message().starts_with("diskfree: statvfs /no/such/path/here: "));
  EXPECT_FALSE(Free("/no/such/path/here"));
}

}  // namespace
}  // namespace tavmo::diskfree

// Pure helpers of the shared node and folder components.
#include <gtest/gtest.h>

#include "catalogue/db/catalogue_folders.h"
#include "catalogue/db/node_state.h"
#include "catalogue/db/nodes_under.h"

namespace tavmo::db {
namespace {

TEST(SubtreePrefixVariants, BothFormsOnceInFirstOrder) {
  using V = std::vector<std::string>;
  EXPECT_EQ(SubtreePrefixVariants({"/a/b/", "a/b"}), (V{"/a/b/", "a/b/"}));
  EXPECT_EQ(SubtreePrefixVariants({"/docs/./x//y/../z", "/q"}), (V{"/docs/x/z/", "docs/x/z/", "/q/", "q/"}));
  EXPECT_TRUE(SubtreePrefixVariants({"/", "", "."}).empty());
}

TEST(NodeTreePath, RootFormsAreEmpty) {
  for (std::string_view p : {"", "/", ".", "//", "/./"}) EXPECT_EQ(NodeTreePath(p), "") << p;
  EXPECT_EQ(NodeTreePath("/a//b/"), "a/b");
  EXPECT_EQ(NodeTreePath("a/../../b"), "b");
}

TEST(DialectHooks, DollarPlaceholdersAndPlainTime) {
  EXPECT_EQ(DollarPlaceholders("UPDATE t SET a=? WHERE b IN (?, ?)"), "UPDATE t SET a=$1 WHERE b IN ($2, $3)");
  EXPECT_TRUE(PlainTime(base::Time{}).is_null());
  EXPECT_TRUE(PlainTime(std::nullopt).is_null());
  base::Time t = base::Now();
  EXPECT_EQ(PlainTime(t).as_time(), t);
}

TEST(Chars, CountsAndCutsCodePoints) {
  EXPECT_EQ(CharCount("aİb"), 3u);
  EXPECT_EQ(FirstChars("aİbc", 2), "aİ");
  EXPECT_EQ(FirstChars("ab", 5), "ab");
}

}  // namespace
}  // namespace tavmo::db

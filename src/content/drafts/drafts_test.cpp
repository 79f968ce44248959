#include "content/drafts/drafts.h"

#include <gtest/gtest.h>

#include <set>

#include "kit/syspath/syspath.h"

namespace tavmo::drafts {
namespace {

TEST(DraftKeys, AreFreshHexThatDraftPathsAccept) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; i++) {
    auto k = NewKey();
    ASSERT_TRUE(k);
    EXPECT_EQ(k->size(), 16u);
    EXPECT_EQ(k->find_first_not_of("0123456789abcdef"), std::string::npos) << *k;
    EXPECT_TRUE(syspath::IsDraftOf(".tavmo-drafts/7/" + *k + "/a.docx", 7));
    seen.insert(*k);
  }
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace tavmo::drafts

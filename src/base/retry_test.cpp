#include "base/retry.h"

#include <gtest/gtest.h>

#include "base/error.h"

namespace tavmo::base {
namespace {

TEST(RetryFor, WritesAgainUntilItSucceedsOrTheTimeIsUp) {
  int calls = 0;
  Result<int> r = RetryFor(seconds(30), [&]() -> Result<int> {
    if (++calls < 4) return Fail("database is locked");
    return calls;
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 4);

  calls = 0;
  const auto start = std::chrono::steady_clock::now();
  Status st = RetryFor(milliseconds(150), [&]() -> Status {
    ++calls;
    return Fail(Errorf("database is locked ({})", calls));
  });
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "database is locked (" + std::to_string(calls) + ")");  // the last answer
  EXPECT_GE(calls, 3);
  EXPECT_GE(took, milliseconds(150));
  EXPECT_LT(took, seconds(30));

  calls = 0;
  EXPECT_TRUE(RetryFor(seconds(30), [&]() -> Status {
    ++calls;
    return Ok();
  }));
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace tavmo::base

#include "base/error.h"

#include <gtest/gtest.h>

namespace tavmo::base {
namespace {

const Sentinel kErrA{"a failed"};
const Sentinel kErrB{"b failed"};

struct Reserved {
  std::string name;
};

Result<int> Half(int v) {
  if (v % 2) return Fail(Errorf("odd value {}", v));
  return v / 2;
}

Result<int> Quarter(int v) {
  int h = TRY(Half(v));
  return TRY(Half(h));
}

Status Check(int v) {
  TRY(Quarter(v));
  return Ok();
}

TEST(Error, WrapKeepsCauseForIsAndAs) {
  Error base = Error(kErrA).WithPayload(Reserved{"trash"});
  Error wrapped = Wrapf(Wrap(base, "store: create"), "server: {}", "migrate");
  EXPECT_EQ(wrapped.message(), "server: migrate: store: create: a failed");
  EXPECT_TRUE(Is(wrapped, kErrA));
  EXPECT_FALSE(Is(wrapped, kErrB));
  ASSERT_NE(As<Reserved>(wrapped), nullptr);
  EXPECT_EQ(As<Reserved>(wrapped)->name, "trash");
  EXPECT_EQ(As<int>(wrapped), nullptr);
  // Same text, different identity.
  EXPECT_FALSE(Is(Error("a failed"), kErrA));
}

TEST(Error, OwnMessageWithSentinelIdentity) {
  Error e = Error("name \"x\" is reserved").WithSentinel(kErrA).WithPayload(Reserved{"x"});
  EXPECT_EQ(e.message(), "name \"x\" is reserved");
  EXPECT_TRUE(Is(Wrap(e, "upload"), kErrA));
  EXPECT_EQ(As<Reserved>(Wrap(e, "upload"))->name, "x");
}

TEST(Error, AlsoIsAddsAnIdentityAndKeepsTheRest) {
  // A bare sentinel error, and one wrapped with a payload below it.
  for (const Error& before : {Error(kErrA), Wrap(Error(kErrA).WithPayload(Reserved{"t"}), "read")}) {
    Error after = before.AlsoIs(kErrB);
    EXPECT_EQ(after.message(), before.message());
    EXPECT_TRUE(Is(after, kErrA));
    EXPECT_TRUE(Is(after, kErrB));
    EXPECT_TRUE(Is(Wrap(after, "server"), kErrB));
    EXPECT_EQ(As<Reserved>(after) != nullptr, As<Reserved>(before) != nullptr);
    EXPECT_FALSE(Is(before, kErrB)) << "the original is left as it was";
  }
  EXPECT_FALSE(Is(Error("plain").AlsoIs(kErrB), kErrA));
}

TEST(Error, TryPropagatesFirstFailure) {
  EXPECT_EQ(*Quarter(8), 2);
  auto r = Quarter(6);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "odd value 3");
  EXPECT_TRUE(Check(4));
  EXPECT_EQ(Check(5).error().message(), "odd value 5");
}

TEST(Error, FormatsWithFmt) { EXPECT_EQ(fmt::format("x: {}", Error(kErrB)), "x: b failed"); }

}  // namespace
}  // namespace tavmo::base

#include "kit/spancount/spancount.h"

#include <gtest/gtest.h>

namespace tavmo::spancount {
namespace {

using base::seconds;

base::Time At(int h, int m, int s) {
  return base::FromCivil(base::Civil{2026, 3, 1, h, m, s, 0});
}

TEST(Window, CarriesOnlyTheDirectlyPreviousSpan) {
  Window w;
  w.Span = seconds(60);
  struct Step {
    base::Time at;
    int want;
  } steps[] = {
      {At(10, 0, 10), 1},
      {At(10, 0, 50), 2},
      {At(10, 1, 5), 3},   // one now plus two from the span before
      {At(10, 2, 30), 2},  // one now plus one from 10:01
      {At(10, 4, 0), 1},   // a span passed unused: nothing carried
  };
  for (const auto& s : steps) EXPECT_EQ(w.Add(s.at, "c", 1).value(), s.want) << base::FormatRFC3339(s.at);
}

TEST(Window, EarlierTimeCountsIntoCurrentSpan) {
  Window w;
  w.Span = seconds(60);
  EXPECT_EQ(w.Add(At(10, 5, 0), "c", 1).value(), 1);
  EXPECT_EQ(w.Add(At(10, 3, 0), "c", 1).value(), 2);
  EXPECT_EQ(w.Add(At(10, 6, 1), "c", 1).value(), 3);  // 10:05 is still the previous span
}

TEST(Window, HourSpansStartAtFullUTCHours) {
  Window w;
  w.Span = base::hours(1);
  EXPECT_EQ(w.Add(At(10, 59, 59), "c", 1).value(), 1);
  EXPECT_EQ(w.Add(At(11, 0, 0), "c", 1).value(), 2);
  EXPECT_EQ(w.Clients(), std::make_pair(1, 1));
  EXPECT_EQ(w.Add(At(12, 0, 0), "c", 5).value(), 6);
}

TEST(Window, MaxKeysPerSpan) {
  Window w;
  w.Span = seconds(60);
  w.Max = 2;
  auto t = At(9, 0, 0);
  EXPECT_EQ(w.Add(t, "a", 1).value(), 1);
  EXPECT_EQ(w.Add(t, "b", 1).value(), 1);
  EXPECT_EQ(w.Add(t, "c", 1).value(), 0);
  EXPECT_EQ(w.Count(t, "c").value(), 0);
  EXPECT_EQ(w.Add(t, "a", 1).value(), 2);
}

TEST(Window, CountForgetAndClients) {
  Window w;
  w.Span = seconds(60);
  EXPECT_EQ(w.Clients(), std::make_pair(0, 0));
  EXPECT_EQ(w.Count(At(8, 0, 0), "never").value(), 0);
  EXPECT_EQ(w.Clients(), std::make_pair(0, 0));  // Count creates no key
  ASSERT_TRUE(w.Add(At(8, 0, 0), "k", 4));
  EXPECT_EQ(w.Count(At(8, 1, 0), "k").value(), 4);  // from the previous span
  w.Forget("k");
  EXPECT_EQ(w.Count(At(8, 1, 0), "k").value(), 0);
}

TEST(Window, NeedsASpan) {
  Window w;
  auto r = w.Add(At(8, 0, 0), "k", 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "spancount: a Window needs a Span");
}

}  // namespace
}  // namespace tavmo::spancount

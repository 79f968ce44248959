#include "base/registry.h"

#include <gtest/gtest.h>

namespace tavmo::base {
namespace {

TEST(RegistryTest, EntriesByExactName) {
  Registry<int> r("test");
  r.Add("b", 2);
  r.Add("a", 1);
  EXPECT_EQ(r.Find("a"), 1);
  EXPECT_FALSE(r.Find("A"));
  EXPECT_FALSE(r.Find("c"));
  EXPECT_EQ(r.Names(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r.Values(), (std::vector<int>{1, 2}));

  EXPECT_FALSE(r.TryAdd("a", 9));  // taken: kept as it was
  EXPECT_EQ(r.Find("a"), 1);
  EXPECT_TRUE(r.TryAdd("c", 3));
  r.Put("a", 10);  // replaces
  EXPECT_EQ(r.Find("a"), 10);
  r.Remove("b");
  r.Remove("missing");
  EXPECT_EQ(r.Names(), (std::vector<std::string>{"a", "c"}));
}

TEST(RegistryDeathTest, SecondAddOfANameStopsTheProgram) {
  Registry<int> r("things", "widget");
  r.Add("x", 1);
  EXPECT_DEATH(r.Add("x", 2), "things: duplicate widget registration: x");
}

}  // namespace
}  // namespace tavmo::base

#include "base/defer.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace tavmo::base {
namespace {

TEST(Defer, RunsOnceOnEveryWayOutOfItsScope) {
  std::string ran;
  auto leave = [&](bool early, bool fail) {
    Defer a{[&] { ran += "a"; }};
    if (early) return;
    Defer b{[&] { ran += "b"; }};
    if (fail) throw std::runtime_error("out");
  };

  leave(false, false);
  EXPECT_EQ(ran, "ba");  // the reverse of the declarations
  ran.clear();
  leave(true, false);
  EXPECT_EQ(ran, "a");
  ran.clear();
  EXPECT_THROW(leave(false, true), std::runtime_error);
  EXPECT_EQ(ran, "ba");
}

TEST(Defer, AMovedGuardRunsOnlyWhereItEndsUp) {
  int runs = 0;
  std::optional<Defer<std::function<void()>>> kept;
  {
    Defer<std::function<void()>> first{[&] { ++runs; }};
    kept.emplace(std::move(first));
  }
  EXPECT_EQ(runs, 0);  // the moved-from guard ran nothing
  kept.reset();
  EXPECT_EQ(runs, 1);

  // A guard handed out of the function that made it runs in the caller.
  auto make = [&] { return Defer{[&] { runs += 10; }}; };
  {
    auto handed = make();
    EXPECT_EQ(runs, 1);
  }
  EXPECT_EQ(runs, 11);
}

}  // namespace
}  // namespace tavmo::base

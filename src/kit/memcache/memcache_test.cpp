#include "kit/memcache/memcache.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace tavmo::memcache {
namespace {

using base::minutes;
using base::nanoseconds;

struct FakeClock {
  base::Time t = base::FromUnixSeconds(1'700'000'000);
  Clock fn() {
    return [this] { return t; };
  }
};

TEST(Cache, LimitBelowOneKeeps4096) {
  for (int limit : {0, -5}) {
    auto c = Cache<int64_t, int>::New(limit, base::Duration::zero());
    for (int64_t i = 0; i < 5000; ++i) c.Put(i, 1);
    EXPECT_EQ(c.Len(), 4096) << limit;
    EXPECT_FALSE(c.Get(0));  // the oldest went first
    EXPECT_TRUE(c.Get(4999));
  }
}

TEST(Cache, TimeToLiveCountsFromLastPutOnly) {
  FakeClock clk;
  auto c = Cache<std::string, int>::New(10, minutes(10), clk.fn());
  c.Put("a", 1);
  c.Put("b", 2);
  clk.t += minutes(10);
  EXPECT_EQ(c.Get("a"), 1);  // exactly ttl old: live
  clk.t += nanoseconds(1);
  EXPECT_EQ(c.Len(), 2);  // expired but not yet removed
  EXPECT_FALSE(c.Get("a"));
  EXPECT_EQ(c.Len(), 1);
  EXPECT_EQ(c.Expire(), 1);
  EXPECT_EQ(c.Len(), 0);

  // Reading every minute does not extend the life.
  c.Put("r", 1);
  for (int i = 0; i < 10; ++i) {
    clk.t += minutes(1);
    EXPECT_TRUE(c.Get("r")) << i;
  }
  clk.t += nanoseconds(1);
  EXPECT_FALSE(c.Get("r"));
}

TEST(Cache, NoTimeToLiveNeverExpires) {
  FakeClock clk;
  auto c = Cache<std::string, int>::New(10, base::Duration::zero(), clk.fn());
  c.Put("a", 1);
  clk.t += base::hours(24 * 365);
  EXPECT_EQ(c.Expire(), 0);
  EXPECT_EQ(c.Get("a"), 1);
}

TEST(Cache, EvictsLeastRecentlyUsed) {
  auto c = Cache<std::string, int>::New(2, base::Duration::zero());
  c.Put("A", 1);
  c.Put("B", 2);
  EXPECT_TRUE(c.Get("A"));
  c.Put("C", 3);
  EXPECT_TRUE(c.Get("A"));
  EXPECT_FALSE(c.Get("B"));
  EXPECT_TRUE(c.Get("C"));
  c.Put("A", 10);  // replacing evicts nothing
  EXPECT_EQ(c.Len(), 2);
  EXPECT_EQ(c.Get("A"), 10);
  EXPECT_EQ(c.Get("C"), 3);
}

TEST(Cache, DeleteFuncAndPurge) {
  auto c = Cache<std::string, int>::New(10, base::Duration::zero());
  for (std::string k : {"s1/a", "s1/b", "s2/a"}) c.Put(k, 1);
  EXPECT_EQ(c.DeleteFunc(nullptr), 0);
  EXPECT_EQ(c.DeleteFunc([](const std::string& k, const int&) { return k.starts_with("s1/"); }), 2);
  EXPECT_EQ(c.Len(), 1);
  c.Put("x", 1);
  EXPECT_EQ(c.DeleteFunc([](const std::string&, const int&) { return true; }), 2);
  c.Put("y", 1);
  c.Purge();
  EXPECT_EQ(c.Len(), 0);
  c.Delete("nothing");
}

TEST(Cache, AbsentCacheIsHarmless) {
  Cache<std::string, int> c;
  EXPECT_FALSE(c);
  c.Put("a", 1);
  EXPECT_FALSE(c.Get("a"));
  c.Delete("a");
  c.Purge();
  EXPECT_EQ(c.Len(), 0);
  EXPECT_EQ(c.Expire(), 0);
  EXPECT_EQ(c.DeleteFunc([](const std::string&, const int&) { return true; }), 0);
}

// A backing over a map that counts calls and can be told to fail.
class MapBacking : public Backing<std::string, int> {
 public:
  std::map<std::string, int> data;
  bool fail = false;
  int loads = 0;

  base::Result<int> Add(const base::Context&, const std::string& k, const int& v) override {
    if (fail) return base::Fail("backing down");
    return data.emplace(k, v).first->second;
  }
  base::Result<std::optional<int>> Load(const base::Context&, const std::string& k) override {
    ++loads;
    if (fail) return base::Fail("backing down");
    auto it = data.find(k);
    if (it == data.end()) return std::optional<int>();
    return std::optional<int>(it->second);
  }
  base::Status Remove(const base::Context&, const std::string& k) override {
    if (fail) return base::Fail("backing down");
    data.erase(k);
    return base::Ok();
  }
  base::Status Store(const base::Context&, const std::string& k, const int& v) override {
    if (fail) return base::Fail("backing down");
    data[k] = v;
    return base::Ok();
  }
};

struct ThroughFixture : ::testing::Test {
  std::shared_ptr<MapBacking> back = std::make_shared<MapBacking>();
  Through<std::string, int> t =
      Through<std::string, int>::NewThrough(Cache<std::string, int>::New(16, base::Duration::zero()), back);
  base::Context ctx;
};

TEST_F(ThroughFixture, GetLoadsOnceThenHits) {
  back->data["k"] = 7;
  EXPECT_EQ(t.Get(ctx, "k").value(), 7);
  EXPECT_EQ(back->loads, 1);
  EXPECT_EQ(t.Get(ctx, "k").value(), 7);
  EXPECT_EQ(back->loads, 1);
}

TEST_F(ThroughFixture, FreshFollowsBackingAndKeepsCacheOnError) {
  t.Cache().Put("k", 1);
  // Not found in the backing: the cached entry goes.
  EXPECT_EQ(t.Fresh(ctx, "k").value(), std::nullopt);
  EXPECT_FALSE(t.Cache().Get("k"));
  // A failing backing leaves the cache alone.
  t.Cache().Put("k", 2);
  back->fail = true;
  EXPECT_FALSE(t.Fresh(ctx, "k"));
  EXPECT_EQ(t.Cache().Get("k"), 2);
}

TEST_F(ThroughFixture, SetAddDelete) {
  ASSERT_TRUE(t.Set(ctx, "a", 1));
  EXPECT_EQ(back->data["a"], 1);
  EXPECT_EQ(t.Cache().Get("a"), 1);
  EXPECT_EQ(t.Add(ctx, "a", 5).value(), 1);  // the backing keeps what it had
  EXPECT_EQ(t.Cache().Get("a"), 1);

  back->fail = true;
  EXPECT_FALSE(t.Set(ctx, "a", 9));
  EXPECT_EQ(t.Cache().Get("a"), 1);  // the older value stays
  EXPECT_FALSE(t.Add(ctx, "b", 1));
  EXPECT_FALSE(t.Cache().Get("b"));
  // Delete removes the cached entry even when the backing fails.
  auto st = t.Delete(ctx, "a");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "backing down");
  EXPECT_FALSE(t.Cache().Get("a"));
}

TEST(Through, WithoutBackingKeepsLiveValue) {
  auto t = Through<std::string, int>::NewThrough(Cache<std::string, int>::New(4, base::Duration::zero()), nullptr);
  base::Context ctx;
  EXPECT_EQ(t.Add(ctx, "a", 1).value(), 1);
  EXPECT_EQ(t.Add(ctx, "a", 2).value(), 1);
  EXPECT_EQ(t.Get(ctx, "a").value(), 1);
  EXPECT_EQ(t.Fresh(ctx, "missing").value(), std::nullopt);
  ASSERT_TRUE(t.Delete(ctx, "a"));
  EXPECT_EQ(t.Get(ctx, "a").value(), std::nullopt);
}

}  // namespace
}  // namespace tavmo::memcache

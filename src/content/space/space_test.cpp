#include "content/space/space.h"

#include <gtest/gtest.h>

#include <atomic>

#include "catalogue/db/sqlstore/store_fixture.h"
#include "signin/auth/user.h"

namespace tavmo::space {
namespace {

// A driver whose volume reports fixed figures and counts the questions.
class volumeDriver final : public storage::Driver, public storage::SpaceReporter {
 public:
  explicit volumeDriver(std::string volume) : volume_(std::move(volume)) { space.Volume = volume_; }
  storage::Capabilities Capabilities() const override { return {}; }
  base::Status Init(const base::Context&, const storage::Config&) override { return base::Ok(); }
  base::Result<std::vector<storage::Object>> List(const base::Context&, std::string_view) override { return {}; }
  std::string Name() const override { return "volume"; }
  base::Result<storage::Reader> Read(const base::Context&, std::string_view) override {
    return base::Fail(storage::ErrUnsupported);
  }
  base::Result<storage::Object> Stat(const base::Context&, std::string_view) override {
    return base::Fail(storage::ErrNotFound);
  }
  base::Result<storage::Space> Space(const base::Context& ctx, std::string_view) override {
    ++asked;
    if (slow) {
      (void)base::Sleep(ctx, base::seconds(10));
      return base::Fail(ctx.Err().error());
    }
    if (!answers) return base::Fail(storage::ErrUnsupported);
    return space;
  }
  std::atomic<int> asked{0};
  storage::Space space{1000, 400, 600, ""};
  bool answers = true;
  bool slow = false;

 private:
  std::string volume_;
};

TEST(Space, CachesReportsAndCountsASharedVolumeOnce) {
  auto a = std::make_shared<volumeDriver>("vol-1");
  auto b = std::make_shared<volumeDriver>("vol-1");
  auto c = std::make_shared<volumeDriver>("vol-2");
  base::Time now = base::FromUnixSeconds(1000);
  Service s(
      [&](int64_t id) -> base::Result<storage::DriverPtr> {
        if (id == 1) return storage::DriverPtr(a);
        if (id == 2) return storage::DriverPtr(b);
        if (id == 3) return storage::DriverPtr(c);
        return base::Fail("no such storage");
      },
      nullptr, [&] { return now; }, base::seconds(5));
  model::Storage s1, s2, s3, s4;
  s1.ID = 1;
  s2.ID = 2;
  s3.ID = 3;
  s4.ID = 4;
  Figures one = s.Storage(base::Background(), s1, "x");
  EXPECT_TRUE(one.Known);
  EXPECT_EQ(one.Free, 600u);
  s.Storage(base::Background(), s1, "x");
  EXPECT_EQ(a->asked.load(), 1);
  now += base::seconds(31);
  s.Storage(base::Background(), s1, "x");
  EXPECT_EQ(a->asked.load(), 2);

  Figures root = s.Root(base::Background(), {s1, s2, s3, s4});
  EXPECT_TRUE(root.Known);
  EXPECT_EQ(root.Total, 2000u);
  EXPECT_EQ(root.Free, 1200u);
  EXPECT_FALSE(s.Storage(base::Background(), s4, "").Known);
}

TEST(Space, StandInAndBlocks) {
  Figures unknown;
  Figures s = unknown.OrStandIn();
  EXPECT_EQ(s.Total, 1125899906842624u);
  EXPECT_EQ(s.Free, 1125899906842624u);
  EXPECT_EQ(s.Used, 0u);
  EXPECT_FALSE(s.Known);
  Figures known{10000, 2000, 9000, true};
  Figures same = known.OrStandIn();
  EXPECT_EQ(same.Total, 10000u);
  EXPECT_EQ(same.Free, 9000u);

  struct row {
    Figures f;
    uint64_t size, total, free, avail;
  };
  for (const row& r : {
           row{{10000, 2000, 9000, true}, 4096, 2, 2, 2},
           row{{10000, 12000, 0, true}, 4096, 2, 0, 0},   // used past total: nothing free by use
           row{{8192, 0, 4096, true}, 4096, 2, 2, 1},     // free by use above the reported free
           row{unknown.OrStandIn(), 4096, uint64_t{1} << 38, uint64_t{1} << 38, uint64_t{1} << 38},
       }) {
    auto b = r.f.Blocks(r.size);
    EXPECT_EQ(b.Total, r.total) << r.f.Total;
    EXPECT_EQ(b.Free, r.free) << r.f.Total;
    EXPECT_EQ(b.Avail, r.avail) << r.f.Total;
  }
  EXPECT_EQ(known.Blocks(0).Total, 0u);
}

TEST(Space, FailuresAreUnknownAndAnEndedCallerCachesNothing) {
  auto d = std::make_shared<volumeDriver>("");
  base::Time now = base::FromUnixSeconds(1000);
  Service s([&](int64_t) -> base::Result<storage::DriverPtr> { return storage::DriverPtr(d); }, nullptr,
            [&] { return now; }, base::milliseconds(50));
  model::Storage st;
  st.ID = 1;
  st.Name = "Files";

  // A report of total 0 is no measurement.
  d->space = {0, 0, 0, ""};
  EXPECT_FALSE(s.Storage(base::Background(), st, "a").Known);
  // No report at all, cached as unknown.
  d->answers = false;
  EXPECT_FALSE(s.Storage(base::Background(), st, "b").Known);
  EXPECT_FALSE(s.Storage(base::Background(), st, "b").Known);
  EXPECT_EQ(d->asked.load(), 2);
  // A storage that does not answer within the limit.
  d->answers = true;
  d->space = {1000, 400, 600, ""};
  d->slow = true;
  EXPECT_FALSE(s.Storage(base::Background(), st, "c").Known);
  d->slow = false;
  EXPECT_FALSE(s.Storage(base::Background(), st, "c").Known) << "the time-out is cached as unknown";

  // A caller gone while the storage is asked: unknown, and the next asks anew.
  d->slow = true;
  auto [gone, cancel] = base::WithCancel(base::Background());
  cancel();
  int before = d->asked.load();
  EXPECT_FALSE(s.Storage(gone, st, "d").Known);
  d->slow = false;
  EXPECT_TRUE(s.Storage(base::Background(), st, "d").Known);
  EXPECT_EQ(d->asked.load(), before + 2);

  // No resolver, no service: unknown zero figures.
  Service none(nullptr, nullptr, nullptr, base::seconds(1));
  Figures f = none.Storage(base::Background(), st, "");
  EXPECT_FALSE(f.Known);
  EXPECT_EQ(f.Total, 0u);
}

// The quota narrows the backend's figures for the signed-in account.
class SpaceQuota : public db::sqlstore::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (IsSkipped()) return;
    quotas = std::make_shared<quota::Service>(store, nullptr);
    user = store->CreateUser(ctx, "bob@x.test", "", "user", "en", "UTC").value();
  }
  std::shared_ptr<quota::Service> quotas;
  model::User user;
};

TEST_F(SpaceQuota, NarrowsToTheQuotaBoundedByTheBackend) {
  constexpr uint64_t GB = 1000ull * 1000 * 1000;
  struct row {
    const char* name;
    int64_t quota, used;
    storage::Space backend;
    bool answers;
    Figures want;
  };
  const row rows[] = {
      {"plenty on the backend", 10 * GB, 4 * GB, {100 * GB, 50 * GB, 50 * GB, ""}, true, {10 * GB, 4 * GB, 6 * GB, true}},
      {"backend nearly full", 10 * GB, 4 * GB, {100 * GB, 97 * GB, 3 * GB, ""}, true, {10 * GB, 4 * GB, 3 * GB, true}},
      {"backend smaller", 10 * GB, 4 * GB, {8 * GB, 1 * GB, 7 * GB, ""}, true, {8 * GB, 4 * GB, 6 * GB, true}},
      {"over the quota", 10 * GB, 12 * GB, {100 * GB, 50 * GB, 50 * GB, ""}, true, {10 * GB, 10 * GB, 0, true}},
      {"backend says nothing", 10 * GB, 4 * GB, {}, false, {10 * GB, 4 * GB, 6 * GB, true}},
      {"no quota", 0, 4 * GB, {100 * GB, 50 * GB, 50 * GB, ""}, true, {100 * GB, 50 * GB, 50 * GB, true}},
  };
  int64_t id = 0;
  for (const row& r : rows) {
    ASSERT_TRUE(store->SetUserQuota(ctx, user.ID, r.quota));
    ASSERT_TRUE(quotas->Recompute(ctx, user.ID));
    int64_t have = store->GetUserUsage(ctx, user.ID).value().UsageBytes;
    if (r.used > have) {
      ASSERT_TRUE(quotas->AddUsage(ctx, user.ID, r.used - have));
    }
    auto d = std::make_shared<volumeDriver>("");
    d->space = r.backend;
    d->answers = r.answers;
    Service s([&](int64_t) -> base::Result<storage::DriverPtr> { return storage::DriverPtr(d); }, quotas, nullptr,
              base::seconds(5));
    model::Storage st;
    st.ID = ++id;
    Figures f = s.Storage(auth::WithUser(ctx, user), st, "");
    EXPECT_EQ(f.Total, r.want.Total) << r.name;
    EXPECT_EQ(f.Used, r.want.Used) << r.name;
    EXPECT_EQ(f.Free, r.want.Free) << r.name;
    EXPECT_EQ(f.Known, r.want.Known) << r.name;
    // Without a signed-in account the backend's own figures stand.
    Figures anon = s.Storage(ctx, st, "");
    EXPECT_EQ(anon.Known, r.answers) << r.name;
    EXPECT_EQ(anon.Total, r.answers ? r.backend.Total : 0) << r.name;
  }
}

}  // namespace
}  // namespace tavmo::space

#include "server/storage_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include <nlohmann/json.hpp>

#include "catalogue/db/not_found.h"
#include "catalogue/db/store_unimplemented.h"
#include "backends/storage/registry.h"
#include "backends/storage/replicated.h"

namespace tavmo::server {
namespace {

struct Counters {
  std::atomic<int> inits{0}, closes{0};
  std::mutex mu;
  std::vector<std::string> configs;
};
Counters counters;

class Fake : public storage::Driver, public storage::Closer {
 public:
  storage::Capabilities Capabilities() const override { return {}; }
  base::Status Init(const base::Context&, const storage::Config& cfg) override {
    counters.inits++;
    {
      std::lock_guard l(counters.mu);
      counters.configs.push_back(cfg.dump());
    }
    if (cfg.contains("slow")) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (cfg.contains("fail")) return base::Fail("fake: refused");
    return base::Ok();
  }
  base::Result<std::vector<storage::Object>> List(const base::Context&, std::string_view) override {
    return std::vector<storage::Object>{};
  }
  std::string Name() const override { return "zz-cache-fake"; }
  base::Result<storage::Reader> Read(const base::Context&, std::string_view) override {
    return base::Fail(storage::ErrNotFound);
  }
  base::Result<storage::Object> Stat(const base::Context&, std::string_view) override {
    return base::Fail(storage::ErrNotFound);
  }
  base::Status Close() override {
    counters.closes++;
    return base::Ok();
  }
};

class Wrapped : public Fake, public storage::ReplicatedView {
 public:
  Wrapped(storage::DriverPtr p, storage::DriverPtr r) : primary(std::move(p)), replica(std::move(r)) {}
  storage::Driver& Primary() override { return *primary; }
  bool Plain() const override { return true; }
  void Stop() override { stops++; }
  storage::DriverPtr primary, replica;
  std::atomic<int> stops{0};
};

class Wrapper : public ReplicaWrapper {
 public:
  base::Result<storage::DriverPtr> Wrap(const base::Context&, const model::Storage&, const model::ReplicationTarget&,
                                        storage::DriverPtr primary, storage::DriverPtr replica) override {
    last = std::make_shared<Wrapped>(primary, replica);
    return storage::DriverPtr(last);
  }
  std::shared_ptr<Wrapped> last;
};

class Rows : public db::UnimplementedStore {
 public:
  std::map<int64_t, model::Storage> storages;
  std::map<int64_t, model::ReplicationTarget> targets;
  std::atomic<int> gets{0};
  base::Result<model::Storage> GetStorage(const base::Context&, int64_t id) override {
    gets++;
    auto it = storages.find(id);
    if (it == storages.end()) return base::Fail(db::ErrNotFound);
    return it->second;
  }
  base::Result<model::ReplicationTarget> GetReplicationTarget(const base::Context&, int64_t id) override {
    auto it = targets.find(id);
    if (it == targets.end()) return base::Fail(db::ErrNotFound);
    return it->second;
  }
  void add(int64_t id, std::string config, std::optional<int64_t> target = std::nullopt) {
    model::Storage s;
    s.ID = id;
    s.Name = "s" + std::to_string(id);
    s.Driver = "zz-cache-fake";
    s.ConfigJSON = std::move(config);
    s.ReplicaTargetID = target;
    storages[id] = s;
  }
};

class StorageCacheTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    storage::Register("zz-cache-fake", [] { return std::make_shared<Fake>(); });
  }
  void SetUp() override {
    counters.inits = 0;
    counters.closes = 0;
    counters.configs.clear();
    rows = std::make_shared<Rows>();
  }
  std::shared_ptr<Rows> rows;
};

TEST_F(StorageCacheTest, MissingRowIsNotCached) {
  StorageCache cache(base::Background(), rows, nullptr, nullptr);
  for (int i = 0; i < 2; ++i) {
    auto d = cache.Resolve(7);
    ASSERT_FALSE(d);
    EXPECT_TRUE(db::IsNotFound(d.error()));
  }
  EXPECT_EQ(rows->gets, 2);
  rows->add(8, R"({"fail":true})");
  EXPECT_EQ(cache.Resolve(8).error().message(), "fake: refused");
  EXPECT_FALSE(cache.Resolve(8));
  EXPECT_EQ(counters.inits, 2);  // tried again from the start
}

TEST_F(StorageCacheTest, ConfigurationThatIsNoObjectGivesAnEmptyTable) {
  rows->add(1, "[]");
  rows->add(2, "not json");
  rows->add(3, R"({"a":1})");
  StorageCache cache(base::Background(), rows, nullptr, nullptr);
  for (int64_t id : {1, 2, 3}) ASSERT_TRUE(cache.Resolve(id));
  EXPECT_EQ(counters.configs, (std::vector<std::string>{"{}", "{}", R"({"a":1})"}));
  EXPECT_FALSE(OpenDriver(base::Background(), "zz-nothing", "{}"));
}

TEST_F(StorageCacheTest, FirstUsesAtOnceOpenOnce) {
  rows->add(1, R"({"slow":true})");
  std::atomic<int> attached{0};
  StorageCache cache(base::Background(), rows, nullptr, [&](int64_t, const storage::DriverPtr&) { attached++; });
  constexpr int kThreads = 8;
  std::latch go(kThreads);
  std::vector<storage::DriverPtr> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      go.arrive_and_wait();
      auto d = cache.Resolve(1);
      if (d) got[i] = *d;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counters.inits, 1);
  EXPECT_EQ(attached, 1);
  for (auto& d : got) EXPECT_EQ(d, got[0]);
  ASSERT_TRUE(got[0]);

  cache.Forget(1);
  EXPECT_EQ(counters.closes, 1);
  auto again = cache.Resolve(1);
  ASSERT_TRUE(again);
  EXPECT_NE(*again, got[0]);
  EXPECT_EQ(attached, 2);
}

TEST_F(StorageCacheTest, ReplicationTargets) {
  rows->add(1, "{}", 9);  // target missing
  rows->add(2, "{}", 4);  // target disabled
  rows->add(3, "{}", 5);  // target whose driver does not exist
  model::ReplicationTarget disabled;
  disabled.ID = 4;
  disabled.Driver = "zz-cache-fake";
  rows->targets[4] = disabled;
  model::ReplicationTarget broken;
  broken.ID = 5;
  broken.Name = "offsite";
  broken.Driver = "zz-none";
  broken.Enabled = true;
  rows->targets[5] = broken;
  auto wrapper = std::make_shared<Wrapper>();
  StorageCache cache(base::Background(), rows, wrapper, nullptr);

  for (int64_t id : {1, 2}) {
    auto d = cache.Resolve(id);
    ASSERT_TRUE(d);
    EXPECT_EQ(storage::AsReplicated(**d), nullptr);
    auto link = cache.Replicated(base::Background(), id);
    ASSERT_FALSE(link);
    EXPECT_TRUE(base::Is(link.error(), kErrNotLinked));
  }
  auto d3 = cache.Resolve(3);
  ASSERT_TRUE(d3);
  ASSERT_NE(storage::AsReplicated(**d3), nullptr);
  auto st = wrapper->last->replica->Stat(base::Background(), "x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "replication target \"offsite\" could not be opened: storage: unknown driver \"zz-none\"");
  auto link = cache.Replicated(base::Background(), 3);
  ASSERT_TRUE(link);
  EXPECT_EQ(link->TargetID, 5);
  EXPECT_EQ(cache.OnTarget(5), std::vector<int64_t>{3});

  cache.StopAll(std::chrono::seconds(5));
  EXPECT_EQ(wrapper->last->stops, 1);

  // Without replication in the build the storage is served plainly.
  StorageCache plain(base::Background(), rows, nullptr, nullptr);
  auto p3 = plain.Resolve(3);
  ASSERT_TRUE(p3);
  EXPECT_EQ(storage::AsReplicated(**p3), nullptr);
  plain.StopAll(std::chrono::seconds(5));  // nothing to stop
}

class Copier : public InitialCopier {
 public:
  base::Status SyncInitialCopy(const base::Context& ctx, int64_t id, bool restart) override {
    calls.emplace_back(id, restart);
    EXPECT_FALSE(ctx.Done());
    if (id == 5) return base::Fail("copy: busy");
    return base::Ok();
  }
  std::vector<std::pair<int64_t, bool>> calls;
};

TEST_F(StorageCacheTest, ReplicaLinksTargetChangedOrder) {
  for (int64_t id : {1, 3}) rows->add(id, "{}", 9);
  model::ReplicationTarget t;
  t.ID = 9;
  t.Driver = "zz-cache-fake";
  t.Enabled = true;
  rows->targets[9] = t;
  auto cache = std::make_shared<StorageCache>(base::Background(), rows, std::make_shared<Wrapper>(), nullptr);
  ASSERT_TRUE(cache->Resolve(1));
  ASSERT_TRUE(cache->Resolve(3));
  auto copier = std::make_shared<Copier>();
  ReplicaLinks links{cache, copier};
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();  // the copies run on whatever the caller's context does
  links.TargetChanged(ctx, 9, {3, 5}, true);
  EXPECT_EQ(copier->calls, (std::vector<std::pair<int64_t, bool>>{{3, true}, {5, true}, {1, true}}));
  EXPECT_TRUE(cache->OnTarget(9).empty());

  copier->calls.clear();
  ASSERT_TRUE(cache->Resolve(1));
  links.FolderChanged(ctx, 1);
  EXPECT_TRUE(cache->OnTarget(9).empty());
  links.StorageLinkChanged(ctx, 3);
  EXPECT_EQ(copier->calls, (std::vector<std::pair<int64_t, bool>>{{1, true}, {3, false}}));
  ReplicaLinks none;
  none.TargetChanged(ctx, 9, {1}, false);  // nothing to do, nothing fails
}

}  // namespace
}  // namespace tavmo::server

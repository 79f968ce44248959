#include "content/versioning/versioning.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <set>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/testdir.h"
#include "catalogue/db/sqlstore/store_fixture.h"
#include "backends/storage/drivers/local/local.h"
#include "catalogue/db/store.h"
#include "content/versioning/versioning_testing.h"
#include "content/writehook/writehook.h"
#include "kit/pathkey/pathkey.h"

namespace tavmo::versioning {
namespace {

namespace fs = std::filesystem;

using VersionsReadOnlyView = testing::LocalView;

// Writes and deletes, and answers "unsupported" to copies.
class VersionsStreamingView final : public VersionsReadOnlyView,
                                    public storage::Writer,
                                    public storage::Copier,
                                    public storage::Deleter {
 public:
  using LocalView::LocalView;
  base::Status Write(const base::Context& ctx, std::string_view p, base::Reader& r, int64_t size) override {
    ++writes;
    return d_->Write(ctx, p, r, size);
  }
  base::Status Copy(const base::Context&, std::string_view, std::string_view) override {
    return base::Fail(storage::ErrUnsupported);
  }
  base::Status Delete(const base::Context& ctx, std::string_view p) override { return d_->Delete(ctx, p); }
  int writes = 0;
};

class VersionsTest : public db::sqlstore::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    root_ = base::MakeTestDir("versioning");
    ASSERT_TRUE(local_->Init(ctx, storage::Config{{"path", root_.string()}}));
    drv_ = local_;
    st_ = MakeStorage("docs");
    svc_ = std::make_shared<Service>(store, [this](int64_t) -> base::Result<storage::DriverPtr> { return drv_; },
                                     log_.TextLogger());
    // Every overwrite counts unless a test says otherwise.
    setting(kMinIntervalSetting, "0");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
    StoreTest::TearDown();
  }
  void setting(std::string_view key, std::string_view value) { ASSERT_TRUE(store->UpsertSetting(ctx, key, value)); }
  void put(const std::string& rel, const std::string& body) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel) << body;
  }
  std::string body(const std::string& rel) {
    std::ifstream in(root_ / rel);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // A file on the storage and its row, with the etag its body names.
  model::Node file(const std::string& rel, const std::string& content) {
    put(rel, content);
    model::Node n = MakeNode(st_.ID, rel, "file", std::nullopt, static_cast<int64_t>(content.size()));
    EXPECT_TRUE(store->UpdateNodeMeta(ctx, n.ID, n.Size, "text/plain", "e-" + content, std::nullopt));
    return *store->GetNode(ctx, n.ID);
  }
  // Writes content over rel the way a write path does: guard first.
  void overwrite(writehook::Hooks& hooks, const model::Node& n, const std::string& content) {
    auto held = hooks.BeforeOverwrite(ctx, st_.ID, n.Path);
    ASSERT_TRUE(held) << held.error().message();
    put(n.Path, content);
    ASSERT_TRUE(store->UpdateNodeMeta(ctx, n.ID, static_cast<int64_t>(content.size()), "text/plain", "e-" + content,
                                      std::nullopt));
  }
  std::vector<int64_t> numbers(int64_t node) {
    std::vector<int64_t> out;
    auto rows = svc_->List(ctx, node);
    for (const auto& v : rows.value()) out.push_back(v.VersionN);
    return out;
  }

  base::CapturedLog log_;
  fs::path root_;
  std::shared_ptr<storage::local::Driver> local_ = std::make_shared<storage::local::Driver>();
  storage::DriverPtr drv_;
  model::Storage st_;
  std::shared_ptr<Service> svc_;
};

TEST(VersionsPaths, KeysAndInternalPaths) {
  EXPECT_EQ(nodeDir(42), ".versions/42");
  EXPECT_EQ(versionKey(42, 3), ".versions/42/3");
  struct Case {
    const char* path;
    bool internal;
  };
  for (const auto& c : std::vector<Case>{{"", true},
                                         {" / ", true},
                                         {"/a/../", true},
                                         {".versions/1/2", true},
                                         {"a/.tavmo-trash/x", true},
                                         {"/a/.keepdir", true},
                                         {".thumbs", true},
                                         {"a/b.txt", false},
                                         {"/versions/a", false}}) {
    EXPECT_EQ(isInternalPath(c.path), c.internal) << c.path;
  }
}

TEST_F(VersionsTest, GuardTakesNothingWhereNoFileIsReplaced) {
  put("folder/x.txt", "x");
  model::Node folder = MakeNode(st_.ID, "folder", "dir");
  model::Node inVersions = file(".versions/9/1", "old");
  model::Node inTrash = file(".tavmo-trash/1-abcdef__a.txt", "t");
  model::Node plain = file("plain.txt", "p");
  for (std::string_view p : {"nothing-here.txt", "folder", ".versions/9/1", ".tavmo-trash/1-abcdef__a.txt", "/"}) {
    EXPECT_TRUE(svc_->GuardOverwrite(ctx, st_.ID, p)) << p;
  }
  EXPECT_TRUE(svc_->GuardOverwrite(WithoutHistory(ctx), st_.ID, "plain.txt"));
  for (const auto& n : {folder, inVersions, inTrash, plain}) EXPECT_TRUE(svc_->List(ctx, n.ID)->empty()) << n.Path;

  // A file whose bytes are gone yields no version and no error.
  fs::remove(root_ / "plain.txt");
  auto none = svc_->Snapshot(ctx, plain.ID);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(none->has_value());
}

TEST_F(VersionsTest, KeepThreeAfterFourOverwritesAndRestoreKeepsTheNode) {
  setting("versions.keep_n", "3");
  writehook::Hooks hooks;
  hooks.ConfigureOverwriteGuard(
      [svc = svc_](const base::Context& c, int64_t sid, std::string_view p) { return svc->GuardOverwrite(c, sid, p); });
  model::Node n = file("docs/report.txt", "v1");
  for (const char* next : {"v2", "v3", "v4", "v5"}) overwrite(hooks, n, next);

  EXPECT_EQ(numbers(n.ID), (std::vector<int64_t>{4, 3, 2}));
  EXPECT_FALSE(fs::exists(root_ / versionKey(n.ID, 1)));
  EXPECT_EQ(body(versionKey(n.ID, 2)), "v2");
  EXPECT_EQ(body(versionKey(n.ID, 4)), "v4");

  auto versions = *svc_->List(ctx, n.ID);
  const model::NodeVersion& v2 = versions[2];
  EXPECT_EQ(v2.Size, 2);
  EXPECT_EQ(v2.Etag, "e-v2");
  ASSERT_TRUE(svc_->Restore(ctx, n.ID, v2.ID, false));
  EXPECT_EQ(body("docs/report.txt"), "v2");
  auto after = store->GetNodeByPath(ctx, st_.ID, pathkey::Hash(st_.ID, "docs/report.txt"));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->ID, n.ID);
  EXPECT_EQ(after->Etag, "e-v2");
  // The restored version's row stays.
  EXPECT_EQ(numbers(n.ID), (std::vector<int64_t>{4, 3, 2}));
}

TEST_F(VersionsTest, RestoreWithPreSnapshotAndForeignVersions) {
  model::Node a = file("a.txt", "one");
  ASSERT_TRUE(*svc_->Snapshot(ctx, a.ID));
  put("a.txt", "two");
  ASSERT_TRUE(store->UpdateNodeMeta(ctx, a.ID, 3, "text/plain", "e-two", std::nullopt));
  ASSERT_TRUE(*svc_->Snapshot(ctx, a.ID));
  put("a.txt", "three!");
  ASSERT_TRUE(store->UpdateNodeMeta(ctx, a.ID, 6, "text/plain", "e-three!", std::nullopt));

  model::Node b = file("b.txt", "bee");
  auto foreign = svc_->Restore(ctx, b.ID, svc_->List(ctx, a.ID)->back().ID, true);
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(base::Is(foreign.error(), ErrOtherNode));
  EXPECT_EQ(body("b.txt"), "bee");
  EXPECT_TRUE(svc_->List(ctx, b.ID)->empty());

  int64_t first = svc_->List(ctx, a.ID)->back().ID;
  ASSERT_TRUE(svc_->Restore(ctx, a.ID, first, true));
  EXPECT_EQ(numbers(a.ID), (std::vector<int64_t>{3, 2, 1}));
  EXPECT_EQ(body(versionKey(a.ID, 3)), "three!");
  EXPECT_EQ(body("a.txt"), "one");
  auto row = *store->GetNode(ctx, a.ID);
  EXPECT_EQ(row.Size, 3);
  EXPECT_EQ(row.Etag, "e-one");
}

TEST_F(VersionsTest, DefaultKeepAndNumberingAfterHandDeletes) {
  model::Node n = file("f.txt", "x");
  for (int i = 0; i < 21; ++i) ASSERT_TRUE(svc_->Snapshot(ctx, n.ID));
  auto list = numbers(n.ID);
  ASSERT_EQ(list.size(), 20u);
  EXPECT_EQ(list.front(), 21);
  EXPECT_EQ(list.back(), 2);
  EXPECT_FALSE(fs::exists(root_ / versionKey(n.ID, 1)));

  auto all = svc_->List(ctx, n.ID);
  for (const auto& v : all.value()) ASSERT_TRUE(svc_->HardDeleteVersion(ctx, v.ID));
  EXPECT_FALSE(fs::exists(root_ / versionKey(n.ID, 21)));
  auto again = svc_->Snapshot(ctx, n.ID);
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->VersionN, 1);
}

TEST_F(VersionsTest, GuardBoundsWhatItKeeps) {
  model::Node n = file("big.bin", "0123456789");
  setting(kMaxBytesSetting, "9");
  ASSERT_TRUE(svc_->GuardOverwrite(ctx, st_.ID, "big.bin"));
  EXPECT_TRUE(svc_->List(ctx, n.ID)->empty());

  setting(kMaxBytesSetting, "0");
  setting(kMinIntervalSetting, "");  // the default: every replacement keeps one
  ASSERT_TRUE(svc_->GuardOverwrite(ctx, st_.ID, "big.bin"));
  ASSERT_TRUE(svc_->GuardOverwrite(ctx, st_.ID, "big.bin"));
  EXPECT_EQ(numbers(n.ID), (std::vector<int64_t>{2, 1}));
  // An interval an administrator sets holds the guard back...
  setting(kMinIntervalSetting, "3600");
  ASSERT_TRUE(svc_->GuardOverwrite(ctx, st_.ID, "big.bin"));
  EXPECT_EQ(numbers(n.ID), (std::vector<int64_t>{2, 1}));
  // ...but not an explicit snapshot...
  ASSERT_TRUE(svc_->Snapshot(ctx, n.ID));
  EXPECT_EQ(numbers(n.ID), (std::vector<int64_t>{3, 2, 1}));
  // ...nor a replacement made on purpose, while the size bound still holds.
  ASSERT_TRUE(svc_->GuardOverwrite(KeepingEvenThrottled(ctx), st_.ID, "big.bin"));
  EXPECT_EQ(numbers(n.ID), (std::vector<int64_t>{4, 3, 2, 1}));
  setting(kMaxBytesSetting, "9");
  ASSERT_TRUE(svc_->GuardOverwrite(KeepingEvenThrottled(ctx), st_.ID, "big.bin"));
  EXPECT_EQ(numbers(n.ID), (std::vector<int64_t>{4, 3, 2, 1}));
}

TEST_F(VersionsTest, StreamsWhenTheDriverCannotCopy) {
  auto view = std::make_shared<VersionsStreamingView>(local_);
  drv_ = view;
  model::Node n = file("s.txt", "streamed");
  auto v = svc_->Snapshot(ctx, n.ID);
  ASSERT_TRUE(v && *v) << (v ? "" : v.error().message());
  EXPECT_EQ(view->writes, 1);
  EXPECT_EQ(body(versionKey(n.ID, 1)), "streamed");

  drv_ = std::make_shared<VersionsReadOnlyView>(local_);
  auto refused = svc_->Snapshot(ctx, n.ID);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), storage::ErrUnsupported));
  EXPECT_EQ(refused.error().message(), "versioning: snapshot copy: storage: unsupported: driver lacks Writer");
  EXPECT_EQ(numbers(n.ID), (std::vector<int64_t>{1}));
}

TEST_F(VersionsTest, ConcurrentSnapshotsOfOneFileGetDistinctNumbers) {
  model::Node n = file("c.txt", "c");
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] {
      if (!svc_->Snapshot(ctx, n.ID)) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(numbers(n.ID), (std::vector<int64_t>{6, 5, 4, 3, 2, 1}));
}

// Two services on one catalogue are two servers: their per-file locks do
// not see each other, so the catalogue's unique number decides and the
// loser takes the next one.
TEST_F(VersionsTest, SnapshotsFromServersSharingACatalogueGetDistinctNumbers) {
  model::Node n = file("shared.txt", "s");
  auto other = std::make_shared<Service>(store, [this](int64_t) -> base::Result<storage::DriverPtr> { return drv_; },
                                         log_.TextLogger());
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 12; ++i) {
    threads.emplace_back([&, i] {
      for (int round = 0; round < 2; ++round) {
        if (!(i % 2 == 0 ? svc_ : other)->Snapshot(ctx, n.ID)) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0) << log_.Text();
  std::vector<int64_t> want;
  for (int64_t v = 24; v >= 5; --v) want.push_back(v);  // the newest 20 of 24 are kept
  EXPECT_EQ(numbers(n.ID), want);
  for (int64_t v : want) EXPECT_EQ(body(versionKey(n.ID, v)), "s") << v;
}

// Writers on two servers sharing the catalogue replace one file over and
// over, each the way a write path does (guard, new bytes, row): every
// content that was written is either kept as a version or is the file
// now, none twice. Without the hold two writers snapshot the same content
// and the one written between them is gone.
TEST_F(VersionsTest, WritersOnTwoServersKeepEveryContentOnce) {
  setting("versions.keep_n", "1000");
  model::Node n = file("shared.txt", "first");
  auto other = std::make_shared<Service>(store, [this](int64_t) -> base::Result<storage::DriverPtr> { return drv_; },
                                         log_.TextLogger());
  svc_->SetServerID("server-one");
  other->SetServerID("server-two");
  std::mutex written;
  std::multiset<std::string> contents = {"first"};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 6; ++w) {
    threads.emplace_back([&, w] {
      Service& via = w % 2 == 0 ? *svc_ : *other;
      for (int i = 0; i < 8; ++i) {
        const std::string content = "writer " + std::to_string(w) + " round " + std::to_string(i);
        auto held = via.GuardOverwrite(ctx, st_.ID, "shared.txt");
        if (!held) {
          ++failures;
          continue;
        }
        // The bytes land beside the file and take its name, as a driver's
        // write does, so a snapshot copies one whole content.
        std::ofstream(root_ / ("shared.txt.new" + std::to_string(w))) << content;
        fs::rename(root_ / ("shared.txt.new" + std::to_string(w)), root_ / "shared.txt");
        if (!store->UpdateNodeMeta(ctx, n.ID, static_cast<int64_t>(content.size()), "text/plain", "e-" + content,
                                   std::nullopt)) {
          ++failures;
        }
        std::lock_guard lk(written);
        contents.insert(content);
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(failures.load(), 0) << log_.Text();
  std::multiset<std::string> kept = {body("shared.txt")};
  auto versions = svc_->List(ctx, n.ID);
  ASSERT_TRUE(versions) << versions.error().message();
  for (const auto& v : *versions) kept.insert(body(v.StorageKey));
  EXPECT_EQ(kept, contents);
  EXPECT_EQ(svc_->LiveHolds() + other->LiveHolds(), 0);
}

// A hold left by a server that died stops the next writer only until its
// lease runs out; a writer whose context ends while it waits takes nothing
// and changes nothing; a server starting again drops what it left at once.
TEST_F(VersionsTest, AHoldOfADeadServerEndsWithItsLease) {
  model::Node n = file("left.txt", "old");
  const std::string hash = pathkey::Hash(st_.ID, "left.txt");
  const int64_t now = base::UnixSeconds(base::Now());
  ASSERT_TRUE(store->TakeFileHold(ctx, st_.ID, hash, "dead-server", "dead-token", now, now + 2).value());
  svc_->SetServerID("live-server");

  auto [shortCtx, cancel] = base::WithTimeout(ctx, std::chrono::milliseconds(300));
  auto gaveUp = svc_->GuardOverwrite(shortCtx, st_.ID, "left.txt");
  cancel();
  ASSERT_FALSE(gaveUp);
  EXPECT_TRUE(svc_->List(ctx, n.ID)->empty());

  auto started = std::chrono::steady_clock::now();
  auto held = svc_->GuardOverwrite(ctx, st_.ID, "left.txt");
  ASSERT_TRUE(held) << held.error().message();
  auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, std::chrono::milliseconds(900));
  EXPECT_LE(waited, std::chrono::seconds(5));
  EXPECT_TRUE(held->Held());
  EXPECT_EQ(numbers(n.ID), (std::vector<int64_t>{1}));
  EXPECT_EQ(svc_->LiveHolds(), 1);
  // Held now: another server's writer is refused the catalogue hold.
  EXPECT_FALSE(store->TakeFileHold(ctx, st_.ID, hash, "other", "t", now, now + 30).value());

  // This server ended without letting go, and starts again.
  held->Release();
  ASSERT_TRUE(store->TakeFileHold(ctx, st_.ID, hash, "live-server", "from-before", now, now + 30).value());
  EXPECT_EQ(svc_->ForgetLeftHolds(ctx).value(), 1);
  auto fresh = svc_->GuardOverwrite(ctx, st_.ID, "left.txt");
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_EQ(numbers(n.ID), (std::vector<int64_t>{2, 1}));
}

TEST_F(VersionsTest, ForgetDeletesOnlyTheNodesOwnHistory) {
  model::Node n = file("gone.txt", "g");
  ASSERT_TRUE(svc_->Snapshot(ctx, n.ID));
  ASSERT_TRUE(svc_->Snapshot(ctx, n.ID));
  put(".versions/777/1", "other node");
  auto keys = Keys(ctx, store.get(), n.ID);
  EXPECT_EQ(keys, (std::vector<std::string>{versionKey(n.ID, 2), versionKey(n.ID, 1)}));
  keys.push_back("/.versions/777/1");
  ASSERT_TRUE(store->HardDeleteNode(ctx, n.ID));
  EXPECT_TRUE(Keys(ctx, store.get(), n.ID).empty());

  Forget(ctx, drv_.get(), n.ID, keys, log_.TextLogger());
  EXPECT_FALSE(fs::exists(root_ / nodeDir(n.ID)));
  EXPECT_TRUE(fs::exists(root_ / ".versions/777/1"));
  EXPECT_NE(log_.Text().find("a version row names a key outside its node's history"), std::string::npos);
}

TEST_F(VersionsTest, RetentionPassPrunesEveryFile) {
  model::Node a = file("a.txt", "a");
  model::Node b = file("b.txt", "b");
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(svc_->Snapshot(ctx, a.ID));
    ASSERT_TRUE(svc_->Snapshot(ctx, b.ID));
  }
  auto idle = svc_->RunRetentionOnce(ctx);
  ASSERT_TRUE(idle);
  EXPECT_EQ(idle->Nodes, 0);  // keep_n 0: the pass does nothing
  EXPECT_EQ(numbers(a.ID).size(), 4u);

  setting("versions.keep_n", "1");
  auto r = svc_->RunRetentionOnce(ctx);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->KeepN, 1);
  EXPECT_EQ(r->Nodes, 2);
  EXPECT_EQ(r->Deleted, 6);
  EXPECT_EQ(numbers(a.ID), (std::vector<int64_t>{4}));
  EXPECT_EQ(numbers(b.ID), (std::vector<int64_t>{4}));
  EXPECT_FALSE(fs::exists(root_ / versionKey(a.ID, 3)));

  for (const char* bad : {"-2", "x", ""}) {
    setting("versions.keep_n", bad);
    EXPECT_EQ(svc_->KeepN(ctx), 0) << bad;
  }
}

}  // namespace
}  // namespace tavmo::versioning

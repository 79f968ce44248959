#include <gtest/gtest.h>

#include "files/ops/mirror.h"
#include "catalogue/db/store.h"
#include "files/ops/ops_fixture_test.h"
#include "kit/pathkey/pathkey.h"

namespace tavmo::ops {
namespace {

using testing::MemDriver;
using testing::OpsTest;

class mirrorTestEmitter : public writepath::ChangeEmitter {
 public:
  void EmitChange(int64_t storage, const std::string& folder, const realtime::ChangeEvent& ev) override {
    std::lock_guard<std::mutex> l(mu);
    lines.push_back(fmt::format("{} {} {} {} {}", storage, folder, ev.Action, ev.Name, ev.NewName));
  }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> l(mu);
    return std::exchange(lines, {});
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// Records what the mirror asks of the version bookkeeping.
struct mirrorTestVersions final : writepath::Versions {
  std::vector<std::string> Keys(const base::Context&, int64_t node_id) override {
    asked.push_back(node_id);
    return {"k1", "k2"};
  }
  void Forget(const base::Context&, storage::Driver* drv, int64_t node_id,
              const std::vector<std::string>& keys) override {
    if (drv) forgotten.emplace_back(node_id, keys);
  }
  std::vector<int64_t> asked;
  std::vector<std::pair<int64_t, std::vector<std::string>>> forgotten;
};

class MirrorTest : public OpsTest {
 protected:
  void SetUp() override {
    OpsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (std::string name : {"one", "two"}) {
      model::Storage st;
      st.Name = name;
      st.Driver = "mem";
      st.MountPath = "/" + name;
      st.ConfigJSON = "{}";
      st.Enabled = true;
      auto made = store->CreateStorage(ctx, st);
      ASSERT_TRUE(made) << made.error().message();
    }
    m.Store = store;
    m.Resolver = [this](const base::Context&, int64_t id) -> base::Result<storage::DriverPtr> { return drivers[id]; };
    writepath::SetChangeEmitter(emitter);
  }
  void TearDown() override {
    writepath::SetChangeEmitter(nullptr);
    OpsTest::TearDown();
  }
  std::optional<model::Node> row(int64_t storage, const std::string& path) {
    auto r = store->GetNodeByPath(ctx, storage, pathkey::Hash(storage, path));
    if (!r) return std::nullopt;
    return *r;
  }
  model::Node addRow(int64_t storage, const std::string& path, std::string type, int64_t size) {
    auto parent = writepath::New(store, nullptr, nullptr, "test")
                      .EnsureDirChainQuiet(ctx, *store->GetStorage(ctx, storage), writepath::ParentOf(path));
    model::Node n;
    n.StorageID = storage;
    n.ParentID = parent ? *parent : std::nullopt;
    n.Name = base::PathBase(path);
    n.Path = path;
    n.PathHash = pathkey::Hash(storage, path);
    n.Type = std::move(type);
    n.Size = size;
    auto made = store->CreateNode(ctx, n);
    EXPECT_TRUE(made) << made.error().message();
    return made ? *made : n;
  }

  std::shared_ptr<mirrorTestEmitter> emitter = std::make_shared<mirrorTestEmitter>();
  CatalogueMirror m;
};

TEST_F(MirrorTest, DeletesSendChangesWithOrWithoutRows) {
  m.SyncSoftDelete(ctx, 1, "a/none.txt", ".tavmo-trash/1-abcdef__none.txt");
  m.SyncHardDelete(ctx, 1, "a/none.txt");
  EXPECT_EQ(emitter->take(), (std::vector<std::string>{"1 /a delete none.txt ", "1 /a delete none.txt "}));

  model::Node f = addRow(1, "/a/t.txt", "file", 1);
  m.SyncSoftDelete(ctx, 1, "a/t.txt", ".tavmo-trash/1-abcdef__t.txt");
  EXPECT_FALSE(row(1, "/a/t.txt"));
  auto trashed = store->GetNodeByPathIncludingDeleted(ctx, 1, pathkey::Hash(1, "/.tavmo-trash/1-abcdef__t.txt"));
  ASSERT_TRUE(trashed) << trashed.error().message();
  EXPECT_EQ(trashed->ID, f.ID);
  EXPECT_TRUE(trashed->DeletedAt);

  addRow(1, "/d/sub/g.txt", "file", 1);
  m.SyncHardDelete(ctx, 1, "d");
  EXPECT_FALSE(row(1, "/d"));
  EXPECT_FALSE(row(1, "/d/sub/g.txt"));
}

TEST_F(MirrorTest, CopiesMakeRows) {
  // A copied file with a source row takes its kind, size and type.
  addRow(1, "/s/a.txt", "file", 7);
  m.SyncCopy(ctx, 1, "s/a.txt", "c/a.txt");
  auto copied = row(1, "/c/a.txt");
  ASSERT_TRUE(copied);
  EXPECT_EQ(copied->Size, 7);
  ASSERT_TRUE(copied->ParentID);
  EXPECT_TRUE(row(1, "/c"));
  EXPECT_EQ(emitter->take(), (std::vector<std::string>{"1 /c upload a.txt "}));
  // Again onto the existing row: nothing new.
  m.SyncCopy(ctx, 1, "s/a.txt", "c/a.txt");
  EXPECT_TRUE(emitter->take().empty());

  // Without a source row the storage describes the copy; with nothing to
  // describe it, nothing is made.
  mem(1).AddFile("c/landed.bin", "12345");
  m.SyncCopy(ctx, 1, "s/landed.bin", "c/landed.bin");
  auto landed = row(1, "/c/landed.bin");
  ASSERT_TRUE(landed);
  EXPECT_EQ(landed->Size, 5);
  m.SyncCopy(ctx, 1, "s/ghost", "c/ghost");
  EXPECT_FALSE(row(1, "/c/ghost"));

  // Across storages an undescribable copy is still a file row of size 0.
  m.SyncCopyAcross(ctx, 1, "s/ghost", 2, "in/ghost");
  auto across = row(2, "/in/ghost");
  ASSERT_TRUE(across);
  EXPECT_EQ(across->Size, 0);
  EXPECT_EQ(across->Type, "file");
  // A folder copied across gets its row.
  mem(2).AddDir("in/dir");
  m.SyncCopyAcross(ctx, 1, "s/dir", 2, "in/dir");
  auto dir = row(2, "/in/dir");
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir->Type, "dir");
}

TEST_F(MirrorTest, HardDeletesForgetTheFilesVersions) {
  auto versions = std::make_shared<mirrorTestVersions>();
  m.Versioning = versions;
  model::Node f = addRow(1, "/v/k.txt", "file", 2);
  m.SyncHardDelete(ctx, 1, "v/k.txt");
  EXPECT_FALSE(row(1, "/v/k.txt"));
  EXPECT_EQ(versions->asked, (std::vector<int64_t>{f.ID}));
  ASSERT_EQ(versions->forgotten.size(), 1u);
  EXPECT_EQ(versions->forgotten[0].first, f.ID);
  EXPECT_EQ(versions->forgotten[0].second, (std::vector<std::string>{"k1", "k2"}));
}

}  // namespace
}  // namespace tavmo::ops

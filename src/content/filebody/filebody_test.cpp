#include "content/filebody/filebody.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/testdir.h"
#include "catalogue/db/sqlstore/store_fixture.h"
#include "catalogue/db/store.h"
#include "lib/crypto/hash.h"
#include "kit/pathkey/pathkey.h"

namespace tavmo::filebody {
namespace {

namespace fs = std::filesystem;

// A storage that holds bodies in memory, cannot read ranges and delivers
// slowly: a sleep per 64 KiB.
class BodySleepyDriver final : public storage::Driver {
 public:
  std::map<std::string, std::string> files;
  std::atomic<int> reads{0};
  base::Time mtime = base::Now();

  storage::Capabilities Capabilities() const override { return {.Read = true}; }
  base::Status Init(const base::Context&, const storage::Config&) override { return base::Ok(); }
  base::Result<std::vector<storage::Object>> List(const base::Context&, std::string_view) override {
    return std::vector<storage::Object>{};
  }
  std::string Name() const override { return "sleepy"; }
  base::Result<storage::Reader> Read(const base::Context&, std::string_view path) override {
    auto it = files.find(std::string(path));
    if (it == files.end()) return base::Fail(storage::ErrNotFound);
    ++reads;
    return storage::Reader(new slowReader(it->second));
  }
  base::Result<storage::Object> Stat(const base::Context&, std::string_view path) override {
    auto it = files.find(std::string(path));
    if (it == files.end()) return base::Fail(storage::ErrNotFound);
    storage::Object o;
    o.Path = std::string(path);
    o.Name = std::string(path);
    o.Size = static_cast<int64_t>(it->second.size());
    o.Kind = "file";
    o.Etag = crypto::Md5Hex(it->second);
    o.Mtime = mtime;
    return o;
  }

 private:
  class slowReader final : public base::ReadCloser {
   public:
    explicit slowReader(const std::string& body) : body_(body) {}
    base::Result<size_t> Read(char* buf, size_t n) override {
      if (pos_ >= body_.size()) return size_t{0};
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      n = std::min({n, body_.size() - pos_, size_t{64 << 10}});
      std::memcpy(buf, body_.data() + pos_, n);
      pos_ += n;
      return n;
    }
    base::Status Close() override { return base::Ok(); }

   private:
    const std::string& body_;
    size_t pos_ = 0;
  };
};

std::string bodyOf(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    s[i] = static_cast<char>(seed >> 24);
  }
  return s;
}

std::string drain(base::Result<storage::Reader> r) {
  if (!r) return "ERR:" + r.error().message();
  auto all = base::ReadAll(**r);
  (void)(*r)->Close();
  return all ? *all : "ERR:" + all.error().message();
}

class BodyTest : public db::sqlstore::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    dir_ = base::MakeTestDir("filebody");
    area_ = std::make_shared<staging::Area>(dir_ / "uploads");
    model::Storage s;
    s.Name = "slowdocs";
    s.Driver = "sleepy";
    s.MountPath = "/slowdocs";
    s.SyncMode = "poll";
    s.Enabled = true;
    s.ConfigJSON = R"({"slow":"yes"})";
    auto created = store->CreateStorage(ctx, s);
    ASSERT_TRUE(created) << created.error().message();
    st_ = *created;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
    StoreTest::TearDown();
  }
  model::Node node(const std::string& path, int64_t size, std::string transfer = "") {
    model::Node n;
    n.StorageID = st_.ID;
    n.Path = path;
    n.PathHash = pathkey::Hash(st_.ID, path);
    n.StorageKey = path;
    n.Name = path;
    n.Type = "file";
    n.Size = size;
    n.Mime = "application/octet-stream";
    n.TransferState = std::move(transfer);
    auto r = store->CreateNode(ctx, n);
    EXPECT_TRUE(r) << r.error().message();
    return r.value_or(model::Node{});
  }
  fs::path dir_;
  std::shared_ptr<staging::Area> area_;
  model::Storage st_;
  std::shared_ptr<BodySleepyDriver> drv_ = std::make_shared<BodySleepyDriver>();
};

TEST_F(BodyTest, ParallelOpensOfASlowBodyShareOneCacheCopyUnderTheCap) {
  const size_t size = 2 << 20;
  // Room for two bodies, not three.
  auto cache = filecache::Cache::New(dir_ / "cache", 1 << 20, 5 << 20, 0, base::Duration(1));
  Resolver res(store, area_);
  res.WithCache(cache);
  std::vector<std::string> bodies;
  std::vector<model::Node> nodes;
  for (int i = 0; i < 3; ++i) {
    std::string path = "big" + std::to_string(i) + ".bin";
    bodies.push_back(bodyOf(size, static_cast<uint32_t>(i + 1)));
    drv_->files[path] = bodies.back();
    nodes.push_back(node(path, static_cast<int64_t>(size)));
  }

  std::vector<std::string> got(10);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < got.size(); ++t) {
    threads.emplace_back([&, t] {
      auto src = res.Resolve(ctx, drv_, st_.ID, "big0.bin", nullptr);
      if (!src) {
        got[t] = src.error().message();
        return;
      }
      auto obj = src->Stat(ctx);
      auto prep = src->Prepare(ctx, *obj);
      if (!prep) {
        got[t] = "no prep";
        return;
      }
      if (!prep->Ready) {
        auto key = filecache::Key(src->NodeID, filecache::Signature(obj->Etag, obj->Size, obj->Mtime));
        if (auto f = cache->Filling(key)) (void)f->Wait(ctx);
      }
      EXPECT_TRUE(src->CanRange());
      got[t] = drain(src->Open(ctx));
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_TRUE(g == bodies[0]) << g.substr(0, 80);
  EXPECT_EQ(drv_->reads.load(), 1);
  EXPECT_EQ(cache->Len(), 1u);

  // A range from the cache, though the driver has none.
  auto src = res.Resolve(ctx, drv_, st_.ID, "big0.bin", nullptr);
  EXPECT_EQ(drain(src->ReadRange(ctx, 100, 10)), bodies[0].substr(100, 10));

  // Two more bodies: the least recently used goes, the cap holds.
  for (int i : {1, 2}) {
    auto s = res.Resolve(ctx, drv_, st_.ID, "big" + std::to_string(i) + ".bin", nullptr);
    auto obj = s->Stat(ctx);
    auto prep = s->Prepare(ctx, *obj);
    ASSERT_TRUE(prep);
    auto key = filecache::Key(s->NodeID, filecache::Signature(obj->Etag, obj->Size, obj->Mtime));
    if (auto f = cache->Filling(key)) {
      ASSERT_TRUE(f->Wait(ctx));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(cache->Len(), 2u);
  EXPECT_LE(cache->Bytes(), cache->MaxBytes());
  auto first = res.Resolve(ctx, drv_, st_.ID, "big0.bin", nullptr);
  auto obj = first->Stat(ctx);
  EXPECT_FALSE(first->Status(ctx, *obj));  // evicted, and Status starts nothing
  EXPECT_EQ(cache->Len(), 2u);
  EXPECT_EQ(drain(first->Open(ctx)), bodies[0]);  // straight from the storage
}

TEST_F(BodyTest, StagedBodiesReadFromStaging) {
  auto n = node("up.bin", 12, "failed");
  ASSERT_TRUE(area_->Create("stagedupload1", 12, 5, ""));
  for (auto [i, part] : std::vector<std::pair<int, std::string>>{{3, "ab"}, {1, "01234"}, {2, "56789"}}) {
    base::StringReader r(part);
    ASSERT_TRUE(area_->WritePart("stagedupload1", i, r, static_cast<int64_t>(part.size())));
  }
  model::StagedUpload up;
  up.ID = "stagedupload1";
  up.StorageID = st_.ID;
  up.StorageKey = "up.bin";
  up.UserID = 1;
  up.TotalSize = 12;
  ASSERT_TRUE(store->CreateStagedUpload(ctx, up));
  ASSERT_TRUE(store->AttachStagedUploadTarget(ctx, "stagedupload1", n.ID, 1));

  Resolver res(store, area_);
  auto src = res.Resolve(ctx, drv_, st_.ID, "up.bin", nullptr);
  ASSERT_TRUE(src) << src.error().message();
  EXPECT_TRUE(src->Staged);
  EXPECT_EQ(src->UploadID, "stagedupload1");
  EXPECT_EQ(src->Size(), 12);
  auto obj = src->Stat(ctx);
  ASSERT_TRUE(obj);
  EXPECT_EQ(obj->Size, 12);
  EXPECT_EQ(obj->Kind, "file");
  EXPECT_EQ(obj->Etag, area_->Manifest("stagedupload1")->CompositeETag());
  EXPECT_TRUE(src->CanRange());
  struct Case {
    int64_t off, len;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{{0, 0, ""}, {12, 5, ""}, {10, -1, "ab"}, {3, 5, "34567"}, {0, -1, "0123456789ab"}}) {
    EXPECT_EQ(drain(src->ReadRange(ctx, c.off, c.len)), c.want) << c.off << "," << c.len;
  }
  EXPECT_EQ(drain(src->ReadRange(ctx, -1, 1)), "ERR:filebody: negative offset -1");
  EXPECT_EQ(drain(src->Open(ctx)), "0123456789ab");
  EXPECT_FALSE(src->Prepare(ctx, *obj));
  EXPECT_EQ(drv_->reads.load(), 0);

  // Parts 1 and 3 only: the bytes present count up to the gap.
  auto gap = node("gap.bin", 12, "staged");
  ASSERT_TRUE(area_->Create("stagedupload2", 12, 5, ""));
  for (auto [i, part] : std::vector<std::pair<int, std::string>>{{1, "01234"}, {3, "ab"}}) {
    base::StringReader r(part);
    ASSERT_TRUE(area_->WritePart("stagedupload2", i, r, static_cast<int64_t>(part.size())));
  }
  up.ID = "stagedupload2";
  ASSERT_TRUE(store->CreateStagedUpload(ctx, up));
  ASSERT_TRUE(store->AttachStagedUploadTarget(ctx, "stagedupload2", gap.ID, 2));
  auto bad = res.Resolve(ctx, drv_, st_.ID, "gap.bin", nullptr);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(base::Is(bad.error(), ErrStillTransferring));
  EXPECT_EQ(bad.error().message(),
            fmt::format("filebody: file is still transferring and its staged copy is gone: staging stagedupload2 for "
                        "node {} (gap.bin) holds 5 of 12 bytes",
                        gap.ID));

  // A staged node without a session, or without a staging area.
  auto lost = node("lost.bin", 3, "staged");
  auto none = res.Resolve(ctx, drv_, st_.ID, "lost.bin", nullptr);
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), ErrStillTransferring));
  Resolver noArea(store, nullptr);
  auto off = noArea.Resolve(ctx, drv_, st_.ID, "up.bin", nullptr);
  ASSERT_FALSE(off);
  EXPECT_NE(off.error().message().find("is staged but no staging area is configured"), std::string::npos);
}

TEST_F(BodyTest, PlainDriverBodies) {
  drv_->files["plain.txt"] = "plain body";
  auto cache = filecache::Cache::New(dir_ / "cache", 1, 1 << 20, 0, {});
  Resolver res(store, area_);
  res.WithCache(cache);
  std::atomic<int64_t> counted{0};
  res.WithCounter([&](int64_t id, storage::Reader r) {
    counted += id;
    return r;
  });
  // No node: a plain driver body that never uses the cache.
  auto src = res.Resolve(ctx, drv_, st_.ID, "plain.txt", nullptr);
  ASSERT_TRUE(src);
  EXPECT_EQ(src->NodeID, 0);
  EXPECT_EQ(src->Size(), -1);
  auto obj = src->Stat(ctx);
  EXPECT_FALSE(src->Prepare(ctx, *obj));
  EXPECT_FALSE(src->CanRange());
  EXPECT_EQ(drain(src->ReadRange(ctx, 0, 1)), "ERR:storage: unsupported");
  EXPECT_EQ(drain(src->ReadRange(ctx, -1, 1)), "ERR:filebody: negative offset -1");
  EXPECT_EQ(drain(src->Open(ctx)), "plain body");
  EXPECT_EQ(counted.load(), st_.ID);
  auto local = src->LocalFile(ctx);
  ASSERT_TRUE(local);
  EXPECT_EQ(*local, nullptr);
  auto zero = res.Resolve(ctx, drv_, 0, "plain.txt", nullptr);
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->NodeID, 0);

  // Folders never go through the cache.
  node("plain.txt", 10);
  src = res.Resolve(ctx, drv_, st_.ID, "plain.txt", nullptr);
  storage::Object dir = *src->Stat(ctx);
  dir.Kind = "dir";
  EXPECT_FALSE(src->Prepare(ctx, dir));
  EXPECT_EQ(cache->Len(), 0u);
}

TEST(BodySlowFlag, OperatorFlagTexts) {
  struct Case {
    const char* json;
    bool slow;
  };
  for (const auto& c : std::vector<Case>{{R"({"slow":true})", true},
                                         {R"({"slow":1})", true},
                                         {R"({"slow":0.5})", true},
                                         {R"({"slow":0})", false},
                                         {R"({"slow":"yes"})", true},
                                         {R"({"slow":"1"})", true},
                                         {R"({"slow":"true"})", true},
                                         {R"({"slow":"Yes"})", false},
                                         {R"({"slow":"on"})", false},
                                         {R"({"fast":true})", false},
                                         {"not json", false},
                                         {"", false}}) {
    EXPECT_EQ(SlowFlag(c.json), c.slow) << c.json;
  }
}

}  // namespace
}  // namespace tavmo::filebody

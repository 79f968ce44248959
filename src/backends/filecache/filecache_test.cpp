#include "backends/filecache/filecache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/testdir.h"

namespace tavmo::filecache {
namespace {

namespace fs = std::filesystem;

struct CacheSpeeds : ReadSpeed {
  std::optional<ReadStat> stat;
  std::optional<ReadStat> StatAbove(int64_t, int64_t min_bytes) const override {
    EXPECT_EQ(min_bytes, kMinSampleBytes);
    return stat;
  }
};

struct CacheStringStream : base::ReadCloser {
  explicit CacheStringStream(std::string s) : r(std::move(s)) {}
  base::Result<size_t> Read(char* buf, size_t n) override { return r.Read(buf, n); }
  base::Status Close() override { return base::Ok(); }
  base::StringReader r;
};

// Hands out a body; optionally waits for a go signal first, or keeps
// reading slowly until the copy's context ends.
struct CacheSource {
  std::string body;
  std::atomic<int> opens{0};
  std::mutex mu;
  std::condition_variable cv;
  bool go = true;

  void hold() {
    std::lock_guard lk(mu);
    go = false;
  }
  void release() {
    {
      std::lock_guard lk(mu);
      go = true;
    }
    cv.notify_all();
  }
  OpenFunc open() {
    return [this](const base::Context&) -> base::Result<Stream> {
      ++opens;
      std::unique_lock lk(mu);
      cv.wait(lk, [this] { return go; });
      return Stream(new CacheStringStream(body));
    };
  }
};

// Never ends on its own: one byte at a time.
struct CacheEndlessReader : base::ReadCloser {
  base::Result<size_t> Read(char* buf, size_t n) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    buf[0] = 'x';
    return size_t{1};
  }
  base::Status Close() override { return base::Ok(); }
};

class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = base::MakeTestDir("filecache"); }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::shared_ptr<Cache> make(int64_t max_bytes, base::Duration pin = base::seconds(60)) {
    return Cache::New(dir_ / "cache", 1, max_bytes, 0, pin);
  }
  // Copies key fully and answers its error text ("" on success).
  std::string fillKey(Cache& c, const std::string& key, const std::string& body) {
    CacheSource src;
    src.body = body;
    auto f = c.StartOrGet(ctx_, key, static_cast<int64_t>(body.size()), src.open());
    if (!f) return f.error().message();
    auto st = (*f)->Wait(ctx_);
    return st ? "" : st.error().message();
  }
  std::string readRange(Cache& c, const std::string& key, int64_t off, int64_t len) {
    auto e = c.Acquire(key);
    if (!e) return "NONE";
    auto r = e->RangeReader(off, len);
    if (!r) return "ERR:" + r.error().message();
    auto all = base::ReadAll(**r);
    (void)(*r)->Close();
    return all ? *all : "ERR:" + all.error().message();
  }
  base::Context ctx_ = base::Background();
  fs::path dir_;
};

TEST(CacheKeys, SignaturesAndKeys) {
  base::Time t(std::chrono::seconds(1700000000));
  EXPECT_EQ(Signature("\"abc\"", 0, {}), "eabc");
  EXPECT_EQ(Signature("'abc'", 5, t), "eabc");
  EXPECT_EQ(Signature("", 10, t), "s10-m1700000000");
  EXPECT_EQ(Signature("\"\"", 0, {}), "");
  EXPECT_EQ(Key(42, ""), "");
  EXPECT_EQ(Key(0, "eabc"), "");
  std::string k = Key(42, "eabc");
  ASSERT_EQ(k.size(), 3u + 16u);
  EXPECT_TRUE(k.starts_with("42-"));
  EXPECT_EQ(k, Key(42, "eabc"));
  EXPECT_NE(k, Key(42, "eabd"));
}

TEST_F(CacheTest, AdmissionFollowsTheMeasuredSpeed) {
  auto speeds = std::make_shared<CacheSpeeds>();
  auto c = Cache::New(dir_, 0, 0, 10 << 20, {}, ctx_, speeds);
  EXPECT_EQ(c->MinSize(), 64 << 20);
  EXPECT_EQ(c->MaxBytes(), 20LL << 30);
  struct Case {
    std::optional<ReadStat> stat;
    bool flagged;
    bool slow;
  };
  const double MiB = 1 << 20;
  for (const auto& cs : std::vector<Case>{{ReadStat{3, 25 * MiB}, true, false},
                                         {ReadStat{3, 15 * MiB}, true, true},
                                         {ReadStat{3, 15 * MiB}, false, false},
                                         {ReadStat{3, 5 * MiB}, false, true},
                                         {ReadStat{2, 1 * MiB}, false, false},
                                         {ReadStat{2, 1 * MiB}, true, true},
                                         {std::nullopt, true, true},
                                         {std::nullopt, false, false}}) {
    speeds->stat = cs.stat;
    EXPECT_EQ(c->Slow(1, cs.flagged), cs.slow) << (cs.stat ? cs.stat->BytesPerSec / MiB : -1) << " " << cs.flagged;
  }
  speeds->stat = std::nullopt;
  EXPECT_FALSE(c->Qualifies(1, (64 << 20) - 1, true));
  EXPECT_TRUE(c->Qualifies(1, 64 << 20, true));
  EXPECT_FALSE(Cache::New("", 0, 0, 0, {})->Qualifies(1, 64 << 20, true));
}

TEST_F(CacheTest, OneCopyPerKeyJoinedByEveryone) {
  auto c = make(1000);
  EXPECT_TRUE(base::Is(c->StartOrGet(ctx_, "1-aaaaaaaaaaaaaaaa", 0, nullptr).error(), ErrNoRoom));
  EXPECT_TRUE(base::Is(c->StartOrGet(ctx_, "1-aaaaaaaaaaaaaaaa", 1001, nullptr).error(), ErrNoRoom));
  EXPECT_TRUE(base::Is(c->StartOrGet(ctx_, "", 10, nullptr).error(), ErrNoRoom));
  EXPECT_EQ(c->Len(), 0u);

  CacheSource src;
  src.body = std::string(100, 'b');
  src.hold();
  auto f1 = c->StartOrGet(ctx_, "1-aaaaaaaaaaaaaaaa", 100, src.open());
  auto f2 = c->StartOrGet(ctx_, "1-aaaaaaaaaaaaaaaa", 100, src.open());
  ASSERT_TRUE(f1 && f2);
  EXPECT_EQ(f1->get(), f2->get());
  EXPECT_EQ(c->Filling("1-aaaaaaaaaaaaaaaa").get(), f1->get());
  EXPECT_FALSE(c->Ready("1-aaaaaaaaaaaaaaaa"));
  EXPECT_EQ(c->Acquire("1-aaaaaaaaaaaaaaaa"), nullptr);
  EXPECT_FALSE((*f1)->Done());
  EXPECT_EQ(c->Bytes(), 100);  // counted from the start
  src.release();
  ASSERT_TRUE((*f1)->Wait(ctx_));
  EXPECT_EQ((*f1)->Percent(), 99);
  EXPECT_EQ(src.opens.load(), 1);
  EXPECT_EQ(c->Filling("1-aaaaaaaaaaaaaaaa"), nullptr);
  auto f3 = c->StartOrGet(ctx_, "1-aaaaaaaaaaaaaaaa", 100, src.open());
  ASSERT_TRUE(f3);
  EXPECT_TRUE((*f3)->Done());
  EXPECT_EQ(src.opens.load(), 1);
  EXPECT_EQ(readRange(*c, "1-aaaaaaaaaaaaaaaa", 0, -1), src.body);
  EXPECT_EQ(Fill(0).Percent(), 0);
}

TEST_F(CacheTest, AChangedSizeFailsTheCopyAndRefusesTheKeyForAWhile) {
  auto c = make(1000);
  ASSERT_EQ(fillKey(*c, "2-aaaaaaaaaaaaaaaa", std::string(9, 'x')), "");
  CacheSource src;
  src.body = std::string(9, 'x');
  auto f = c->StartOrGet(ctx_, "3-aaaaaaaaaaaaaaaa", 10, src.open());
  ASSERT_TRUE(f);
  auto st = (*f)->Wait(ctx_);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrChangedSize));
  EXPECT_EQ(st.error().message(), "filecache: object changed size during fetch: declared 10, fetched 9");
  EXPECT_TRUE((*f)->Err());
  EXPECT_FALSE(fs::exists(c->pathFor("3-aaaaaaaaaaaaaaaa")));
  EXPECT_EQ(c->Bytes(), 9);
  EXPECT_TRUE(base::Is(c->StartOrGet(ctx_, "3-aaaaaaaaaaaaaaaa", 10, src.open()).error(), ErrNoRoom));
  for (const auto& e : fs::directory_iterator(dir_ / "cache")) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".tmp-")) << e.path();
  }
}

TEST_F(CacheTest, EvictionSparesHeldAndPinnedEntriesOldestFirst) {
  auto c = make(40);
  for (const char* k : {"1-0000000000000001", "2-0000000000000002", "3-0000000000000003", "4-0000000000000004"}) {
    ASSERT_EQ(fillKey(*c, k, std::string(10, k[0])), "");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  auto held = c->Acquire("1-0000000000000001");  // oldest, but held
  ASSERT_NE(held, nullptr);
  ASSERT_TRUE(c->Ready("2-0000000000000002"));  // pinned
  // Drop refuses held, pinned, filling and missing entries.
  EXPECT_FALSE(c->Drop("1-0000000000000001"));
  EXPECT_FALSE(c->Drop("2-0000000000000002"));
  EXPECT_FALSE(c->Drop("9-0000000000000009"));
  EXPECT_TRUE(fs::exists(c->pathFor("1-0000000000000001")));

  ASSERT_EQ(fillKey(*c, "5-0000000000000005", std::string(10, '5')), "");
  EXPECT_FALSE(fs::exists(c->pathFor("3-0000000000000003")));  // the oldest free one
  EXPECT_TRUE(fs::exists(c->pathFor("4-0000000000000004")));
  EXPECT_LE(c->Bytes(), c->MaxBytes());
  // Needing more than the free entries hold fails and leaves the rest.
  EXPECT_EQ(fillKey(*c, "6-0000000000000006", std::string(35, '6')), std::string(ErrNoRoom.message()));
  EXPECT_TRUE(fs::exists(c->pathFor("1-0000000000000001")));
  EXPECT_TRUE(fs::exists(c->pathFor("2-0000000000000002")));
  held->Release();
  held->Release();  // counts once
  EXPECT_TRUE(c->Drop("1-0000000000000001"));
  // The failed attempt still evicted the free entries, as it went.
  EXPECT_EQ(c->Bytes(), 10);
}

TEST_F(CacheTest, RangesHoldTheEntryUntilClosed) {
  auto c = make(100, base::Duration(1));
  std::string body = "0123456789abcdefghij";
  ASSERT_EQ(fillKey(*c, "7-0000000000000007", body), "");
  EXPECT_EQ(readRange(*c, "7-0000000000000007", 10, 5), "abcde");
  EXPECT_EQ(readRange(*c, "7-0000000000000007", 15, -1), "fghij");
  EXPECT_EQ(readRange(*c, "7-0000000000000007", -1, 5), "ERR:filecache: negative offset -1");
  auto e = c->Acquire("7-0000000000000007");
  auto r = e->Reader();
  ASSERT_TRUE(r);
  e.reset();
  EXPECT_FALSE(c->Drop("7-0000000000000007"));  // the stream holds it
  (void)(*r)->Close();
  EXPECT_TRUE(c->Drop("7-0000000000000007"));
}

TEST_F(CacheTest, RestartAdoptsEntriesAndRemovesLeftovers) {
  fs::create_directories(dir_ / "cache");
  std::ofstream(dir_ / "cache" / "7-0123456789abcdef.bin") << "seven";
  std::ofstream(dir_ / "cache" / ".tmp-abc") << "partial";
  std::ofstream(dir_ / "cache" / "notes.txt") << "mine";
  auto c = make(6);
  EXPECT_EQ(c->Len(), 1u);
  EXPECT_EQ(c->Bytes(), 5);
  EXPECT_TRUE(c->Ready("7-0123456789abcdef"));
  EXPECT_FALSE(fs::exists(dir_ / "cache" / ".tmp-abc"));
  c = make(6, base::Duration(1));
  ASSERT_EQ(fillKey(*c, "8-0000000000000008", "eight!"), "");
  EXPECT_FALSE(fs::exists(dir_ / "cache" / "7-0123456789abcdef.bin"));
  EXPECT_TRUE(fs::exists(dir_ / "cache" / "notes.txt"));
}

TEST_F(CacheTest, ClosingStopsRunningCopiesAndLeavesNoFile) {
  auto [root, cancel] = base::WithCancel(ctx_);
  auto c = Cache::New(dir_ / "cache", 1, 1 << 30, 0, {}, root);
  auto f = c->StartOrGet(ctx_, "9-0000000000000009", 1 << 20,
                         [](const base::Context&) -> base::Result<Stream> { return Stream(new CacheEndlessReader); });
  ASSERT_TRUE(f);
  c->Close();
  ASSERT_TRUE((*f)->Done());
  EXPECT_TRUE(base::Is(*(*f)->Err(), base::kErrCanceled));
  EXPECT_EQ(c->Len(), 0u);
  EXPECT_EQ(c->Bytes(), 0);
  for (const auto& e : fs::directory_iterator(dir_ / "cache")) ADD_FAILURE() << e.path();
  cancel();
}

}  // namespace
}  // namespace tavmo::filecache

// Transfers between two local storages (the in-kernel copy, the stream
// copy it falls back to, cancellation inside a big file) and free names
// that someone else takes between the choice and the write.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/testdir.h"
#include "files/ops/ops_fixture_test.h"
#include "files/ops/transfer.h"
#include "backends/storage/drivers/local/local.h"
#include "backends/storage/localfolder.h"

namespace tavmo::ops {
namespace {

namespace fs = std::filesystem;
using testing::OpsTest;

std::string transferTestRead(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

void transferTestWrite(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary);
  f << data;
}

// Names in a folder, temporaries included, sorted.
std::vector<std::string> transferTestNames(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A local storage seen through its interfaces, counting which way the
// bytes went; refuse makes the in-kernel copy answer "unsupported".
class transferTestCounting final : public storage::Driver,
                                   public storage::Writer,
                                   public storage::Mkdirer,
                                   public storage::ExclusiveMkdirer,
                                   public storage::Toucher,
                                   public storage::LocalOpener,
                                   public storage::LocalFileWriter,
                                   public storage::LocalFolderOpener {
 public:
  explicit transferTestCounting(storage::local::Driver& d) : d_(d) {}
  bool refuse = false;
  bool folders = false;  // hands out held folders
  std::atomic<int> inFolder{0};  // files written through a held folder
  std::function<void(std::string_view)> beforeWrite;  // once, before the next in-kernel copy
  std::function<void(std::string_view)> beforeMkdir;  // once, before the next new folder
  std::atomic<int> streamed{0}, inKernel{0};

  storage::Capabilities Capabilities() const override { return d_.Capabilities(); }
  base::Status Init(const base::Context& ctx, const storage::Config& c) override { return d_.Init(ctx, c); }
  base::Result<std::vector<storage::Object>> List(const base::Context& ctx, std::string_view f) override {
    return d_.List(ctx, f);
  }
  std::string Name() const override { return d_.Name(); }
  base::Result<storage::Reader> Read(const base::Context& ctx, std::string_view p) override { return d_.Read(ctx, p); }
  base::Result<storage::Object> Stat(const base::Context& ctx, std::string_view p) override { return d_.Stat(ctx, p); }
  base::Status Write(const base::Context& ctx, std::string_view p, base::Reader& r, int64_t size) override {
    streamed++;
    return d_.Write(ctx, p, r, size);
  }
  base::Status Mkdir(const base::Context& ctx, std::string_view p) override { return d_.Mkdir(ctx, p); }
  base::Status MkdirNoReplace(const base::Context& ctx, std::string_view p) override {
    if (beforeMkdir) std::exchange(beforeMkdir, nullptr)(p);
    return d_.MkdirNoReplace(ctx, p);
  }
  base::Status SetMtime(const base::Context& ctx, std::string_view p, base::Time t) override {
    return d_.SetMtime(ctx, p, t);
  }
  base::Result<std::unique_ptr<base::File>> OpenLocal(const base::Context& ctx, std::string_view p) override {
    return d_.OpenLocal(ctx, p);
  }
  base::Result<int64_t> WriteFromLocal(const base::Context& ctx, std::string_view p, base::File& src,
                                       const Options& opt) override {
    if (refuse) return base::Fail(storage::ErrUnsupported);
    if (beforeWrite) std::exchange(beforeWrite, nullptr)(p);
    inKernel++;
    return d_.WriteFromLocal(ctx, p, src, opt);
  }
  base::Result<std::unique_ptr<storage::LocalFolder>> OpenFolder(const base::Context& ctx,
                                                                  std::string_view p) override {
    if (!folders) return base::Fail(storage::ErrUnsupported);
    struct counted final : storage::LocalFolder {
      std::unique_ptr<storage::LocalFolder> f;
      std::atomic<int>* n;
      base::Result<std::unique_ptr<base::File>> OpenFile(const base::Context& c, std::string_view name) override {
        return f->OpenFile(c, name);
      }
      base::Result<int64_t> WriteFile(const base::Context& c, std::string_view name, base::File& src,
                                      const Options& opt) override {
        (*n)++;
        return f->WriteFile(c, name, src, opt);
      }
    };
    auto held = TRY(d_.OpenFolder(ctx, p));
    auto out = std::make_unique<counted>();
    out->f = std::move(held);
    out->n = &inFolder;
    return std::unique_ptr<storage::LocalFolder>(std::move(out));
  }

 private:
  storage::local::Driver& d_;
};

class OpsLocalTransfer : public ::testing::Test {
 protected:
  void SetUp() override {
    root = base::MakeTestDir("ops-local-transfer");
    ASSERT_FALSE(root.empty());
    ASSERT_TRUE(a.Init(ctx, storage::Config{{"path", (root / "a").string()}}));
    ASSERT_TRUE(b.Init(ctx, storage::Config{{"path", (root / "b").string()}}));
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  std::vector<std::string> namesIn(const fs::path& dir) { return transferTestNames(dir); }

  base::Context ctx;
  fs::path root;
  storage::local::Driver a, b;
};

TEST_F(OpsLocalTransfer, InKernelCopyOrStreamGiveTheSameFiles) {
  const std::string small = "small file\n";
  std::string big(3 << 20, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i * 131 % 251);
  transferTestWrite(root / "a/t/s.txt", small);
  transferTestWrite(root / "a/t/sub/big.bin", big);
  transferTestWrite(root / "a/t/empty", "");
  base::Time old = base::FromUnixNanos(int64_t{1600000000} * 1000000000 + 123456789);
  for (const char* p : {"t/s.txt", "t/sub/big.bin", "t/empty"}) ASSERT_TRUE(a.SetMtime(ctx, p, old));

  struct Case {
    const char* name;
    bool localSource;
    bool refuse;
    bool folders;
    bool wantInKernel;
  };
  for (const Case& c : {Case{"local to local", true, false, false, true},
                        Case{"local to local in held folders", true, false, true, true},
                        Case{"destination refuses", true, true, false, false},
                        Case{"source not local", false, false, false, false}}) {
    SCOPED_TRACE(c.name);
    testing::MemDriver mem;
    mem.AddFile("t/s.txt", small);
    mem.AddFile("t/sub/big.bin", big);
    mem.AddFile("t/empty", "");
    transferTestCounting src(a), dst(b);
    dst.refuse = c.refuse;
    src.folders = dst.folders = c.folders;
    std::atomic<int64_t> progressed{0};
    std::vector<std::string> files;
    std::string into = std::string("out-") + (c.localSource ? "l" : "m") + (c.refuse ? "r" : "") + (c.folders ? "f" : "");
    storage::Driver& sd = c.localSource ? static_cast<storage::Driver&>(src) : mem;
    auto res = Transfer(
        ctx, sd, dst, "t", into, nullptr,
        [&](std::string_view, std::string_view d, int64_t) { files.emplace_back(d); },
        [&](int64_t n) { progressed += n; });
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_TRUE(res->empty());
    EXPECT_EQ(dst.inKernel.load() + dst.inFolder.load() > 0, c.wantInKernel);
    // Held folders carry every file; without them none goes that way.
    EXPECT_EQ(dst.inFolder.load(), c.folders ? 3 : 0);
    EXPECT_EQ(dst.streamed.load() > 0, !c.wantInKernel);
    EXPECT_EQ(files.size(), 3u);
    EXPECT_EQ(progressed.load(), static_cast<int64_t>(small.size() + big.size()));
    EXPECT_EQ(transferTestRead(root / "b" / into / "s.txt"), small);
    EXPECT_EQ(transferTestRead(root / "b" / into / "sub/big.bin"), big);
    EXPECT_TRUE(fs::is_regular_file(root / "b" / into / "empty"));
    if (c.localSource) {
      auto st = b.Stat(ctx, into + "/sub/big.bin");
      ASSERT_TRUE(st);
      EXPECT_EQ(st->Mtime, old);
    }
    EXPECT_EQ(namesIn(root / "b" / into), (std::vector<std::string>{"empty", "s.txt", "sub"}));
  }
}

TEST_F(OpsLocalTransfer, CancelInsideABigFileLeavesNothingUnderItsName) {
  std::string big(24 << 20, 'z');
  transferTestWrite(root / "a/big.bin", big);
  auto [cctx, cancel] = base::WithCancel(ctx);
  int64_t seen = 0;
  auto res = Transfer(cctx, a, b, "big.bin", "big.bin", nullptr, nullptr, [&, c = cancel](int64_t n) {
    seen += n;
    c();
  });
  if (res && seen == static_cast<int64_t>(big.size())) {
    GTEST_SKIP() << "the file system cloned the whole file in one step";
  }
  ASSERT_FALSE(res);
  EXPECT_TRUE(base::Is(res.error(), base::kErrCanceled)) << res.error().message();
  EXPECT_LT(seen, static_cast<int64_t>(big.size()));
  EXPECT_TRUE(namesIn(root / "b").empty());
}

TEST_F(OpsLocalTransfer, TakenNamesAreKeptUnlessResuming) {
  transferTestWrite(root / "a/s.txt", "new small");
  transferTestWrite(root / "a/big.bin", std::string((1 << 20) + 1, 'n'));
  for (const char* name : {"s.txt", "big.bin"}) {
    SCOPED_TRACE(name);
    // Taken meanwhile by someone else: a fresh copy never overwrites it.
    transferTestWrite(root / "b" / name, "theirs");
    auto fresh = Transfer(ctx, a, b, name, name, nullptr, nullptr, nullptr);
    ASSERT_FALSE(fresh);
    EXPECT_TRUE(base::Is(fresh.error(), storage::ErrExist)) << fresh.error().message();
    EXPECT_EQ(transferTestRead(root / "b" / name), "theirs");
    // A resumed copy replaces its own half-written file.
    auto resumed = Transfer(ctx, a, b, name, name, nullptr, nullptr, nullptr, true);
    ASSERT_TRUE(resumed) << resumed.error().message();
    EXPECT_EQ(transferTestRead(root / "b" / name), transferTestRead(root / "a" / name));
  }
  EXPECT_EQ(namesIn(root / "b"), (std::vector<std::string>{"big.bin", "s.txt"}));
}

// A move's delete takes from the source only what the copy carried and
// finds unchanged: a file added to the folder meanwhile, one changed after
// its copy and the folders holding them stay.
TEST_F(OpsLocalTransfer, OnlyWhatWasCarriedLeavesTheSource) {
  for (const char* f : {"d/a.txt", "d/b.txt", "d/sub/c.txt", "d/sub2/e.txt", "d/.thumbs/t.jpg"}) {
    transferTestWrite(root / "a" / f, std::string("bytes of ") + f);
  }
  Carried carried;
  auto copied = Transfer(ctx, a, b, "d", "d", nullptr, nullptr, nullptr, false, &carried);
  ASSERT_TRUE(copied) << copied.error().message();
  EXPECT_EQ(carried.files.size(), 4u);
  transferTestWrite(root / "a/d/sub/new.txt", "arrived during the move");
  transferTestWrite(root / "a/d/b.txt", "changed after its copy, longer");
  std::vector<std::string> removed;
  auto kept = RemoveCarried(ctx, a, b, carried, [&](std::string_view p) { removed.emplace_back(p); });
  ASSERT_TRUE(kept) << kept.error().message();
  std::vector<std::string> why;
  for (const auto& k : *kept) why.push_back(k.Path + " " + k.Reason);
  std::sort(why.begin(), why.end());
  EXPECT_EQ(why, (std::vector<std::string>{"d/b.txt changed", "d/sub/new.txt not_carried"}));
  EXPECT_EQ(removed, (std::vector<std::string>{"d/a.txt", "d/sub/c.txt", "d/sub2/e.txt", "d/sub2"}));
  EXPECT_EQ(namesIn(root / "a/d"), (std::vector<std::string>{".thumbs", "b.txt", "sub"}));
  EXPECT_EQ(namesIn(root / "a/d/sub"), (std::vector<std::string>{"new.txt"}));
  for (const char* f : {"d/a.txt", "d/sub/c.txt", "d/sub2/e.txt"}) {
    EXPECT_EQ(transferTestRead(root / "b" / f), std::string("bytes of ") + f);
  }

  // Once nothing but the system's own entries is left, the folder goes.
  fs::remove(root / "a/d/sub/new.txt");
  fs::remove(root / "a/d/b.txt");
  auto again = RemoveCarried(ctx, a, b, carried);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(again->empty());
  EXPECT_FALSE(fs::exists(root / "a/d"));

  // A copy that is not there in full keeps its source.
  transferTestWrite(root / "a/f.txt", "a file on its own");
  Carried one;
  ASSERT_TRUE(Transfer(ctx, a, b, "f.txt", "f.txt", nullptr, nullptr, nullptr, false, &one));
  transferTestWrite(root / "b/f.txt", "cut");
  auto lone = RemoveCarried(ctx, a, b, one);
  ASSERT_TRUE(lone) << lone.error().message();
  ASSERT_EQ(lone->size(), 1u);
  EXPECT_EQ(lone->front().Reason, "copy_missing");
  EXPECT_TRUE(fs::exists(root / "a/f.txt"));
}

TEST(OpsFreeName, PlaceFreeTriesTheNextNameWhenTaken) {
  std::vector<std::string> tried;
  int n = 0;
  auto choose = [&]() -> base::Result<std::string> { return "x-" + std::to_string(++n); };
  auto placed = callerfs::placeFree(choose, [&](const std::string& p) -> base::Status {
    tried.push_back(p);
    if (tried.size() < 3) return base::Fail(storage::ErrnoError("create", p, EEXIST));
    return base::Ok();
  });
  ASSERT_TRUE(placed);
  EXPECT_EQ(*placed, "x-3");
  EXPECT_EQ(tried.size(), 3u);

  auto broken = callerfs::placeFree(choose, [](const std::string&) -> base::Status { return base::Fail("disk gone"); });
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "disk gone");
  auto full = callerfs::placeFree(choose, [](const std::string& p) -> base::Status {
    return base::Fail(storage::ErrnoError("create", p, EEXIST));
  });
  ASSERT_FALSE(full);
  EXPECT_TRUE(base::Is(full.error(), callerfs::ErrNoFreeName)) << full.error().message();
}

// Someone takes the chosen name after the runner looked: theirs stays, ours
// goes to the next free name.
TEST_F(OpsTest, RacedNamesAreNeverOverwritten) {
  mem(1).AddFile("a.txt", "ours");
  mem(1).AddFile("c.txt", "ours");
  auto mv = svc->Submit(ctx, "move", 1, {"a.txt"}, "d/");
  ASSERT_TRUE(mv);
  auto same = svc->Submit(ctx, "copy", 1, {"c.txt"}, "e/");
  ASSERT_TRUE(same);
  std::atomic<int> raced{0};
  std::set<std::string> once;
  mem(1).onStatMissing = [this, &raced, &once](const std::string& p) {
    if ((p == "d/a.txt" || p == "e/c.txt") && once.insert(p).second) {
      mem(1).AddFile(p, "theirs");
      raced++;
    }
  };

  fs::path root = base::MakeTestDir("ops-raced");
  ASSERT_FALSE(root.empty());
  auto a = std::make_shared<storage::local::Driver>();
  auto b = std::make_shared<storage::local::Driver>();
  ASSERT_TRUE(a->Init(ctx, storage::Config{{"path", (root / "a").string()}}));
  ASSERT_TRUE(b->Init(ctx, storage::Config{{"path", (root / "b").string()}}));
  transferTestWrite(root / "a/f.txt", "ours");
  auto counting = std::make_shared<transferTestCounting>(*b);
  {
    std::lock_guard<std::mutex> l(driversMu);
    drivers[3] = a;
    drivers[4] = counting;
  }
  transferTestWrite(root / "a/dir/x.txt", "ours");
  auto cp = svc->SubmitTo(ctx, "copy", 3, 4, {"f.txt"}, "in/");
  ASSERT_TRUE(cp);
  auto folder = svc->SubmitTo(ctx, "copy", 3, 4, {"dir"}, "in/");
  ASSERT_TRUE(folder);
  counting->beforeWrite = [&](std::string_view p) { transferTestWrite(root / "b" / std::string(p), "theirs"); };
  counting->beforeMkdir = [&](std::string_view p) {
    transferTestWrite(root / "b" / std::string(p) / "keep.txt", "theirs");
  };

  startRunner();
  Op moved = waitFinished(mv->ID);
  EXPECT_EQ(moved.Status, "ok") << moved.Error;
  EXPECT_EQ(mem(1).Data("d/a.txt"), "theirs");
  EXPECT_EQ(mem(1).Data("d/a-copy.txt"), "ours");
  EXPECT_FALSE(mem(1).Has("a.txt"));
  Op sameCopy = waitFinished(same->ID);
  EXPECT_EQ(sameCopy.Status, "ok") << sameCopy.Error;
  EXPECT_EQ(mem(1).Data("e/c.txt"), "theirs");
  EXPECT_EQ(mem(1).Data("e/c-copy.txt"), "ours");
  EXPECT_EQ(raced.load(), 2);
  Op copied = waitFinished(cp->ID);
  EXPECT_EQ(copied.Status, "ok") << copied.Error;
  EXPECT_EQ(transferTestRead(root / "b/in/f.txt"), "theirs");
  EXPECT_EQ(transferTestRead(root / "b/in/f-copy.txt"), "ours");
  // A folder made at the name meanwhile is not merged into.
  Op copiedDir = waitFinished(folder->ID);
  EXPECT_EQ(copiedDir.Status, "ok") << copiedDir.Error;
  EXPECT_EQ(transferTestNames(root / "b/in/dir"), std::vector<std::string>{"keep.txt"});
  EXPECT_EQ(transferTestRead(root / "b/in/dir-copy/x.txt"), "ours");
  stopRunner();
  fs::remove_all(root);
}

}  // namespace
}  // namespace tavmo::ops

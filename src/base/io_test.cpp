#include "base/io.h"

#include <gtest/gtest.h>

#include "base/errno.h"
#include "base/testdir.h"

#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tavmo::base {
namespace {

std::filesystem::path TempDir() {
  auto d = base::MakeTestDir("io_test");
  EXPECT_FALSE(d.empty());
  return d;
}

// Yields n bytes of a pattern, a few bytes at a time.
class PatternReader final : public Reader {
 public:
  explicit PatternReader(int64_t n) : left_(n) {}
  Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min<size_t>({n, 7777, static_cast<size_t>(left_)});
    for (size_t i = 0; i < k; i++) buf[i] = static_cast<char>('a' + (pos_++ % 26));
    left_ -= static_cast<int64_t>(k);
    return k;
  }

 private:
  int64_t left_;
  int64_t pos_ = 0;
};

TEST(IO, CopyAndLimits) {
  PatternReader src(1'000'003);
  StringWriter dst;
  auto n = Copy(Background(), dst, src);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1'000'003);
  EXPECT_EQ(dst.str().substr(0, 3), "abc");
  EXPECT_EQ(dst.str()[26], 'a');

  PatternReader short_src(10);
  StringWriter d2;
  EXPECT_TRUE(Is(CopyN(Background(), d2, short_src, 11).error(), kErrUnexpectedEOF));

  StringReader big(std::string(100, 'x'));
  EXPECT_FALSE(ReadAll(big, 50));
}

TEST(IO, CopyStopsOnCancelledContext) {
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  PatternReader src(10);
  DiscardWriter dst;
  EXPECT_TRUE(Is(Copy(ctx, dst, src).error(), kErrCanceled));
}

TEST(IO, StringReaderSeekAndReadAt) {
  StringReader r("hello world");
  char buf[5];
  EXPECT_EQ(*r.ReadAt(buf, 5, 6), 5u);
  EXPECT_EQ(std::string(buf, 5), "world");
  EXPECT_EQ(*r.ReadAt(buf, 5, 8), 3u);
  EXPECT_EQ(*r.Seek(-5, Whence::kEnd), 6);
  EXPECT_EQ(*ReadAll(r), "world");
  EXPECT_FALSE(r.Seek(-1, Whence::kStart));
}

TEST(IO, SeekTarget) {
  struct seekCase {
    int64_t offset;
    Whence whence;
    int64_t pos, size;
    std::optional<int64_t> want;  // none: refused
  };
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const seekCase cases[] = {
      {5, Whence::kStart, 3, 10, 5},
      {2, Whence::kCurrent, 3, 10, 5},
      {-3, Whence::kCurrent, 3, 10, 0},
      {-3, Whence::kEnd, 3, 10, 7},
      {5, Whence::kEnd, 3, 10, 15},  // past the end is the stream's to judge
      {kMax, Whence::kStart, 3, 10, kMax},
      {-1, Whence::kStart, 3, 10, std::nullopt},
      {-4, Whence::kCurrent, 3, 10, std::nullopt},
      {-11, Whence::kEnd, 3, 10, std::nullopt},
      {kMax, Whence::kCurrent, 1, 10, std::nullopt},
      {kMax, Whence::kEnd, 3, 10, std::nullopt},
      {kMin, Whence::kEnd, 3, 10, std::nullopt},
      {0, static_cast<Whence>(7), 3, 10, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = SeekTarget(c.offset, c.whence, c.pos, c.size);
    std::string what = std::to_string(c.offset) + " from " + std::to_string(static_cast<int>(c.whence));
    if (c.want) {
      ASSERT_TRUE(got) << what << ": " << got.error().message();
      EXPECT_EQ(*got, *c.want) << what;
    } else {
      EXPECT_FALSE(got) << what << " landed on " << *got;
    }
  }
  EXPECT_EQ(SeekTarget(kMax, Whence::kEnd, 0, 1).error().message(), "seek: position out of range");
  EXPECT_EQ(SeekTarget(-1, Whence::kStart, 0, 1).error().message(), "seek: negative position -1");
}

TEST(IO, FileWriteReadAtomic) {
  auto dir = TempDir();
  auto p = dir / "f.txt";
  ASSERT_TRUE(WriteFileAtomic(p, "first"));
  ASSERT_TRUE(WriteFileAtomic(p, "second"));
  EXPECT_EQ(*ReadFile(p), "second");
  auto f = File::Open(p, File::kRead);
  ASSERT_TRUE(f);
  EXPECT_EQ(*(*f)->Size(), 6);
  char buf[3];
  EXPECT_EQ(*(*f)->ReadAt(buf, 3, 3), 3u);
  EXPECT_EQ(std::string(buf, 3), "ond");
  ASSERT_TRUE((*f)->Close());
  EXPECT_TRUE(Is((*f)->Read(buf, 3).error(), kErrClosed));
  auto missing = File::Open(dir / "nope");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("No such file"), std::string::npos);
  std::filesystem::remove_all(dir);
}

// WriteAt writes everything at its offset and leaves the file position be;
// a write the file system cuts short is carried on, and its refusal is a
// failure, never a success.
TEST(IO, FileWriteAt) {
  auto dir = TempDir();
  auto p = dir / "at.bin";
  auto f = File::Open(p, File::kRead | File::kWrite | File::kCreate);
  ASSERT_TRUE(f);
  ASSERT_TRUE((*f)->WriteAt("world", 6));
  ASSERT_TRUE((*f)->WriteAt("hello ", 0));
  ASSERT_TRUE((*f)->Write("J"));  // the position is still at the start
  ASSERT_TRUE((*f)->WriteAt("!", 20));
  EXPECT_EQ(*ReadFile(p), std::string("Jello world") + std::string(9, '\0') + "!");

  // RLIMIT_FSIZE cuts a write at the limit, then refuses the rest (EFBIG).
  struct rlimit was {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &was), 0);
  struct sigaction ignore {}, before {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &before), 0);
  struct rlimit cut = was;
  cut.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &cut), 0);
  Status big = (*f)->WriteAt(std::string(8192, 'b'), 0);
  ::setrlimit(RLIMIT_FSIZE, &was);
  ::sigaction(SIGXFSZ, &before, nullptr);
  ASSERT_FALSE(big);
  const auto* code = As<Errno>(big.error());
  ASSERT_NE(code, nullptr);
  EXPECT_EQ(code->Code, EFBIG);
  EXPECT_EQ(big.error().message().rfind("write " + p.string() + ": ", 0), 0u) << big.error().message();
  EXPECT_EQ(*ReadFile(p), std::string(4096, 'b'));  // the first, short write landed

  ASSERT_TRUE((*f)->Close());
  EXPECT_TRUE(Is((*f)->WriteAt("x", 0).error(), kErrClosed));
  auto ro = File::Open(p, File::kRead);
  ASSERT_TRUE(ro);
  Status refused = (*ro)->WriteAt("x", 0);
  ASSERT_FALSE(refused);
  ASSERT_NE(As<Errno>(refused.error()), nullptr);
  EXPECT_EQ(As<Errno>(refused.error())->Code, EBADF);
  std::filesystem::remove_all(dir);
}

// Writers racing on one path each succeed, and a reader only ever sees one
// writer's whole content.
TEST(IO, WriteFileAtomicConcurrentWriters) {
  auto dir = TempDir();
  auto p = dir / "race.txt";
  ASSERT_TRUE(WriteFileAtomic(p, "x"));
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0}, torn{0};
  std::thread reader([&] {
    while (!stop) {
      auto got = ReadFile(p);
      if (!got || got->empty()) continue;
      char c = (*got)[0];
      size_t want = c == 'x' ? 1 : static_cast<size_t>(c - 'a' + 1) * 997;
      if (got->size() != want || got->find_first_not_of(c) != std::string::npos) ++torn;
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 6; t++) {
    writers.emplace_back([&, t] {
      std::string data(static_cast<size_t>(t + 1) * 997, static_cast<char>('a' + t));
      for (int i = 0; i < 150; i++)
        if (!WriteFileAtomic(p, data)) ++failures;
    });
  }
  for (auto& w : writers) w.join();
  stop = true;
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tavmo::base

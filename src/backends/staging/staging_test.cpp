#include "backends/staging/staging.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "base/testdir.h"
#include "lib/crypto/hash.h"

namespace tavmo::staging {
namespace {

namespace fs = std::filesystem;
constexpr int64_t kMiB = 1024 * 1024;

class StagingTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = base::MakeTestDir("staging"); }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string readAll(Area& a, const std::string& id) {
    auto r = a.Open(id);
    if (!r) return "ERR:" + r.error().message();
    auto all = base::ReadAll(**r);
    return all ? *all : "ERR:" + all.error().message();
  }
  std::vector<std::string> leftovers(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_ / id)) {
      std::string n = e.path().filename().string();
      if (n.ends_with(".tmp")) out.push_back(n);
    }
    return out;
  }
  fs::path dir_;
};

std::string errText(const base::Error& e) { return e.message(); }

TEST_F(StagingTest, PartsOutOfOrderReadBackWholeAndSurviveARestart) {
  std::string whole;
  for (int i = 0; i < 20; ++i) whole += std::string(1000, static_cast<char>('a' + i));
  const int64_t chunk = 7000;
  {
    Area a(dir_);
    ASSERT_TRUE(a.Create("upload-0001", static_cast<int64_t>(whole.size()), chunk, "sha256:abc"));
    // Parts arrive 3, 1, 2, from separate threads for 1 and 2.
    base::StringReader p3(whole.substr(2 * chunk));
    ASSERT_TRUE(a.WritePart("upload-0001", 3, p3, static_cast<int64_t>(whole.size()) - 2 * chunk));
    EXPECT_FALSE(a.Manifest("upload-0001")->Complete());
    std::vector<std::thread> ts;
    for (int n : {1, 2}) {
      ts.emplace_back([&, n] {
        base::StringReader body(whole.substr((n - 1) * chunk, chunk));
        auto m = a.WritePart("upload-0001", n, body, chunk);
        EXPECT_TRUE(m) << (m ? "" : m.error().message());
      });
    }
    for (auto& t : ts) t.join();
  }
  Area restarted(dir_);
  auto m = restarted.Manifest("upload-0001");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_TRUE(m->Complete());
  ASSERT_EQ(m->Parts.size(), 3u);
  EXPECT_EQ(m->Parts[0].N, 1);
  EXPECT_EQ(m->Parts[2].N, 3);
  EXPECT_EQ(m->Hash, "sha256:abc");
  EXPECT_EQ(readAll(restarted, "upload-0001"), whole);

  // The S3 multipart form: MD5 over the parts' raw digests, then "-3".
  std::string raw;
  for (int n = 0; n < 3; ++n) raw += crypto::Md5(whole.substr(n * chunk, chunk));
  EXPECT_EQ(m->CompositeETag(), crypto::Md5Hex(raw) + "-3");
  EXPECT_EQ(m->Parts[0].MD5, crypto::Md5Hex(whole.substr(0, chunk)));

  // Seeks across part boundaries.
  auto r = restarted.Open("upload-0001");
  ASSERT_TRUE(r);
  std::string buf(10, '\0');
  ASSERT_EQ(*(*r)->Seek(chunk - 5, base::Whence::kStart), chunk - 5);
  ASSERT_TRUE(base::ReadFull(**r, buf.data(), buf.size()));
  EXPECT_EQ(buf, whole.substr(chunk - 5, 10));
  ASSERT_EQ(*(*r)->Seek(-3, base::Whence::kCurrent), chunk + 2);
  ASSERT_TRUE(base::ReadFull(**r, buf.data(), 3));
  EXPECT_EQ(buf.substr(0, 3), whole.substr(chunk + 2, 3));
  ASSERT_TRUE((*r)->Seek(0, base::Whence::kEnd));
  EXPECT_EQ(*(*r)->Read(buf.data(), buf.size()), 0u);
  EXPECT_EQ(errText((*r)->Seek(-1, base::Whence::kStart).error()), "staging: seek: negative position -1");
  EXPECT_EQ(errText((*r)->Seek(0, static_cast<base::Whence>(3)).error()), "staging: seek: invalid whence 3");
  EXPECT_TRUE((*r)->Close());

  std::string text = EncodeManifest(*m);
  EXPECT_TRUE(text.starts_with("{\n  \"version\": 2,\n  \"id\": \"upload-0001\",\n  \"total_size\": 20000,"));
  EXPECT_NE(text.back(), '\n');
}

TEST_F(StagingTest, FixedPartsAreCheckedAndLeaveNothingBehind) {
  Area a(dir_);
  ASSERT_TRUE(a.Create("fixed-upload", 20 * kMiB, 8 * kMiB, ""));
  auto m = *a.Manifest("fixed-upload");
  EXPECT_EQ(m.PartCount(), 3);
  EXPECT_EQ(m.ExpectedPartSize(3), 4 * kMiB);
  base::StringReader none("");
  EXPECT_EQ(errText(a.WritePart("fixed-upload", 3, none, 8 * kMiB).error()),
            "staging: invalid part: part 3 must be 4194304 bytes, got 8388608");
  EXPECT_EQ(errText(a.WritePart("fixed-upload", 4, none, 0).error()), "staging: invalid part: part 4 outside 1..3");

  ASSERT_TRUE(a.Create("small-upload", 10, 4, ""));
  base::StringReader tooLong("abcde");
  auto st = a.WritePart("small-upload", 1, tooLong, 4);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrShortPartBody));
  EXPECT_EQ(errText(st.error()), "staging: short part body: part 1 expected 4 bytes, received 5");
  base::StringReader tooShort("abc");
  EXPECT_EQ(errText(a.WritePart("small-upload", 1, tooShort, 4).error()),
            "staging: short part body: part 1 expected 4 bytes, received 3");
  EXPECT_TRUE(leftovers("small-upload").empty());
  EXPECT_TRUE(a.Manifest("small-upload")->Parts.empty());
  base::StringReader last("ab");
  ASSERT_TRUE(a.WritePart("small-upload", 3, last, 2));

  // Writing part 1 twice replaces it; the manifest never lists a number twice.
  for (const char* body : {"AAAA", "BBBB"}) {
    base::StringReader r(body);
    ASSERT_TRUE(a.WritePart("small-upload", 1, r, 4));
  }
  m = *a.Manifest("small-upload");
  ASSERT_EQ(m.Parts.size(), 2u);
  EXPECT_EQ(m.Parts[0].N, 1);
  EXPECT_EQ(m.Offset(), 4);
  EXPECT_EQ(errText(a.Open("small-upload").error()), "staging: upload incomplete: 4 of 10 bytes staged");

  // Size 0 is complete at once and reads as empty.
  ASSERT_TRUE(a.Create("empty-upload", 0, 8 * kMiB, ""));
  EXPECT_TRUE(a.Manifest("empty-upload")->Complete());
  EXPECT_EQ(readAll(a, "empty-upload"), "");

  EXPECT_TRUE(a.Create("max-parts", 10000 * 4, 4, ""));
  EXPECT_EQ(errText(a.Create("max-parts", 10000 * 4 + 1, 4, "").error()),
            "staging: too many parts: 10001 parts at chunk 4 (max 10000)");
  EXPECT_EQ(errText(a.Create("bad-sizes", -1, 4, "").error()), "staging: bad size/chunk (-1/4)");
}

TEST_F(StagingTest, VariablePartsWithGaps) {
  Area a(dir_);
  ASSERT_TRUE(a.CreateVariable("multipart-1"));
  EXPECT_FALSE(a.Manifest("multipart-1")->Complete());
  for (int n : {1, 3}) {
    base::StringReader r(std::string(static_cast<size_t>(n), static_cast<char>('0' + n)));
    ASSERT_TRUE(a.WriteVariablePart("multipart-1", n, r, 10));
  }
  auto m = *a.Manifest("multipart-1");
  EXPECT_FALSE(m.Complete());
  EXPECT_EQ(m.TotalSize, 4);
  EXPECT_EQ(errText(a.Open("multipart-1").error()), "staging: upload incomplete: 1 of 4 bytes staged");
  base::StringReader two("22");
  ASSERT_TRUE(a.WriteVariablePart("multipart-1", 2, two, 2));
  EXPECT_EQ(readAll(a, "multipart-1"), "122333");
  // Chosen parts, in the order asked for, leave the others out.
  auto chosen = a.OpenParts("multipart-1", {1, 3});
  ASSERT_TRUE(chosen);
  EXPECT_EQ((*chosen)->Size(), 4);
  EXPECT_EQ(base::ReadAll(**chosen).value(), "1333");
  EXPECT_EQ(errText(a.OpenParts("multipart-1", {1, 5}).error()), "staging: part not staged: 5");

  base::StringReader big("12345678901");
  EXPECT_EQ(errText(a.WriteVariablePart("multipart-1", 4, big, 10).error()),
            "staging: invalid part: part 4 exceeds 10 bytes");
  base::StringReader r("x");
  EXPECT_EQ(errText(a.WriteVariablePart("multipart-1", 0, r, 10).error()),
            "staging: invalid part: part 0 outside 1..10000");
  EXPECT_EQ(errText(a.WriteVariablePart("multipart-1", 10001, r, 10).error()),
            "staging: invalid part: part 10001 outside 1..10000");
  ASSERT_TRUE(a.Create("fixed-upload", 1, 1, ""));
  EXPECT_EQ(errText(a.WriteVariablePart("fixed-upload", 1, r, 10).error()),
            "staging: invalid part: upload fixed-upload is not a variable-part upload");
}

TEST_F(StagingTest, IdsFreeSpaceListingAndSweeps) {
  Area a(dir_);
  const std::string tooLong(65, 'a');
  for (const char* id : {"short12", tooLong.c_str(), "-abcdefgh", "_abcdefgh", "abc/defgh", "abc.defgh",
                         "../../etc"}) {
    EXPECT_FALSE(ValidID(id)) << id;
    EXPECT_TRUE(a.Dir(id).empty());
    EXPECT_TRUE(base::Is(a.Manifest(id).error(), ErrInvalidUploadID));
    EXPECT_TRUE(base::Is(a.Remove(id).error(), ErrInvalidUploadID));
  }
  EXPECT_TRUE(ValidID("abcdefgh"));
  EXPECT_TRUE(base::Is(a.Manifest("abcdefgh").error(), ErrUploadNotFound));

  uint64_t free = 1199;
  a.FreeBytes = [&](const std::string&) -> base::Result<uint64_t> { return free; };
  // The text travels to callers: it names their upload, never the disk's figures.
  EXPECT_EQ(errText(a.EnsureFree(1000).error()), "staging: not enough free disk space for a 1000 byte upload");
  free = 1200;
  EXPECT_TRUE(a.EnsureFree(1000));
  a.FreeBytes = [](const std::string&) -> base::Result<uint64_t> { return base::Fail(base::Error("no statfs")); };
  EXPECT_TRUE(a.EnsureFree(1000));

  ASSERT_TRUE(a.Create("keep-this-one", 3, 3, ""));
  ASSERT_TRUE(a.Create("sweep-this-one", 3, 3, ""));
  base::StringReader r("abc");
  ASSERT_TRUE(a.WritePart("sweep-this-one", 1, r, 3));
  fs::create_directories(dir_ / "no-manifest");
  fs::create_directories(dir_ / "bad.name");
  EXPECT_EQ(*a.List(), (std::vector<std::string>{"keep-this-one", "no-manifest", "sweep-this-one"}));
  auto usage = a.Usage();
  EXPECT_EQ(usage.Uploads, 3);
  EXPECT_EQ(usage.Bytes, 3);
  auto later = base::Now() + base::seconds(3600);
  ASSERT_TRUE(a.Idle("no-manifest", later));
  EXPECT_GT(*a.Idle("no-manifest", later), base::seconds(3000));
  auto removed = a.Sweep(base::seconds(600), later, [](const std::string& id) { return id == "keep-this-one"; });
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, (std::vector<std::string>{"no-manifest", "sweep-this-one"}));
  EXPECT_TRUE(base::Is(a.Idle("sweep-this-one", later).error(), ErrUploadNotFound));
  EXPECT_TRUE(a.Remove("sweep-this-one"));

  Area off("");
  EXPECT_FALSE(off.Enabled());
  EXPECT_TRUE(off.List()->empty());
  EXPECT_EQ(off.Usage().Uploads, 0);
  EXPECT_TRUE(off.EnsureFree(100));
  EXPECT_EQ(errText(off.Create("abcdefgh", 1, 1, "").error()), "staging: no staging directory configured");
}

TEST_F(StagingTest, ReservationsShareTheFreeSpaceAcrossBeginsAndRestarts) {
  // The disk: 5000 bytes free less the part bytes written.
  auto fakeDisk = [](Area& a) {
    a.FreeBytes = [&a](const std::string&) -> base::Result<uint64_t> {
      return static_cast<uint64_t>(5000 - a.Usage().Bytes);
    };
  };
  std::vector<std::string> ids;
  for (int i = 0; i < 8; ++i) ids.push_back("reserve-" + std::to_string(i) + "-xx");
  {
    Area a(dir_);
    fakeDisk(a);
    // Eight begins of 1000 bytes at once: four fit (1.2 x 1000 each time).
    std::atomic<int> ok{0};
    std::vector<std::thread> ts;
    for (const auto& id : ids) {
      ts.emplace_back([&, id] {
        if (a.Reserve(id, 1000)) {
          ++ok;
          ASSERT_TRUE(a.Create(id, 1000, 600, ""));
        }
      });
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(ok.load(), 4);
    EXPECT_EQ(a.Reserved(), 4000);
    auto refused = a.Reserve("one-more-upload", 1000);
    ASSERT_FALSE(refused);
    EXPECT_EQ(errText(refused.error()), "staging: not enough free disk space for a 1000 byte upload");

    // Received parts turn held bytes into used ones; removing an upload
    // gives its bytes back.
    std::vector<std::string> held;
    for (const auto& id : ids)
      if (a.Manifest(id)) held.push_back(id);
    ASSERT_EQ(held.size(), 4u);
    base::StringReader part(std::string(600, 'p'));
    ASSERT_TRUE(a.WritePart(held[0], 1, part, 600));
    EXPECT_EQ(a.Reserved(), 3400);
    EXPECT_FALSE(a.EnsureFree(1000));
    ASSERT_TRUE(a.Remove(held[1]));
    a.Release(held[2]);
    EXPECT_EQ(a.Reserved(), 1400);
    EXPECT_TRUE(a.Reserve("after-release", 1000));
  }
  // A new process holds what unfinished uploads on disk still miss.
  Area restarted(dir_);
  fakeDisk(restarted);
  EXPECT_EQ(restarted.Reserved(), 400 + 1000 + 1000);
}

TEST_F(StagingTest, AShortenedPartFileIsAnErrorNotAnEndlessRead) {
  Area a(dir_);
  ASSERT_TRUE(a.Create("truncated-1", 8, 4, ""));
  for (int n : {1, 2}) {
    base::StringReader r("abcd");
    ASSERT_TRUE(a.WritePart("truncated-1", n, r, 4));
  }
  fs::resize_file(dir_ / "truncated-1" / "data", 6);
  auto got = readAll(a, "truncated-1");
  EXPECT_TRUE(got.starts_with("ERR:unexpected EOF")) << got;
}

// A part sent again is forgotten before its bytes are rewritten: one that
// breaks off leaves the part missing, never recorded over bytes it lost.
TEST_F(StagingTest, APartSentAgainThatBreaksOffIsForgotten) {
  Area a(dir_);
  ASSERT_TRUE(a.Create("again-0001", 8, 4, ""));
  for (auto [n, text] : {std::pair{1, "abcd"}, std::pair{2, "efgh"}}) {
    base::StringReader r(text);
    ASSERT_TRUE(a.WritePart("again-0001", n, r, 4));
  }
  ASSERT_TRUE(a.DataFile("again-0001"));
  base::StringReader broken("AB");
  auto m = a.WritePart("again-0001", 1, broken, 4);
  ASSERT_FALSE(m);
  EXPECT_TRUE(base::Is(m.error(), ErrShortPartBody));
  auto after = *a.Manifest("again-0001");
  EXPECT_FALSE(after.Part(1));
  EXPECT_EQ(after.Offset(), 0);
  EXPECT_FALSE(a.DataFile("again-0001"));
  EXPECT_TRUE(readAll(a, "again-0001").starts_with("ERR:")) << "an incomplete upload does not open";

  base::StringReader good("ABCD");
  ASSERT_TRUE(a.WritePart("again-0001", 1, good, 4));
  EXPECT_EQ(readAll(a, "again-0001"), "ABCDefgh");
  EXPECT_EQ(a.Manifest("again-0001")->Part(1)->MD5, crypto::Md5Hex("ABCD"));
  auto data = a.DataFile("again-0001");
  ASSERT_TRUE(data);
  EXPECT_EQ(fs::file_size(*data), 8u);
}

}  // namespace
}  // namespace tavmo::staging

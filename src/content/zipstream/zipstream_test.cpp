// Streamed zips checked by Info-ZIP's unzip: names cleaned and made
// unique, members that fail to open or break off recorded and listed in
// the manifest entry, the stop check, and the ZIP64 end records of an
// archive of more than 65,535 entries.
#include "content/zipstream/zipstream.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "base/testdir.h"
#include "content/zipstream/zipread.h"

#include <map>

namespace tavmo::zipstream {
namespace {

namespace fs = std::filesystem;

// A reader of text that fails after failAfter bytes when that is set.
class zipTestReader final : public base::ReadCloser {
 public:
  zipTestReader(std::string text, int64_t failAfter) : text_(std::move(text)), failAfter_(failAfter) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (failAfter_ >= 0 && at_ >= static_cast<size_t>(failAfter_)) return base::Fail("disk went away");
    size_t limit = failAfter_ >= 0 ? static_cast<size_t>(failAfter_) : text_.size();
    size_t k = std::min(n, std::min(limit, text_.size()) - at_);
    std::copy_n(text_.data() + at_, k, buf);
    at_ += k;
    return k;
  }
  base::Status Close() override { return base::Ok(); }

 private:
  std::string text_;
  int64_t failAfter_;
  size_t at_ = 0;
};

Member zipTestMember(std::string name, std::string text, int64_t failAfter = -1) {
  Member m;
  m.Name = std::move(name);
  m.Size = static_cast<int64_t>(text.size());
  m.Open = [text = std::move(text), failAfter](const base::Context&)
      -> base::Result<std::unique_ptr<base::ReadCloser>> {
    return std::unique_ptr<base::ReadCloser>(std::make_unique<zipTestReader>(text, failAfter));
  };
  return m;
}

class zipTestFile final : public base::Writer {
 public:
  explicit zipTestFile(const fs::path& p) : f_(p, std::ios::binary) {}
  base::Status Write(std::string_view d) override {
    f_.write(d.data(), static_cast<std::streamsize>(d.size()));
    return f_ ? base::Ok() : base::Fail("write failed");
  }
  void Close() { f_.close(); }

 private:
  std::ofstream f_;
};


class ZipStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = base::MakeTestDir("zipstream");
    ASSERT_FALSE(dir.empty());
    if (base::CommandOutput("command -v unzip").empty()) GTEST_SKIP() << "unzip is not installed";
  }
  void TearDown() override { fs::remove_all(dir); }
  // Writes the members to a file; the skips and the result.
  std::pair<std::vector<Skip>, base::Status> write(const std::vector<Member>& ms, const Options& o,
                                                   const base::Context& c = base::Context()) {
    zipTestFile f(zip());
    auto r = Write(c, f, ms, o);
    f.Close();
    return r;
  }
  fs::path zip() const { return dir / "out.zip"; }
  std::string unzip(const std::string& args) { return base::CommandOutput("unzip " + args + " '" + zip().string() + "' 2>&1"); }
  bool tests() { return unzip("-tq").find("No errors detected") != std::string::npos; }

  fs::path dir;
};

TEST_F(ZipStreamTest, NamesAreCleanedAndMadeUnique) {
  struct {
    const char* in;
    const char* out;  // "" when refused
  } cases[] = {
      {"\\docs\\a.txt", "docs/a.txt"}, {"/x//y/./z/", "x/y/z"},  {"C:/Windows/x", ""}, {"a/../b", ""},
      {"./", ""},                      {".", ""},                {"", ""},             {"///", ""},
      {"tab\there", "tab_here"},       {"rtl\u202Eexe", "rtl_exe"},
  };
  for (const auto& c : cases) {
    auto n = EntryName(c.in);
    if (*c.out) {
      EXPECT_TRUE(n) << c.in;
      if (n) {
        EXPECT_EQ(*n, c.out) << c.in;
      }
    } else {
      EXPECT_FALSE(n) << c.in << " gave " << (n ? *n : "");
    }
  }
  EXPECT_TRUE(base::Is(EntryName("///").error(), ErrEmptyName));
  EXPECT_EQ(EntryName("C:/Windows/x").error().message(), "zipstream: absolute path \"C:/Windows/x\"");
  EXPECT_EQ(EntryName("a/../b").error().message(), "zipstream: parent traversal in \"a/../b\"");
  EXPECT_EQ(EntryName("./").error().message(), "zipstream: rejected \"./\"");

  std::set<std::string> used;
  std::vector<std::string> got;
  for (const char* n : {"a.txt", "a.txt", "a.txt", "dir/report.tar.gz", "dir/report.tar.gz", ".env", ".env",
                        "dir/README", "dir/README", "d.x/README", "d.x/README"}) {
    got.push_back(Dedupe(used, n));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"a.txt", "a (2).txt", "a (3).txt", "dir/report.tar.gz",
                                           "dir/report.tar (2).gz", ".env", " (2).env", "dir/README",
                                           "dir/README (2)", "d.x/README", "d.x/README (2)"}));
}

TEST_F(ZipStreamTest, SkippedMembersAreListedInTheManifest) {
  std::vector<Member> ms;
  ms.push_back(zipTestMember("one.txt", "the first member\n"));
  Member broken = zipTestMember("two.txt", "");
  broken.Open = [](const base::Context&) -> base::Result<std::unique_ptr<base::ReadCloser>> {
    return base::Fail("permission denied");
  };
  ms.push_back(broken);
  ms.push_back(zipTestMember("three.bin", std::string(5000, 'z'), 1000));
  ms.push_back(zipTestMember("two.txt", "a later member of the same name\n"));
  ms.push_back(zipTestMember("../evil", "x"));
  ms.push_back(zipTestMember("_TAVMO-INCOMPLETE.txt", "mine\n"));
  Member none;
  none.Name = "none.txt";
  ms.push_back(none);
  ms.back().Mtime = base::FromUnixSeconds(1700000000);
  ms.front().Mtime = base::FromUnixSeconds(1700000000);
  int written = 0, flushed = 0;
  std::vector<std::string> heard;
  Options o;
  o.onMember = [&](const Member&) { written++; };
  o.flush = [&] { flushed++; };
  o.onSkip = [&](const Skip& s) { heard.push_back(s.Name); };
  o.manifest = "_TAVMO-INCOMPLETE.txt";
  auto [skips, st] = write(ms, o);
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_EQ(skips.size(), 4u);
  EXPECT_EQ(skips[0].String(), "two.txt - not included: permission denied");
  EXPECT_EQ(skips[1].String(), "three.bin - incomplete after 1000 bytes: disk went away");
  EXPECT_TRUE(skips[1].Partial);
  EXPECT_EQ(skips[2].Name, "../evil");
  EXPECT_EQ(skips[3].String(), "none.txt - not included: zipstream: member has no opener");
  EXPECT_EQ(heard, (std::vector<std::string>{"two.txt", "three.bin", "../evil", "none.txt"}));
  EXPECT_EQ(written, 3);
  EXPECT_EQ(flushed, 3);

  ASSERT_TRUE(tests()) << unzip("-t");
  std::string list = unzip("-Z1");
  EXPECT_EQ(list, "one.txt\nthree.bin\ntwo (2).txt\n_TAVMO-INCOMPLETE.txt\n_TAVMO-INCOMPLETE (2).txt\n");
  EXPECT_EQ(base::CommandOutput("unzip -p '" + zip().string() + "' one.txt"), "the first member\n");
  EXPECT_EQ(base::CommandOutput("unzip -p '" + zip().string() + "' three.bin"), std::string(1000, 'z'));
  EXPECT_EQ(base::CommandOutput("unzip -p '" + zip().string() + "' '_TAVMO-INCOMPLETE (2).txt'"),
            "This archive is incomplete.\r\nThe following entries could not be included in full:\r\n\r\n"
            "two.txt - not included: permission denied\r\n"
            "three.bin - incomplete after 1000 bytes: disk went away\r\n"
            "../evil - not included: zipstream: parent traversal in \"../evil\"\r\n"
            "none.txt - not included: zipstream: member has no opener\r\n");
  // The modification time travels (as UTC in the extended timestamp).
  EXPECT_NE(base::CommandOutput("TZ=UTC unzip -Z -T '" + zip().string() + "' one.txt").find("20231114.221320"),
            std::string::npos)
      << base::CommandOutput("TZ=UTC unzip -Z -T '" + zip().string() + "' one.txt");

  // Without skips, or without a manifest name, there is no manifest.
  o.manifest.clear();
  auto quiet = write({zipTestMember("a", "1"), broken}, o);
  ASSERT_TRUE(quiet.second);
  EXPECT_EQ(unzip("-Z1"), "a\n");
  o.manifest = "_TAVMO-INCOMPLETE.txt";
  auto clean = write({zipTestMember("a", "1")}, o);
  ASSERT_TRUE(clean.second);
  EXPECT_EQ(unzip("-Z1"), "a\n");
}

TEST_F(ZipStreamTest, FolderEntriesExtractAsFolders) {
  Member empty;
  empty.Name = "photos/empty/";
  empty.Dir = true;
  auto [skips, st] = write({empty, zipTestMember("photos/a.txt", "a\n")}, Options{});
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(skips.empty());
  ASSERT_TRUE(tests()) << unzip("-t");
  EXPECT_EQ(unzip("-Z1"), "photos/empty/\nphotos/a.txt\n");
  fs::path out = dir / "x";
  unzip("-q -d '" + out.string() + "'");
  EXPECT_TRUE(fs::is_directory(out / "photos/empty"));
  EXPECT_EQ(base::CommandOutput("cat '" + (out / "photos/a.txt").string() + "'"), "a\n");
}

TEST_F(ZipStreamTest, StopsLeaveAWellFormedArchive) {
  // A check that starts failing stops the build; what was written stays
  // readable and no manifest is added.
  int asked = 0;
  Options o;
  o.check = [&]() -> base::Status {
    if (++asked > 3) return base::Fail("the share is gone");
    return base::Ok();
  };
  o.manifest = "_TAVMO-INCOMPLETE.txt";
  std::vector<Member> ms;
  for (int i = 0; i < 5; i++) ms.push_back(zipTestMember("m" + std::to_string(i), "body"));
  ms.insert(ms.begin(), zipTestMember("../x", "refused"));
  auto [skips, st] = write(ms, o);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "the share is gone");
  EXPECT_EQ(skips.size(), 1u);
  EXPECT_TRUE(tests()) << unzip("-t");
  EXPECT_EQ(unzip("-Z1").find("_TAVMO"), std::string::npos);

  // A context ended before the first member gives an empty, valid zip.
  auto [c, cancel] = base::WithCancel(base::Context());
  cancel();
  auto ended = write(ms, {}, c);
  ASSERT_FALSE(ended.second);
  EXPECT_TRUE(base::Is(ended.second.error(), base::kErrCanceled));
  EXPECT_NE(unzip("-l").find("zipfile is empty"), std::string::npos) << unzip("-l");
}

TEST_F(ZipStreamTest, ManyEntriesGetTheZip64EndRecords) {
  std::vector<Member> ms;
  for (int i = 0; i < 70000; i++) ms.push_back(zipTestMember("f" + std::to_string(i), std::to_string(i)));
  auto [skips, st] = write(ms, {});
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(skips.empty());
  ASSERT_TRUE(tests()) << unzip("-tq");
  EXPECT_EQ(base::CommandOutput("unzip -p '" + zip().string() + "' f69999"), "69999");
  EXPECT_NE(unzip("-l").find("70000 files"), std::string::npos);
}

}  // namespace
}  // namespace tavmo::zipstream

namespace tavmo::zipstream {
namespace {

std::string readAll(base::Reader& r, base::Status* err = nullptr) {
  std::string out;
  char buf[1000];
  for (;;) {
    auto n = r.Read(buf, sizeof buf);
    if (!n) {
      if (err) *err = base::Fail(n.error());
      return out;
    }
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

// Zips made by Info-ZIP's zip, read back: kinds, flags, checked bytes,
// lying sizes and raw copies into a new archive.
TEST_F(ZipStreamTest, ReaderChecksMembersAndCopiesThemAsStored) {
  if (base::CommandOutput("command -v zip").empty()) GTEST_SKIP() << "zip is not installed";
  fs::path src = dir / "src";
  fs::create_directories(src / "folder");
  std::ofstream(src / "a.txt") << std::string(5000, 'a');
  std::ofstream(src / "s.txt") << "stored";
  std::ofstream(src / "folder/b.txt") << "bravo";
  fs::create_symlink("a.txt", src / "link");
  std::string in = (dir / "in.zip").string();
  ASSERT_EQ(std::system(("cd " + src.string() + " && zip -qry " + in + " a.txt folder link && zip -q0 " + in +
                         " s.txt && zip -qP pw " + in + " -j ../in.zip folder/b.txt -O " + dir.string() +
                         "/enc.zip").c_str()),
            0);
  auto a = Archive::Open(in);
  ASSERT_TRUE(a) << a.error().message();
  std::map<std::string, size_t> idx;
  for (size_t i = 0; i < (*a)->Entries().size(); ++i) idx[(*a)->Entries()[i].Name] = i;
  ASSERT_EQ(idx.size(), 5u);
  EXPECT_TRUE((*a)->Entries()[idx["folder/"]].IsDir());
  EXPECT_TRUE((*a)->Entries()[idx["link"]].IsLink());
  EXPECT_FALSE((*a)->Entries()[idx["a.txt"]].IsLink());
  auto body = (*a)->Open(idx["a.txt"]);
  ASSERT_TRUE(body);
  EXPECT_EQ(readAll(**body), std::string(5000, 'a'));
  auto stored = (*a)->Open(idx["s.txt"]);
  ASSERT_TRUE(stored);
  EXPECT_EQ(readAll(**stored), "stored");
  auto enc = Archive::Open(dir.string() + "/enc.zip");
  ASSERT_TRUE(enc);
  bool sawEncrypted = false;
  for (auto& e : (*enc)->Entries()) sawEncrypted |= e.Encrypted();
  EXPECT_TRUE(sawEncrypted);
  EXPECT_TRUE(base::Is(Archive::Open(in, 2).error(), ErrTooManyEntries));

  // New members first, then the old ones copied as stored.
  {
    zipTestFile f(zip());
    Writer w(f);
    ASSERT_TRUE(w.Begin("new.txt"));
    ASSERT_TRUE(w.Data("fresh"));
    ASSERT_TRUE(w.End());
    for (size_t i = 0; i < (*a)->Entries().size(); ++i) ASSERT_TRUE((*a)->CopyRaw(i, w));
    ASSERT_TRUE(w.Close());
    f.Close();
  }
  EXPECT_TRUE(tests()) << unzip("-t");
  EXPECT_EQ(unzip("-p") .substr(0, 5), "fresh");
  EXPECT_EQ(base::CommandOutput("unzip -p " + zip().string() + " a.txt"), std::string(5000, 'a'));
  EXPECT_NE(base::CommandOutput("unzip -Z " + zip().string()).find("lrwx"), std::string::npos);

  // A central directory that declares less than the data holds, and a
  // flipped data byte: both fail the read, never pass unchecked bytes.
  std::string bytes;
  {
    std::ifstream f(in, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(f), {});
  }
  const auto& e = (*a)->Entries()[idx["a.txt"]];
  std::string lying = bytes;
  for (size_t p = bytes.find(std::string("PK\1\2", 4)); p != std::string::npos; p = bytes.find(std::string("PK\1\2", 4), p + 1)) {
    if (bytes.compare(p + 46, 5, "a.txt") == 0) lying[p + 24] = 100;  // uncompressed size 100
  }
  std::string flipped = bytes;
  size_t localExtra = static_cast<unsigned char>(bytes[e.Offset + 28]) | static_cast<unsigned char>(bytes[e.Offset + 29]) << 8;
  flipped[e.Offset + 30 + 5 + localExtra + 10] ^= 0x55;
  for (auto* variant : {&lying, &flipped}) {
    std::ofstream(dir / "bad.zip", std::ios::binary) << *variant;
    auto b = Archive::Open((dir / "bad.zip").string());
    ASSERT_TRUE(b) << b.error().message();
    for (size_t i = 0; i < (*b)->Entries().size(); ++i) {
      if ((*b)->Entries()[i].Name != "a.txt") continue;
      auto r = (*b)->Open(i);
      ASSERT_TRUE(r);
      base::Status err = base::Ok();
      std::string got = readAll(**r, &err);
      EXPECT_FALSE(err) << "variant " << (variant == &lying ? "lying" : "flipped");
      EXPECT_LE(got.size(), (*b)->Entries()[i].Size);
    }
  }
}

}  // namespace
}  // namespace tavmo::zipstream

namespace tavmo::zipstream {
namespace {

// Mutated and cut archives never crash the reader or make it read past the
// sizes it declares: each run ends with bytes or an error.
TEST_F(ZipStreamTest, ReaderSurvivesMutatedArchives) {
  {
    zipTestFile f(zip());
    Writer w(f);
    for (int i = 0; i < 4; ++i) {
      ASSERT_TRUE(w.Begin("m" + std::to_string(i) + ".txt"));
      ASSERT_TRUE(w.Data(std::string(2000 + i * 500, static_cast<char>('a' + i))));
      ASSERT_TRUE(w.End());
    }
    ASSERT_TRUE(w.Close());
    f.Close();
  }
  std::string good;
  {
    std::ifstream in(zip(), std::ios::binary);
    good.assign(std::istreambuf_iterator<char>(in), {});
  }
  uint64_t seed = 0x2545F4914F6CDD1Dull;
  auto next = [&] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  fs::path bad = dir / "mutated.zip";
  for (int round = 0; round < 600; ++round) {
    std::string bytes = good;
    int flips = 1 + static_cast<int>(next() % 6);
    for (int i = 0; i < flips; ++i) {
      // Most flips land in the central directory and end records.
      size_t at = next() % 3 ? bytes.size() - 1 - next() % std::min<size_t>(bytes.size(), 300) : next() % bytes.size();
      bytes[at] = static_cast<char>(next());
    }
    if (round % 7 == 0) bytes.resize(next() % bytes.size());
    std::ofstream(bad, std::ios::binary | std::ios::trunc) << bytes;
    auto a = Archive::Open(bad.string(), 100);
    if (!a) continue;
    for (size_t i = 0; i < (*a)->Entries().size(); ++i) {
      auto r = (*a)->Open(i);
      if (!r) continue;
      uint64_t got = 0;
      char buf[4096];
      for (;;) {
        auto n = (*r)->Read(buf, sizeof buf);
        if (!n || *n == 0) break;
        got += *n;
      }
      EXPECT_LE(got, (*a)->Entries()[i].Size);
    }
  }
}

}  // namespace
}  // namespace tavmo::zipstream

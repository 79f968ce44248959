// The package file tree over archives built byte by byte: grafting folders
// (clean names only, files only), opening files only when they read back as
// their headers say, folder listings in steps, and the pinned opening and
// whole-member reads of the archives.
#include "content/officeengine/ziptree.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/strings.h"
#include "base/testdir.h"
#include "content/officeengine/ziptree_fixture.h"
#include "lib/crypto/hash.h"

namespace tavmo::officeengine {
namespace {

namespace fs = std::filesystem;

class ZipTreeTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = base::MakeTestDir("ziptree"); }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& bytes) {
    std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  std::unique_ptr<zipstream::Archive> archive(const std::vector<testzip::member>& members) {
    static int n = 0;
    auto a = zipstream::Archive::Open(write("a" + std::to_string(++n) + ".zip", testzip::build(members)));
    EXPECT_TRUE(a) << a.error().message();
    return a ? std::move(*a) : nullptr;
  }

  fs::path dir_;
};

std::vector<std::string> names(const std::vector<treeInfo>& infos) {
  std::vector<std::string> out;
  for (const auto& i : infos) out.push_back(i.name + (i.dir ? "/" : ""));
  return out;
}

std::vector<std::string> listing(const zipTree& t, std::string_view path) {
  auto f = t.Open(path);
  if (!f) return {"error: " + f.error().message()};
  auto* d = dynamic_cast<dirFile*>(f->get());
  if (d == nullptr) return {"not a folder"};
  auto all = d->ReadDir(0);
  return all ? names(*all) : std::vector<std::string>{"error: " + all.error().message()};
}

TEST_F(ZipTreeTest, GraftMapsAFolderOfTheArchiveUnderATreeFolder) {
  auto ui = archive({{"web/", "", 040755},
                     {"web/sdkjs/word/app.js", "word();"},
                     {"web/sdkjs/cell/app.js", "cell();"},
                     {"web/fonts/a.ttf", "font"},
                     {"web/sdkjsx/other.js", "no"},
                     {"top.txt", "top"}});
  ASSERT_TRUE(ui);
  zipTree t = newZipTree();
  auto added = t.graft(*ui, "/web/sdkjs/", "sdkjs");
  ASSERT_TRUE(added) << added.error().message();
  EXPECT_EQ(*added, 2);  // not web/sdkjsx, not the folder entry
  EXPECT_EQ(listing(t, "."), std::vector<std::string>{"sdkjs/"});
  EXPECT_EQ(listing(t, "sdkjs"), (std::vector<std::string>{"cell/", "word/"}));
  EXPECT_EQ(listing(t, "sdkjs/word"), std::vector<std::string>{"app.js"});

  auto f = t.Open("sdkjs/word/app.js");
  ASSERT_TRUE(f) << f.error().message();
  auto* m = dynamic_cast<memFile*>(f->get());
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->Stat().name, "app.js");
  EXPECT_EQ(m->Stat().size, 7);
  EXPECT_FALSE(m->Stat().dir);
  EXPECT_EQ(m->Stat().mode(), static_cast<uint32_t>(S_IFREG | 0444));
  EXPECT_EQ(base::FormatRFC3339(m->Stat().mod), "2024-05-06T07:08:10Z");
  auto all = base::ReadAll(*m);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, "word();");
  char two[2];
  ASSERT_EQ(m->ReadAt(two, 2, 4).value_or(0), 2u);
  EXPECT_EQ(std::string(two, 2), "()");

  // A second graft adds beside the first; the same tree path is replaced.
  auto fonts = t.graft(*ui, "web/fonts", "fonts");
  ASSERT_TRUE(fonts);
  EXPECT_EQ(*fonts, 1);
  EXPECT_EQ(listing(t, "."), (std::vector<std::string>{"fonts/", "sdkjs/"}));
  auto again = archive({{"word/app.js", "replaced"}});
  ASSERT_TRUE(t.graft(*again, "", "sdkjs"));
  auto r = t.Open("sdkjs/word/app.js");
  ASSERT_TRUE(r);
  EXPECT_EQ(base::ReadAll(**r).value_or(""), "replaced");

  // A folder with no files adds nothing and is no failure.
  auto none = t.graft(*ui, "web/nothing", "x");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);
}

TEST_F(ZipTreeTest, GraftRefusesUncleanNamesAndEntriesThatAreNoFiles) {
  struct row {
    const char* label;
    testzip::member bad;
    std::string want;  // "" when the graft succeeds
  } rows[] = {
      {"dot-dot", {"web/sdkjs/../x", "x"}, "the package holds \"web/sdkjs/../x\", which is not a clean relative path"},
      {"backslash", {"web/sdkjs/a\\b.js", "x"}, "the package holds \"web/sdkjs/a\\\\b.js\", which is not a clean"},
      {"empty element", {"web/sdkjs//a.js", "x"}, "which is not a clean relative path"},
      {"dot element", {"web/sdkjs/./a.js", "x"}, "which is not a clean relative path"},
      {"symlink", {"web/sdkjs/link", "/etc/passwd", 0120777}, "the package holds \"web/sdkjs/link\", which is not a file"},
      {"named pipe", {"web/sdkjs/fifo", "", 0010644}, "which is not a file"},
      {"device", {"web/sdkjs/dev", "", 0020644}, "which is not a file"},
      {"outside the folder", {"web/other/../../x", "x"}, ""},
      {"folder by its mode", {"web/sdkjs/dir", "", 040755}, ""},
  };
  for (const row& r : rows) {
    auto a = archive({{"web/sdkjs/ok.js", "ok"}, r.bad});
    ASSERT_TRUE(a) << r.label;
    zipTree t = newZipTree();
    auto added = t.graft(*a, "web/sdkjs", "sdkjs");
    if (r.want.empty()) {
      ASSERT_TRUE(added) << r.label << ": " << added.error().message();
      EXPECT_EQ(*added, 1) << r.label;
      continue;
    }
    ASSERT_FALSE(added) << r.label;
    EXPECT_NE(added.error().message().find(r.want), std::string::npos) << r.label << ": " << added.error().message();
    EXPECT_EQ(added.error().message().rfind("office engine: ", 0), 0u) << r.label;
    // What was added before the bad entry stays.
    EXPECT_TRUE(t.Open("sdkjs/ok.js")) << r.label;
  }
}

TEST_F(ZipTreeTest, OpenServesOnlyCleanPathsAndEntriesThatReadBackAsTheirHeaderSays) {
  auto a = archive({{"layout/ok.js", "0123456789"},
                    {"layout/longer.js", "0123456789A", 0100644, 10},
                    {"layout/shorter.js", "012345678", 0100644, 10},
                    {"layout/empty.js", ""}});
  ASSERT_TRUE(a);
  zipTree t = newZipTree();
  ASSERT_TRUE(t.graft(*a, "layout", "layout"));
  struct row {
    std::string path, want;  // want: "" opens
  } rows[] = {
      {"layout/ok.js", ""},
      {"layout/empty.js", ""},
      {"layout", ""},
      {".", ""},
      {"layout/longer.js", "open layout/longer.js: the entry does not read back as its header says"},
      {"layout/shorter.js", "open layout/shorter.js: the entry does not read back as its header says"},
      {"", "open : invalid argument"},
      {"/layout", "open /layout: invalid argument"},
      {"layout/", "open layout/: invalid argument"},
      {"layout/../layout/ok.js", "open layout/../layout/ok.js: invalid argument"},
      {"layout/missing.js", "open layout/missing.js: file does not exist"},
      {"lay", "open lay: file does not exist"},
  };
  for (const row& r : rows) {
    auto f = t.Open(r.path);
    if (r.want.empty()) {
      EXPECT_TRUE(f) << r.path << ": " << f.error().message();
      continue;
    }
    ASSERT_FALSE(f) << r.path;
    EXPECT_EQ(f.error().message(), r.want);
    const PathError* pe = base::As<PathError>(f.error());
    ASSERT_NE(pe, nullptr) << r.path;
    EXPECT_EQ(pe->Op, "open");
    EXPECT_EQ(pe->Path, r.path);
  }
  auto bad = t.Open("layout/longer.js");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(base::Is(bad.error(), kErrBadEntry));
  EXPECT_TRUE(base::Is(t.Open("nope").error(), kErrNotExist));
  EXPECT_TRUE(base::Is(t.Open("").error(), kErrInvalid));

  // The root is a folder named ".", read-only, and reading it fails.
  auto root = t.Open(".");
  ASSERT_TRUE(root);
  EXPECT_EQ((*root)->Stat().name, ".");
  EXPECT_TRUE((*root)->Stat().dir);
  EXPECT_EQ((*root)->Stat().mode(), static_cast<uint32_t>(S_IFDIR | 0555));
  char c;
  auto read = (*root)->Read(&c, 1);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "read .: is a directory");
  EXPECT_TRUE(base::Is(read.error(), kErrIsDir));
}

TEST_F(ZipTreeTest, ReadDirListsInStepsAndSaysWhereTheListingEnds) {
  auto a = archive({{"f/b.txt", "bb"}, {"f/a/x.txt", "x"}});
  ASSERT_TRUE(a);
  zipTree t = newZipTree();
  ASSERT_TRUE(t.graft(*a, "f", ""));
  auto open = t.Open(".");
  ASSERT_TRUE(open);
  auto* d = dynamic_cast<dirFile*>(open->get());
  ASSERT_NE(d, nullptr);
  auto first = d->ReadDir(1);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ((*first)[0].name, "a");
  EXPECT_TRUE((*first)[0].dir);
  auto second = d->ReadDir(1);
  ASSERT_TRUE(second);
  ASSERT_EQ(second->size(), 1u);
  EXPECT_EQ((*second)[0].name, "b.txt");
  EXPECT_EQ((*second)[0].size, 2);
  EXPECT_FALSE((*second)[0].dir);
  auto end = d->ReadDir(1);
  ASSERT_FALSE(end);
  EXPECT_TRUE(base::Is(end.error(), kErrEndOfDir));
  // Listing all once the end is reached gives nothing and no failure.
  auto rest = d->ReadDir(0);
  ASSERT_TRUE(rest);
  EXPECT_TRUE(rest->empty());
  // Larger steps than what is left give what is left.
  auto again = t.Open(".");
  ASSERT_TRUE(again);
  auto big = dynamic_cast<dirFile*>(again->get())->ReadDir(10);
  ASSERT_TRUE(big);
  EXPECT_EQ(names(*big), (std::vector<std::string>{"a/", "b.txt"}));
}

TEST_F(ZipTreeTest, OpenPinnedOpensOnlyTheInstalledBytes) {
  std::string bytes = testzip::build({{"x2t-server.wasm", "module"}});
  std::string path = write("engine.zip", bytes);
  std::string digest = crypto::Sha256Hex(bytes);

  auto lower = openPinned(path, digest);
  ASSERT_TRUE(lower) << lower.error().message();
  EXPECT_EQ((*lower)->Entries().size(), 1u);
  auto upper = openPinned(path, base::ToUpper(digest));
  ASSERT_TRUE(upper) << upper.error().message();

  std::string other = std::string(64, 'a');
  auto wrong = openPinned(path, other);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(),
            "office engine: engine.zip hashes to " + digest.substr(0, 12) + "\u2026, not the installed aaaaaaaaaaaa\u2026");
  auto shortDigest = openPinned(path, "abc");
  ASSERT_FALSE(shortDigest);
  EXPECT_NE(shortDigest.error().message().find("not the installed abc\u2026"), std::string::npos);

  // The archive read is the file that was hashed: replacing the path
  // afterwards changes nothing for an archive already open.
  std::string swapped = testzip::build({{"x2t-server.wasm", "other module"}});
  write("swap.zip", swapped);
  fs::rename(dir_ / "swap.zip", path);
  auto body = readEntry(**lower, "x2t-server.wasm", 1 << 20);
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(*body, "module");
  EXPECT_FALSE(openPinned(path, digest));

  // Neither a folder nor a missing file nor a non-zip opens.
  EXPECT_FALSE(openPinned(dir_.string(), digest));
  EXPECT_FALSE(openPinned((dir_ / "missing.zip").string(), digest));
  std::string text = write("plain.txt", "not a zip");
  EXPECT_FALSE(openPinned(text, crypto::Sha256Hex("not a zip")));
}

TEST_F(ZipTreeTest, ReadEntryTakesOneMemberWholeUnderItsLimit) {
  auto a = archive({{"x2t-server.wasm", std::string(3 << 20, 'x')},
                    {"layout-host.wasm", "host"},
                    {"layout-host.wasm", "second of the name"},
                    {"lies.wasm", "0123456789A", 0100644, 10}});
  ASSERT_TRUE(a);
  auto host = readEntry(*a, "layout-host.wasm", 1 << 20);
  ASSERT_TRUE(host);
  EXPECT_EQ(*host, "host");
  auto big = readEntry(*a, "x2t-server.wasm", 2 << 20);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "office engine: x2t-server.wasm is larger than 2 MiB");
  EXPECT_TRUE(readEntry(*a, "x2t-server.wasm", 3 << 20));
  auto missing = readEntry(*a, "x2t.wasm", 1 << 20);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "office engine: the engine package has no x2t.wasm");
  EXPECT_FALSE(readEntry(*a, "lies.wasm", 1 << 20));
}

}  // namespace
}  // namespace tavmo::officeengine

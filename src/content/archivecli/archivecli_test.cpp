#include "content/archivecli/archivecli.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "base/testdir.h"
#include "content/archivecli/sevenzip.h"
#include "content/archivecli/streams.h"

namespace tavmo::archivecli {
namespace {

namespace fs = std::filesystem;

class mapSettings final : public dbsetting::Store {
 public:
  base::Result<std::string> GetSetting(const base::Context&, std::string_view key) override {
    std::lock_guard lock(mu);
    auto it = m.find(std::string(key));
    if (it == m.end()) return base::Fail("no rows");
    return it->second;
  }
  base::Status UpsertSetting(const base::Context&, std::string_view key, std::string_view value) override {
    std::lock_guard lock(mu);
    m[std::string(key)] = std::string(value);
    return base::Ok();
  }
  std::mutex mu;
  std::map<std::string, std::string> m;
};

CreateOptions opts(std::string format, std::string password = "", bool encryptNames = false, int level = 5) {
  CreateOptions o;
  o.Format = std::move(format);
  o.Password = std::move(password);
  o.EncryptNames = encryptNames;
  o.Compression = level;
  return o;
}

Entry entry(std::string name, int64_t size) {
  Entry e;
  e.Name = std::move(name);
  e.Size = size;
  return e;
}

// Gone, or a zombie no one has reaped yet.
bool processDead(int pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(st)), {});
  size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// SIGKILL is queued, not synchronous: a busy machine may take a moment
// to run the killed process's exit.
bool processGone(int pid) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!processDead(pid)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool have7zz() { return !base::CommandOutput("command -v 7zz").empty(); }

void writeFile(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A stand-in 7-Zip: a shell script that answers "i" like the real one and
// runs body for everything else.
std::string fake7z(const fs::path& dir, std::string_view version, std::string_view body) {
  fs::path p = dir / "fake7zz";
  writeFile(p, fmt::format("#!/bin/sh\nif [ \"$1\" = i ]; then echo; echo '7-Zip (z) {} (x64) : Copyright'; exit 0; fi\n{}\n",
                           version, body));
  fs::permissions(p, fs::perms::owner_all);
  return p.string();
}

struct fixture : ::testing::Test {
  void SetUp() override {
    dir = base::MakeTestDir("archivecli");
    ASSERT_FALSE(dir.empty());
    settings = std::make_shared<mapSettings>();
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  Service service(std::string bin = "") { return Service(settings, Config{std::move(bin), (dir / "work").string()}); }
  fs::path dir;
  std::shared_ptr<mapSettings> settings;
  base::Context ctx = base::Background();
};

TEST(Formats, NamesPasswordsAndMemberPaths) {
  struct {
    const char* in;
    const char* canonical;
  } canon[] = {{" .TGZ", "tar.gz"}, {"gzip", "gz"}, {"tbz2", "tar.bz2"}, {"bzip2", "bz2"}, {"rar", "rar"},
               {"txz", "tar.xz"}, {"lzma", ""}};
  for (auto& c : canon) EXPECT_EQ(CanonicalFormat(c.in), c.canonical) << c.in;
  EXPECT_EQ(CanonicalFormats({" TGZ", "zip", "tgz", "rar", "gz"}), (std::vector<std::string>{"tar.gz", "zip"}));
  struct {
    const char* name;
    const char* format;
  } paths[] = {{"a.TAR.GZ", "tar.gz"}, {"a.gzip", "gz"}, {"a.rar", "rar"}, {"dir.old/file", ""}, {"x.tbz2", "tar.bz2"}};
  for (auto& c : paths) EXPECT_EQ(FormatFromPath(c.name), c.format) << c.name;

  EXPECT_TRUE(CheckPassword("pässwort", "7z"));
  EXPECT_TRUE(base::Is(CheckPassword("pässwort", "zip").error(), ErrPasswordCharset));
  EXPECT_TRUE(base::Is(CheckPassword("a\nb", "7z").error(), ErrPasswordCharset));
  EXPECT_TRUE(base::Is(CheckPassword(std::string_view("a\0b", 3), "zip").error(), ErrPasswordCharset));
  EXPECT_TRUE(CheckPassword("", "zip"));

  struct {
    const char* in;
    const char* out;  // nullptr: refused with err
    const char* err;
  } members[] = {{"./a//b/./c", "a/b/c", nullptr},         {"C:evil", nullptr, "absolute path: \"C:evil\""},
                 {"a/../b", nullptr, "parent traversal"},  {"/", nullptr, "empty after sanitize"},
                 {"./.", nullptr, "clean rejected"},       {"", nullptr, "empty entry name"},
                 {"\\\\win\\path.txt", "win/path.txt", nullptr}, {"../../evil.txt", nullptr, "parent traversal"}};
  for (auto& c : members) {
    auto got = CleanMemberPath(c.in);
    if (c.out) {
      ASSERT_TRUE(got) << c.in << ": " << got.error().message();
      EXPECT_EQ(*got, c.out);
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_TRUE(got.error().message().starts_with(c.err)) << got.error().message();
    }
  }
  EXPECT_EQ(singleStreamName("", "dir/report.txt.gz"), "report.txt");
  EXPECT_EQ(singleStreamName("inner.csv", "x.gz"), "inner.csv");
  EXPECT_EQ(singleStreamName("a/b.csv", "x.gz"), "x");
  EXPECT_EQ(singleStreamName("", ".gz"), ".gz.out");
}

TEST_F(fixture, PolicyDefaultsAndReadingRules) {
  Service s = service();
  Policy d = s.Policy(ctx);
  EXPECT_TRUE(d.Enabled);
  EXPECT_EQ(d.DefaultFormat, "7z");
  EXPECT_EQ(d.AllowedFormats, (std::vector<std::string>{"zip", "7z", "tar", "tar.gz", "tar.bz2", "tar.xz"}));
  EXPECT_EQ(d.MaxEntries, 20000);
  EXPECT_EQ(d.MaxExpandedBytes, 21474836480);
  EXPECT_EQ(d.TimeoutSeconds, 1800);

  settings->m = {{"archive.enabled", "maybe"},         {"archive.default_format", "tbz2"},
                 {"archive.allowed_formats", "rar,gz"}, {"archive.max_entries", "-5"},
                 {"archive.max_expanded_bytes", "abc"}, {"archive.timeout_seconds", "30"}};
  Policy p = s.Policy(ctx);
  EXPECT_TRUE(p.Enabled);
  EXPECT_EQ(p.DefaultFormat, "tar.bz2");
  EXPECT_EQ(p.AllowedFormats, d.AllowedFormats);
  EXPECT_EQ(p.MaxEntries, 20000);
  EXPECT_EQ(p.MaxExpandedBytes, 21474836480);
  EXPECT_EQ(p.TimeoutSeconds, 30);
  settings->m = {{"archive.enabled", "OFF"}, {"archive.default_format", "rar"},
                 {"archive.allowed_formats", "TGZ , zip, tgz"}};
  p = s.Policy(ctx);
  EXPECT_FALSE(p.Enabled);
  EXPECT_EQ(p.DefaultFormat, "7z");
  EXPECT_EQ(p.AllowedFormats, (std::vector<std::string>{"tar.gz", "zip"}));
  EXPECT_TRUE(base::Is(s.sevenZipReady(ctx, "7z").error(), ErrProviderUnavailable));
}

TEST_F(fixture, FindingAndProbingSevenZip) {
  struct {
    const char* version;
    bool ok;
  } versions[] = {{"25.00", false}, {"25.01", true}, {"26.00", true}};
  for (auto& v : versions) {
    auto st = validateSevenZipVersion(fmt::format("\n7-Zip (z) {} (x64)", v.version));
    EXPECT_EQ(bool(st), v.ok) << v.version;
  }
  EXPECT_EQ(validateSevenZipVersion("7-Zip 24.09").error().message(),
            "archive provider unavailable: 7-Zip 24.09 is older than required 25.01");
  EXPECT_FALSE(validateSevenZipVersion("no version here"));

  // A folder configured as the program is refused even with 7zz on PATH.
  Service folder = service(dir.string());
  auto rows = folder.Providers(ctx);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Name, "builtin-zip");
  EXPECT_FALSE(rows[1].Available);
  EXPECT_EQ(rows[1].Error, "7-Zip 25.01 or newer is unavailable");
  EXPECT_NE(folder.sevenZipReady(ctx, "7z").error().message().find("is not executable"), std::string::npos);

  // Probes are cached for 30 seconds; Providers probes afresh.
  fs::path count = dir / "probes";
  fs::path p = dir / "counting7zz";
  writeFile(p, fmt::format("#!/bin/sh\necho x >> {}\necho '7-Zip (z) 26.02 (x64)'\necho ' ....... RarXXXXXXXXX  Rar5 rar'\n",
                           count.string()));
  fs::permissions(p, fs::perms::owner_all);
  Service counted = service(p.string());
  EXPECT_TRUE(counted.SevenZipAvailable(ctx));
  EXPECT_TRUE(counted.SevenZipAvailable(ctx));
  EXPECT_EQ(readFile(count), "x\n");
  counted.Providers(ctx);
  auto again = counted.Providers(ctx);
  EXPECT_EQ(readFile(count), "x\nx\nx\n");
  EXPECT_TRUE(again[1].Available);
  EXPECT_EQ(again[1].Version, "7-Zip (z) 26.02 (x64)");
}

TEST_F(fixture, ChildGetsNoServerEnvironmentAndThePasswordOnlyOnItsInput) {
  ::setenv("TAVMO_SECRET_FOR_TEST", "leak", 1);
  fs::path seen = dir / "seen";
  std::string bin = fake7z(dir, "26.02",
                           fmt::format("env > {0}.env; echo \"$@\" > {0}.argv; read pw; echo \"$pw\" > {0}.stdin; exit 0",
                                       seen.string()));
  Service s = service(bin);
  writeFile(dir / "a.7z", "x");
  ASSERT_TRUE(s.TestAs(ctx, (dir / "a.7z").string(), "a.7z", "s3cret-pw"));
  EXPECT_EQ(readFile(seen.string() + ".env").find("TAVMO_"), std::string::npos) << readFile(seen.string() + ".env");
  EXPECT_EQ(readFile(seen.string() + ".stdin"), "s3cret-pw\n");
  ASSERT_TRUE(s.Create(ctx, dir.string(), (dir / "o.7z").string(), opts("7z", "s3cret-pw", true)));
  std::string argv = readFile(seen.string() + ".argv");
  EXPECT_EQ(argv.find("s3cret"), std::string::npos) << argv;
  EXPECT_NE(argv.find(" -p -mhe=on "), std::string::npos) << argv;
  ::unsetenv("TAVMO_SECRET_FOR_TEST");
}

TEST_F(fixture, TimeoutKillsTheWholeGroup) {
  fs::path pids = dir / "pids";
  std::string bin = fake7z(dir, "26.02", fmt::format("sleep 60 & echo $! > {0}; echo $$ >> {0}; wait", pids.string()));
  settings->m["archive.timeout_seconds"] = "1";
  Service s = service(bin);
  writeFile(dir / "a.zip", "x");
  auto t0 = std::chrono::steady_clock::now();
  auto st = s.TestAs(ctx, (dir / "a.zip").string(), "a.zip", "");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::kErrDeadlineExceeded)) << st.error().message();
  for (const auto& line : base::Fields(readFile(pids))) {
    EXPECT_TRUE(processGone(std::stoi(line))) << "process " << line << " is still there";
  }
}

TEST(TechnicalList, RecordsKindsAndLineBreaks) {
  std::string out =
      "Path = /tmp/x.zip\nType = zip\n\n"
      "Path = a\nFolder = +\nSize = 0\nModified = 2024-03-01 10:20:30\n\n"
      "Path = a/b.txt\nSize = 12\nModified = 2024-03-01 10:20:30.5\nEncrypted = +\n\n"
      "Path = line\nbreak.txt\nSize = 3\n\n"
      "Path = attr\nSize = 1\nAttributes = A -rw-r--r--\n\n"
      "Path = link\nSize = 1\nAttributes = A lrwxrwxrwx\n\n"
      "Path = nosize\nSize = \n\n"
      "Path = fifo\nSize = 0\nMode = prw-r--r--\n";
  auto e = parseTechnicalList(out, "/tmp//x.zip");
  ASSERT_EQ(e.size(), 7u);
  EXPECT_TRUE(e[0].IsDir);
  EXPECT_EQ(e[1].Name, "a/b.txt");
  EXPECT_EQ(e[1].Size, 12);
  EXPECT_TRUE(e[1].Encrypted);
  EXPECT_EQ(base::FormatRFC3339Nano(e[1].Mtime), "2024-03-01T10:20:30.5Z");
  EXPECT_EQ(e[2].Name, "line\nbreak.txt");
  EXPECT_FALSE(e[3].IsLink || e[3].IsDir);
  EXPECT_TRUE(e[4].IsLink);
  EXPECT_FALSE(e[4].IsDir);
  EXPECT_TRUE(e[5].SizeUnknown);
  EXPECT_TRUE(e[6].Special);

  Policy p;
  EXPECT_NE(Preflight({e[5]}, p).error().message().find("archive does not declare the size of a member"),
            std::string::npos);
  std::vector<Entry> many(20001, entry("f", 1));
  EXPECT_TRUE(base::Is(Preflight(many, p).error(), ErrLimitsExceeded));
  many.push_back(entry("../x", 0));
  EXPECT_NE(Preflight(many, p).error().message().find("unsafe member path"), std::string::npos);
  p.MaxExpandedBytes = 10;
  EXPECT_TRUE(Preflight({entry("a", 10)}, p));
  EXPECT_TRUE(base::Is(Preflight({entry("a", 11)}, p).error(), ErrLimitsExceeded));
}

TEST(Classify, PhrasesAndPasswords) {
  base::Error run("exit status 2");
  struct {
    const char* out;
    const base::Sentinel* want;
  } cases[] = {{"ERROR: Wrong password : a.txt", &ErrIncorrectPassword},
               {"Enter password (will not be echoed):", &ErrPasswordRequired},
               {"Cannot open encrypted archive. Wrong password?", &ErrIncorrectPassword},
               {"ERROR: x.7z\nCannot open the file as archive", &ErrUnsupportedFormat},
               {"Headers Error", &ErrPasswordRequired}};
  for (auto& c : cases) EXPECT_TRUE(base::Is(classify(c.out, run), *c.want)) << c.out;
  std::string longOut = "start " + std::string(5000, 'x') + " end";
  base::Error other = classify(longOut, run);
  EXPECT_TRUE(other.message().starts_with("archive provider: exit status 2: "));
  EXPECT_TRUE(other.message().ends_with(" end"));
  EXPECT_LE(other.message().size(), 2048 + 40);
  EXPECT_TRUE(base::Is(*classifyPassword("Wrong password", "", run), ErrPasswordRequired));
  EXPECT_TRUE(base::Is(*classifyPassword("Wrong password", "x", run), ErrIncorrectPassword));
  EXPECT_FALSE(classifyPassword("Wrong password", "", std::nullopt));
  EXPECT_EQ(parseSevenZipProgress("  45% file"), 45);
  EXPECT_EQ(parseSevenZipProgress("100%"), 100);
  EXPECT_FALSE(parseSevenZipProgress("150%"));
  EXPECT_FALSE(parseSevenZipProgress("%5"));
}

TEST_F(fixture, SevenZipCreateListTestAndExtractWithPasswords) {
  if (!have7zz()) GTEST_SKIP() << "7zz is not installed (scripts/deps.sh installs the 7zip package)";
  Service s = service();
  fs::path src = dir / "src";
  writeFile(src / "docs/a.txt", "alpha");
  writeFile(src / "b.txt", "bravo");
  fs::create_symlink("/etc/passwd", src / "pw");
  std::vector<int> progress;
  std::mutex mu;
  CreateOptions opt = opts("7z", "s3cret", true, 12);
  opt.Progress = [&](int p) {
    std::lock_guard lock(mu);
    progress.push_back(p);
  };
  std::string arc = (dir / "o.7z").string();
  ASSERT_TRUE(s.Create(ctx, src.string(), arc, opt));
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_EQ(readFile(arc).find("root:"), std::string::npos);

  EXPECT_TRUE(base::Is(s.List(ctx, arc, "").error(), ErrPasswordRequired));
  EXPECT_TRUE(base::Is(s.List(ctx, arc, "wrong").error(), ErrIncorrectPassword));
  auto entries = s.List(ctx, arc, "s3cret");
  ASSERT_TRUE(entries) << entries.error().message();
  std::map<std::string, Entry> byName;
  for (auto& e : *entries) byName[e.Name] = e;
  EXPECT_TRUE(byName["docs"].IsDir);
  EXPECT_EQ(byName["docs/a.txt"].Size, 5);
  EXPECT_TRUE(byName["docs/a.txt"].Encrypted);
  EXPECT_TRUE(byName["pw"].IsLink);  // stored as a link, never followed
  EXPECT_TRUE(s.Test(ctx, arc, "s3cret"));
  EXPECT_TRUE(base::Is(s.Test(ctx, arc, "bad").error(), ErrIncorrectPassword));

  fs::path out = dir / "out";
  fs::create_directories(out);
  ASSERT_TRUE(s.Extract(ctx, arc, out.string(), "s3cret", {"docs/a.txt"}));
  EXPECT_EQ(readFile(out / "docs/a.txt"), "alpha");
  EXPECT_FALSE(fs::exists(out / "b.txt"));

  // Options the format cannot carry.
  EXPECT_TRUE(base::Is(s.Create(ctx, src.string(), (dir / "t.tar").string(), opts("tar", "x")).error(),
                       ErrUnsupportedFormat));
  EXPECT_TRUE(base::Is(s.Create(ctx, src.string(), (dir / "t.zip").string(), opts("zip", "pä")).error(),
                       ErrPasswordCharset));
}

TEST_F(fixture, SevenZipBudgetsStopBombsAndLongListings) {
  if (!have7zz()) GTEST_SKIP() << "7zz is not installed (scripts/deps.sh installs the 7zip package)";
  Service s = service();
  fs::path src = dir / "src";
  writeFile(src / "zeros.bin", std::string(8 << 20, '\0'));
  for (int i = 0; i < 9; ++i) writeFile(src / fmt::format("f{}.txt", i), "x");
  std::string arc = (dir / "bomb.zip").string();
  ASSERT_TRUE(s.Create(ctx, src.string(), arc, opts("zip", "", false, 9)));
  settings->m["archive.max_expanded_bytes"] = std::to_string(1 << 20);
  fs::path out = dir / "out";
  fs::create_directories(out);
  auto st = s.Extract(ctx, arc, out.string(), "", {});
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrLimitsExceeded)) << st.error().message();
  std::error_code ec;
  EXPECT_LE(fs::file_size(out / "zeros.bin", ec), (1u << 20) + 512);

  // The listing stops one entry past the limit.
  settings->m["archive.max_entries"] = "5";
  auto listed = s.List(ctx, arc, "");
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_EQ(listed->size(), 6u);
}

TEST_F(fixture, CompressedTarsThroughThePipeAndBuiltInReaders) {
  if (!have7zz()) GTEST_SKIP() << "7zz is not installed (scripts/deps.sh installs the 7zip package)";
  Service s = service();
  fs::path src = dir / "src";
  writeFile(src / "docs/a.txt", "alpha");
  writeFile(src / "docs/sub/b.txt", "bravo");
  writeFile(src / "docs2/c.txt", "charlie");
  for (const char* f : {"tgz", "tar.bz2", "tar.xz"}) {
    std::string arc = (dir / (std::string("photos.") + f)).string();
    std::vector<int> progress;
    std::mutex mu;
    CreateOptions opt = opts(f);
    opt.Progress = [&](int p) {
      std::lock_guard lock(mu);
      progress.push_back(p);
    };
    ASSERT_TRUE(s.Create(ctx, src.string(), arc, opt)) << f;
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), 100);
    for (size_t i = 0; i + 1 < progress.size(); ++i) EXPECT_LE(progress[i], 95);
    EXPECT_NE(base::CommandOutput("tar -tf " + arc + " 2>&1").find("docs/sub/b.txt"), std::string::npos) << f;
    auto entries = s.List(ctx, arc, "");
    ASSERT_TRUE(entries) << f << ": " << entries.error().message();
    EXPECT_EQ(entries->size(), 6u) << f;  // three folders, three files, no root
    fs::path out = dir / (std::string("out-") + f);
    fs::create_directories(out);
    ASSERT_TRUE(s.Extract(ctx, arc, out.string(), "", {"docs"})) << f;
    EXPECT_EQ(readFile(out / "docs/sub/b.txt"), "bravo");
    EXPECT_FALSE(fs::exists(out / "docs2"));
  }
  // The gzip layer's inner name comes from the archive's name.
  EXPECT_NE(base::CommandOutput("gzip -lN " + (dir / "photos.tgz").string()).find("photos.tgz"), std::string::npos);
}

TEST_F(fixture, BuiltInStreamsRefuseLinksAndKeepBudgets) {
  Service s = service();
  fs::path src = dir / "src";
  writeFile(src / "report.txt", "quarterly");
  writeFile(src / "big.bin", std::string(1000, 'a'));
  fs::create_symlink("/etc/passwd", src / "pw");
  auto sh = [&](const std::string& cmd) { return std::system(("cd " + src.string() + " && " + cmd).c_str()); };
  ASSERT_EQ(sh("tar -cf ../links.tar ./ && tar -cf ../plain.tar ./report.txt ./big.bin && gzip -k report.txt && "
               "mv report.txt.gz ../report.txt.gz && printf 'nope' > ../bad.bz2 && tar --format=pax -cf ../g.tar "
               "--pax-option=globexthdr.x=1 report.txt"),
            0);
  auto links = s.List(ctx, (dir / "links.tar").string(), "");
  ASSERT_TRUE(links) << links.error().message();
  bool sawLink = false;
  for (auto& e : *links) {
    EXPECT_NE(e.Name, "");
    EXPECT_FALSE(e.Name.starts_with("./"));
    if (e.Name == "pw") sawLink = e.IsLink;
  }
  EXPECT_TRUE(sawLink);
  fs::path out = dir / "out";
  for (const char* t : {"links.tar", "g.tar"}) {
    auto st = s.Extract(ctx, (dir / t).string(), out.string(), "", {"report.txt"});
    ASSERT_FALSE(st) << t;
    EXPECT_NE(st.error().message().find("link or special entry"), std::string::npos) << st.error().message();
  }
  auto gz = s.List(ctx, (dir / "report.txt.gz").string(), "");
  ASSERT_TRUE(gz);
  ASSERT_EQ(gz->size(), 1u);
  EXPECT_EQ((*gz)[0].Name, "report.txt");
  ASSERT_TRUE(s.Extract(ctx, (dir / "report.txt.gz").string(), out.string(), "", {}));
  EXPECT_EQ(readFile(out / "report.txt"), "quarterly");
  EXPECT_NE(s.List(ctx, (dir / "bad.bz2").string(), "").error().message().find("not bzip2"), std::string::npos);

  // A member of exactly the budget lands; one byte more fails before writing.
  settings->m["archive.max_expanded_bytes"] = "1009";
  fs::path exact = dir / "exact";
  EXPECT_TRUE(s.Extract(ctx, (dir / "plain.tar").string(), exact.string(), "", {}));
  settings->m["archive.max_expanded_bytes"] = "1008";
  fs::path over = dir / "over";
  auto st = s.Extract(ctx, (dir / "plain.tar").string(), over.string(), "", {});
  EXPECT_TRUE(base::Is(st.error(), ErrLimitsExceeded));
  EXPECT_FALSE(fs::exists(over / "big.bin") && fs::file_size(over / "big.bin") > 0);
}

// Mutated archives never crash a reader or hang it: each run ends with
// entries or an error.
TEST_F(fixture, ParsersSurviveMutatedInput) {
  fs::path src = dir / "src";
  writeFile(src / "a.txt", std::string(3000, 'a'));
  writeFile(src / ("long/" + std::string(120, 'n') + ".txt"), "b");
  ASSERT_EQ(std::system(("cd " + src.string() + " && tar --format=pax -cf ../f.tar a.txt long && gzip -k ../f.tar && "
                         "bzip2 -k ../f.tar").c_str()),
            0);
  std::string listing = "Path = a\nSize = 3\nModified = 2024-01-01 00:00:00\nAttributes = A -rw-r--r--\n\nPath = b\n";
  uint64_t seed = 0x9e3779b97f4a7c15ull;
  auto next = [&] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  for (const char* name : {"f.tar", "f.tar.gz", "f.tar.bz2"}) {
    std::string good = readFile(dir / name);
    std::string codec = std::string(name).ends_with(".gz") ? "gz" : std::string(name).ends_with(".bz2") ? "bz2" : "";
    for (int round = 0; round < 300; ++round) {
      std::string bytes = good;
      int flips = 1 + static_cast<int>(next() % 8);
      for (int i = 0; i < flips; ++i) bytes[next() % bytes.size()] = static_cast<char>(next());
      if (round % 5 == 0) bytes.resize(next() % bytes.size());
      auto layer = openStreamOver(std::make_unique<base::StringReader>(bytes), codec);
      if (!layer) continue;
      tarReader tr(**layer);
      char buf[4096];
      for (int members = 0; members < 100; ++members) {
        auto h = tr.Next();
        if (!h || !*h) break;
        while (true) {
          auto got = tr.Read(buf, sizeof buf);
          if (!got || *got == 0) break;
        }
      }
    }
  }
  for (int round = 0; round < 2000; ++round) {
    std::string text = listing;
    for (int i = 0; i < 4; ++i) text[next() % text.size()] = static_cast<char>(next() % 128);
    auto entries = parseTechnicalList(text, "x.7z");
    EXPECT_LE(entries.size(), 3u);
  }
}

}  // namespace
}  // namespace tavmo::archivecli

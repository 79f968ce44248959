// Whole folder trees through the e2e_vectors tool, run as a shell runs it:
// the name pass over a plain tree on disk, and run again; a plain tree
// encrypted into a new folder, stopped, killed and resumed, and the
// inputs and outputs it refuses; encrypted folders, zips of them (made
// with zip, and hostile ones made with python3) and vaults decrypted
// back, compared with diff -r.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include <signal.h>
#include <sys/stat.h>

#include "support/command.h"

namespace e2etree {

namespace fs = std::filesystem;

const std::string kTool = TAVMO_E2E_VECTORS;

struct E2ETree : ::testing::Test {
  fs::path dir;
  void SetUp() override {
    const char* tmp = std::getenv("TAVMO_TEST_TMP");
    dir = fs::path(tmp ? tmp : "/tmp") / ("e2e-tree-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  tavmo::testcmd::Result Tool(std::vector<std::string> args) {
    args.insert(args.begin(), kTool);
    // The extracted zips go to a temporary place of the test's own.
    fs::create_directories(dir / "tmp");
    return tavmo::testcmd::Run(args, "", std::chrono::seconds(300), {"TMPDIR=" + (dir / "tmp").string()});
  }
  tavmo::testcmd::Result Shell(const std::string& script) {
    return tavmo::testcmd::Run({"sh", "-c", "cd '" + dir.string() + "' && " + script}, "", std::chrono::seconds(300));
  }
  // Extracted zips still in the temporary place.
  int ZipLeftovers() {
    int n = 0;
    for (const auto& e : fs::directory_iterator(dir / "tmp")) n += e.path().filename().string().starts_with("tavmo-decrypt-zip-");
    return n;
  }
  void Write(const fs::path& p, const std::string& s) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << s;
  }
  // Every path below root, relative, sorted.
  std::vector<std::string> Paths(const fs::path& root) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) out.push_back(fs::relative(e.path(), root).string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(E2ETree, NamePassEncryptsEveryPlainNameOnce) {
  fs::path t = dir / "plain";
  Write(t / "photos/cat.jpg", "cat");
  Write(t / "photos/2026/dog.jpg", "dog");
  Write(t / std::string(200, 'L'), "long");
  Write(t / "notes.txt", "notes");
  auto made = Tool({"create", "--password", "secret123", "--iter", "600000", "--names", "--out",
                    (t / ".tavmo-e2e.json").string()});
  ASSERT_EQ(made.code, 0) << made.out;

  auto first = Tool({"name-pass", "--password", "secret123", t.string()});
  ASSERT_EQ(first.code, 0) << first.out;
  EXPECT_EQ(first.out, "Needed 6, Encrypted 6, Moved 0, Failed 0\n");
  for (const auto& p : Paths(t)) {
    std::string leaf = fs::path(p).filename().string();
    EXPECT_TRUE(leaf == ".tavmo-e2e.json" || leaf.find_first_of(" ") == std::string::npos) << p;
    EXPECT_EQ(p.find("photos"), std::string::npos) << p;
    EXPECT_EQ(p.find("notes"), std::string::npos) << p;
  }
  // Every name opens again under the folder it lies in.
  auto names = Paths(t);
  int opened = 0;
  for (const auto& p : names) {
    if (fs::path(p).has_parent_path() || p == ".tavmo-e2e.json" || p.ends_with(".tvl.name")) continue;
    auto o = Tool({"open-name", "--key", (t / ".tavmo-e2e.json").string(), "--password", "secret123", "--in-root",
                   "--sidecars", t.string(), p});
    ASSERT_EQ(o.code, 0) << p << ": " << o.out;
    EXPECT_TRUE(o.out.find("photos") != std::string::npos || o.out.find("notes.txt") != std::string::npos ||
                o.out.find(std::string(200, 'L')) != std::string::npos)
        << o.out;
    opened++;
  }
  EXPECT_EQ(opened, 3);

  auto again = Tool({"name-pass", "--password", "secret123", t.string()});
  ASSERT_EQ(again.code, 0) << again.out;
  EXPECT_EQ(again.out, "Needed 0, Encrypted 0, Moved 0, Failed 0\n");
  EXPECT_EQ(Paths(t), names);

  auto wrong = Tool({"name-pass", "--password", "not-the-one", t.string()});
  EXPECT_EQ(wrong.code, 2);
  EXPECT_EQ(wrong.out, "wrong password\n");
}

TEST_F(E2ETree, EncryptTreeStopsResumesAndRoundTrips) {
  fs::path in = dir / "photos";
  for (int i = 1; i <= 9; i++) Write(in / ("f" + std::to_string(i)), std::string(i * 1000, static_cast<char>('a' + i)));
  Write(in / "sub/in.txt", "inner");
  ASSERT_EQ(::mkfifo((in / "pipe").c_str(), 0600), 0);
  fs::create_symlink("f1", in / "link");

  auto stopped = Tool({"encrypt-tree", "--password", "secret123", "--stop-after", "2", in.string()});
  EXPECT_EQ(stopped.code, 1) << stopped.out;
  EXPECT_NE(stopped.out.find("stopped\n"), std::string::npos) << stopped.out;
  fs::path partial = dir / "photos-encrypted.partial";
  ASSERT_TRUE(fs::is_directory(partial));
  EXPECT_FALSE(fs::exists(dir / "photos-encrypted"));
  int parts = 0, done = 0;
  for (const auto& e : fs::recursive_directory_iterator(partial)) {
    parts += e.path().string().ends_with(".tavmo-part");
    done += e.is_regular_file() && e.path().filename() != ".tavmo-e2e.json";
  }
  EXPECT_EQ(parts, 0);
  EXPECT_EQ(done, 2);

  auto wrong = Tool({"encrypt-tree", "--password", "not-the-one", in.string()});
  EXPECT_EQ(wrong.code, 2) << wrong.out;
  EXPECT_NE(wrong.out.find("wrong password"), std::string::npos) << wrong.out;

  auto resumed = Tool({"encrypt-tree", "--password", "secret123", in.string()});
  ASSERT_EQ(resumed.code, 0) << resumed.out;
  EXPECT_NE(resumed.out.find("Files 10, Dirs 1, Kept 2, Large 0"), std::string::npos) << resumed.out;
  EXPECT_NE(resumed.out.find("warning: link: a symbolic link, skipped (links are not followed)"), std::string::npos);
  EXPECT_NE(resumed.out.find("warning: pipe: a named pipe, skipped"), std::string::npos);
  fs::path out = dir / "photos-encrypted";
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_FALSE(fs::exists(out / "pipe"));
  EXPECT_FALSE(fs::exists(out / "link"));
  struct stat st {};
  ASSERT_EQ(::stat((out / "sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const std::string name : {"f1", "f2", "f9", "sub/in.txt"}) {
    ASSERT_EQ(::stat((out / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    auto d = Tool({"decrypt", "--key", (out / ".tavmo-e2e.json").string(), "--password", "secret123", "--in",
                   (out / name).string(), "--out", (dir / "plain.out").string()});
    ASSERT_EQ(d.code, 0) << name << ": " << d.out;
    std::ifstream a(in / name, std::ios::binary), b(dir / "plain.out", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(a), {}), std::string(std::istreambuf_iterator<char>(b), {}))
        << name;
    fs::remove(dir / "plain.out");
  }
}

TEST_F(E2ETree, EncryptTreeKilledMidwayResumes) {
  fs::path in = dir / "big";
  for (int i = 0; i < 60; i++) Write(in / ("f" + std::to_string(100 + i)), std::string(2 << 20, static_cast<char>(i)));
  tavmo::testcmd::Child run({kTool, "encrypt-tree", "--password", "secret123", "--names", in.string()});
  fs::path partial = dir / "big-encrypted.partial";
  // Kill it once files have their names, whatever it is writing then.
  for (int waited = 0; waited < 600; waited++) {
    int files = 0;
    std::error_code ec;
    for (fs::directory_iterator it(partial, ec), end; !ec && it != end; it.increment(ec)) {
      files += !it->path().string().ends_with(".tavmo-part");
    }
    if (files >= 3) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  run.Kill();
  ASSERT_TRUE(fs::is_directory(partial));
  ASSERT_FALSE(fs::exists(dir / "big-encrypted"));

  auto resumed = Tool({"encrypt-tree", "--password", "secret123", in.string()});
  ASSERT_EQ(resumed.code, 0) << resumed.out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(resumed.out, m, std::regex("Files 60, Dirs 0, Kept ([0-9]+), Large 0"))) << resumed.out;
  EXPECT_GE(std::stoi(m[1]), 1);
  EXPECT_LT(std::stoi(m[1]), 60);
  int stored = 0;
  for (const auto& e : fs::directory_iterator(dir / "big-encrypted")) {
    std::string n = e.path().filename().string();
    EXPECT_FALSE(n.ends_with(".tavmo-part")) << n;
    if (n == ".tavmo-e2e.json") continue;
    EXPECT_FALSE(fs::exists(in / n)) << n;  // the names are sealed
    EXPECT_EQ(fs::file_size(e.path()), (2u << 20) + 97 + 16) << n;
    stored++;
  }
  EXPECT_EQ(stored, 60);
}

TEST_F(E2ETree, EncryptTreeRefusals) {
  fs::path in = dir / "src";
  Write(in / "a.txt", "a");
  Write(dir / "nested/inner/.tavmo-e2e.json", "{}");
  Write(dir / "nested/plain.txt", "p");
  Write(dir / "already/.tavmo-e2e.json", "{}");
  fs::create_directories(dir / "taken");
  fs::create_directories(dir / "stale-encrypted.partial");
  Write(dir / "stale/a", "a");
  Write(dir / "ctl/bad\x01name", "x");
  Write(dir / "file.txt", "x");
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string text;
  } cases[] = {
      {{(dir / "nested").string()}, 1, "this folder holds an encrypted folder, and encrypted folders cannot be nested"},
      {{(dir / "already").string()}, 1, "this folder is already an encrypted folder (it holds .tavmo-e2e.json)"},
      {{"--out", (in / "x").string(), in.string()}, 1, "the output must be outside the input folder"},
      {{"--out", dir.string(), in.string()}, 1, "the output must be outside the input folder"},
      {{"--out", (dir / "taken").string(), in.string()}, 1,
       (dir / "taken").string() + ": the output directory already exists"},
      {{(dir / "stale").string()}, 1,
       (dir / "stale-encrypted.partial").string() + " is there but holds no key file - remove it to start over"},
      {{"--names", (dir / "ctl").string()}, 2, "bad\x01name: a name tavmo cannot encrypt (control)"},
      {{(dir / "file.txt").string()}, 1, "the input is not a folder (a single file is encrypted in the web app, as a .tve)"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"encrypt-tree", "--password", "secret123"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = Tool(args);
    EXPECT_EQ(r.code, c.code) << c.text << ": " << r.out;
    EXPECT_NE(r.out.find(c.text + "\n"), std::string::npos) << r.out;
  }
  EXPECT_FALSE(fs::exists(dir / "nested-encrypted.partial"));
  EXPECT_FALSE(fs::exists(dir / "already-encrypted.partial"));
  EXPECT_FALSE(fs::exists(dir / "file.txt-encrypted.partial"));
  // The run that failed on a name keeps its partial folder for a rerun, no
  // output appeared.
  EXPECT_FALSE(fs::exists(dir / "ctl-encrypted"));
}

TEST_F(E2ETree, DecryptGivesTheTreeBackFromFoldersAndZips) {
  fs::path in = dir / "photos";
  Write(in / "cat.jpg", "cat");
  Write(in / "2026/summer/dog.jpg", std::string(700000, 'd'));
  Write(in / (std::string(210, 'L') + ".txt"), "long name");
  Write(in / "empty", "");
  fs::create_directories(in / "nothing here");
  auto enc = Tool({"encrypt-tree", "--password", "secret123", "--names", (in.string() + "/")});
  ASSERT_EQ(enc.code, 0) << enc.out;

  auto dec = Tool({"decrypt", "--password", "secret123", (dir / "photos-encrypted").string()});
  ASSERT_EQ(dec.code, 0) << dec.out;
  EXPECT_NE(dec.out.find("Files 4, Dirs 3\nwritten " + (dir / "photos-encrypted-decrypted").string()), std::string::npos)
      << dec.out;
  auto same = Shell("diff -r photos photos-encrypted-decrypted");
  EXPECT_EQ(same.code, 0);
  EXPECT_EQ(same.out, "");

  // The zip the server gives (one top folder), one with a __MACOSX folder
  // beside it, and one whose top is the folder's own.
  fs::create_directories(dir / "__MACOSX/photos-encrypted");
  Write(dir / "__MACOSX/photos-encrypted/._x", "resource fork");
  auto zipped = Shell("zip -qr s.zip photos-encrypted && zip -qr mac.zip photos-encrypted __MACOSX && "
                      "(cd photos-encrypted && zip -qr ../top.zip .)");
  ASSERT_EQ(zipped.code, 0) << zipped.out;
  for (const std::string z : {"s", "mac", "top"}) {
    auto r = Tool({"decrypt", "--password", "secret123", (dir / (z + ".zip")).string()});
    ASSERT_EQ(r.code, 0) << z << ": " << r.out;
    auto d = Shell("diff -r photos " + z + "-decrypted");
    EXPECT_EQ(d.out, "") << z;
    EXPECT_EQ(d.code, 0) << z;
  }
  EXPECT_EQ(ZipLeftovers(), 0);

  auto wrong = Tool({"decrypt", "--password", "not-the-one", (dir / "s.zip").string(), "--out", (dir / "w").string()});
  EXPECT_EQ(wrong.code, 2);
  EXPECT_EQ(wrong.out, "wrong password\n");
  EXPECT_FALSE(fs::exists(dir / "w"));
  EXPECT_EQ(ZipLeftovers(), 0);
  auto twice = Tool({"decrypt", "--password", "secret123", (dir / "s.zip").string()});
  EXPECT_EQ(twice.code, 1);
  EXPECT_EQ(twice.out, (dir / "s-decrypted").string() + ": the output directory already exists\n");
}

TEST_F(E2ETree, HostileZipsAreRefusedWithNothingLeftBehind) {
  fs::path in = dir / "src";
  Write(in / "a.txt", "a");
  ASSERT_EQ(Tool({"encrypt-tree", "--password", "secret123", in.string()}).code, 0);
  // Each archive holds the key file and one hostile part; the last has
  // 10 MiB of random bytes and expands past 40 MiB.
  auto made = Shell(R"(python3 - <<'EOF'
import os, stat, zipfile
key = open('src-encrypted/.tavmo-e2e.json', 'rb').read()
def make(name, add, method=zipfile.ZIP_STORED):
    with zipfile.ZipFile(name, 'w', method) as z:
        z.writestr('.tavmo-e2e.json', key)
        add(z)
def entry(name, data=b'x', mode=None):
    def add(z):
        i = zipfile.ZipInfo(name)
        if mode is not None:
            i.create_system = 3
            i.external_attr = mode << 16
        z.writestr(i, data)
    return add
make('dotdot.zip', entry('../x'))
make('inner.zip', entry('a/../../x'))
make('absolute.zip', entry('/etc/x'))
make('backslash.zip', entry('a\\..\\..\\x'))
make('control.zip', entry('a\x01b'))
make('link.zip', entry('a.txt', b'/etc/passwd', stat.S_IFLNK | 0o777))
make('fifo.zip', entry('pipe', b'', stat.S_IFIFO | 0o644))
def bomb(z):
    for i in range(5):
        z.writestr('zeros%d' % i, b'\0' * (10 << 20))
make('bomb.zip', bomb, zipfile.ZIP_DEFLATED)
def budget(z):
    z.writestr('random', os.urandom(10 << 20))
    for i in range(4):
        z.writestr('zeros%d' % i, b'\0' * (8 << 20))
make('budget.zip', budget, zipfile.ZIP_DEFLATED)
EOF)");
  ASSERT_EQ(made.code, 0) << made.out;
  struct Case {
    std::string zip, text;
  } cases[] = {
      {"dotdot", "the zip holds an unsafe entry \"../x\" - refusing to extract it"},
      {"inner", "the zip holds an unsafe entry \"a/../../x\" - refusing to extract it"},
      {"absolute", "the zip holds an unsafe entry \"/etc/x\" - refusing to extract it"},
      {"backslash", "the zip holds an unsafe entry \"a\\\\..\\\\..\\\\x\" - refusing to extract it"},
      {"control", "the zip holds an unsafe entry \"a\\x01b\" - refusing to extract it"},
      {"link", "the zip holds an unsafe entry \"a.txt\" - refusing to extract it"},
      {"fifo", "the zip holds an unsafe entry \"pipe\" - refusing to extract it"},
      {"bomb", "the zip would expand past"},
      {"budget", "the zip would expand past"},
  };
  for (const auto& c : cases) {
    auto r = Tool({"decrypt", "--password", "secret123", (dir / (c.zip + ".zip")).string()});
    EXPECT_EQ(r.code, 1) << c.zip << ": " << r.out;
    EXPECT_TRUE(r.out.starts_with(c.text)) << c.zip << ": " << r.out;
    EXPECT_FALSE(fs::exists(dir / (c.zip + "-decrypted"))) << c.zip;
    EXPECT_EQ(ZipLeftovers(), 0) << c.zip;
  }
  EXPECT_FALSE(fs::exists(dir / "x"));
  EXPECT_GE(fs::file_size(dir / "budget.zip"), 10u << 20);
  auto r = Tool({"decrypt", "--password", "secret123", (dir / "budget.zip").string()});
  uint64_t limit = 4 * fs::file_size(dir / "budget.zip");
  EXPECT_EQ(r.out, "the zip would expand past " + std::to_string(limit) +
                       " bytes (4 times its size) - refusing to extract it\n");
}

TEST_F(E2ETree, DecryptVaultsWholeAtAGeneration) {
  fs::path v = dir / "vault";
  auto made = Tool({"vault-fixture", "--password", "secret123", "--pack", "16", v.string()});
  ASSERT_EQ(made.code, 0) << made.out;
  auto all = Tool({"decrypt", "--password", "secret123", v.string()});
  ASSERT_EQ(all.code, 0) << all.out;
  EXPECT_NE(all.out.find("Files 3, Dirs 1\n"), std::string::npos) << all.out;
  fs::path out = dir / "vault-decrypted";
  std::ifstream a(out / "a.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(a), {}), "first file\n");
  EXPECT_EQ(fs::file_size(out / "big.bin"), 3u << 20);
  struct stat st {};
  ASSERT_EQ(::stat((out / "a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1767225600);

  auto first = Tool({"decrypt", "--password", "secret123", "--generation", "1", "--out", (dir / "g1").string(), v.string()});
  ASSERT_EQ(first.code, 0) << first.out;
  EXPECT_EQ(Paths(dir / "g1"), (std::vector<std::string>{"a.txt", "docs"}));

  auto sub = Tool({"decrypt", "--password", "secret123", "--marker", (v / ".tavmo-e2e.json").string(), (v / "v").string()});
  EXPECT_EQ(sub.code, 1);
  EXPECT_EQ(sub.out,
            "this is a vault (encryption level 3): it is decrypted whole - pass the vault folder itself, or a .zip of "
            "it\n");
}

}  // namespace e2etree

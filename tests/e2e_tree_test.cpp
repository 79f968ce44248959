// Whole folder trees through the e2e_vectors tool, run as a shell runs it:
// the name pass over a plain tree on disk, and run again; a plain tree
// encrypted into a new folder, stopped, killed and resumed, and the
// inputs and outputs it refuses.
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
    return tavmo::testcmd::Run(args);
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

}  // namespace e2etree

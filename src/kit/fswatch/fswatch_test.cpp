#include "kit/fswatch/fswatch.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "base/testdir.h"

namespace tavmo::fswatch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Seen {
  std::string path;
  uint32_t ops;
  bool dir;
};

// Every event until the watcher stays quiet for a while.
std::vector<Seen> drain(Watcher& w) {
  std::vector<Seen> out;
  Event ev;
  base::Error err("none");
  for (;;) {
    Got g = w.Next(ev, err, 200ms);
    if (g != Got::Event) break;
    out.push_back({ev.Path, ev.Ops, ev.Dir});
  }
  return out;
}

bool saw(const std::vector<Seen>& evs, const std::string& path, Op op) {
  for (const auto& e : evs)
    if (e.path == path && (e.ops & op)) return true;
  return false;
}

void writeFile(const fs::path& p, const std::string& s) { std::ofstream(p) << s; }

class FSWatch : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = base::MakeTestDir("fswatch");
    ASSERT_FALSE(dir.empty());
    auto made = Watcher::New();
    ASSERT_TRUE(made) << made.error().message();
    w = std::move(*made);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
  std::unique_ptr<Watcher> w;
};

TEST_F(FSWatch, ChangesInsideAWatchedFolderArriveWithTheirKinds) {
  const std::string root = dir.string();
  ASSERT_TRUE(w->Add(root));
  writeFile(dir / "a.txt", "x");
  writeFile(dir / "a.txt", "more");
  fs::permissions(dir / "a.txt", fs::perms::owner_read);
  fs::create_directory(dir / "sub");
  fs::rename(dir / "a.txt", dir / "b.txt");
  fs::remove(dir / "b.txt");
  auto evs = drain(*w);
  EXPECT_TRUE(saw(evs, root + "/a.txt", Create));
  EXPECT_TRUE(saw(evs, root + "/a.txt", Write));
  EXPECT_TRUE(saw(evs, root + "/a.txt", Chmod));
  EXPECT_TRUE(saw(evs, root + "/a.txt", Rename));
  EXPECT_TRUE(saw(evs, root + "/b.txt", Create));
  EXPECT_TRUE(saw(evs, root + "/b.txt", Remove));
  bool subIsDir = false;
  for (const auto& e : evs)
    if (e.path == root + "/sub" && (e.ops & Create)) subIsDir = e.dir;
  EXPECT_TRUE(subIsDir);

  // Only direct entries: a change two levels down is not seen until its
  // folder is watched too.
  writeFile(dir / "sub" / "deep.txt", "x");
  EXPECT_FALSE(saw(drain(*w), root + "/sub/deep.txt", Create));
  ASSERT_TRUE(w->Add(root + "/sub"));
  writeFile(dir / "sub" / "deep2.txt", "x");
  EXPECT_TRUE(saw(drain(*w), root + "/sub/deep2.txt", Create));
}

TEST_F(FSWatch, LinksFilesAndMissingPathsAreNeverWatched) {
  fs::create_directory(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "link");
  writeFile(dir / "file", "x");
  for (const char* name : {"link", "file", "missing"}) {
    EXPECT_FALSE(w->Add((dir / name).string())) << name;
    EXPECT_FALSE(w->Watching((dir / name).string())) << name;
  }
  EXPECT_EQ(w->Count(), 0u);
}

TEST_F(FSWatch, RemovedAndMovedAwayFoldersLoseTheirWatch) {
  const std::string root = dir.string();
  fs::create_directories(dir / "gone");
  fs::create_directories(dir / "moved");
  fs::create_directories(dir / "kept");
  ASSERT_TRUE(w->Add(root));
  for (const char* name : {"gone", "moved", "kept"}) ASSERT_TRUE(w->Add(root + "/" + name));
  // Adding again keeps one watch.
  ASSERT_TRUE(w->Add(root + "/kept"));
  EXPECT_EQ(w->Count(), 4u);

  fs::remove(dir / "gone");
  fs::rename(dir / "moved", dir / "elsewhere");
  w->Remove(root + "/kept");
  auto evs = drain(*w);
  EXPECT_TRUE(saw(evs, root + "/gone", Remove));
  EXPECT_TRUE(saw(evs, root + "/moved", Rename));
  EXPECT_TRUE(saw(evs, root + "/elsewhere", Create));
  EXPECT_FALSE(w->Watching(root + "/gone"));
  EXPECT_FALSE(w->Watching(root + "/moved"));
  EXPECT_FALSE(w->Watching(root + "/kept"));
  EXPECT_TRUE(w->Watching(root));

  // The moved folder's changes no longer arrive under its old path, and
  // the unwatched folder's not at all.
  writeFile(dir / "elsewhere" / "x", "1");
  writeFile(dir / "kept" / "y", "1");
  for (const auto& e : drain(*w)) {
    EXPECT_NE(e.path, root + "/moved/x");
    EXPECT_NE(e.path, root + "/kept/y");
  }
}

TEST_F(FSWatch, NextEndsOnItsTimeAWakeOrClose) {
  Event ev;
  base::Error err("none");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(w->Next(ev, err, 50ms), Got::Timeout);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 50ms);

  std::thread waker([&] {
    std::this_thread::sleep_for(50ms);
    w->Wake();
  });
  EXPECT_EQ(w->Next(ev, err, -1ms), Got::Woken);
  waker.join();

  ASSERT_TRUE(w->Add(dir.string()));
  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    w->Close();
  });
  EXPECT_EQ(w->Next(ev, err, -1ms), Got::Closed);
  closer.join();
  EXPECT_EQ(w->Count(), 0u);
  EXPECT_TRUE(base::Is(w->Add(dir.string()).error(), kErrClosed));
  EXPECT_EQ(w->Next(ev, err, 10ms), Got::Closed);
}

TEST(FSWatchLimits, NoDescriptorLeftIsNoRoom) {
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  // Fill the descriptor table up to a low limit, then ask for a watcher.
  std::vector<int> held;
  rlimit low = old;
  low.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  for (int fd; (fd = ::dup(0)) >= 0;) held.push_back(fd);
  auto made = Watcher::New();
  for (int fd : held) ::close(fd);
  setrlimit(RLIMIT_NOFILE, &old);
  ASSERT_FALSE(made);
  EXPECT_TRUE(base::Is(made.error(), kErrNoRoom)) << made.error().message();
}

bool putText(const char* file, const std::string& text) {
  int fd = ::open(file, O_WRONLY);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

TEST(FSWatchLimits, AFullWatchTableIsNoRoom) {
  auto dir = base::MakeTestDir("fswatch-room");
  for (const char* f : {"a", "b", "c"}) fs::create_directories(dir / f);
  // A forked child (one thread) in a user namespace of its own, where the
  // kernel has room for two watches.
  pid_t pid = fork();
  if (pid == 0) {
    if (unshare(CLONE_NEWUSER) != 0) _exit(77);
    if (!putText("/proc/self/setgroups", "deny") || !putText("/proc/self/uid_map", "0 0 1") ||
        !putText("/proc/self/gid_map", "0 0 1") || !putText("/proc/sys/user/max_inotify_watches", "2"))
      _exit(77);
    auto w = Watcher::New();
    if (!w) _exit(2);
    if (!(*w)->Add((dir / "a").string()) || !(*w)->Add((dir / "b").string())) _exit(3);
    auto third = (*w)->Add((dir / "c").string());
    if (third || !base::Is(third.error(), kErrNoRoom)) _exit(4);
    (*w)->Remove((dir / "a").string());
    if (!(*w)->Add((dir / "c").string())) _exit(5);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  fs::remove_all(dir);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no user namespace can be made here to lower the watch limit";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "3: watches under the limit refused, 4: the third is not no room, 5: a freed "
                                       "watch is not room again";
}

}  // namespace
}  // namespace tavmo::fswatch

// Pair locks: one process per pair, refused at once with the holder named;
// a killed holder's lock is gone with it; releases, coverage and the ids
// that cannot name a lock file.
#include "cmd/filesync/lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>

#include "cmd/filesync/files_test.h"
#include "lib/json/json.h"

namespace tavmo::filesync {
namespace {

namespace fs = std::filesystem;
using namespace testfiles;

class FilesyncLock : public ScratchDirTest {
 protected:
  const char* prefix() const override { return "filesync-lock"; }
  void SetUp() override {
    ScratchDirTest::SetUp();
    store_.Dir = (dir_ / "store").string();
  }
  fs::path lockPath(const std::string& id) const { return fs::path(store_.Dir) / "locks" / (id + ".lock"); }
  Store store_;
};

std::string thisExe() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

TEST_F(FilesyncLock, AChildHoldsThePairUntilItIsKilled) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    auto l = store_.LockPair("pair-1");
    (void)!::write(ready[1], l ? "y" : "n", 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(c, 'y');

  auto busy = store_.LockPair("pair-1");
  ASSERT_FALSE(busy);
  EXPECT_TRUE(base::Is(busy.error(), ErrPairBusy));
  const BusyError* b = base::As<BusyError>(busy.error());
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->Pair, "pair-1");
  EXPECT_EQ(b->Holder.PID, child);
  EXPECT_EQ(b->Holder.Exe, thisExe());
  EXPECT_LE(base::Now() - b->Holder.Since, std::chrono::minutes(5));
  EXPECT_EQ(busy.error().message(), "another tavmo on this computer is syncing this pair (process " +
                                        std::to_string(child) + ", " + thisExe() + ")");
  // Other pairs are free meanwhile.
  auto other = store_.LockPair("pair-2");
  ASSERT_TRUE(other) << other.error().message();
  (*other)->Release();

  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // The kernel dropped the lock with its holder; the stale record is
  // replaced by ours.
  auto mine = store_.LockPair("pair-1");
  ASSERT_TRUE(mine) << mine.error().message();
  LockHolder h = readHolder(lockPath("pair-1").string());
  EXPECT_EQ(h.PID, ::getpid());
  EXPECT_EQ(h.Exe, thisExe());
  (*mine)->Release();
}

TEST_F(FilesyncLock, OneLockPerPairInOneProcessToo) {
  auto first = store_.LockPair("pair-1");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_FALSE((*first)->Unenforced());
  EXPECT_EQ(modeOf(lockPath("pair-1")), 0600u);
  EXPECT_EQ(modeOf(fs::path(store_.Dir) / "locks"), 0700u);
  // One line: the compact record and a newline, the time in whole seconds
  // with this machine's offset.
  std::string rec = slurp(lockPath("pair-1"));
  ASSERT_TRUE(rec.ends_with("\n")) << rec;
  auto j = json::Parse(rec.substr(0, rec.size() - 1));
  ASSERT_TRUE(j) << rec;
  EXPECT_EQ((*j)["pid"].get<int64_t>(), ::getpid());
  std::string since = (*j)["since"].get<std::string>();
  EXPECT_EQ(since.find('.'), std::string::npos) << since;
  EXPECT_TRUE(base::ParseRFC3339(since)) << since;

  auto second = store_.LockPair("pair-1");
  ASSERT_FALSE(second);
  EXPECT_TRUE(base::Is(second.error(), ErrPairBusy));

  EXPECT_TRUE((*first)->covers(store_, "pair-1"));
  Store slashed{store_.Dir + "/"};
  EXPECT_TRUE((*first)->covers(slashed, "pair-1"));
  auto wrong = (*first)->covers(store_, "pair-2");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "sync lock for pair-1 does not cover pair pair-2");
  Store elsewhere{(dir_ / "other").string()};
  EXPECT_FALSE((*first)->covers(elsewhere, "pair-1"));

  (*first)->Release();
  EXPECT_TRUE(fs::exists(lockPath("pair-1")));
  EXPECT_EQ(slurp(lockPath("pair-1")), "");
  (*first)->Release();
  auto released = (*first)->covers(store_, "pair-1");
  ASSERT_FALSE(released);
  EXPECT_EQ(released.error().message(), "sync lock for pair-1 was already released");
  EXPECT_FALSE((*first)->Unenforced());
  auto again = store_.LockPair("pair-1");
  ASSERT_TRUE(again) << again.error().message();
  (*again)->Release();
}

TEST_F(FilesyncLock, BusyWithoutARecordAndBadIds) {
  // A holder whose record is not written yet: the bare sentence.
  fs::create_directories(lockPath("pair-3").parent_path());
  base::OwnedFd held(::open(lockPath("pair-3").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(held.ok());
  ASSERT_TRUE(lockFile(held.get()));
  auto busy = store_.LockPair("pair-3");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(), "another tavmo on this computer is syncing this pair");
  EXPECT_EQ(base::As<BusyError>(busy.error())->Holder.PID, 0);
  held.reset();

  for (std::string id : {"", ".", "..", "../x", "a/b", "a\\b"}) {
    auto bad = store_.LockPair(id);
    ASSERT_FALSE(bad) << id;
    EXPECT_EQ(bad.error().message(), "pair id " + base::Quote(id) + " cannot name a lock file");
  }
  EXPECT_FALSE(fs::exists(fs::path(store_.Dir) / "locks/x.lock"));
  EXPECT_FALSE(fs::exists(dir_ / "x.lock"));

  EXPECT_EQ((LockHolder{812, "/usr/local/bin/tavmo", {}}).String(), "process 812, /usr/local/bin/tavmo");
  EXPECT_EQ((LockHolder{0, "/usr/local/bin/tavmo", {}}).String(), "/usr/local/bin/tavmo");
  EXPECT_EQ(LockHolder{}.String(), "");
  EXPECT_EQ(readHolder((dir_ / "nothing").string()).PID, 0);
  put(dir_ / "junk.lock", "{\"pid\":\"x\"}");
  EXPECT_EQ(readHolder((dir_ / "junk.lock").string()).PID, 0);
}

}  // namespace
}  // namespace tavmo::filesync

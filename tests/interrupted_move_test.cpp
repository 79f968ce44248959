// A server killed between renaming a big folder on its storage and moving
// the folder's catalogue rows: the next start moves the rows after the
// rename before it serves, so the rows (and their ids) stand where the
// folder now is.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <csignal>
#include <fstream>
#include <string>
#include <thread>

#include "support/fm_server.h"

namespace tavmo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kFiles = 10000;

// Blocks until a name arrives in the watched folder by a rename (or the
// time runs out): whether it arrived.
bool awaitArrival(int fd, const std::string& name, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  alignas(inotify_event) char buf[sizeof(inotify_event) + NAME_MAX + 1];
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof(buf));
    for (ssize_t at = 0; at < n;) {
      auto* ev = reinterpret_cast<inotify_event*>(buf + at);
      if ((ev->mask & IN_MOVED_TO) && ev->len > 0 && name == ev->name) return true;
      at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
  }
  return false;
}

TEST(InterruptedMove, AStartMovesTheRowsOfAFolderRenamedJustBeforeTheServerWasKilled) {
  testproc::FmServer srv("intmove");
  for (int i = 0; i < kFiles; ++i) srv.Write("files/big/f" + std::to_string(i) + ".txt", "x");
  ASSERT_NO_FATAL_FAILURE(srv.Start());
  const std::string cookie = srv.SignIn("admin");
  const std::string storage = srv.SQL("SELECT id FROM storages WHERE name='Files'");
  ASSERT_FALSE(storage.empty());
  auto liveUnder = [&](const std::string& folder) {
    return std::stoll(srv.SQL("SELECT COUNT(*) FROM nodes WHERE storage_id=? AND deleted_at IS NULL AND path LIKE ?",
                              {storage, folder + "/%"}));
  };

  // The folder is catalogued in full first.
  srv.List(cookie, "Files://big");
  auto until = std::chrono::steady_clock::now() + 180s;
  while (liveUnder("/big") < kFiles && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(200ms);
  ASSERT_EQ(liveUnder("/big"), kFiles) << srv.log();
  const std::string folderID = srv.SQL("SELECT id FROM nodes WHERE storage_id=? AND path='/big'", {storage});
  ASSERT_FALSE(folderID.empty());
  const std::string fileID = srv.SQL("SELECT id FROM nodes WHERE storage_id=? AND path='/big/f1234.txt'", {storage});
  ASSERT_FALSE(fileID.empty());

  // The server dies the moment the storage shows the rename.
  int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, (srv.root() / "files").c_str(), IN_MOVED_TO), 0);
  std::thread rename([&] {
    (void)srv.PostJSON("/api/files/manager?action=rename", cookie,
                       {{"path", "Files://"}, {"item", "Files://big"}, {"name", "renamed"}});
  });
  bool arrived = awaitArrival(watch, "renamed", 60s);
  if (arrived) srv.Signal(SIGKILL);
  rename.join();
  ::close(watch);
  ASSERT_TRUE(arrived) << srv.log();
  ASSERT_TRUE(fs::is_directory(srv.root() / "files" / "renamed"));
  ASSERT_FALSE(fs::exists(srv.root() / "files" / "big"));

  // What the kill left: the storage renamed, the rows still at the old
  // path, and the note of the move.
  ASSERT_NO_FATAL_FAILURE(srv.AwaitExit());
  ASSERT_EQ(srv.SQL("SELECT path FROM nodes WHERE id=?", {folderID}), "/big")
      << "the kill came after the rows moved";
  EXPECT_EQ(srv.SQL("SELECT from_path || '>' || to_path FROM pending_moves"), "/big>/renamed");

  ASSERT_NO_FATAL_FAILURE(srv.Relaunch());
  EXPECT_EQ(srv.SQL("SELECT path FROM nodes WHERE id=?", {folderID}), "/renamed") << srv.log();
  EXPECT_EQ(srv.SQL("SELECT path FROM nodes WHERE id=?", {fileID}), "/renamed/f1234.txt");
  EXPECT_EQ(liveUnder("/renamed"), kFiles);
  EXPECT_EQ(liveUnder("/big"), 0);
  EXPECT_EQ(srv.SQL("SELECT COUNT(*) FROM nodes WHERE storage_id=? AND path='/big' AND deleted_at IS NULL", {storage}),
            "0");
  EXPECT_EQ(srv.SQL("SELECT COUNT(*) FROM pending_moves"), "0");
  EXPECT_NE(srv.log().find("writepath: the rows of an interrupted move followed its rename"), std::string::npos)
      << srv.log();

  // The listing answers from the moved rows.
  auto top = srv.List(cookie, "Files://");
  EXPECT_TRUE(top.contains("renamed"));
  EXPECT_FALSE(top.contains("big"));
}

}  // namespace
}  // namespace tavmo

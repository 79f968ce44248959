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

TEST(InterruptedMove, AStartTrashesTheRowsOfAFolderMovedIntoTheTrashJustBeforeTheServerWasKilled) {
  testproc::FmServer srv("intdelete");
  for (int i = 0; i < kFiles; ++i) srv.Write("files/big/f" + std::to_string(i) + ".txt", "x");
  fs::create_directories(srv.root() / "files" / ".tavmo-trash");
  ASSERT_NO_FATAL_FAILURE(srv.Start());
  const std::string cookie = srv.SignIn("admin");
  const std::string storage = srv.SQL("SELECT id FROM storages WHERE name='Files'");
  ASSERT_FALSE(storage.empty());
  auto under = [&](const std::string& folder, bool live) {
    return std::stoll(srv.SQL(std::string("SELECT COUNT(*) FROM nodes WHERE storage_id=? AND deleted_at IS ") +
                                  (live ? "NULL" : "NOT NULL") + " AND path LIKE ?",
                              {storage, folder + "/%"}));
  };
  srv.List(cookie, "Files://big");
  auto until = std::chrono::steady_clock::now() + 180s;
  while (under("/big", true) < kFiles && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(200ms);
  ASSERT_EQ(under("/big", true), kFiles) << srv.log();
  const std::string folderID = srv.SQL("SELECT id FROM nodes WHERE storage_id=? AND path='/big'", {storage});
  ASSERT_FALSE(folderID.empty());

  // The server dies the moment the folder arrives in the trash tree.
  int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, (srv.root() / "files" / ".tavmo-trash").c_str(), IN_MOVED_TO), 0);
  std::thread del([&] {
    (void)srv.PostJSON("/api/files/manager?q=delete", cookie,
                       {{"path", "Files://"}, {"items", {{{"path", "Files://big"}}}}});
  });
  std::string key;
  auto seen = std::chrono::steady_clock::now() + 60s;
  while (key.empty() && std::chrono::steady_clock::now() < seen) {
    alignas(inotify_event) char buf[sizeof(inotify_event) + NAME_MAX + 1];
    pollfd p{watch, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::read(watch, buf, sizeof(buf));
    for (ssize_t at = 0; at < n && key.empty();) {
      auto* ev = reinterpret_cast<inotify_event*>(buf + at);
      if ((ev->mask & IN_MOVED_TO) && ev->len > 0 && std::string(ev->name).ends_with("__big")) key = ev->name;
      at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
  }
  if (!key.empty()) srv.Signal(SIGKILL);
  del.join();
  ::close(watch);
  ASSERT_FALSE(key.empty()) << srv.log();
  ASSERT_FALSE(fs::exists(srv.root() / "files" / "big"));
  ASSERT_NO_FATAL_FAILURE(srv.AwaitExit());
  ASSERT_EQ(srv.SQL("SELECT deleted_at IS NULL FROM nodes WHERE id=?", {folderID}), "1")
      << "the kill came after the rows followed";
  const std::string trashPath = "/.tavmo-trash/" + key;
  EXPECT_EQ(srv.SQL("SELECT from_path || '>' || to_path FROM pending_moves"), "/big>" + trashPath);

  ASSERT_NO_FATAL_FAILURE(srv.Relaunch());
  EXPECT_EQ(srv.SQL("SELECT path || ' ' || (deleted_at IS NOT NULL) FROM nodes WHERE id=?", {folderID}),
            trashPath + " 1")
      << srv.log();
  EXPECT_EQ(under("/big", true), 0);
  EXPECT_EQ(under(trashPath, false), kFiles);
  EXPECT_EQ(srv.SQL("SELECT COUNT(*) FROM pending_moves"), "0");
  EXPECT_NE(srv.log().find("writepath: the rows of an interrupted delete followed its move into the trash"),
            std::string::npos)
      << srv.log();

  // The trash shows the folder, and its restore brings every file back.
  auto trash = srv.Get("/api/files/manager/trash", cookie);
  auto t = nlohmann::json::parse(trash.body, nullptr, false);
  ASSERT_TRUE(t.is_object() && t["entries"].is_array() && t["entries"].size() == 1) << trash.body.substr(0, 400);
  EXPECT_EQ(t["entries"][0]["name"], "big");
  // A loaded machine may take its time over 10,000 rows and their index.
  auto back = testproc::SendAsWithin(120, srv.port(), "127.0.0.1:" + std::to_string(srv.port()), "POST",
                                     "/api/files/manager/restore", cookie + "Content-Type: application/json\r\n",
                                     nlohmann::json{{"node_id", t["entries"][0]["id"]}}.dump());
  ASSERT_EQ(back.status, 200) << back.body;
  EXPECT_EQ(srv.List(cookie, "Files://big").size(), static_cast<size_t>(kFiles));
  EXPECT_EQ(under("/big", true), kFiles);
}

}  // namespace
}  // namespace tavmo

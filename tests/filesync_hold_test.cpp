// Holds and targeted passes against the real executable, through the
// client library: a first run of 200 local files into a server folder that
// already holds files holds them all and uploads nothing; a discard deletes
// only the files the server provably has (in its trash, or elsewhere in the
// storage with the same bytes) and says why each other one stays; confirm
// lets the next pass upload the rest; a targeted pass lists only the folder
// it was asked for and widens to a subtree where a folder appeared.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/context.h"
#include "base/io.h"
#include "base/strings.h"
#include "cmd/cliclient/client.h"
#include "cmd/filesync/engine.h"
#include "cmd/tavmo/sync_copies.h"
#include "cmd/tavmo/sync_remote.h"
#include "lib/crypto/hash.h"
#include "support/sync_server.h"

namespace {

namespace fs = std::filesystem;
using namespace tavmo;

using testsync::putFile;

// The bytes of local file i: every file a length of its own, so the trash
// groups by size hold one candidate each.
std::string bodyOf(int i) { return fmt::format("file {:03} ", i) + std::string(static_cast<size_t>(i) + 1, 'x'); }
std::string nameOf(int i) { return fmt::format("f{:03}.txt", i); }

// The engine's server, with the folders it lists noted.
class listingLog : public filesync::RemoteFS {
 public:
  explicit listingLog(filesync::RemoteFS& next) : next_(next) {}
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    return std::exchange(listed_, {});
  }
  base::Result<filesync::Listing> List(const base::Context& ctx, const std::string& remote) override {
    {
      std::lock_guard lock(mu_);
      listed_.push_back(remote);
    }
    return next_.List(ctx, remote);
  }
  base::Result<int64_t> Download(const base::Context& ctx, const std::string& remote, int64_t size,
                                 base::Writer& w) override {
    return next_.Download(ctx, remote, size, w);
  }
  base::Status Mkdir(const base::Context& ctx, const std::string& remote) override { return next_.Mkdir(ctx, remote); }
  base::Status Remove(const base::Context& ctx, const std::string& remote) override { return next_.Remove(ctx, remote); }
  base::Result<std::optional<filesync::ListedFile>> Upload(const base::Context& ctx, const std::string& local,
                                                           const std::string& remote,
                                                           const std::string& expected) override {
    return next_.Upload(ctx, local, remote, expected);
  }

 private:
  filesync::RemoteFS& next_;
  std::mutex mu_;
  std::vector<std::string> listed_;
};

class FilesyncServerHold : public testsync::SyncServerTest {
 protected:
  static void SetUpTestSuite() { startServer("filesync_hold"); }
  void SetUp() override {
    SyncServerTest::SetUp();
    api_ = std::make_unique<cmd::apiAdapter>(client());
    listed_ = std::make_unique<listingLog>(*api_);
  }
  filesync::Engine engine() {
    filesync::Engine e;
    e.Pair.ID = "pair-1";
    e.Pair.Local = L().string();
    e.Pair.Remote = remote();
    e.API = listed_.get();
    e.Store = &store_;
    e.Log = [this](const std::string& l) {
      std::lock_guard lock(logMu_);
      log_ += l + "\n";
    };
    return e;
  }
  filesync::Result pass(std::pair<filesync::Result, base::Status> ran) {
    EXPECT_TRUE(ran.second) << ran.second.error().message();
    EXPECT_TRUE(ran.first.Errors.empty()) << base::Join(ran.first.Errors, "\n") << "\n" << log_;
    return ran.first;
  }
  filesync::Result pass() { return pass(engine().Run(base::Background())); }
  // Listing requests the server logged so far.
  static size_t listingsLogged() {
    std::string log = server_->log();
    size_t n = 0;
    for (size_t at = 0; (at = log.find("action=index", at)) != std::string::npos; ++at) ++n;
    return n;
  }

  std::string log_;
  std::mutex logMu_;
  std::unique_ptr<cmd::apiAdapter> api_;
  std::unique_ptr<listingLog> listed_;
};

TEST_F(FilesyncServerHold, AFirstRunHoldsThenDiscardThenConfirm) {
  // The server folder already holds files; the computer has 200 more.
  serverWrite(name_, "already-there.txt", "on the server before the first run");
  for (int i = 0; i < 200; ++i) putFile(L() / nameOf(i), bodyOf(i));

  // 50 of them were deleted on the server earlier (in its trash, from a
  // folder of their own), 10 lie elsewhere in the storage with the same
  // bytes, 5 elsewhere under the same name with other bytes.
  const std::string old = name_ + "-old", elsewhere = name_ + "-elsewhere";
  serverMkdir(old);
  serverMkdir(elsewhere);
  for (int i = 0; i < 50; ++i) serverWrite(old, nameOf(i), bodyOf(i));
  for (int i = 0; i < 50; ++i) {
    auto r = client().Remove(base::Background(), "Files://" + old + "/" + nameOf(i));
    ASSERT_TRUE(r) << r.error().message();
  }
  for (int i = 50; i < 60; ++i) serverWrite(elsewhere, nameOf(i), bodyOf(i));
  for (int i = 60; i < 65; ++i) {
    std::string other = bodyOf(i);
    other[0] = 'F';  // same name, same size, other bytes
    serverWrite(elsewhere, nameOf(i), other);
  }

  // 1. The first run holds: nothing uploaded, the hold lists the 200.
  std::vector<filesync::ProgressEvent> events;
  filesync::Engine first = engine();
  first.OnProgress = [&](const filesync::ProgressEvent& ev) { events.push_back(ev); };
  filesync::Result r = pass(first.Run(base::Background()));
  EXPECT_TRUE(r.FirstRun);
  EXPECT_EQ(r.Uploaded, 0);
  EXPECT_EQ(r.Held, 200);
  EXPECT_EQ(r.Downloaded, 1);
  for (int i = 0; i < 200; ++i) ASSERT_FALSE(fs::exists(srv(nameOf(i)))) << nameOf(i);
  auto held = store_.LoadHeld("pair-1");
  ASSERT_TRUE(held);
  EXPECT_EQ(held->size(), 200u);
  auto pairs = store_.Holding("pair-1");
  EXPECT_TRUE(pairs.Holding);
  bool holdEvent = false;
  for (const auto& ev : events) holdEvent |= ev.Phase == "hold" && ev.Held == 200;
  EXPECT_TRUE(holdEvent);

  // The storage search finds the files elsewhere once the server indexed
  // them (it does so after the upload's answer).
  cmd::clientCopyAPI copies(client());
  base::Values only;
  only.Set("under", "Files://" + elsewhere);
  for (int tries = 0;; ++tries) {
    auto found = copies.SearchFiltered(base::Background(), nameOf(64), "name", 0, 50, only);
    ASSERT_TRUE(found) << found.error().message();
    if (!found->Results.empty()) break;
    ASSERT_LT(tries, 600) << "the server never found " << nameOf(64);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  // 2. Discard: the 50 in the trash and the 10 elsewhere go; the 5 with
  // other bytes and the 135 with no copy stay held.
  filesync::Pair p = engine().Pair;
  cmd::serverCopies finder(copies, p.Remote);
  auto [d, st] = store_.DiscardHeld(base::Background(), p, &finder);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(d.Deleted.size(), 60u);
  EXPECT_EQ(d.Kept.size(), 140u);
  EXPECT_EQ(d.StillHeld, 140);
  std::map<std::string, std::string> where;
  for (const auto& item : d.Deleted) where[item.Rel] = item.Where;
  EXPECT_EQ(where[nameOf(0)], "trash: Files://" + old + "/" + nameOf(0));
  EXPECT_EQ(where[nameOf(55)], "Files://" + elsewhere + "/" + nameOf(55));
  for (const auto& item : d.Kept) {
    EXPECT_EQ(item.Reason, "no_copy") << item.Rel << ": " << item.Err;
  }
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(fs::exists(L() / nameOf(i)), i >= 60) << nameOf(i);
  }
  for (int i = 60; i < 65; ++i) EXPECT_EQ(base::ReadFile(L() / nameOf(i)).value_or(""), bodyOf(i));
  held = store_.LoadHeld("pair-1");
  ASSERT_TRUE(held);
  EXPECT_EQ(held->size(), 140u);

  // 3. Confirm: the next pass uploads the rest; the hold file is gone.
  auto n = store_.ConfirmHeld("pair-1");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 140);
  EXPECT_FALSE(fs::exists(store_.pairFile("held", "pair-1")));
  filesync::Result sent = pass();
  EXPECT_EQ(sent.Uploaded, 140) << log_;
  EXPECT_EQ(sent.Held, 0);
  for (int i = 60; i < 200; ++i) {
    ASSERT_EQ(crypto::Sha256Hex(base::ReadFile(srv(nameOf(i))).value_or("")), crypto::Sha256Hex(bodyOf(i))) << i;
  }
  EXPECT_EQ(pass().Planned, 0);
}

TEST_F(FilesyncServerHold, ATargetedPassListsOnlyItsFolder) {
  putFile(L() / "top.txt", "top");
  for (const char* f : {"a", "b", "c"}) {
    for (int i = 0; i < 3; ++i) putFile(L() / f / fmt::format("{}{}.txt", f, i), "v1");
    putFile(L() / f / "deep/inner.txt", "inner");
  }
  pass();
  (void)listed_->take();

  // One changed file in a: one listing on each side, of a alone.
  putFile(L() / "a/a1.txt", "v2 edited here");
  size_t before = listingsLogged();
  filesync::Result r = pass(engine().RunDirs(base::Background(), {"a"}));
  EXPECT_FALSE(r.Full);
  EXPECT_EQ(r.Uploaded, 1);
  EXPECT_EQ(listed_->take(), (std::vector<std::string>{remote() + "/a"}));
  EXPECT_EQ(listingsLogged() - before, 1u) << server_->log();
  EXPECT_EQ(base::ReadFile(srv("a/a1.txt")).value_or(""), "v2 edited here");

  // A new folder in b on the server: the pass widens to b's subtree and
  // nothing beyond it.
  serverMkdir(name_ + "/b/new");
  serverWrite(name_ + "/b/new", "n.txt", "new on the server");
  filesync::Result w = pass(engine().RunDirs(base::Background(), {"b"}));
  EXPECT_EQ(w.Downloaded, 1);
  EXPECT_EQ(base::ReadFile(L() / "b/new/n.txt").value_or(""), "new on the server");
  std::set<std::string> folders;
  for (const auto& l : listed_->take()) folders.insert(l);
  EXPECT_EQ(folders, (std::set<std::string>{remote() + "/b", remote() + "/b/deep", remote() + "/b/new"}));

  // Recorded like a full pass: a full one now finds nothing to do.
  EXPECT_EQ(pass().Planned, 0) << log_;
}

}  // namespace

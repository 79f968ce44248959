#include "content/writepath/writepath.h"

#include "catalogue/db/durability.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/testdir.h"
#include "catalogue/db/not_found.h"
#include "catalogue/db/store_forwarding.h"
#include "catalogue/db/sqlstore/store_fixture.h"
#include "kit/pathkey/pathkey.h"
#include "backends/rowgate/rowgate.h"
#include "backends/storage/drivers/local/local.h"
#include "catalogue/db/store.h"

namespace tavmo::writepath {
namespace {

namespace fs = std::filesystem;

struct SyncAnnouncements : ChangeEmitter {
  void EmitChange(int64_t, const std::string& folder, const realtime::ChangeEvent& ev) override {
    std::lock_guard lk(mu);
    got.push_back(ev.Action + " " + folder + " " + ev.Name + (ev.NewName.empty() ? "" : ">" + ev.NewName));
  }
  std::vector<std::string> Take() {
    std::lock_guard lk(mu);
    return std::exchange(got, {});
  }
  std::mutex mu;
  std::vector<std::string> got;
};

struct SyncEvents : notify::Service {
  base::Result<int64_t> Send(const base::Context&, const notify::Event& e) override {
    std::lock_guard lk(mu);
    got.push_back(e.Event + " " + e.Body);
    return int64_t{1};
  }
  std::mutex mu;
  std::vector<std::string> got;
};

struct SyncIndex : search::Index {
  base::Status IndexNodes(const base::Context&, const std::vector<model::Node>& nodes) override {
    std::lock_guard lk(mu);
    for (const auto& n : nodes) indexed.insert(n.ID);
    return base::Ok();
  }
  void IndexNodesSoon(const base::Context&, std::vector<model::Node> nodes) override {
    std::lock_guard lk(mu);
    for (const auto& n : nodes) soon.insert(n.ID);
  }
  base::Status DeleteNode(const base::Context&, int64_t id) override {
    std::lock_guard lk(mu);
    removed.insert(id);
    return base::Ok();
  }
  size_t written() {
    std::lock_guard lk(mu);
    return indexed.size() + soon.size();
  }
  std::mutex mu;
  std::set<int64_t> indexed, removed, soon;
};

class SyncTest : public db::sqlstore::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    root_ = base::MakeTestDir("writepath");
    ASSERT_TRUE(drv_->Init(ctx, storage::Config{{"path", root_.string()}}));
    st_ = MakeStorage("docs");
    emitter_ = std::make_shared<SyncAnnouncements>();
    SetChangeEmitter(emitter_);
    hooks_.Configure(events_, nullptr);
    sync_ = New(store, index_, nullptr, "dav");
    sync_.Hooks = &hooks_;
    sync_.WithResolver([this](int64_t) -> base::Result<storage::DriverPtr> { return drv_; });
  }
  void TearDown() override {
    SetChangeEmitter(nullptr);
    pool_.Close();
    std::error_code ec;
    fs::remove_all(root_, ec);
    StoreTest::TearDown();
  }
  void put(const std::string& rel, const std::string& body) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel) << body;
  }
  std::optional<model::Node> row(std::string_view normal) {
    auto n = store->GetNodeByPath(ctx, st_.ID, pathkey::Hash(st_.ID, normal));
    if (!n) return std::nullopt;
    return *n;
  }
  std::vector<std::string> events() {
    pool_.Drain();
    std::lock_guard lk(events_->mu);
    return std::exchange(events_->got, {});
  }

  fs::path root_;
  std::shared_ptr<storage::local::Driver> drv_ = std::make_shared<storage::local::Driver>();
  model::Storage st_;
  std::shared_ptr<SyncAnnouncements> emitter_;
  std::shared_ptr<SyncEvents> events_ = std::make_shared<SyncEvents>();
  std::shared_ptr<SyncIndex> index_ = std::make_shared<SyncIndex>();
  jobpool::Pool pool_{"sync-test", 1, 64};
  writehook::Hooks hooks_{&pool_};
  Syncer sync_;
};

TEST(SyncPaths, NormalFormAndParent) {
  struct Case {
    const char* in;
    const char* normal;
    const char* parent;
  };
  for (const auto& c : std::vector<Case>{{"a/b/", "/a/b", "/a"},
                                         {"/a//b", "/a/b", "/a"},
                                         {"a/./b", "/a/b", "/a"},
                                         {"a/../../b", "/b", ""},
                                         {"/a", "/a", ""},
                                         {"/", "", ""},
                                         {"", "", ""}}) {
    EXPECT_EQ(NormalizePath(c.in), c.normal) << c.in;
    EXPECT_EQ(ParentOf(c.in), c.parent) << c.in;
  }
}

TEST_F(SyncTest, WriteCreatesTheFolderChainAndTheFileRowInOneStep) {
  put("a/b/c.txt", "hello world");
  // The probe reads the landed size, not the caller's guess.
  ASSERT_TRUE(sync_.Write(ctx, st_, "a/b/c.txt", 3, "text/plain"));

  auto a = row("/a"), ab = row("/a/b"), file = row("/a/b/c.txt");
  ASSERT_TRUE(a && ab && file);
  EXPECT_EQ(a->Type, "dir");
  EXPECT_FALSE(a->ParentID);
  EXPECT_EQ(ab->Type, "dir");
  EXPECT_EQ(ab->ParentID, a->ID);
  EXPECT_EQ(file->Type, "file");
  EXPECT_EQ(file->ParentID, ab->ID);
  EXPECT_EQ(file->Name, "c.txt");
  EXPECT_EQ(file->Path, "/a/b/c.txt");
  EXPECT_EQ(file->StorageKey, "/a/b/c.txt");
  EXPECT_EQ(file->PathHash, pathkey::Hash(st_.ID, "/a/b/c.txt"));
  EXPECT_EQ(file->Size, 11);
  EXPECT_EQ(file->Mime, "text/plain");
  EXPECT_TRUE(file->BackendMtime);
  EXPECT_EQ(emitter_->Take(),
            (std::vector<std::string>{"create  a", "create /a b", "upload /a/b c.txt"}));
  EXPECT_EQ(events(), (std::vector<std::string>{"file.uploaded /a/b/c.txt"}));
  EXPECT_TRUE(index_->indexed.count(file->ID) && index_->indexed.count(a->ID));

  put("a/b/c.txt", "hello again, world");
  ASSERT_TRUE(sync_.Write(ctx, st_, "/a/b/c.txt", 0, "text/plain"));
  EXPECT_EQ(row("/a/b/c.txt")->Size, 18);
  EXPECT_EQ(emitter_->Take(), (std::vector<std::string>{"upload /a/b c.txt"}));
  EXPECT_EQ(events(), (std::vector<std::string>{"file.updated /a/b/c.txt"}));

  // Without notification: rows and announcement, no event.
  put("d.txt", "x");
  ASSERT_TRUE(sync_.WriteWithoutNotification(ctx, st_, "d.txt", 1, ""));
  EXPECT_TRUE(row("/d.txt"));
  EXPECT_EQ(emitter_->Take(), (std::vector<std::string>{"upload  d.txt"}));
  EXPECT_TRUE(events().empty());
}

TEST_F(SyncTest, WriteGroupAnnouncesAFileOnlyAfterItsRowsAreCommitted) {
  put("b/one.txt", "1");
  put("b/two.txt", "22");
  int txs = 0;
  std::vector<std::string> seenInTx;
  size_t indexedInTx = 0;
  WriteGroup group(&sync_, [&](const base::Context& c, const db::TxFunc& fn) {
    txs++;
    return store->WithTx(c, [&](const base::Context& tctx) -> base::Status {
      TRY(fn(tctx));
      // Nothing of the file is announced or indexed before the commit.
      seenInTx = emitter_->Take();
      indexedInTx = index_->written();
      return base::Ok();
    });
  });
  EXPECT_TRUE(group.Write(ctx, st_, "b/one.txt", 1, "text/plain"));
  EXPECT_EQ(txs, 1);
  EXPECT_EQ(seenInTx, (std::vector<std::string>{"create  b"}));
  EXPECT_EQ(indexedInTx, 0u);
  EXPECT_TRUE(row("/b/one.txt"));
  // The folder's row and the file's are handed to the index to write soon,
  // off the answer's path, none written before it.
  EXPECT_TRUE(index_->indexed.empty());
  EXPECT_EQ(index_->soon, (std::set<int64_t>{row("/b")->ID, row("/b/one.txt")->ID}));
  EXPECT_EQ(emitter_->Take(), (std::vector<std::string>{"upload /b one.txt"}));
  EXPECT_EQ(events().size(), 1u);
  EXPECT_TRUE(group.Write(ctx, st_, "b/two.txt", 2, "text/plain"));
  EXPECT_EQ(txs, 2);
  EXPECT_TRUE(seenInTx.empty());
  EXPECT_EQ(emitter_->Take(), (std::vector<std::string>{"upload /b two.txt"}));

  // Without a store's transactions each file is written alone, as Write.
  put("c/x.txt", "x");
  WriteGroup plain(&sync_, StoreTx(nullptr));
  EXPECT_TRUE(plain.Write(ctx, st_, "c/x.txt", 1, ""));
  EXPECT_TRUE(row("/c/x.txt"));
  EXPECT_EQ(plain.Commits(), 0);
}

// Records whether each change of a row's metadata waits for the disk.
// Which row writes a store saw, and for each whether it ran inside a
// transaction and whether that one waited for the disk ("alone": a
// statement of its own, which waits).
const base::ValueKey<bool> kTxWaitsKey{"writepath-test.tx-waits"};
struct DiskWaitStore : db::ForwardingStore {
  using db::ForwardingStore::ForwardingStore;
  base::Result<void> WithTx(const base::Context& ctx, const db::TxFunc& fn) override {
    const bool waits = db::WaitsForDisk(ctx);
    return ForwardingStore::WithTx(ctx, [&](const base::Context& tx) { return fn(base::WithValue(tx, kTxWaitsKey, waits)); });
  }
  base::Result<void> UpdateNodeMeta(const base::Context& ctx, int64_t id, int64_t size, std::string_view mime,
                                    std::string_view etag, std::optional<base::Time> mtime) override {
    writes.push_back({"meta", how(ctx)});
    return ForwardingStore::UpdateNodeMeta(ctx, id, size, mime, etag, mtime);
  }
  base::Result<void> SetNodeMtime(const base::Context& ctx, int64_t id, std::optional<base::Time> mtime) override {
    writes.push_back({"mtime", how(ctx)});
    return ForwardingStore::SetNodeMtime(ctx, id, mtime);
  }
  static std::string how(const base::Context& ctx) {
    const bool* waits = base::Value(ctx, kTxWaitsKey);
    if (waits == nullptr) return "alone";
    return *waits ? "tx waits" : "tx, no wait";
  }
  std::vector<std::pair<std::string, std::string>> writes;
};

// The time a door sets on the file it wrote (SFTP SETSTAT, FTP MFMT, NFS
// SETATTR, an S3 upload's mtime) is one write of the row's time, committed
// without waiting for the disk as the file's rows are: no second write of
// the whole row (through the quota store a transaction of its own that
// reads and charges the owner's usage). Size and type stay as written.
TEST_F(SyncTest, ATouchWritesOnlyTheTimeWithoutWaitingForTheDisk) {
  auto rows = std::make_shared<DiskWaitStore>(store);
  Syncer s = New(rows, index_, nullptr, "sftp");
  s.Hooks = &hooks_;
  s.WithResolver([this](int64_t) -> base::Result<storage::DriverPtr> { return drv_; });
  put("t.bin", "touched");
  ASSERT_TRUE(s.Write(ctx, st_, "t.bin", 7, "text/plain"));
  rows->writes.clear();
  const base::Time when = base::FromUnixSeconds(1700000000);
  s.Touch(ctx, st_, "t.bin", when);
  EXPECT_EQ(rows->writes, (std::vector<std::pair<std::string, std::string>>{{"mtime", "tx, no wait"}}));
  auto touched = row("t.bin");
  ASSERT_TRUE(touched && touched->BackendMtime);
  EXPECT_EQ(base::UnixSeconds(*touched->BackendMtime), 1700000000);
  EXPECT_EQ(touched->Size, 7);
  EXPECT_EQ(touched->Mime, "text/plain");
  // A path without a row writes nothing.
  rows->writes.clear();
  s.Touch(ctx, st_, "none.bin", when);
  EXPECT_TRUE(rows->writes.empty());
}

// Records which caller's context each new row was written with.
const base::ValueKey<std::string> kCallerKey{"writepath-test.caller"};
struct CallerStore : db::ForwardingStore {
  using db::ForwardingStore::ForwardingStore;
  base::Result<model::Node> CreateNode(const base::Context& ctx, const model::Node& node) override {
    if (node.Type == "file") {
      const std::string* who = base::Value(ctx, kCallerKey);
      std::lock_guard lk(mu);
      callers[node.Path] = who ? *who : "";
    }
    return ForwardingStore::CreateNode(ctx, node);
  }
  std::mutex mu;
  std::map<std::string, std::string> callers;
};

TEST_F(SyncTest, WriteGroupCommitsWaitingCallersTogetherEachWithItsOwnContext) {
  auto calls = std::make_shared<CallerStore>(store);
  Syncer s = New(calls, index_, nullptr, "s3");
  s.Hooks = &hooks_;
  s.WithResolver([this](int64_t) -> base::Result<storage::DriverPtr> { return drv_; });
  // Every other caller writes through a Syncer of its own (another door's,
  // with its own index), as the HTTP doors' sessions do.
  auto theirIndex = std::make_shared<SyncIndex>();
  Syncer theirs = New(calls, theirIndex, nullptr, "manager");
  theirs.Hooks = &hooks_;
  theirs.WithResolver([this](int64_t) -> base::Result<storage::DriverPtr> { return drv_; });
  constexpr int kCallers = 48;
  std::atomic<int> txs{0}, arrived{0};
  WriteGroup group(&s, [&](const base::Context& c, const db::TxFunc& fn) {
    // The first commit waits until every caller is about to write, so that
    // the others gather behind it however slowly the threads start.
    if (txs++ == 0) {
      for (int i = 0; i < 500 && arrived.load() < kCallers; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return calls->WithTx(c, [&](const base::Context& tctx) -> base::Status { return fn(tctx); });
  });
  for (int i = 0; i < kCallers; ++i) put("g/f" + std::to_string(i) + ".txt", std::string(i + 1, 'x'));
  std::vector<std::thread> threads;
  std::atomic<int> answeredUncommitted{0};
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back([&, i] {
      std::string name = "g/f" + std::to_string(i) + ".txt";
      base::Context mine = base::WithValue(ctx, kCallerKey, "caller " + std::to_string(i));
      arrived++;
      EXPECT_TRUE(i % 2 ? group.Write(theirs, mine, st_, name, 0, "text/plain")
                        : group.Write(mine, st_, name, 0, "text/plain"));
      // Returned: the row is committed, visible outside the transaction.
      if (!row("/" + name)) answeredUncommitted++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(answeredUncommitted.load(), 0);
  EXPECT_EQ(group.Files(), kCallers);
  EXPECT_LE(group.Commits(), 4) << "callers did not share commits";
  EXPECT_EQ(group.Commits(), txs.load());
  for (int i = 0; i < kCallers; ++i) {
    std::string path = "/g/f" + std::to_string(i) + ".txt";
    auto r = row(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->Size, i + 1);
    EXPECT_EQ(calls->callers[path], "caller " + std::to_string(i));
    // Handed to the index of the Syncer it was written through.
    EXPECT_EQ(index_->soon.contains(r->ID), i % 2 == 0) << path;
    EXPECT_EQ(theirIndex->soon.contains(r->ID), i % 2 == 1) << path;
  }
  auto announced = emitter_->Take();
  EXPECT_EQ(std::count(announced.begin(), announced.end(), "create  g"), 1);
  EXPECT_EQ(announced.size(), static_cast<size_t>(kCallers) + 1);
  EXPECT_EQ(events().size(), static_cast<size_t>(kCallers));

  // A shared transaction that fails: each caller writes its rows alone.
  put("h/x.txt", "x");
  WriteGroup broken(&s, [](const base::Context&, const db::TxFunc&) -> base::Status {
    return base::Fail(base::Error("database is locked"));
  });
  size_t soonBefore = index_->soon.size();
  EXPECT_TRUE(broken.Write(ctx, st_, "h/x.txt", 1, ""));
  EXPECT_TRUE(row("/h/x.txt"));
  EXPECT_EQ(broken.Commits(), 0);
  // Nothing of the rolled-back rows waits for the index; the rows written
  // alone are indexed as Write indexes them.
  EXPECT_EQ(index_->soon.size(), soonBefore);
  EXPECT_TRUE(index_->indexed.contains(row("/h/x.txt")->ID));
}

TEST_F(SyncTest, FailedRowUpdateAnswersFalseAndStillAnnounces) {
  put("x.txt", "x");
  ASSERT_TRUE(sync_.Write(ctx, st_, "x.txt", 1, ""));
  emitter_->Take();
  events();
  base::CapturedLog log;
  sync_.Log = log.TextLogger();
  Exec("CREATE TRIGGER sync_refuse BEFORE UPDATE ON nodes BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_FALSE(sync_.Write(ctx, st_, "x.txt", 1, ""));
  EXPECT_NE(log.Text().find("dav: node meta update"), std::string::npos);
  EXPECT_EQ(emitter_->Take(), (std::vector<std::string>{"upload  x.txt"}));
  EXPECT_TRUE(events().empty());
}

TEST_F(SyncTest, FolderChainsAnnounceOnlyNewFoldersAndRaceSafely) {
  MakeNode(st_.ID, "/a", "dir");
  sync_.Mkdir(ctx, st_, "a/b/c");
  EXPECT_EQ(emitter_->Take(), (std::vector<std::string>{"create /a b", "create /a/b c"}));
  sync_.Mkdir(ctx, st_, "/");
  sync_.Mkdir(ctx, st_, "");
  auto quiet = sync_.EnsureDirChainQuiet(ctx, st_, "q/r");
  ASSERT_TRUE(quiet && *quiet);
  EXPECT_EQ(**quiet, row("/q/r")->ID);
  EXPECT_TRUE(emitter_->Take().empty());
  auto rootChain = sync_.EnsureDirChain(ctx, st_, "/");
  ASSERT_TRUE(rootChain);
  EXPECT_FALSE(*rootChain);

  // Many tasks making one chain all succeed and agree on its rows.
  std::vector<std::thread> threads;
  std::vector<std::optional<int64_t>> ids(6);
  for (size_t i = 0; i < ids.size(); ++i) {
    threads.emplace_back([&, i] {
      auto r = sync_.EnsureDirChainQuiet(ctx, st_, "p/q/r/s");
      if (r) ids[i] = *r;
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& id : ids) {
    ASSERT_TRUE(id);
    EXPECT_EQ(*id, row("/p/q/r/s")->ID);
  }
}

TEST_F(SyncTest, MovesCarryTheSubtreeAndAnnounceInBothFolders) {
  auto a = MakeNode(st_.ID, "/a", "dir");
  auto sub = MakeNode(st_.ID, "/a/sub", "dir", a.ID);
  MakeNode(st_.ID, "/a/sub/f.txt", "file", sub.ID);
  // A descendant whose stored path lies outside the folder stays put.
  MakeNode(st_.ID, "/elsewhere.txt", "file", a.ID);
  sync_.Move(ctx, st_, "a", "b/a2");
  EXPECT_FALSE(row("/a"));
  ASSERT_TRUE(row("/b/a2"));
  EXPECT_EQ(row("/b/a2")->ParentID, row("/b")->ID);
  ASSERT_TRUE(row("/b/a2/sub/f.txt"));
  EXPECT_EQ(row("/b/a2/sub/f.txt")->ParentID, sub.ID);
  EXPECT_TRUE(row("/elsewhere.txt"));
  EXPECT_EQ(emitter_->Take(),
            (std::vector<std::string>{"create  b", "move  a>a2", "move /b a2"}));
  EXPECT_EQ(events(), (std::vector<std::string>{"file.moved /b/a2"}));

  // Within one folder: one announcement. Onto a stale file row: it goes.
  MakeNode(st_.ID, "/b/x.txt", "file", row("/b")->ID);
  MakeNode(st_.ID, "/b/y.txt", "file", row("/b")->ID);
  sync_.Move(ctx, st_, "b/x.txt", "b/y.txt");
  EXPECT_FALSE(row("/b/x.txt"));
  EXPECT_TRUE(row("/b/y.txt"));
  EXPECT_EQ(emitter_->Take(), (std::vector<std::string>{"move /b x.txt>y.txt"}));

  // A folder row at the destination is never dropped; the move is still
  // announced.
  base::CapturedLog log;
  sync_.Log = log.TextLogger();
  sync_.Move(ctx, st_, "b/y.txt", "b/a2");
  EXPECT_TRUE(row("/b/y.txt"));
  EXPECT_NE(log.Text().find("dav: move node"), std::string::npos);
  EXPECT_EQ(emitter_->Take(), (std::vector<std::string>{"move /b y.txt>a2"}));
  events();
}

TEST_F(SyncTest, DeletesGoDeepestFirstAndLeaveTheTrashAlone) {
  auto a = MakeNode(st_.ID, "/a", "dir");
  auto b = MakeNode(st_.ID, "/a/b", "dir", a.ID);
  auto f = MakeNode(st_.ID, "/a/b/f.txt", "file", b.ID);
  auto old = MakeNode(st_.ID, "/a/old.txt", "file", a.ID);
  ASSERT_TRUE(store->SoftDeleteNode(ctx, old.ID));
  auto trashed = MakeNode(st_.ID, "/.tavmo-trash/a/t.txt", "file");
  ASSERT_TRUE(store->SoftDeleteNode(ctx, trashed.ID));

  sync_.Delete(ctx, st_, "a");
  for (int64_t id : {a.ID, b.ID, f.ID, old.ID}) {
    auto n = store->GetNode(ctx, id);
    EXPECT_FALSE(n && n->ID != 0) << id;
    EXPECT_TRUE(index_->removed.count(id)) << id;
  }
  auto kept = store->GetNode(ctx, trashed.ID);
  EXPECT_TRUE(kept && kept->ID == trashed.ID);
  EXPECT_EQ(emitter_->Take(), (std::vector<std::string>{"delete  a"}));
  EXPECT_EQ(events(), (std::vector<std::string>{"file.deleted /a"}));

  // Trash: the row becomes a deleted row at the trash path.
  auto g = MakeNode(st_.ID, "/g.txt", "file");
  sync_.Trash(ctx, st_, "g.txt", ".tavmo-trash/g.txt");
  EXPECT_FALSE(row("/g.txt"));
  auto t = store->GetNode(ctx, g.ID);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Path, "/.tavmo-trash/g.txt");
  EXPECT_TRUE(t->DeletedAt);
  EXPECT_EQ(emitter_->Take(), (std::vector<std::string>{"delete  g.txt"}));
  EXPECT_EQ(events(), (std::vector<std::string>{"file.trashed /g.txt"}));
}

// A store whose range update into the trash is beaten by another writer
// the first times it runs.
struct BeatenTrashStore : db::ForwardingStore {
  using db::ForwardingStore::ForwardingStore;
  int beaten = 0;
  int calls = 0;
  base::Result<int64_t> SoftDeleteAndRetag(const base::Context& ctx, int64_t id, std::string_view trash_path,
                                           std::string_view trash_path_hash, std::string_view previous_path,
                                           db::OptID deleted_by) override {
    if (calls++ < beaten) return base::Fail(base::Error("deadlock detected").AlsoIs(db::ErrContention));
    return ForwardingStore::SoftDeleteAndRetag(ctx, id, trash_path, trash_path_hash, previous_path, deleted_by);
  }
};

TEST_F(SyncTest, ATrashedFolderWhoseRowsWereBeatenByAnotherWriterIsRetaggedAgain) {
  struct Case {
    int beaten;
    bool trashed;
  };
  // Three more runs after the first: beaten three times it lands, four not
  // (the rows stay live and the move's note waits for the next start).
  for (const Case c : {Case{1, true}, Case{3, true}, Case{4, false}}) {
    const std::string name = "beaten" + std::to_string(c.beaten);
    auto dir = MakeNode(st_.ID, "/" + name, "dir");
    auto f = MakeNode(st_.ID, "/" + name + "/f.txt", "file", dir.ID);
    auto beaten = std::make_shared<BeatenTrashStore>(store);
    beaten->beaten = c.beaten;
    Syncer rows = sync_;
    rows.Store = beaten;
    ASSERT_TRUE(store->NotePendingMove(ctx, st_.ID, "/" + name, "/.tavmo-trash/" + name, ""));
    NameOK got = rows.TrashRows(ctx, st_, name, ".tavmo-trash/" + name);
    EXPECT_EQ(got.OK, c.trashed) << name;
    EXPECT_EQ(beaten->calls, std::min(c.beaten + 1, 4)) << name;
    auto file = store->GetNode(ctx, f.ID);
    ASSERT_TRUE(file) << name;
    EXPECT_EQ(file->DeletedAt.has_value(), c.trashed) << name;
    EXPECT_EQ(store->ListPendingMoves(ctx).value().size(), c.trashed ? 0u : 1u) << name;
    if (!c.trashed) {
      ASSERT_TRUE(store->ClearPendingMove(ctx, st_.ID, "/" + name, "/.tavmo-trash/" + name));
    }
  }
}

TEST_F(SyncTest, CollectSubtreeStopsSixtyFiveLevelsDown) {
  auto top = MakeNode(st_.ID, "/d", "dir");
  std::optional<int64_t> parent = top.ID;
  std::string path = "/d";
  for (int i = 0; i < 70; ++i) {
    path += "/d";
    parent = MakeNode(st_.ID, path, "dir", parent).ID;
  }
  EXPECT_EQ(sync_.CollectSubtree(ctx, st_.ID, top).size(), 66u);
}

TEST_F(SyncTest, GatedChangesRunUnderTheGateAndRespectChecks) {
  put("src.txt", "s");
  ASSERT_TRUE(sync_.Write(ctx, st_, "src.txt", 1, ""));
  // A check that fails under the gate stops the change before it starts.
  auto refused = sync_.Purge(ctx, st_, "src.txt", [&](const base::Context& c) { return drv_->Delete(c, "src.txt"); },
                             {StillFree(*drv_, "src.txt", "")});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(storage::IsDestinationTaken(refused.error()));
  EXPECT_TRUE(row("/src.txt"));
  ASSERT_TRUE(drv_->Move(ctx, "src.txt", "moved.txt"));
  sync_.Move(ctx, st_, "src.txt", "moved.txt");
  EXPECT_FALSE(row("/src.txt"));
  EXPECT_TRUE(row("/moved.txt"));
  EXPECT_TRUE(fs::exists(root_ / "moved.txt"));

  // A failing storage change leaves the rows alone.
  auto fail = sync_.Purge(ctx, st_, "moved.txt", [](const base::Context&) -> base::Status {
    return base::Fail(base::Error("disk on fire"));
  });
  ASSERT_FALSE(fail);
  EXPECT_TRUE(row("/moved.txt"));
  ASSERT_TRUE(sync_.Purge(ctx, st_, "moved.txt", [&](const base::Context& c) { return drv_->Delete(c, "moved.txt"); }));
  EXPECT_FALSE(row("/moved.txt"));

}

TEST_F(SyncTest, PurgeTreeReleasesTheGateBetweenBatches) {
  auto dir = MakeNode(st_.ID, "/big", "dir");
  std::vector<std::string> paths;
  for (int i = 0; i < 250; ++i) {
    std::string p = "big/f" + std::to_string(i);
    put(p, "x");
    MakeNode(st_.ID, "/" + p, "file", dir.ID);
    paths.push_back(p);
  }
  uint64_t before = rowgate::Moves(st_.ID);
  ASSERT_TRUE(sync_.PurgeTree(ctx, st_, *drv_, "big",
                              [&](const base::Context&) -> base::Result<std::vector<std::string>> { return paths; }));
  // Two releases between the batches, one at the end.
  EXPECT_EQ(rowgate::Moves(st_.ID) - before, 3u);
  EXPECT_FALSE(row("/big"));
  EXPECT_FALSE(row("/big/f249"));
  EXPECT_FALSE(fs::exists(root_ / "big"));
}

TEST_F(SyncTest, RemovalPreconditions) {
  put("only/.keepdir", "");
  fs::create_directories(root_ / "only/.thumbs");
  put("full/a.txt", "a");
  put("file.txt", "f");
  EXPECT_TRUE(CheckRmdir(ctx, *drv_, "only"));
  EXPECT_EQ(storage::ErrnoOf(CheckRmdir(ctx, *drv_, "full").error()), ENOTEMPTY);
  EXPECT_EQ(storage::ErrnoOf(CheckRmdir(ctx, *drv_, "file.txt").error()), ENOTDIR);
  EXPECT_TRUE(CheckRemoveFile(ctx, *drv_, "missing.txt"));
  EXPECT_TRUE(CheckRemoveFile(ctx, *drv_, "file.txt"));
  EXPECT_EQ(storage::ErrnoOf(CheckRemoveFile(ctx, *drv_, "full").error()), EISDIR);
}

// A store whose notes of moves cannot be written.
struct NoNotesStore : db::ForwardingStore {
  using db::ForwardingStore::ForwardingStore;
  base::Result<int64_t> NotePendingMove(const base::Context&, int64_t, std::string_view, std::string_view,
                                        std::string_view) override {
    return base::Fail(base::Error("catalogue unreachable"));
  }
};

TEST_F(SyncTest, ARenameKeepsItsNoteUntilTheRowsFollowIt) {
  SetServerID("server-a");
  put("a/f.txt", "f");
  MakeNode(st_.ID, "/a", "dir");
  size_t during = 0;
  auto renamed = NotedRename(ctx, store.get(), st_.ID, "a", "b", [&]() -> base::Status {
    during = store->ListPendingMoves(ctx).value().size();
    return drv_->Move(ctx, "a", "b");
  });
  ASSERT_TRUE(renamed) << renamed.error().message();
  EXPECT_EQ(during, 1u);
  auto notes = store->ListPendingMoves(ctx).value();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].From, "/a");
  EXPECT_EQ(notes[0].To, "/b");
  EXPECT_EQ(notes[0].ServerID, "server-a");
  ASSERT_TRUE(sync_.MoveRows(ctx, st_, "a", "b"));
  EXPECT_TRUE(store->ListPendingMoves(ctx).value().empty());

  // A rename that fails takes its note with it.
  auto failed = NotedRename(ctx, store.get(), st_.ID, "b", "c",
                            []() -> base::Status { return base::Fail(base::Error("disk on fire")); });
  EXPECT_FALSE(failed);
  EXPECT_TRUE(store->ListPendingMoves(ctx).value().empty());

  // A note that cannot be written refuses the rename.
  auto unnoted = std::make_shared<NoNotesStore>(store);
  bool ran = false;
  auto refused = NotedRename(ctx, unnoted.get(), st_.ID, "b", "c", [&]() -> base::Status {
    ran = true;
    return base::Ok();
  });
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("catalogue unreachable"), std::string::npos);
  EXPECT_FALSE(ran);
  EXPECT_TRUE(fs::exists(root_ / "b" / "f.txt"));

  // Moving rows that were never catalogued leaves no note behind either.
  ASSERT_TRUE(NotedRename(ctx, store.get(), st_.ID, "b/f.txt", "b/g.txt",
                          [&] { return drv_->Move(ctx, "b/f.txt", "b/g.txt"); }));
  EXPECT_FALSE(sync_.MoveRows(ctx, st_, "b/f.txt", "b/g.txt"));
  EXPECT_TRUE(store->ListPendingMoves(ctx).value().empty());
  SetServerID("");
}

TEST_F(SyncTest, AStartJudgesEachInterruptedMoveByWhatTheStorageShows) {
  struct Case {
    std::string name;
    bool renamed;        // the storage holds the destination, not the source
    bool sourceToo;      // the source is there as well
    std::string server;  // who noted the move
    bool judged;         // whether this start judges the note
    bool rowsMove;
  };
  const std::vector<Case> cases = {
      {"done", true, false, "me", true, true},
      {"never-ran", false, false, "me", true, false},
      {"both-there", true, true, "me", true, false},
      {"other-server-fresh", true, false, "other", false, false},
  };
  std::map<std::string, int64_t> folderIDs;
  for (const auto& c : cases) {
    put(c.name + "/f1.txt", "1");
    auto dir = MakeNode(st_.ID, "/" + c.name, "dir");
    MakeNode(st_.ID, "/" + c.name + "/f1.txt", "file", dir.ID);
    MakeNode(st_.ID, "/" + c.name + "/f2.txt", "file", dir.ID);
    folderIDs[c.name] = dir.ID;
    ASSERT_TRUE(store->NotePendingMove(ctx, st_.ID, "/" + c.name, "/moved/" + c.name, c.server));
    if (c.renamed) {
      fs::create_directories(root_ / "moved");
      fs::rename(root_ / c.name, root_ / "moved" / c.name);
    }
    if (c.sourceToo) put(c.name + "/new.txt", "n");
  }
  // A storage that is gone takes its note with it.
  ASSERT_TRUE(store->NotePendingMove(ctx, st_.ID + 1000, "/x", "/y", "me"));

  base::CapturedLog log;
  sync_.Log = log.TextLogger();
  MovesRepaired done = RepairMoves(ctx, *store, sync_, "me", base::hours(1));
  EXPECT_EQ(done.Replayed, 1);
  EXPECT_EQ(done.Dropped, 3);
  EXPECT_EQ(done.Kept, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto at = row(c.rowsMove ? "/moved/" + c.name : "/" + c.name);
    ASSERT_TRUE(at);
    EXPECT_EQ(at->ID, folderIDs[c.name]);
    EXPECT_FALSE(row(c.rowsMove ? "/" + c.name : "/moved/" + c.name));
    EXPECT_TRUE(row(c.rowsMove ? "/moved/" + c.name + "/f2.txt" : "/" + c.name + "/f2.txt"));
    auto notes = store->ListPendingMoves(ctx).value();
    bool left = std::ranges::any_of(notes, [&](const db::PendingMove& m) { return m.From == "/" + c.name; });
    EXPECT_EQ(left, !c.judged);
  }
  EXPECT_NE(log.Text().find("left both paths or neither"), std::string::npos) << log.Text();

  // Another server's note is judged once it is older than the wait.
  done = RepairMoves(ctx, *store, sync_, "me", base::seconds(0));
  EXPECT_EQ(done.Replayed, 1);
  EXPECT_TRUE(row("/moved/other-server-fresh/f1.txt"));
  EXPECT_TRUE(store->ListPendingMoves(ctx).value().empty());
}

TEST_F(SyncTest, AStorageThatCannotAnswerKeepsItsInterruptedMoves) {
  MakeNode(st_.ID, "/a", "dir");
  ASSERT_TRUE(store->NotePendingMove(ctx, st_.ID, "/a", "/b", "me"));
  Syncer offline = New(store, nullptr, nullptr, "start");
  offline.WithResolver([](int64_t) -> base::Result<storage::DriverPtr> { return base::Fail("storage offline"); });
  MovesRepaired done = RepairMoves(ctx, *store, offline, "me", base::hours(1));
  EXPECT_EQ(done.Kept, 1);
  EXPECT_EQ(store->ListPendingMoves(ctx).value().size(), 1u);
  EXPECT_TRUE(row("/a"));
}

}  // namespace
}  // namespace tavmo::writepath

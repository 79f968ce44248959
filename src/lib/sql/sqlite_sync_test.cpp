// A transaction that does not wait for the disk, as SQLite's files see it:
// a VFS of the test's own in front of the system's counts the syncs of the
// write-ahead log.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>

#include "base/testdir.h"
#include "lib/sql/sql.h"

namespace tavmo::sql {
namespace {

using base::Background;

std::atomic<int> walSyncs{0};
std::atomic<int> dbSyncs{0};
sqlite3_vfs* underlying = nullptr;

// A file of the counting VFS: the system's file follows it in memory.
struct countedFile {
  sqlite3_file base;
  bool wal;
  sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};
countedFile* of(sqlite3_file* f) { return reinterpret_cast<countedFile*>(f); }

int cClose(sqlite3_file* f) { return of(f)->real()->pMethods->xClose(of(f)->real()); }
int cRead(sqlite3_file* f, void* b, int n, sqlite3_int64 o) { return of(f)->real()->pMethods->xRead(of(f)->real(), b, n, o); }
int cWrite(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
  return of(f)->real()->pMethods->xWrite(of(f)->real(), b, n, o);
}
int cTruncate(sqlite3_file* f, sqlite3_int64 s) { return of(f)->real()->pMethods->xTruncate(of(f)->real(), s); }
int cSync(sqlite3_file* f, int flags) {
  (of(f)->wal ? walSyncs : dbSyncs)++;
  return of(f)->real()->pMethods->xSync(of(f)->real(), flags);
}
int cFileSize(sqlite3_file* f, sqlite3_int64* s) { return of(f)->real()->pMethods->xFileSize(of(f)->real(), s); }
int cLock(sqlite3_file* f, int l) { return of(f)->real()->pMethods->xLock(of(f)->real(), l); }
int cUnlock(sqlite3_file* f, int l) { return of(f)->real()->pMethods->xUnlock(of(f)->real(), l); }
int cReserved(sqlite3_file* f, int* r) { return of(f)->real()->pMethods->xCheckReservedLock(of(f)->real(), r); }
int cControl(sqlite3_file* f, int op, void* a) { return of(f)->real()->pMethods->xFileControl(of(f)->real(), op, a); }
int cSector(sqlite3_file* f) { return of(f)->real()->pMethods->xSectorSize(of(f)->real()); }
int cDevice(sqlite3_file* f) { return of(f)->real()->pMethods->xDeviceCharacteristics(of(f)->real()); }
int cShmMap(sqlite3_file* f, int pg, int sz, int ext, void volatile** p) {
  return of(f)->real()->pMethods->xShmMap(of(f)->real(), pg, sz, ext, p);
}
int cShmLock(sqlite3_file* f, int o, int n, int fl) { return of(f)->real()->pMethods->xShmLock(of(f)->real(), o, n, fl); }
void cShmBarrier(sqlite3_file* f) { of(f)->real()->pMethods->xShmBarrier(of(f)->real()); }
int cShmUnmap(sqlite3_file* f, int del) { return of(f)->real()->pMethods->xShmUnmap(of(f)->real(), del); }
int cFetch(sqlite3_file* f, sqlite3_int64 o, int n, void** p) { return of(f)->real()->pMethods->xFetch(of(f)->real(), o, n, p); }
int cUnfetch(sqlite3_file* f, sqlite3_int64 o, void* p) { return of(f)->real()->pMethods->xUnfetch(of(f)->real(), o, p); }

const sqlite3_io_methods countedMethods = {3,       cClose,    cRead,    cWrite,     cTruncate,  cSync,
                                           cFileSize, cLock,   cUnlock,  cReserved,  cControl,   cSector,
                                           cDevice, cShmMap,   cShmLock, cShmBarrier, cShmUnmap, cFetch,
                                           cUnfetch};

int cOpen(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* out) {
  countedFile* c = of(f);
  c->base.pMethods = nullptr;
  c->wal = (flags & SQLITE_OPEN_WAL) != 0;
  int rc = underlying->xOpen(underlying, name, c->real(), flags, out);
  if (c->real()->pMethods != nullptr) c->base.pMethods = &countedMethods;
  return rc;
}

sqlite3_vfs countingVfs() {
  underlying = sqlite3_vfs_find(nullptr);
  sqlite3_vfs v = *underlying;
  v.zName = "tavmo-counted";
  v.szOsFile = static_cast<int>(sizeof(countedFile)) + underlying->szOsFile;
  v.pNext = nullptr;
  v.xOpen = cOpen;
  v.xDelete = [](sqlite3_vfs*, const char* n, int d) { return underlying->xDelete(underlying, n, d); };
  v.xAccess = [](sqlite3_vfs*, const char* n, int fl, int* r) { return underlying->xAccess(underlying, n, fl, r); };
  v.xFullPathname = [](sqlite3_vfs*, const char* n, int sz, char* out) {
    return underlying->xFullPathname(underlying, n, sz, out);
  };
  return v;
}

class SQLiteSyncs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static sqlite3_vfs vfs = countingVfs();
    ASSERT_EQ(sqlite3_vfs_register(&vfs, 1), SQLITE_OK);
  }
  static void TearDownTestSuite() { sqlite3_vfs_register(underlying, 1); }
  void SetUp() override {
    dir_ = base::MakeTestDir("sqlsync");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  DB open(const std::string& pragmas) {
    auto db = Open("sqlite3", (dir_ / "t.db").string() + "?" + pragmas);
    EXPECT_TRUE(db) << db.error().message();
    if (!db) return DB();
    db->SetMaxOpenConns(1);  // every statement on the connection the pragmas were changed on
    return *db;
  }
  // The WAL syncs one transaction of an insert cost.
  int insertSyncs(const DB& db, const TxOptions& opts, int64_t v) {
    int before = walSyncs.load();
    auto tx = db.Begin(Background(), opts);
    EXPECT_TRUE(tx) << tx.error().message();
    if (!tx) return -1;
    EXPECT_TRUE(tx->Exec(Background(), "INSERT INTO t VALUES(?)", v));
    EXPECT_TRUE(tx->Commit());
    return walSyncs.load() - before;
  }
  int64_t syncLevel(const DB& db) {
    int64_t level = -1;
    EXPECT_TRUE(db.QueryRow(Background(), "PRAGMA synchronous").Scan(level));
    return level;
  }

  std::filesystem::path dir_;
};

TEST_F(SQLiteSyncs, ACommitThatDoesNotWaitSyncsNothingAndTheNextOneCoversIt) {
  DB db = open("_pragma=journal_mode(WAL)&_pragma=busy_timeout(5000)");
  ASSERT_TRUE(db);
  ASSERT_TRUE(db.Exec(Background(), "CREATE TABLE t(x INTEGER)"));
  int64_t level = syncLevel(db);
  ASSERT_GE(level, 2) << "the engine's default must sync every commit (FULL)";

  TxOptions lazy;
  lazy.wait_for_disk = false;
  EXPECT_EQ(insertSyncs(db, lazy, 1), 0);
  EXPECT_EQ(insertSyncs(db, lazy, 2), 0);
  // The connection is back at its own level: a plain commit syncs, and
  // with it the log holding the two before.
  EXPECT_EQ(syncLevel(db), level);
  EXPECT_GE(insertSyncs(db, TxOptions{}, 3), 1);
  // A rolled-back transaction leaves the level as it was too.
  {
    auto tx = db.Begin(Background(), lazy);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec(Background(), "INSERT INTO t VALUES(4)"));
    ASSERT_TRUE(tx->Rollback());
  }
  EXPECT_EQ(syncLevel(db), level);
  ASSERT_TRUE(db.Close());

  // All three committed rows are there for the next opener.
  DB again = open("_pragma=journal_mode(WAL)");
  ASSERT_TRUE(again);
  int64_t n = 0;
  ASSERT_TRUE(again.QueryRow(Background(), "SELECT count(*) FROM t").Scan(n));
  EXPECT_EQ(n, 3);
  (void)again.Close();
}

TEST_F(SQLiteSyncs, OutsideWALModeEveryCommitWaits) {
  // NORMAL in a rollback journal would not keep the file whole across a
  // power loss: such a database commits as it always does.
  DB db = open("_pragma=journal_mode(DELETE)");
  ASSERT_TRUE(db);
  ASSERT_TRUE(db.Exec(Background(), "CREATE TABLE t(x INTEGER)"));
  int before = dbSyncs.load();
  TxOptions lazy;
  lazy.wait_for_disk = false;
  EXPECT_EQ(insertSyncs(db, lazy, 1), 0);  // no log to sync
  EXPECT_GE(dbSyncs.load() - before, 1);
  EXPECT_GE(syncLevel(db), 2);
  (void)db.Close();
}

}  // namespace
}  // namespace tavmo::sql

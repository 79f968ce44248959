// Test fixtures of the operations package: a migrated SQLite catalogue (the
// store's fixture, whose handle db_ plants rows the service did not), an
// in-memory storage driver with links and failure switches, and a
// recording catalogue mirror.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/strings.h"
#include "catalogue/db/sqlstore/store_fixture.h"
#include "files/ops/service.h"
#include "backends/storage/exclusive.h"
#include "backends/storage/storage.h"

namespace tavmo::ops::testing {

// A seekable reader over a string, as drivers hand them out.
class MemReader final : public base::ReadCloser, public base::Seeker {
 public:
  explicit MemReader(std::string data) : r_(std::move(data)) {}
  base::Result<size_t> Read(char* buf, size_t n) override { return r_.Read(buf, n); }
  base::Status Close() override { return base::Ok(); }
  base::Result<int64_t> Seek(int64_t off, base::Whence w) override { return r_.Seek(off, w); }

 private:
  base::StringReader r_;
};

// Folders and files in memory. Paths are "/"-separated without a leading
// "/" (one is accepted and dropped).
class MemDriver : public storage::Driver,
                  public storage::Writer,
                  public storage::Mover,
                  public storage::ExclusiveMover,
                  public storage::Copier,
                  public storage::ExclusiveCopier,
                  public storage::Deleter,
                  public storage::Mkdirer,
                  public storage::ExclusiveMkdirer {
 public:
  struct Entry {
    storage::Object obj;
    std::string data;
  };
  bool caseInsensitiveStat = false;
  std::set<std::string> statFails;   // Stat answers an I/O error
  std::set<std::string> writeFails;  // Write answers an error
  int64_t reportSizeDelta = 0;       // added to the size Stat reports for files written here
  // Called (unlocked) when Stat finds nothing at a path: a racer may take it.
  std::function<void(const std::string&)> onStatMissing;
  // Called (unlocked) after a Write or Copy made its target.
  std::function<void(const std::string&)> onMade;

  static std::string norm(std::string_view p) { return std::string(base::Trim(p, "/")); }

  void AddDir(std::string_view p, std::map<std::string, std::string> meta = {}) {
    std::lock_guard<std::mutex> l(mu);
    addDirLocked(norm(p), std::move(meta));
  }
  void AddFile(std::string_view p, std::string data) {
    std::lock_guard<std::mutex> l(mu);
    std::string n = norm(p);
    addDirLocked(parentOf(n), {});
    Entry e;
    e.obj.Path = n;
    e.obj.Name = base::PathBase(n);
    e.obj.Kind = std::string(storage::KindFile);
    e.obj.Size = static_cast<int64_t>(data.size());
    e.data = std::move(data);
    entries[n] = std::move(e);
  }
  void AddLink(std::string_view p, std::string state) {
    std::lock_guard<std::mutex> l(mu);
    std::string n = norm(p);
    Entry e;
    e.obj.Path = n;
    e.obj.Name = base::PathBase(n);
    e.obj.Kind = std::string(storage::KindSymlink);
    if (!state.empty()) e.obj.Metadata["link_state"] = state;
    entries[n] = std::move(e);
  }
  bool Has(std::string_view p) {
    std::lock_guard<std::mutex> l(mu);
    return entries.contains(norm(p));
  }
  std::string Data(std::string_view p) {
    std::lock_guard<std::mutex> l(mu);
    auto it = entries.find(norm(p));
    return it == entries.end() ? std::string() : it->second.data;
  }
  size_t Count() {
    std::lock_guard<std::mutex> l(mu);
    return entries.size();
  }

  storage::Capabilities Capabilities() const override {
    storage::Capabilities c;
    c.Read = c.Write = c.Move = c.Copy = c.Delete = c.Mkdir = true;
    return c;
  }
  base::Status Init(const base::Context&, const storage::Config&) override { return base::Ok(); }
  std::string Name() const override { return "mem"; }
  base::Result<std::vector<storage::Object>> List(const base::Context&, std::string_view folder) override {
    std::lock_guard<std::mutex> l(mu);
    std::string f = norm(folder);
    if (!f.empty() && (!entries.contains(f) || entries[f].obj.Kind != storage::KindDir)) {
      return base::Fail(storage::Detail(storage::ErrNotFound, f));
    }
    std::vector<storage::Object> out;
    for (const auto& [k, e] : entries) {
      if (k.empty() || parentOf(k) != f) continue;
      out.push_back(e.obj);
    }
    return out;
  }
  base::Result<storage::Reader> Read(const base::Context&, std::string_view path) override {
    std::lock_guard<std::mutex> l(mu);
    auto it = entries.find(norm(path));
    if (it == entries.end()) return base::Fail(storage::Detail(storage::ErrNotFound, norm(path)));
    return storage::Reader(std::make_unique<MemReader>(it->second.data));
  }
  base::Result<storage::Object> Stat(const base::Context& ctx, std::string_view path) override {
    auto st = statLocked(ctx, path);
    if (!st && onStatMissing && base::Is(st.error(), storage::ErrNotFound)) onStatMissing(norm(path));
    return st;
  }
  base::Result<storage::Object> statLocked(const base::Context&, std::string_view path) {
    std::lock_guard<std::mutex> l(mu);
    std::string n = norm(path);
    if (statFails.contains(n)) return base::Fail("mem: i/o error");
    if (n.empty()) {
      storage::Object root;
      root.Kind = std::string(storage::KindDir);
      return root;
    }
    auto it = entries.find(n);
    if (it == entries.end() && caseInsensitiveStat) {
      for (auto& [k, e] : entries) {
        if (base::EqualFold(k, n)) return e.obj;
      }
    }
    if (it == entries.end()) return base::Fail(storage::Detail(storage::ErrNotFound, n));
    storage::Object o = it->second.obj;
    if (o.Kind == storage::KindFile) o.Size += reportSizeDelta;
    return o;
  }
  base::Status Write(const base::Context& ctx, std::string_view path, base::Reader& r, int64_t) override {
    if (writeFails.contains(norm(path))) return base::Fail("mem: disk full");
    base::StringWriter w;
    TRY(base::Copy(ctx, w, r));
    AddFile(path, w.str());
    if (onMade) onMade(norm(path));
    return base::Ok();
  }
  base::Status Move(const base::Context&, std::string_view from, std::string_view to) override {
    std::lock_guard<std::mutex> l(mu);
    std::string f = norm(from), t = norm(to);
    if (!entries.contains(f)) return base::Fail(storage::Detail(storage::ErrNotFound, f));
    std::map<std::string, Entry> moved;
    for (auto it = entries.begin(); it != entries.end();) {
      if (it->first == f || it->first.starts_with(f + "/")) {
        std::string np = t + it->first.substr(f.size());
        Entry e = std::move(it->second);
        e.obj.Path = np;
        e.obj.Name = base::PathBase(np);
        moved[np] = std::move(e);
        it = entries.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& [k, e] : moved) entries[k] = std::move(e);
    return base::Ok();
  }
  base::Status MoveNoReplace(const base::Context& ctx, std::string_view from, std::string_view to) override {
    if (Has(to)) return base::Fail(storage::ErrnoError("rename", norm(to), EEXIST));
    return Move(ctx, from, to);
  }
  base::Status Copy(const base::Context& ctx, std::string_view from, std::string_view to) override {
    TRY(copyLocked(ctx, from, to));
    if (onMade) onMade(norm(to));
    return base::Ok();
  }
  base::Status copyLocked(const base::Context&, std::string_view from, std::string_view to) {
    std::lock_guard<std::mutex> l(mu);
    std::string f = norm(from), t = norm(to);
    if (!entries.contains(f)) return base::Fail(storage::Detail(storage::ErrNotFound, f));
    std::map<std::string, Entry> copied;
    for (const auto& [k, e] : entries) {
      if (k == f || k.starts_with(f + "/")) {
        std::string np = t + k.substr(f.size());
        Entry c = e;
        c.obj.Path = np;
        c.obj.Name = base::PathBase(np);
        copied[np] = std::move(c);
      }
    }
    for (auto& [k, e] : copied) entries[k] = std::move(e);
    return base::Ok();
  }
  base::Status CopyNoReplace(const base::Context& ctx, std::string_view from, std::string_view to) override {
    if (Has(to)) return base::Fail(storage::ErrnoError("create", norm(to), EEXIST));
    return Copy(ctx, from, to);
  }
  base::Status Delete(const base::Context&, std::string_view path) override {
    std::lock_guard<std::mutex> l(mu);
    std::string f = norm(path);
    for (auto it = entries.begin(); it != entries.end();) {
      if (it->first == f || it->first.starts_with(f + "/")) {
        it = entries.erase(it);
      } else {
        ++it;
      }
    }
    return base::Ok();
  }
  base::Status Mkdir(const base::Context&, std::string_view path) override {
    AddDir(path);
    return base::Ok();
  }
  base::Status MkdirNoReplace(const base::Context&, std::string_view path) override {
    if (Has(path)) return base::Fail(storage::ErrnoError("mkdir", norm(path), EEXIST));
    AddDir(path);
    return base::Ok();
  }

 private:
  static std::string parentOf(const std::string& n) {
    size_t s = n.rfind('/');
    return s == std::string::npos ? std::string() : n.substr(0, s);
  }
  void addDirLocked(const std::string& n, std::map<std::string, std::string> meta) {
    if (n.empty()) return;
    addDirLocked(parentOf(n), {});
    auto& e = entries[n];
    e.obj.Path = n;
    e.obj.Name = base::PathBase(n);
    e.obj.Kind = std::string(storage::KindDir);
    if (!meta.empty()) e.obj.Metadata = std::move(meta);
  }
  std::mutex mu;
  std::map<std::string, Entry> entries;
};

// Records the mirror calls, one line each.
class RecordingSync : public DBSync {
 public:
  void SyncCopy(const base::Context&, int64_t s, std::string_view a, std::string_view b) override {
    add(fmt::format("copy {} {} {}", s, a, b));
  }
  void SyncCopyAcross(const base::Context&, int64_t s, std::string_view a, int64_t d, std::string_view b) override {
    add(fmt::format("across {} {} {} {}", s, a, d, b));
  }
  void SyncHardDelete(const base::Context&, int64_t s, std::string_view p) override {
    add(fmt::format("harddelete {} {}", s, p));
  }
  void SyncSoftDelete(const base::Context&, int64_t s, std::string_view p, std::string_view k) override {
    add(fmt::format("softdelete {} {} {}", s, p, k));
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> l(mu_);
    return lines_;
  }

 private:
  void add(std::string s) {
    std::lock_guard<std::mutex> l(mu_);
    lines_.push_back(std::move(s));
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A migrated catalogue in a fresh folder and a service over it, with
// storages 1 and 2 served by the drivers the test puts in `drivers`.
class OpsTest : public db::sqlstore::StoreTest {
 protected:
  void SetUp() override {
    db::sqlstore::StoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    drivers[1] = std::make_shared<MemDriver>();
    drivers[2] = std::make_shared<MemDriver>();
    makeService();
  }
  void TearDown() override {
    stopRunner();
    svc.reset();
    db::sqlstore::StoreTest::TearDown();
  }
  void makeService() {
    Service::Options o;
    o.Store = store;
    o.ServerID = serverID;
    o.Resolver = [this](const base::Context&, int64_t id) -> base::Result<storage::DriverPtr> {
      std::lock_guard<std::mutex> l(driversMu);
      auto it = drivers.find(id);
      if (it == drivers.end()) return base::Fail(fmt::format("no storage {}", id));
      return it->second;
    };
    svc = std::make_unique<Service>(std::move(o));
    sync = std::make_shared<RecordingSync>();
    svc->SetSync(sync);
  }
  MemDriver& mem(int64_t id) { return *std::static_pointer_cast<MemDriver>(drivers[id]); }

  void startRunner() {
    auto [c, cancel] = base::WithCancel(ctx);
    runCancel = cancel;
    runner = std::thread([this, c] { svc->Run(c); });
  }
  void stopRunner() {
    if (!runner.joinable()) return;
    runCancel();
    svc->Stop();
    runner.join();
  }
  // Waits (generously) until pred holds for the row.
  Op waitFor(int64_t id, const std::function<bool(const Op&)>& pred) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (true) {
      auto op = svc->Get(ctx, id);
      EXPECT_TRUE(op);
      if (!op) return {};
      if (pred(*op) || std::chrono::steady_clock::now() > until) return *op;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  Op waitFinished(int64_t id) {
    return waitFor(id, [](const Op& o) {
      return o.Status != StatusPending && o.Status != StatusRunning;
    });
  }

  std::string serverID;  // of the service makeService builds
  std::mutex driversMu;
  std::map<int64_t, storage::DriverPtr> drivers;
  std::unique_ptr<Service> svc;
  std::shared_ptr<RecordingSync> sync;
  std::thread runner;
  base::CancelFunc runCancel;
};

}  // namespace tavmo::ops::testing

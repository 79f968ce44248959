// A migrated SQLite catalogue, a local storage on a temporary folder and
// syncers over them, for the tests of this package.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "base/json_quote.h"
#include "base/log.h"
#include "catalogue/db/sqlstore/store_fixture.h"
#include "backends/storage/drivers/local/local.h"
#include "content/sync/syncer.h"

namespace tavmo::sync {

namespace fs = std::filesystem;

// A driver that is not the local one, passing every call to inner; tests
// override what they change.
class forwardingDriver : public storage::Driver {
 public:
  explicit forwardingDriver(storage::DriverPtr inner) : inner_(std::move(inner)) {}
  storage::Capabilities Capabilities() const override { return inner_->Capabilities(); }
  base::Status Init(const base::Context& c, const storage::Config& cfg) override { return inner_->Init(c, cfg); }
  base::Result<std::vector<storage::Object>> List(const base::Context& c, std::string_view f) override {
    return inner_->List(c, f);
  }
  std::string Name() const override { return "forwarding"; }
  base::Result<storage::Reader> Read(const base::Context& c, std::string_view p) override { return inner_->Read(c, p); }
  base::Result<storage::Object> Stat(const base::Context& c, std::string_view p) override { return inner_->Stat(c, p); }

 private:
  storage::DriverPtr inner_;
};

class SyncTest : public db::sqlstore::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    storage::local::Register();
    root = fs::path(dir_) / "files";
    fs::create_directories(root);
    st = MakeLocal("files", "");
  }

  // A local storage on root with the given scan exclusions.
  model::Storage MakeLocal(std::string name, std::string scan_exclude, std::string mode = "poll") {
    model::Storage s;
    s.Name = std::move(name);
    s.Driver = "local";
    s.MountPath = "/" + s.Name;
    s.SyncMode = std::move(mode);
    s.SyncIntervalS = 900;
    s.Enabled = true;
    std::string cfg = "{\"path\":";
    base::AppendQuotedJSON(cfg, root.string());
    if (!scan_exclude.empty()) {
      cfg += ",\"scan_exclude\":";
      base::AppendQuotedJSON(cfg, scan_exclude);
    }
    s.ConfigJSON = cfg + "}";
    auto r = store->CreateStorage(ctx, s);
    EXPECT_TRUE(r) << r.error().message();
    return r.value_or(model::Storage{});
  }

  std::shared_ptr<storageSyncer> Syncer(const model::Storage& s) {
    auto sy = std::make_shared<storageSyncer>();
    sy->store = store;
    sy->storage = s;
    auto d = std::make_shared<storage::local::Driver>();
    auto init = d->Init(ctx, decodeConfig(s));
    EXPECT_TRUE(init) << init.error().message();
    sy->driver = d;
    sy->log = log.TextLogger();
    sy->rule = ruleFor(s, nullptr, sy->log);
    sy->ctx = ctx;
    sy->fallback = base::seconds(900);
    return sy;
  }

  void Write(const std::string& rel, const std::string& body = "x") {
    fs::path p = root / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << body;
  }
  void Mkdir(const std::string& rel) { fs::create_directories(root / rel); }

  model::SyncRun LastRun(int64_t storage_id) {
    auto r = store->GetLastSyncRun(ctx, storage_id);
    EXPECT_TRUE(r) << r.error().message();
    return r.value_or(model::SyncRun{});
  }
  // The live row at the rooted path, if any.
  std::optional<model::Node> Row(int64_t storage_id, const std::string& path) {
    auto n = store->GetNodeByPath(ctx, storage_id, pathkey::Hash(storage_id, path));
    if (!n) return std::nullopt;
    return *n;
  }
  int64_t LiveRows(int64_t storage_id) {
    auto n = store->CountNodesByStorage(ctx, storage_id);
    EXPECT_TRUE(n);
    return n.value_or(-1);
  }
  // Moves the rows' seen time back, as if the last pass was long ago.
  void Age(int64_t storage_id) {
    Exec("UPDATE nodes SET seen_at=datetime('now','-1 hour') WHERE storage_id=?", storage_id);
    Exec("UPDATE nodes SET unavailable_at=datetime('now','-1 hour') WHERE storage_id=? AND unavailable_at IS NOT NULL",
         storage_id);
  }
  // Runs of the storage that have finished.
  int64_t FinishedRuns(int64_t storage_id) {
    auto list = store->ListSyncRuns(ctx, storage_id, 1000);
    int64_t done = 0;
    if (list)
      for (const auto& r : *list)
        if (r.FinishedAt) done++;
    return done;
  }
  bool Logged(const std::string& text) const { return log.Text().find(text) != std::string::npos; }

  fs::path root;
  model::Storage st;
  base::CapturedLog log;
};

}  // namespace tavmo::sync

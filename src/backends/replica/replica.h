// Replication's pieces that rest on the catalogue: the rules engine fed
// from the replication rules and settings, the folder each storage gets on
// its target, and the recorder that keeps a storage's replication failures
// as rows.
//
// Every function and object here is safe for concurrent use.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "backends/storage/replicated.h"
#include "base/context.h"
#include "base/error.h"
#include "catalogue/db/areas/replication.h"
#include "catalogue/db/store_fwd.h"
#include "catalogue/model/apps.h"
#include "catalogue/model/files.h"

namespace tavmo::replica {

// Feeds a rules engine from the catalogue.
class RulesReloader {
 public:
  RulesReloader(std::shared_ptr<db::Store> store) : store_(std::move(store)) {}
  // Re-reads rules and default mode into the engine (ctx is not used: the
  // read has its own 5-second limit).
  base::Status Reload(const base::Context& ctx);
  // The rules in the store's order and the default mode; a failed listing
  // gives no rules and "mirror".
  std::pair<std::vector<storage::RuleSpec>, storage::ReplicaMode> Fetch();
  const std::shared_ptr<storage::RulesEngine>& Engine() const { return engine_; }

 private:
  friend std::pair<std::shared_ptr<storage::RulesEngine>, std::shared_ptr<RulesReloader>> NewRulesEngine(
      std::shared_ptr<db::Store> store);
  std::shared_ptr<db::Store> store_;
  std::shared_ptr<storage::RulesEngine> engine_;
};

// An engine whose rules are read from store once now and again on Reload.
std::pair<std::shared_ptr<storage::RulesEngine>, std::shared_ptr<RulesReloader>> NewRulesEngine(
    std::shared_ptr<db::Store> store);

// The folder a storage's name gives on a target: letters, digits, spaces,
// "." and "_" kept, every other run as one "-", at most 64 characters,
// "storage-<id>" when nothing is left, and reserved device names (CON,
// AUX, COM1 ...) followed by "-<id>".
std::string FolderName(std::string_view storageName, int64_t storageID);
// Lower case, for comparing folder names without regard to case.
std::string FolderKey(std::string_view folder);
// The folder keys other storages hold on target.
base::Result<std::set<std::string>> TakenFolders(const base::Context& ctx, db::ReplicationStore& store,
                                                 int64_t targetID, int64_t storageID);
// The storage's folder on target, chosen and kept on first use; a folder
// once kept stays when the storage is renamed.
base::Result<std::string> EnsureFolder(const base::Context& ctx, db::ReplicationStore& store,
                                       const model::Storage* st, int64_t targetID);

// One storage's failure rows.
class FailureRecorder final : public storage::FailureRecorder {
 public:
  FailureRecorder(std::shared_ptr<db::Store> store, int64_t storageID)
      : store_(std::move(store)), storageID_(storageID) {}
  base::Status Record(const base::Context& ctx, std::string_view path, std::string_view op, std::string_view code,
                      std::string_view message) override;
  base::Status Resolve(const base::Context& ctx, std::string_view path, std::string_view op) override;

 private:
  std::shared_ptr<db::Store> store_;
  int64_t storageID_;
};

}  // namespace tavmo::replica

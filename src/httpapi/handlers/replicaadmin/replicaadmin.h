// Replication administration: the path rules, the failures and their
// repair, the initial copies, the replica folders, the status report and
// the replication settings (Replica); the replication targets with their
// secrets masked and kept across edits (ReplicationTargets); and the
// report of files stored more than once (Duplicates).
//
// Replication is one sink shared by every tenant, so Replica and
// ReplicationTargets answer only requests of the platform's own tenant;
// Duplicates shows a tenant's administrator the tenant's own storages.
//
// The records are built once at start and only read afterwards; the store,
// the replica service, the schedule and the rules engine are safe for
// concurrent use.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "backends/replica/cron.h"
#include "backends/replica/replica.h"
#include "backends/replica/service.h"
#include "base/context.h"
#include "catalogue/db/store_fwd.h"
#include "httpapi/routes/handler_set.h"
#include "kit/secretbox/secretbox.h"
#include "lib/http/handler.h"
#include "lib/http/router.h"

namespace tavmo::handlers::replicaadmin {

// Change notices the server acts on: it drops cached drivers and brings
// initial copies in line.
class ReplicaLinks {
 public:
  virtual ~ReplicaLinks() = default;
  // The replica folder of a storage changed.
  virtual void FolderChanged(const base::Context& ctx, int64_t storageID) = 0;
  // A storage was linked to or unlinked from a target.
  virtual void StorageLinkChanged(const base::Context& ctx, int64_t storageID) = 0;
  // A target changed or went away; restart makes the initial copies of
  // its storages start afresh.
  virtual void TargetChanged(const base::Context& ctx, int64_t targetID, const std::vector<int64_t>& storageIDs,
                             bool restart) = 0;
};

class Replica {
 public:
  // Absent: the endpoints that need them answer 503.
  std::shared_ptr<db::Store> Store;
  std::shared_ptr<replica::Service> Service;
  // Absent: nothing is rescheduled or reloaded, and no notice is sent.
  std::shared_ptr<replica::CronScheduler> Cron;
  std::shared_ptr<replica::RulesReloader> Reloader;
  std::shared_ptr<ReplicaLinks> Links;

  void ListRules(http::ResponseWriter& w, http::Request& r) const;
  void CreateRule(http::ResponseWriter& w, http::Request& r) const;
  void UpdateRule(http::ResponseWriter& w, http::Request& r) const;
  void DeleteRule(http::ResponseWriter& w, http::Request& r) const;
  void ListFailures(http::ResponseWriter& w, http::Request& r) const;
  void CountFailures(http::ResponseWriter& w, http::Request& r) const;
  void FixAll(http::ResponseWriter& w, http::Request& r) const;
  void FixOne(http::ResponseWriter& w, http::Request& r) const;
  void InitialCopies(http::ResponseWriter& w, http::Request& r) const;
  void RestartInitialCopy(http::ResponseWriter& w, http::Request& r) const;
  void ListLinks(http::ResponseWriter& w, http::Request& r) const;
  void SetLinkFolder(http::ResponseWriter& w, http::Request& r) const;
  void GetReport(http::ResponseWriter& w, http::Request& r) const;
  void RunReportNow(http::ResponseWriter& w, http::Request& r) const;
  void GetSettings(http::ResponseWriter& w, http::Request& r) const;
  void UpdateSettings(http::ResponseWriter& w, http::Request& r) const;

 private:
  bool someStorageReplicates(http::ResponseWriter& w, http::Request& r) const;
  void bumpRules(const base::Context& ctx) const;
};

class ReplicationTargets {
 public:
  std::shared_ptr<db::Store> Store;
  std::shared_ptr<ReplicaLinks> Links;
  // Seals the targets' credentials at rest (a disabled box keeps them as
  // given).
  secretbox::Box Box;

  void List(http::ResponseWriter& w, http::Request& r) const;
  void Create(http::ResponseWriter& w, http::Request& r) const;
  void Get(http::ResponseWriter& w, http::Request& r) const;
  void Update(http::ResponseWriter& w, http::Request& r) const;
  void Delete(http::ResponseWriter& w, http::Request& r) const;

 private:
  std::vector<int64_t> linkedTo(const base::Context& ctx, int64_t targetID) const;
};

class Duplicates {
 public:
  std::shared_ptr<db::Store> Store;

  // GET /api/admin/duplicates?limit=&min_size=.
  void Report(http::ResponseWriter& w, http::Request& r) const;
};

// Registers Replica.*, ReplicationTargets.* and Duplicates.Report; a null
// record leaves its actions out.
void Register(routes::HandlerSet& set, const std::shared_ptr<Replica>& replica,
              const std::shared_ptr<ReplicationTargets>& targets, const std::shared_ptr<Duplicates>& duplicates);
// The same operations on routers of their own, for another administration
// door: below a "/replica" and a "/replication-targets" prefix.
void MountReplica(http::Router& r, const std::shared_ptr<Replica>& h);
void MountReplicationTargets(http::Router& r, const std::shared_ptr<ReplicationTargets>& h);

}  // namespace tavmo::handlers::replicaadmin

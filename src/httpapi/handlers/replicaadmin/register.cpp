// The action names of the route tables, and the same handlers on a router
// of another administration door.
#include <utility>

#include "httpapi/handlers/replicaadmin/replicaadmin.h"

namespace tavmo::handlers::replicaadmin {

namespace {

using ReplicaOp = void (Replica::*)(http::ResponseWriter&, http::Request&) const;
using TargetOp = void (ReplicationTargets::*)(http::ResponseWriter&, http::Request&) const;

struct replicaRoute {
  const char* method;
  const char* path;
  const char* action;
  ReplicaOp op;
};

constexpr replicaRoute kReplicaRoutes[] = {
    {"GET", "/rules/", "Replica.ListRules", &Replica::ListRules},
    {"POST", "/rules/", "Replica.CreateRule", &Replica::CreateRule},
    {"PATCH", "/rules/{id}", "Replica.UpdateRule", &Replica::UpdateRule},
    {"DELETE", "/rules/{id}", "Replica.DeleteRule", &Replica::DeleteRule},
    {"GET", "/failures/", "Replica.ListFailures", &Replica::ListFailures},
    {"GET", "/failures/count", "Replica.CountFailures", &Replica::CountFailures},
    {"POST", "/fix", "Replica.FixAll", &Replica::FixAll},
    {"POST", "/fix-one", "Replica.FixOne", &Replica::FixOne},
    {"GET", "/initial-copies", "Replica.InitialCopies", &Replica::InitialCopies},
    {"POST", "/initial-copies/{storage_id}/restart", "Replica.RestartInitialCopy", &Replica::RestartInitialCopy},
    {"GET", "/links", "Replica.ListLinks", &Replica::ListLinks},
    {"PUT", "/links/{storage_id}", "Replica.SetLinkFolder", &Replica::SetLinkFolder},
    {"GET", "/report", "Replica.GetReport", &Replica::GetReport},
    {"POST", "/report/run-now", "Replica.RunReportNow", &Replica::RunReportNow},
    {"GET", "/settings", "Replica.GetSettings", &Replica::GetSettings},
    {"PATCH", "/settings", "Replica.UpdateSettings", &Replica::UpdateSettings},
};

struct targetRoute {
  const char* method;
  const char* path;
  const char* action;
  TargetOp op;
};

constexpr targetRoute kTargetRoutes[] = {
    {"GET", "/", "ReplicationTargets.List", &ReplicationTargets::List},
    {"POST", "/", "ReplicationTargets.Create", &ReplicationTargets::Create},
    {"GET", "/{id}", "ReplicationTargets.Get", &ReplicationTargets::Get},
    {"PATCH", "/{id}", "ReplicationTargets.Update", &ReplicationTargets::Update},
    {"DELETE", "/{id}", "ReplicationTargets.Delete", &ReplicationTargets::Delete},
};

template <class H, class Op>
http::Handler bound(const std::shared_ptr<H>& h, Op op) {
  return [h, op](http::ResponseWriter& w, http::Request& r) { ((*h).*op)(w, r); };
}

}  // namespace

void Register(routes::HandlerSet& set, const std::shared_ptr<Replica>& replica,
              const std::shared_ptr<ReplicationTargets>& targets, const std::shared_ptr<Duplicates>& duplicates) {
  if (replica) {
    for (const auto& rt : kReplicaRoutes) set.Set(rt.action, bound(replica, rt.op));
  }
  if (targets) {
    for (const auto& rt : kTargetRoutes) set.Set(rt.action, bound(targets, rt.op));
  }
  if (duplicates) set.Set("Duplicates.Report", bound(duplicates, &Duplicates::Report));
}

void MountReplica(http::Router& r, const std::shared_ptr<Replica>& h) {
  for (const auto& rt : kReplicaRoutes) r.Method(rt.method, rt.path, bound(h, rt.op));
}

void MountReplicationTargets(http::Router& r, const std::shared_ptr<ReplicationTargets>& h) {
  for (const auto& rt : kTargetRoutes) r.Method(rt.method, rt.path, bound(h, rt.op));
}

}  // namespace tavmo::handlers::replicaadmin

#include "content/quotastore/quotastore.h"

#include <set>
#include <vector>

#include "base/log.h"
#include "catalogue/model/files.h"

namespace tavmo::quotastore {
namespace {

db::OptID person(int64_t id) { return id > 0 ? db::OptID(id) : std::nullopt; }

}  // namespace

Store::Store(std::shared_ptr<db::Store> inner, std::shared_ptr<quota::Service> q,
             std::shared_ptr<UsageMetrics> metrics)
    : ForwardingStore(std::move(inner)), q_(std::move(q)), metrics_(std::move(metrics)) {}

void Store::AttachMetrics(std::shared_ptr<UsageMetrics> metrics) {
  std::lock_guard lock(metrics_mu_);
  metrics_ = std::move(metrics);
}

base::Status Store::charge(const base::Context& ctx, const Delta& d, bool enforce) {
  if (d.account <= 0 || d.bytes == 0) return base::Ok();
  if (enforce && d.bytes > 0) return q_->ChargeWrite(ctx, d.account, d.bytes);
  return d.bytes > 0 ? q_->AddUsage(ctx, d.account, d.bytes) : q_->SubUsage(ctx, d.account, -d.bytes);
}

void Store::report(const Delta& d) {
  if (d.account <= 0 || d.bytes == 0) return;
  std::shared_ptr<UsageMetrics> m;
  {
    std::lock_guard lock(metrics_mu_);
    m = metrics_;
  }
  if (m) m->QuotaUsageDelta(d.account, d.bytes);
}

void Store::stampActor(const base::Context& ctx, int64_t node_id) {
  int64_t actor = quota::ActorFrom(ctx);
  if (actor <= 0) return;
  if (auto st = inner().SetNodeActor(ctx, node_id, actor); !st)
    base::DefaultLogger().Warn("quota: set node actor", {{"node", node_id}, {"err", st.error()}});
}

base::Result<model::Node> Store::CreateNode(const base::Context& ctx, const model::Node& node) {
  const int64_t owner = quota::OwnerFrom(ctx);
  const int64_t actor = quota::ActorFrom(ctx);
  model::Node n = node;
  if (owner > 0 || !n.OwnerID) n.OwnerID = person(owner);
  if (actor > 0 || !n.LastActorID) n.LastActorID = person(actor);
  if (quota::ExternalUploadFrom(ctx)) n.ExternalUpload = true;
  model::Node created;
  Delta d;
  TRY(inner().WithTx(ctx, [&](const base::Context& tx) -> base::Status {
    created = TRY(inner().CreateNode(tx, n));
    // Usage follows the node's final owner, whoever named it.
    if (created.Type == model::NodeTypeFile && created.OwnerID) d = {*created.OwnerID, created.Size};
    return charge(tx, d, owner > 0);
  }));
  report(d);
  return created;
}

base::Result<void> Store::UpdateNodeMeta(const base::Context& ctx, int64_t id, int64_t size, std::string_view mime,
                                         std::string_view etag, db::OptTime backend_mtime) {
  const int64_t owner = quota::OwnerFrom(ctx);
  const int64_t actor = quota::ActorFrom(ctx);
  Delta d;
  TRY(inner().WithTx(ctx, [&](const base::Context& tx) -> base::Status {
    auto before = inner().GetNode(tx, id);  // a read failure counts as no node
    TRY(inner().UpdateNodeMeta(tx, id, size, mime, etag, backend_mtime));
    if (!before || before->Type != model::NodeTypeFile) return base::Ok();
    // The writer of the new bytes is their author and the last actor; a
    // change found without a person leaves both empty. A node without a
    // last actor has no writer either, so there is nothing to clear then.
    const int64_t recorded = before->LastActorID.value_or(0);
    if (recorded > 0 || actor > 0) {
      if (auto st = inner().SetNodeWriter(tx, id, person(actor)); !st)
        base::DefaultLogger().Warn("quota: set node writer", {{"node", id}, {"err", st.error()}});
    }
    if (owner > 0 && !before->OwnerID) {
      // An unowned file changed by a person becomes theirs, whole.
      TRY(inner().SetNodeOwner(tx, id, owner));
      d = {owner, size};
    } else if (before->OwnerID) {
      d = {*before->OwnerID, size - before->Size};
    }
    return charge(tx, d, owner > 0);
  }));
  report(d);
  return base::Ok();
}

base::Result<void> Store::MoveNode(const base::Context& ctx, int64_t id, db::OptID new_parent_id,
                                   std::string_view name, std::string_view path, std::string_view path_hash) {
  TRY(inner().MoveNode(ctx, id, new_parent_id, name, path, path_hash));
  stampActor(ctx, id);
  return base::Ok();
}

base::Result<void> Store::RestoreNode(const base::Context& ctx, int64_t node_id) {
  TRY(inner().RestoreNode(ctx, node_id));
  stampActor(ctx, node_id);
  return base::Ok();
}

base::Result<void> Store::RestoreNodeAt(const base::Context& ctx, int64_t node_id, db::OptID parent_id,
                                        std::string_view path) {
  TRY(inner().RestoreNodeAt(ctx, node_id, parent_id, path));
  stampActor(ctx, node_id);
  return base::Ok();
}

namespace {

void stampDeletedBy(const base::Context& ctx, db::Store& s, int64_t node_id) {
  int64_t actor = quota::ActorFrom(ctx);
  if (actor <= 0) return;
  if (auto st = s.SetNodeDeletedBy(ctx, node_id, actor); !st)
    base::DefaultLogger().Warn("quota: set node deleted_by", {{"node", node_id}, {"err", st.error()}});
}

}  // namespace

base::Result<void> Store::SoftDeleteNode(const base::Context& ctx, int64_t id) {
  TRY(inner().SoftDeleteNode(ctx, id));
  stampDeletedBy(ctx, inner(), id);
  return base::Ok();
}

base::Result<int64_t> Store::SoftDeleteAndRetag(const base::Context& ctx, int64_t id, std::string_view trash_path,
                                                std::string_view trash_path_hash, std::string_view previous_path,
                                                db::OptID deleted_by) {
  if (!deleted_by) {
    if (int64_t actor = quota::ActorFrom(ctx); actor > 0) deleted_by = actor;
  }
  return inner().SoftDeleteAndRetag(ctx, id, trash_path, trash_path_hash, previous_path, deleted_by);
}

base::Result<void> Store::HardDeleteNode(const base::Context& ctx, int64_t id) {
  std::lock_guard lock(purging_[static_cast<uint64_t>(id) & 63]);
  Delta d;
  TRY(inner().WithTx(ctx, [&](const base::Context& tx) -> base::Status {
    auto node = inner().GetNode(tx, id);
    if (node && node->Type == model::NodeTypeFile) {
      auto owner = inner().GetNodeOwner(tx, id);
      if (owner && *owner) d = {**owner, -node->Size};
    }
    // The store releases what a folder's cascade removes; this node's own
    // bytes are released here.
    TRY(inner().HardDeleteNode(tx, id));
    return charge(tx, d, false);
  }));
  report(d);
  return base::Ok();
}

base::Result<db::IDMap<int64_t>> Store::HardDeleteNodes(const base::Context& ctx, const db::IDs& ids) {
  std::set<size_t> stripes;
  for (int64_t id : ids) stripes.insert(static_cast<uint64_t>(id) & 63);
  std::vector<std::unique_lock<std::mutex>> held;
  for (size_t s : stripes) held.emplace_back(purging_[s]);
  db::IDMap<int64_t> named;
  TRY(inner().WithTx(ctx, [&](const base::Context& tx) -> base::Status {
    named = TRY(inner().HardDeleteNodes(tx, ids));
    for (const auto& [owner, bytes] : named) TRY(charge(tx, {owner, -bytes}, false));
    return base::Ok();
  }));
  for (const auto& [owner, bytes] : named) report({owner, -bytes});
  return named;
}

}  // namespace tavmo::quotastore

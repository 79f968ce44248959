#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "backends/rowgate/rowgate.h"
#include "backends/storage/storage.h"
#include "base/log.h"
#include "base/strings.h"
#include "catalogue/db/not_found.h"
#include "catalogue/db/store.h"
#include "content/writepath/writepath.h"
#include "edge/apierr/apierr.h"
#include "files/ops/say.h"
#include "files/ops/service.h"
#include "kit/syspath/syspath.h"
#include "lib/http/recorder.h"
#include "lib/http/request.h"
#include "signin/audit/audit.h"
#include "signin/auth/user.h"
#include "httpapi/handlers/fm/mutations_kit.h"
#include "httpapi/handlers/fm/services.h"
#include "httpapi/handlers/fm/upload_kit.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/perm_guards.h"
#include "httpapi/handlers/kit/tenant_gates.h"
#include "httpapi/handlers/kit/write_gate.h"
#include "httpapi/handlers/trash/internal.h"

namespace tavmo::handlers::trash {

namespace {

constexpr int64_t kRestoreBodyLimit = 1 << 20;

struct restoreNodeReq {
  int64_t node_id = 0;
  std::vector<int64_t> node_ids;
};

// The body as a restoreNodeReq; nullopt when it is not one.
std::optional<restoreNodeReq> readRestoreReq(http::Request& r) {
  auto raw = http::ReadBody(r, kRestoreBodyLimit);
  if (!raw) return std::nullopt;
  auto j = nlohmann::json::parse(*raw, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  restoreNodeReq req;
  if (auto it = j.find("node_id"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer()) return std::nullopt;
    req.node_id = it->get<int64_t>();
  }
  if (auto it = j.find("node_ids"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& v : *it) {
      if (!v.is_number_integer()) return std::nullopt;
      req.node_ids.push_back(v.get<int64_t>());
    }
  }
  return req;
}

std::string lastSegment(std::string_view path) { return base::PathBase(base::TrimRight(path, "/")); }

// Ids grouped by storage: storages in the order first met.
struct storageGroups {
  std::vector<std::pair<int64_t, std::vector<std::string>>> groups;
  void add(int64_t storage, int64_t id) {
    for (auto& [s, ids] : groups) {
      if (s == storage) {
        ids.push_back(std::to_string(id));
        return;
      }
    }
    groups.push_back({storage, {std::to_string(id)}});
  }
};

}  // namespace

std::optional<model::Node> Trash::mayRestore(http::ResponseWriter& w, http::Request& r, int64_t node_id, bool& go) {
  go = false;
  const base::Context& ctx = r.Context();
  if (!kit::OwnsNode(w, r, Store.get(), node_id, "trash entry")) return std::nullopt;
  std::optional<model::Node> node;
  if (auto n = Store->GetNode(ctx, node_id)) node = std::move(*n);
  // A file that is not in the trash has nothing to restore: saying so
  // rather than answering a restore that changed nothing.
  if (node && (!node->DeletedAt || !syspath::InTrash(node->Path))) {
    trashNotFound(w);
    return std::nullopt;
  }
  const int64_t user = fm::CurrentUserID(ctx);
  auto [orig, usable] = tavmo::trash::OriginalPath(node ? &*node : nullptr);
  if (node && usable) {
    if (syspath::Hidden(orig) && !syspath::IsDraftOf(orig, user)) {
      trashNotFound(w);
      return std::nullopt;
    }
    if (kit::Gate(w, r, ACL.get(), node->StorageID, {kit::GateTarget(base::Trim(orig, "/"), syspath::VerbDraft).By(user)}))
      return std::nullopt;
  }
  if (auto root = filekit::CallerRoot(ctx)) {
    if (!node) {
      trashNotFound(w);
      return std::nullopt;
    }
    if (!usable || !root->Within(storageName(ctx, node->StorageID), orig)) {
      kit::WriteErrorText(w, 403, "path outside confined root");
      return std::nullopt;
    }
  }
  if (!ACL) {
    go = true;
    return node;
  }
  if (!node) {
    trashNotFound(w);
    return std::nullopt;
  }
  if (!usable) {
    kit::WriteErrorText(w, 403, "insufficient permission");
    return std::nullopt;
  }
  auto verdict = kit::ACLCanID(ctx, ACL.get(), Store.get(), node->StorageID, orig, "files.create");
  if (!verdict) {
    if (!verdict.WritePerm(r, w)) kit::WriteErrorText(w, 403, "insufficient permission");
    return std::nullopt;
  }
  go = true;
  return node;
}

base::Status Trash::restoreGated(const base::Context& hold_ctx, const base::Context& mctx,
                                 const std::optional<model::Node>& node, int64_t node_id) {
  rowgate::Release release;
  if (node) {
    auto fence = Service->RestoreFence(mctx, node->StorageID, node_id);
    auto held = rowgate::HoldCtx(hold_ctx, node->StorageID, fence);
    if (!held) return base::Fail(held.error());
    release = std::move(*held);
  }
  auto st = Service->Restore(mctx, node_id);
  if (release) release();
  return st;
}

void Trash::announceRestore(const base::Context& ctx, int64_t node_id) {
  auto node = Store->GetNode(ctx, node_id);
  if (!node) return;
  writepath::Syncer sync;
  sync.Store = Store;
  sync.Index = Index;
  std::vector<model::Node> back = sync.CollectSubtree(ctx, node->StorageID, *node);
  // The subtree goes back into the search index in one write.
  if (Index) {
    if (auto st = Index->IndexNodes(ctx, back); !st)
      base::DefaultLogger().Debug("trash: index restored rows", {{"node", node_id}, {"err", st.error()}});
  }
  for (const auto& n : back) fm::EnqueueAntivirusScan(ctx, &n);
  writepath::Announce(node->StorageID, base::PathDir(node->Path), "create", node->Name);
}

void Trash::auditRestored(const base::Context& ctx, const std::vector<model::Node>& nodes) {
  if (nodes.empty()) return;
  if (nodes.size() == 1) {
    audit::SetAuditTarget(ctx, std::to_string(nodes[0].ID), tavmo::trash::OriginalPath(&nodes[0]).first);
    return;
  }
  std::vector<std::string> paths;
  nlohmann::json ids = nlohmann::json::array();
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (i < 5) paths.push_back(tavmo::trash::OriginalPath(&nodes[i]).first);
    ids.push_back(nodes[i].ID);
  }
  std::string label = base::Join(paths, ", ");
  if (nodes.size() > 5) label += fmt::format(" (+{})", nodes.size() - 5);
  audit::SetAuditTarget(ctx, "", label);
  audit::AddAuditDetail(ctx, "node_ids", std::move(ids));
}

void Trash::Restore(http::ResponseWriter& w, http::Request& r) {
  if (!Service || !Store) {
    kit::WriteErrorText(w, 503, "trash unavailable");
    return;
  }
  auto req = readRestoreReq(r);
  if (!req) {
    kit::WriteBadJSON(w, r);
    return;
  }
  if (Ops && r.QueryValue("queued") == "1") {
    restoreQueued(w, r, req->node_ids.empty() && req->node_id > 0 ? std::vector<int64_t>{req->node_id}
                                                                   : std::move(req->node_ids));
    return;
  }
  if (!req->node_ids.empty()) {
    restoreBatch(w, r, req->node_ids);
    return;
  }
  if (req->node_id <= 0) {
    kit::WriteErrorText(w, 400, "missing node_id");
    return;
  }
  bool go = false;
  auto node = mayRestore(w, r, req->node_id, go);
  if (!go) return;
  const base::Context& ctx = r.Context();
  trashMutation mutation(ctx);
  const base::Context& mctx = mutation.ctx;
  auto st = restoreGated(ctx, mctx, node, req->node_id);
  if (st) {
    announceRestore(mctx, req->node_id);
    if (auto again = Store->GetNode(mctx, req->node_id))
      audit::SetAuditTarget(ctx, std::to_string(again->ID), again->Path);
    kit::WriteJSON(w, 200, nlohmann::ordered_json{{"ok", true}});
    return;
  }
  if (const auto* c = base::As<tavmo::trash::ConflictError>(st.error())) {
    std::string name = lastSegment(c->Path);
    kit::WriteError(w, r, 409, "name_taken", {{"name", name}}, {"code", "EXISTS", "name", name, "path", c->Path});
    return;
  }
  if (trashGone(st.error())) {
    trashNotFound(w);
    return;
  }
  kit::WriteErrorText(w, 500, st.error().message());
}

void Trash::restoreBatch(http::ResponseWriter& w, http::Request& r, const std::vector<int64_t>& ids) {
  if (static_cast<int64_t>(ids.size()) > kTrashBatchMax) {
    kit::WriteJSON(w, 400, nlohmann::ordered_json{{"error", fmt::format("at most {} entries per restore", kTrashBatchMax)},
                                             {"code", "TOO_MANY"},
                                             {"max", kTrashBatchMax}});
    return;
  }
  const base::Context& ctx = r.Context();
  trashMutation mutation(ctx);
  const base::Context& mctx = mutation.ctx;
  trashBatch out;
  std::set<int64_t> seen;
  std::vector<model::Node> restored;
  bool tried = false;
  for (int64_t id : ids) {
    if (!seen.insert(id).second) continue;
    if (id <= 0) {
      out.fail("not_found");
      continue;
    }
    http::ResponseRecorder judged;
    bool go = false;
    auto node = mayRestore(judged, r, id, go);
    if (!go) {
      out.fail(trashReasonOf(judged.code));
      continue;
    }
    if (!node) {
      out.fail("not_found");
      continue;
    }
    auto st = restoreGated(tried ? mctx : ctx, mctx, node, id);
    tried = true;
    if (st) {
      ++out.done;
      announceRestore(mctx, id);
      restored.push_back(*node);
    } else if (const auto* c = base::As<tavmo::trash::ConflictError>(st.error())) {
      std::string name = lastSegment(c->Path);
      out.taken.push_back(name);
      out.fail("exists", name);
    } else if (trashGone(st.error())) {
      out.fail("not_found");
    } else {
      base::DefaultLogger().Warn("trash: restore failed", {{"node", id}, {"err", st.error()}});
      out.fail("failed");
    }
  }
  auditRestored(ctx, restored);
  out.summary = ops::SayTrashBatch(trashLang(r), ops::KindRestore, false, out.done, out.failed, out.reason_code,
                                   out.reasonName);
  kit::WriteJSON(w, 200, nlohmann::ordered_json(out));
}

void Trash::restoreQueued(http::ResponseWriter& w, http::Request& r, std::vector<int64_t> ids) {
  if (ids.empty()) {
    kit::WriteErrorText(w, 400, "missing node_ids");
    return;
  }
  if (static_cast<int64_t>(ids.size()) > kTrashBatchMax) {
    kit::WriteError(w, r, 400, "too_many", {{"max", std::to_string(kTrashBatchMax)}},
               {"code", "TOO_MANY", "max", kTrashBatchMax});
    return;
  }
  const base::Context& ctx = r.Context();
  std::set<int64_t> seen;
  storageGroups groups;
  std::vector<model::Node> checked;
  for (int64_t id : ids) {
    if (!seen.insert(id).second) continue;
    if (id < 1) {
      kit::WriteErrorText(w, 400, "bad node id");
      return;
    }
    bool go = false;
    auto node = mayRestore(w, r, id, go);
    if (!go) return;
    if (!node) {
      trashNotFound(w);
      return;
    }
    groups.add(node->StorageID, id);
    checked.push_back(std::move(*node));
  }
  trashBatch out;
  out.queued = true;
  for (const auto& [storage, sources] : groups.groups) {
    auto op = Ops->SubmitTo(ctx, ops::KindRestore, storage, storage, sources, "");
    if (!op) {
      kit::WriteErrorText(w, 500, "restore: " + op.error().message());
      return;
    }
    out.ops.push_back(std::move(*op));
  }
  auditRestored(ctx, checked);
  out.done = static_cast<int64_t>(checked.size());
  out.summary = ops::SayTrashBatch(trashLang(r), ops::KindRestore, true, out.done, 0, "", "");
  kit::WriteJSON(w, 202, nlohmann::ordered_json(out));
}

base::Result<model::Node> Trash::queuedEntry(const base::Context& ctx, int64_t storage_id, int64_t node_id) {
  auto node = Store->GetNode(ctx, node_id);
  if (!node && !db::IsNotFound(node.error())) return base::Fail(node.error());
  if (!node || node->StorageID != storage_id)
    return base::Fail(apierr::New("not_in_trash", {}, base::Error("trash entry not found")));
  return std::move(*node);
}

base::Status Trash::RestoreNode(const base::Context& ctx, int64_t storage_id, int64_t node_id) {
  if (!Service || !Store) return base::Fail(tavmo::trash::ErrNotInitialised);
  TRY(queuedEntry(ctx, storage_id, node_id));
  auto st = Service->Restore(ctx, node_id);
  if (!st) {
    if (const auto* c = base::As<tavmo::trash::ConflictError>(st.error())) {
      std::string name = lastSegment(c->Path);
      return base::Fail(apierr::New("name_taken", {{"name", name}},
                                    base::Error("something already exists at this path: " + name)));
    }
    return st;
  }
  announceRestore(ctx, node_id);
  return base::Ok();
}

std::vector<std::string> Trash::RestoreFence(const base::Context& ctx, int64_t storage_id, int64_t node_id) {
  return Service ? Service->RestoreFence(ctx, storage_id, node_id) : std::vector<std::string>{};
}

base::Status Trash::PurgeNode(const base::Context& ctx, int64_t storage_id, int64_t node_id) {
  if (!Service || !Store) return base::Fail(tavmo::trash::ErrNotInitialised);
  // A row already gone is what a purge wanted.
  if (auto n = Store->GetNode(ctx, node_id); !n && db::IsNotFound(n.error())) return base::Ok();
  TRY(queuedEntry(ctx, storage_id, node_id));
  auto st = Service->PurgeOne(ctx, node_id);
  if (!st && db::IsNotFound(st.error())) return base::Ok();
  return st;
}

}  // namespace tavmo::handlers::trash

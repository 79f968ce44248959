#include "httpapi/handlers/versions/versions.h"

#include <algorithm>

#include "base/log.h"
#include "base/strings.h"
#include "catalogue/db/not_found.h"
#include "catalogue/db/store.h"
#include "catalogue/model/json.h"
#include "content/quota/quota.h"
#include "content/writehook/writehook.h"
#include "kit/syspath/syspath.h"
#include "lib/http/request.h"
#include "httpapi/handlers/filekit/guards.h"
#include "httpapi/handlers/filekit/paths.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/perm_guards.h"
#include "httpapi/handlers/kit/tenant_gates.h"
#include "httpapi/handlers/kit/uploads.h"
#include "httpapi/handlers/kit/write_gate.h"
#include "files/callerfs/files.h"
#include "files/callerfs/session.h"
#include "signin/principal/principal.h"

namespace tavmo::handlers::versions {

namespace {

constexpr int64_t kVersionsBodyLimit = 64 << 10;

// The path the node's bytes live at: its storage key, else its path.
std::string livePath(const model::Node& n) { return n.StorageKey.empty() ? n.Path : n.StorageKey; }

// The body's object; nullopt when it is not one.
std::optional<nlohmann::json> versionsBody(http::Request& r) {
  auto body = http::ReadBody(r, kVersionsBodyLimit);
  if (!body) return std::nullopt;
  auto j = nlohmann::json::parse(*body, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  return j;
}

// A member of a kind; false when present with another.
bool versionsInt(const nlohmann::json& j, const char* key, int64_t& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_number_integer()) return false;
  out = it->get<int64_t>();
  return true;
}

}  // namespace

void Versions::nameAuthors(const base::Context& ctx, std::vector<model::NodeVersion>& list) const {
  db::IDs ids;
  for (const auto& v : list)
    if (v.AuthorID && std::find(ids.begin(), ids.end(), *v.AuthorID) == ids.end()) ids.push_back(*v.AuthorID);
  if (ids.empty()) return;
  auto names = Store->GetUserDisplayNames(ctx, ids);
  if (!names) return;
  for (auto& v : list) {
    if (!v.AuthorID) continue;
    if (auto it = names->find(*v.AuthorID); it != names->end()) v.AuthorName = std::string(base::TrimSpace(it->second));
  }
}

std::optional<model::Node> Versions::authorizedNode(http::ResponseWriter& w, http::Request& r, int64_t node_id,
                                                    int level, std::string_view perm,
                                                    std::string_view not_found) const {
  const base::Context& ctx = r.Context();
  auto n = Store->GetNode(ctx, node_id);
  if (!n || n->DeletedAt) {
    kit::WriteErrorText(w, 404, not_found);
    return std::nullopt;
  }
  if (auto scope = kit::ConfinedScope(ctx); scope && !scope->CanAccessStorage(n->StorageID)) {
    kit::WriteErrorText(w, 404, not_found);
    return std::nullopt;
  }
  std::optional<model::Storage> st;
  if (auto got = Store->GetStorage(ctx, n->StorageID)) st = std::move(*got);
  const std::string live = livePath(*n);
  if (auto root = filekit::CallerRoot(ctx); root && (!st || !root->Within(st->Name, live))) {
    kit::WriteErrorText(w, 404, not_found);
    return std::nullopt;
  }
  if (!perm.empty()) {
    if (ACL) {
      auto verdict = kit::ACLCanID(ctx, ACL.get(), Store.get(), n->StorageID, kit::CleanRel(live), perm);
      if (!verdict) {
        if (!verdict.WritePerm(r, w)) kit::WriteErrorText(w, 403, "insufficient permission");
        return std::nullopt;
      }
    }
  } else {
    if (ACL && !filekit::ACLAllowID(ctx, ACL.get(), Store.get(), n->StorageID, kit::CleanRel(live), level)) {
      kit::WriteErrorText(w, 403, "insufficient permission");
      return std::nullopt;
    }
    if (level < kit::kLevelEditor) return std::move(*n);
  }
  if (st && filekit::RefuseUnavailableNode(w, r, Store.get(), &*st, &*n)) return std::nullopt;
  return std::move(*n);
}

void Versions::List(http::ResponseWriter& w, http::Request& r) {
  auto id = filekit::ParseID(r.QueryValue("node_id"));
  if (!id || *id <= 0) {
    kit::WriteErrorText(w, 400, "bad node_id");
    return;
  }
  auto node = authorizedNode(w, r, *id, kit::kLevelViewer, "", "not found");
  if (!node) return;
  auto list = Service->List(r.Context(), *id);
  if (!list) {
    kit::WriteErrorText(w, 500, list.error().message());
    return;
  }
  std::string storage_name;
  if (auto st = Store->GetStorage(r.Context(), node->StorageID)) storage_name = st->Name;
  nameAuthors(r.Context(), *list);
  nlohmann::ordered_json versions = nlohmann::ordered_json::array();
  for (const auto& v : *list) versions.push_back(v);
  kit::WriteJSON(w, 200,
            nlohmann::ordered_json{{"versions", std::move(versions)},
                                   {"node_id", *id},
                                   {"node",
                                    {{"id", node->ID},
                                     {"name", node->Name},
                                     {"path", node->Path},
                                     {"storage_id", node->StorageID},
                                     {"storage_name", storage_name}}}});
}

void Versions::Snapshot(http::ResponseWriter& w, http::Request& r) {
  auto body = versionsBody(r);
  int64_t node_id = 0;
  if (!body || !versionsInt(*body, "node_id", node_id)) {
    kit::WriteBadJSON(w, r);
    return;
  }
  if (node_id <= 0) {
    kit::WriteErrorText(w, 400, "missing fields");
    return;
  }
  if (!authorizedNode(w, r, node_id, kit::kLevelEditor, "files.modify", "not found")) return;
  auto v = Service->Snapshot(r.Context(), node_id);
  if (!v) {
    kit::WriteErrorText(w, 500, v.error().message());
    return;
  }
  nlohmann::ordered_json out{{"ok", true}};
  out["version"] = *v ? nlohmann::ordered_json(**v) : nlohmann::ordered_json();
  kit::WriteJSON(w, 200, out);
}

void Versions::Restore(http::ResponseWriter& w, http::Request& r) {
  const base::Context& ctx = r.Context();
  auto body = versionsBody(r);
  int64_t node_id = 0, version_id = 0;
  bool snapshot_current = false;
  if (!body || !versionsInt(*body, "node_id", node_id) || !versionsInt(*body, "version_id", version_id)) {
    kit::WriteBadJSON(w, r);
    return;
  }
  if (auto it = body->find("snapshot_current"); it != body->end() && !it->is_null()) {
    if (!it->is_boolean()) {
      kit::WriteBadJSON(w, r);
      return;
    }
    snapshot_current = it->get<bool>();
  }
  if (node_id <= 0 || version_id <= 0) {
    kit::WriteErrorText(w, 400, "missing fields");
    return;
  }
  auto node = authorizedNode(w, r, node_id, kit::kLevelViewer, "", "not found");
  if (!node) return;
  const std::string live = livePath(*node);
  if (kit::Gate(w, r, ACL.get(), node->StorageID, {kit::GateTarget(live, syspath::VerbWrite)})) return;
  if (!authorizedNode(w, r, node_id, kit::kLevelEditor, "files.modify", "not found")) return;
  // The restored bytes count against the file owner's quota as a write of
  // them would; a refusal changes nothing, not even the versions.
  auto wanted = versionOr404(w, ctx, version_id);
  if (!wanted) return;
  if (wanted->NodeID != node->ID) {
    kit::WriteErrorText(w, 404, "version not found");
    return;
  }
  if (!Layer) {
    kit::WriteErrorText(w, 503, "restoring versions is not available");
    return;
  }
  auto st = Store->GetStorage(ctx, node->StorageID);
  if (!st) {
    kit::WriteErrorText(w, 404, "not found");
    return;
  }
  // The restored bytes count against the file owner's quota (a file
  // nobody owns yet becomes the restoring person's), and the content they
  // replace is kept even inside the interval between versions, or it
  // would be gone for good; the file events tell which version came back.
  base::Context wctx = versioning::KeepingEvenThrottled(
      writehook::WithWriteMeta(ctx, {{"restored_version_id", version_id}}));
  // The restoring person stays the one who acted.
  if (node->OwnerID) wctx = quota::WithActor(quota::WithOwner(wctx, *node->OwnerID), quota::OwnerFrom(ctx));
  auto who = principal::FromRequest(wctx, Layer->ACL);
  if (!who) {
    kit::WriteErrorText(w, 404, "not found");
    return;
  }
  callerfs::SessionOptions so;
  so.Origin = "manager";
  so.Storage = st->Name;
  so.Parent = wctx;
  so.FinishStores = true;
  callerfs::Session fs(Layer, std::move(who), std::move(so));
  // Without a guard that keeps replaced files, a snapshot asked for is
  // taken here.
  if (snapshot_current && !writehook::Default().OverwriteGuarded()) {
    if (auto kept = Service->Snapshot(wctx, node_id); !kept) {
      kit::WriteSnapshotFailed(w, r, kept.error());
      return;
    }
  }
  // The caller's file system judges the restore as a write of the file
  // (the right to change it, the encryption policy, the quota for the net
  // growth), keeps what it replaces and writes the row, the index entry,
  // the thumbnail, the event and the announcement.
  callerfs::PutOptions o;
  o.Mime = node->Mime;
  o.Head = [&](const base::Context& c, size_t n) -> base::Result<std::string> {
    if (!Layer->Resolver) return base::Fail(base::Error("no storage resolver"));
    auto drv = TRY(Layer->Resolver(node->StorageID));
    auto head = TRY(callerfs::StoredHead(c, *drv, wanted->StorageKey, n));
    if (!head) return base::Fail(base::Error("the version's bytes are gone"));
    return std::move(*head);
  };
  auto stored = fs.files().Store(live, wanted->Size, o,
                                 [&](const base::Context& c, storage::Driver&, const std::string& rel) {
                                   return Service->PutBack(c, node->StorageID, *wanted, rel);
                                 });
  if (!stored) {
    const base::Error& err = stored.error();
    switch (callerfs::FaultOf(err)) {
      case callerfs::Fault::kQuota: return writeQuotaRefusal(w, r, err);
      case callerfs::Fault::kNotFound: return kit::WriteErrorText(w, 404, "not found");
      case callerfs::Fault::kDenied:
        if (base::Is(err, callerfs::ErrEncryptionRefused)) {
          return kit::WriteJSON(w, 403, nlohmann::ordered_json{{"error", err.message()}, {"code", "e2e_not_allowed"}});
        }
        return kit::WriteErrorText(w, 403, "insufficient permission");
      case callerfs::Fault::kUnavailable:
        if (base::Is(err, callerfs::ErrNotKept)) return kit::WriteSnapshotFailed(w, r, err);
        break;
      default: break;
    }
    kit::WriteErrorText(w, 500, err.message());
    return;
  }
  kit::WriteJSON(w, 200, nlohmann::ordered_json{{"ok", true}});
}

std::optional<model::NodeVersion> Versions::versionOr404(http::ResponseWriter& w, const base::Context& ctx,
                                                       int64_t version_id) const {
  auto v = Store->GetNodeVersion(ctx, version_id);
  if (v) return std::move(*v);
  if (db::IsNotFound(v.error()))
    kit::WriteErrorText(w, 404, "version not found");
  else
    kit::WriteErrorText(w, 500, v.error().message());
  return std::nullopt;
}

void Versions::writeQuotaRefusal(http::ResponseWriter& w, http::Request& r, const base::Error& err) const {
  if (quota::IsFileTooLarge(err)) {
    kit::WriteJSON(w, 413, nlohmann::ordered_json{{"code", "FILE_TOO_LARGE"}, {"error", err.message()}});
  } else if (base::Is(err, quota::kErrExceeded)) {
    base::DefaultLogger().Info("version restore refused: quota", {{"user", quota::OwnerFrom(r.Context())}});
    kit::WriteError(w, r, 413, "quota_exceeded", {}, {"code", "QUOTA_EXCEEDED"});
  } else {
    kit::WriteErrorText(w, 500, err.message());
  }
}

void Versions::HardDelete(http::ResponseWriter& w, http::Request& r) {
  auto id = filekit::ParseID(r.PathValue("id"));
  if (!id) {
    kit::WriteErrorText(w, 400, "bad id");
    return;
  }
  auto v = versionOr404(w, r.Context(), *id);
  if (!v) return;
  if (!authorizedNode(w, r, v->NodeID, kit::kLevelOwner, "files.purge", "version not found")) return;
  if (auto st = Service->HardDeleteVersion(r.Context(), *id); !st) {
    const std::string msg = st.error().message();
    if (db::IsNotFound(st.error()) || base::Contains(msg, "not found"))
      kit::WriteErrorText(w, 404, "version not found");
    else
      kit::WriteErrorText(w, 500, msg);
    return;
  }
  kit::WriteJSON(w, 200, nlohmann::ordered_json{{"ok", true}});
}

void RegisterVersions(routes::HandlerSet& set, std::shared_ptr<Versions> v) {
  set.Set("Versions.List", [v](http::ResponseWriter& w, http::Request& r) { v->List(w, r); });
  set.Set("Versions.Snapshot", [v](http::ResponseWriter& w, http::Request& r) { v->Snapshot(w, r); });
  set.Set("Versions.Restore", [v](http::ResponseWriter& w, http::Request& r) { v->Restore(w, r); });
  set.Set("Versions.HardDelete", [v](http::ResponseWriter& w, http::Request& r) { v->HardDelete(w, r); });
}

}  // namespace tavmo::handlers::versions

#include "httpapi/handlers/fm/mutations_kit.h"

#include <cstring>
#include <mutex>

#include <nlohmann/json.hpp>

#include "signin/auth/token_guards.h"
#include "signin/auth/user.h"
#include "base/log.h"
#include "base/strings.h"
#include "catalogue/db/store.h"
#include "httpapi/handlers/fm/listing_entries.h"
#include "httpapi/handlers/fm/manager.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/download_rules.h"
#include "httpapi/handlers/kit/perm_guards.h"
#include "httpapi/handlers/kit/lang.h"
#include "httpapi/handlers/fm/manager_guards.h"
#include "kit/leafname/leafname.h"
#include "lib/http/request.h"
#include "files/callerfs/freename.h"
#include "files/ops/service.h"
#include "kit/pathkey/pathkey.h"
#include "edge/srvtext/srvtext.h"
#include "kit/syspath/syspath.h"
#include "files/callerfs/reach.h"

namespace tavmo::handlers::fm {

namespace {

class mutationsOps final : public OpsService {
 public:
  explicit mutationsOps(std::shared_ptr<ops::Service> svc) : svc_(std::move(svc)) {}
  base::Result<ops::Op> SubmitTo(const base::Context& ctx, std::string_view kind, int64_t storage,
                                 int64_t dest_storage, const std::vector<std::string>& sources,
                                 std::string_view dest) override {
    return svc_->SubmitTo(ctx, kind, storage, dest_storage, sources, dest);
  }

 private:
  std::shared_ptr<ops::Service> svc_;
};

// Bodies of write actions hold paths and names, never file contents.
constexpr int64_t kMutationBodyLimit = 4 << 20;

}  // namespace

// ---- request bodies --------------------------------------------------------------

std::optional<nlohmann::json> readMutationBody(http::ResponseWriter& w, http::Request& r) {
  auto raw = http::ReadBody(r, kMutationBodyLimit);
  if (!raw && base::Is(raw.error(), http::kErrBodyTooLarge)) {
    kit::WriteErrorText(w, 413, "request body too large");
    return std::nullopt;
  }
  if (raw) {
    auto j = nlohmann::json::parse(*raw, nullptr, false);
    if (!j.is_discarded() && j.is_object()) return j;
  }
  kit::WriteBadJSON(w, r);
  return std::nullopt;
}

std::optional<std::string> mutationText(const nlohmann::json& body, std::string_view key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::string();
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::vector<std::string>> mutationPaths(const nlohmann::json& body, std::string_view key) {
  std::vector<std::string> out;
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return out;
  if (!it->is_array()) return std::nullopt;
  for (const auto& holder : *it) {
    if (!holder.is_object()) return std::nullopt;
    auto p = mutationText(holder, "path");
    if (!p) return std::nullopt;
    out.push_back(std::move(*p));
  }
  return out;
}

std::shared_ptr<OpsService> OpsOver(std::shared_ptr<ops::Service> svc) {
  if (!svc) return nullptr;
  return std::make_shared<mutationsOps>(std::move(svc));
}

namespace {

class kitDownloadLift final : public DownloadLift {
 public:
  kitDownloadLift(std::shared_ptr<kit::ACLResolver> acl, std::shared_ptr<db::Store> store, kit::StorageResolverFunc drivers)
      : acl_(std::move(acl)), store_(std::move(store)), drivers_(std::move(drivers)) {}
  bool Refuse(http::ResponseWriter& w, const http::Request& r, int64_t from_storage, std::string_view from,
              int64_t to_storage, std::string_view to) override {
    return kit::RefuseDownloadLift(w, r, acl_.get(), store_.get(), drivers_, from_storage, from, to_storage, to);
  }

 private:
  std::shared_ptr<kit::ACLResolver> acl_;
  std::shared_ptr<db::Store> store_;
  kit::StorageResolverFunc drivers_;
};

}  // namespace

std::shared_ptr<DownloadLift> NewDownloadLift(std::shared_ptr<kit::ACLResolver> acl, std::shared_ptr<db::Store> store,
                                              kit::StorageResolverFunc drivers) {
  return std::make_shared<kitDownloadLift>(std::move(acl), std::move(store), std::move(drivers));
}

// ---- Manager: the write kit -------------------------------------------------------

std::optional<Manager::adapterDir> Manager::resolveAdapterDir(http::ResponseWriter& w, http::Request& r,
                                                              std::string_view target,
                                                              std::string_view perm_key) const {
  const base::Context& ctx = r.Context();
  std::string mapped = confinedPath(ctx, target);
  auto enabled = callerfs::TenantStorages(ctx, *Store);
  if (!enabled) {
    kit::WriteErrorText(w, 500, enabled.error().message());
    return std::nullopt;
  }
  adapterDir out;
  // Only storages the caller may see are named in the answer.
  for (const auto& st : *enabled) {
    if (ACL) {
      auto set = ACL->LoadSet(ctx, auth::UserFrom(ctx), st);
      if (!set || !*set || (*set)->User() == nullptr) continue;
      if ((*set)->User()->Role != "admin" && st.RBACEnabled && !(*set)->HasGrants()) continue;
    }
    out.names.push_back(st.Name);
  }
  auto [name, folder] = SplitAdapterPath(mapped);
  const model::Storage* found = nullptr;
  if (name.empty()) {
    if (enabled->empty()) {
      kit::WriteErrorText(w, 404, "no storages configured");
      return std::nullopt;
    }
    found = &enabled->front();
  } else {
    for (const auto& st : *enabled)
      if (st.Name == name) {
        found = &st;
        break;
      }
    if (found == nullptr) {
      kit::WriteErrorText(w, 404, "unknown adapter: " + name);
      return std::nullopt;
    }
  }
  if (kit::PathHasDotDot(folder)) {
    kit::WriteErrorText(w, 400, "bad path");
    return std::nullopt;
  }
  if (!RootAllowsIn(ctx, found, folder)) {
    refuseOutsideRoot(w, &r);
    return std::nullopt;
  }
  if (!perm_key.empty()) {
    if (!require(w, r, *found, folder, perm_key, "insufficient permission")) return std::nullopt;
  } else {
    if (refuseUnavailable(w, r, Store.get(), found, folder)) return std::nullopt;
    if (!allowed(ctx, found, folder, kit::kLevelEditor)) {
      kit::WriteErrorText(w, 403, "insufficient permission");
      return std::nullopt;
    }
  }
  out.storage = *found;
  out.folder = std::string(base::Trim(folder, "/"));
  return out;
}

base::Result<std::optional<int64_t>> Manager::lookupDirID(const base::Context& ctx, int64_t storage_id,
                                                          std::string_view folder) const {
  if (base::Trim(folder, "/").empty()) return std::optional<int64_t>();
  auto row = Store->GetNodeByPath(ctx, storage_id, pathkey::Hash(storage_id, kit::NormalizeDBPath(folder)));
  if (row && !row->DeletedAt) return std::optional<int64_t>(row->ID);
  return walkDirID(ctx, storage_id, folder);
}

base::Result<std::optional<int64_t>> Manager::walkDirID(const base::Context& ctx, int64_t storage_id,
                                                        std::string_view folder) const {
  auto dir = resolveDirNode(ctx, *Store, storage_id, folder);
  if (!dir) return base::Fail(dir.error());
  if (!*dir) return std::optional<int64_t>();
  return std::optional<int64_t>((*dir)->ID);
}

base::Result<std::optional<int64_t>> Manager::ensureDirChain(const base::Context& ctx, int64_t storage_id,
                                                             std::string_view folder) const {
  std::string normal = kit::NormalizeDBPath(folder);
  std::optional<int64_t> cur;
  std::string sofar;
  for (const auto& seg : base::Split(base::Trim(normal, "/"), "/")) {
    if (seg.empty()) continue;
    sofar += "/" + seg;
    std::string hash = pathkey::Hash(storage_id, sofar);
    auto row = Store->GetNodeByPath(ctx, storage_id, hash);
    if (row && !row->DeletedAt) {
      cur = row->ID;
      continue;
    }
    model::Node n = newFolderRow(storage_id, cur, seg, sofar);
    auto made = Store->CreateNode(ctx, n);
    if (!made) {
      // Another request may have made it in between.
      auto again = Store->GetNodeByPath(ctx, storage_id, hash);
      if (!again || again->DeletedAt) return base::Fail(made.error());
      cur = again->ID;
      continue;
    }
    indexNode(ctx, &*made);
    cur = made->ID;
  }
  return cur;
}

model::Node Manager::newFolderRow(int64_t storage_id, std::optional<int64_t> parent, std::string_view name,
                                  std::string_view normal) {
  model::Node n;
  n.StorageID = storage_id;
  n.ParentID = parent;
  n.Name = std::string(name);
  n.Path = std::string(normal);
  n.StorageKey = std::string(normal);
  n.PathHash = pathkey::Hash(storage_id, normal);
  n.Type = model::NodeType(model::NodeTypeDir);
  n.SyncState = model::SyncState(model::SyncStateSynced);
  return n;
}

void Manager::writeListing(http::ResponseWriter& w, http::Request& r, const adapterDir& dir, std::string_view folder) {
  vfIndex(w, r, dir.storage, std::string(base::Trim(folder, "/")), dir.names, {}, false);
}

// ---- Manager: POST /api/files/manager -------------------------------------------

namespace {

struct mutationsAction {
  std::string_view name;
  void (Manager::*op)(http::ResponseWriter&, http::Request&);
};

// One row per action that is offered.
const mutationsAction kMutationsActions[] = {
    {"allowed", &Manager::vfAllowed},
    {"newfolder", &Manager::vfNewFolder},
    {"newfile", &Manager::vfNewFile},
    {"rename", &Manager::vfRename},
    {"move", &Manager::vfMove},
    {"delete", &Manager::vfDelete},
    {"upload", &Manager::vfUpload},
};

std::string_view mutationsVerb(std::string_view action) {
  if (action == "delete") return "delete";
  if (action == "allowed") return "read";
  return "write";
}

}  // namespace

void Manager::Mutate(http::ResponseWriter& w, http::Request& r) {
  if (!StorageResolver) {
    kit::WriteErrorText(w, 503, "no storage resolver");
    return;
  }
  auto q = r.Query();
  std::string action = q.Get("action");
  if (action.empty()) action = q.Get("q");
  if (action.empty()) {
    kit::WriteErrorText(w, 400, "missing action");
    return;
  }
  if (!auth::AllowVerb(w, r, mutationsVerb(action))) return;
  for (const auto& a : kMutationsActions) {
    if (a.name == action) {
      (this->*a.op)(w, r);
      return;
    }
  }
  kit::WriteErrorText(w, 501, "action not implemented: " + action);
}

bool badItemPath(std::string_view path) {
  return path.empty() || kit::PathHasDotDot(path) || path.find('\0') != std::string_view::npos;
}

}  // namespace tavmo::handlers::fm

#include "httpapi/handlers/filekit/guards.h"

#include <atomic>
#include <mutex>
#include <shared_mutex>

#include <nlohmann/json.hpp>

#include "edge/apierr/apierr.h"
#include "signin/auth/user.h"
#include "base/strings.h"
#include "catalogue/db/store.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/lang.h"
#include "edge/srvtext/srvtext.h"

namespace tavmo::handlers::filekit {

namespace {

inline const base::ValueKey<ConfineRoot> kGuardsRootKey{"handlers.confine_root"};

std::shared_mutex guardsHookMu;
CallerRootFunc guardsRootSource;
ConfineBodyFunc guardsConfineBody;

std::string guardsStoragePath(std::string_view storage_name, std::string_view inner) {
  return std::string(storage_name) + "://" + std::string(base::Trim(inner, "/"));
}

// Containment of a cleaned path in a root folder.
bool guardsInFolder(std::string_view root_rel, std::string_view p) {
  if (root_rel.empty()) return true;
  if (p == root_rel) return true;
  return p.size() > root_rel.size() && p.substr(0, root_rel.size()) == root_rel && p[root_rel.size()] == '/';
}

}  // namespace

bool ConfineRoot::Within(std::string_view storage_name, std::string_view path) const {
  if (Nothing || storage_name.empty() || storage_name != Adapter) return false;
  std::string root = kit::CleanRel(Rel);
  if (!guardsInFolder(root, kit::CleanRel(path))) return false;
  if (path.find('\\') == std::string_view::npos) return true;
  return guardsInFolder(root, kit::CleanRel(base::ReplaceAll(path, "\\", "/")));
}

base::Context WithConfineRoot(const base::Context& ctx, ConfineRoot root) {
  return base::WithValue(ctx, kGuardsRootKey, std::move(root));
}

std::optional<ConfineRoot> RootFromContext(const base::Context& ctx) {
  if (const auto* r = base::Value(ctx, kGuardsRootKey)) return *r;
  return std::nullopt;
}

// ---- availability -------------------------------------------------------------

std::string EntryUnavailableError::Error() const {
  return path + " is unavailable: the storage could not say whether it still exists (" + reason +
         "); nothing can be done with it, or with anything inside it, until the storage answers for it again "
         "(ENTRY_UNAVAILABLE)";
}

base::Error EntryUnavailableError::AsError() const {
  return base::Error(Error()).WithSentinel(kErrEntryUnavailable).WithPayload(*this);
}

std::optional<EntryUnavailableError> UnavailableIn(const base::Context& ctx, db::NodesStore* store,
                                                   const model::Storage* st, std::string_view path) {
  if (store == nullptr || st == nullptr) return std::nullopt;
  auto hit = store->UnavailableAt(ctx, st->ID, path);
  if (!hit || !hit->has_value()) return std::nullopt;
  return EntryUnavailableError{guardsStoragePath(st->Name, (*hit)->Path), (*hit)->Reason};
}

namespace {
void guardsAnswerUnavailable(http::ResponseWriter& w, const http::Request& r, const EntryUnavailableError& e) {
  kit::WriteError(w, r, 409, "entry_unavailable", {},
             {"code", "ENTRY_UNAVAILABLE", "path", e.path, "reason", e.reason});
}
}  // namespace

bool refuseUnavailable(http::ResponseWriter& w, const http::Request& r, db::NodesStore* store,
                       const model::Storage* st, std::string_view path) {
  auto e = UnavailableIn(r.Context(), store, st, path);
  if (!e) return false;
  guardsAnswerUnavailable(w, r, *e);
  return true;
}

bool RefuseUnavailableID(http::ResponseWriter& w, const http::Request& r, db::Store* store, int64_t storage_id,
                         std::string_view path) {
  if (store == nullptr) return false;
  auto st = store->GetStorage(r.Context(), storage_id);
  if (!st) return false;
  return refuseUnavailable(w, r, store, &*st, path);
}

bool RefuseUnavailableNode(http::ResponseWriter& w, const http::Request& r, db::NodesStore* store,
                           const model::Storage* st, const model::Node* node) {
  if (node == nullptr || st == nullptr) return false;
  if (node->Unavailable) {
    guardsAnswerUnavailable(w, r, {guardsStoragePath(st->Name, node->Path), node->UnavailableReason});
    return true;
  }
  return refuseUnavailable(w, r, store, st, node->Path);
}

bool LinkTargetUnavailable(const base::Context& ctx, db::NodesStore* store, int64_t storage_id,
                           std::string_view path) {
  if (store == nullptr) return false;
  auto hit = store->UnavailableAt(ctx, storage_id, path);
  return hit && hit->has_value();
}

// ---- access ---------------------------------------------------------------------

bool ACLByName::allow(std::string_view storage_name, std::string_view path, int level) {
  if (resolver == nullptr) return false;
  auto it = sets.find(storage_name);
  if (it == sets.end()) {
    kit::SetPtr set;
    if (store != nullptr) {
      if (auto st = store->GetStorageByName(ctx, storage_name)) {
        if (auto s = resolver->LoadSet(ctx, auth::UserFrom(ctx), *st)) set = *s;
      }
    }
    it = sets.emplace(std::string(storage_name), set).first;
  }
  return it->second && it->second->Effective(path) >= level;
}

bool ACLAllowID(const base::Context& ctx, kit::ACLResolver* resolver, db::Store* store, int64_t storage_id,
                std::string_view path, int level) {
  // No resolver, no answer: refused.
  if (resolver == nullptr || store == nullptr) return false;
  auto st = store->GetStorage(ctx, storage_id);
  if (!st) return false;
  auto set = resolver->LoadSet(ctx, auth::UserFrom(ctx), *st);
  if (!set || !*set) return false;
  return (*set)->Effective(path) >= level;
}

bool aclAllowForPlugin(const base::Context& ctx, kit::ACLResolver* resolver, db::Store* store, int64_t storage_id,
                       std::string_view path, int level, int64_t plugin_id) {
  return ACLAllowForPluginAs(ctx, resolver, store, auth::UserFrom(ctx), storage_id, path, level, plugin_id);
}

bool ACLAllowForPluginAs(const base::Context& ctx, kit::ACLResolver* resolver, db::Store* store, const model::User* user,
                         int64_t storage_id, std::string_view path, int level, int64_t plugin_id) {
  // No resolver, no answer: refused.
  if (resolver == nullptr || store == nullptr) return false;
  auto st = store->GetStorage(ctx, storage_id);
  if (!st) return false;
  auto loaded = resolver->LoadSet(ctx, user, *st);
  if (!loaded || !*loaded) return false;
  const kit::AccessSet& set = **loaded;
  if (set.Effective(path) >= level) return true;
  if (!set.HasLocks()) return false;
  auto lock = set.Lock(kit::CleanRel(path));
  if (!lock || lock->PluginID != plugin_id) return false;
  if (set.User() != nullptr) return set.EffectiveIgnoringLocks(path) >= level;
  return level <= 0;
}

// ---- confinement ------------------------------------------------------------------

void setCallerRootSource(CallerRootFunc f) {
  std::unique_lock lk(guardsHookMu);
  guardsRootSource = std::move(f);
}

std::optional<ConfineRoot> CallerRoot(const base::Context& ctx) {
  CallerRootFunc f;
  {
    std::shared_lock lk(guardsHookMu);
    f = guardsRootSource;
  }
  return f ? f(ctx) : RootFromContext(ctx);
}

bool RootAllows(const base::Context& ctx, db::StoragesStore* store, int64_t storage_id, std::string_view path) {
  auto root = CallerRoot(ctx);
  if (!root) return true;
  return root->Within(RootStorageName(ctx, store, storage_id), path);
}

bool rootAllowsNamed(const base::Context& ctx, std::string_view storage_name, std::string_view path) {
  auto root = CallerRoot(ctx);
  return !root || root->Within(storage_name, path);
}

bool RootAllowsIn(const base::Context& ctx, const model::Storage* st, std::string_view path) {
  auto root = CallerRoot(ctx);
  if (!root) return true;
  if (st == nullptr) return false;
  return root->Within(st->Name, path);
}

void refuseOutsideRoot(http::ResponseWriter& w, const http::Request* r) {
  if (r != nullptr) {
    kit::WriteErrorSaid(w, *r, 403, "permission_denied", "outside_root");
    return;
  }
  kit::WriteJSON(w, 403, nlohmann::json{{"error", "permission_denied"},
                                   {"message", srvtext::Text(srvtext::Pick({}), "server.error.outside_root")}});
}

std::string confinedPath(const base::Context& ctx, std::string_view client_path) {
  auto root = CallerRoot(ctx);
  if (!root) return std::string(client_path);
  auto cut = client_path.find("://");
  std::string storage = cut == std::string_view::npos ? std::string() : std::string(client_path.substr(0, cut));
  std::string raw(cut == std::string_view::npos ? client_path : client_path.substr(cut + 3));
  if (storage.empty()) storage = root->Adapter;
  std::string path = kit::CleanRel(raw);
  if (path.empty()) {
    path = kit::CleanRel(root->Rel);
    raw = path;
  }
  if (!root->Within(storage, raw)) return std::string(client_path);
  return storage + "://" + path;
}

std::string RootStorageName(const base::Context& ctx, db::StoragesStore* store, int64_t storage_id) {
  if (store == nullptr) return {};
  auto st = store->GetStorage(ctx, storage_id);
  return st ? st->Name : std::string();
}

std::vector<model::Node> ConfineNodesToRoot(const base::Context& ctx, db::StoragesStore* store,
                                            std::vector<model::Node> nodes) {
  auto root = CallerRoot(ctx);
  if (!root) return nodes;
  std::map<int64_t, std::string> names;
  std::vector<model::Node> out;
  for (auto& n : nodes) {
    auto it = names.find(n.StorageID);
    if (it == names.end()) it = names.emplace(n.StorageID, RootStorageName(ctx, store, n.StorageID)).first;
    if (root->Within(it->second, n.Path)) out.push_back(std::move(n));
  }
  return out;
}

bool RootNodeAllowed(http::ResponseWriter& w, const http::Request& r, db::Store* store, int64_t node_id) {
  auto root = CallerRoot(r.Context());
  if (!root) return true;
  if (store != nullptr) {
    if (auto n = store->GetNode(r.Context(), node_id)) {
      if (root->Within(RootStorageName(r.Context(), store, n->StorageID), n->Path)) return true;
    }
  }
  kit::WriteErrorText(w, 404, "node not found");
  return false;
}

void setConfineBody(ConfineBodyFunc f) {
  std::unique_lock lk(guardsHookMu);
  guardsConfineBody = std::move(f);
}

std::pair<std::string, bool> ConfinedBody(http::ResponseWriter& w, http::Request& r, int64_t limit) {
  auto read = http::ReadBody(r, limit);
  if (!read) {
    if (base::Is(read.error(), http::kErrBodyTooLarge))
      kit::WriteErrorText(w, 413, "request body too large");
    else
      kit::WriteBadJSON(w, r);
    return {{}, false};
  }
  std::string body = std::move(*read);
  auto root = CallerRoot(r.Context());
  if (!root) return {std::move(body), true};
  ConfineBodyFunc f;
  {
    std::shared_lock lk(guardsHookMu);
    f = guardsConfineBody;
  }
  // Without the rewriter a confined caller's paths cannot be checked.
  if (!f) {
    kit::WriteErrorText(w, 403, "path outside confined root");
    return {{}, false};
  }
  auto out = f(*root, body);
  if (!out) {
    const std::string& msg = out.error().message();
    int status = msg == "request body too large" ? 413 : msg == "bad json" ? 400 : 403;
    kit::WriteErrorText(w, status, msg);
    return {{}, false};
  }
  return {std::move(*out), true};
}


}  // namespace tavmo::handlers::filekit

#include "httpapi/handlers/fm/manager.h"

#include <thread>

#include <nlohmann/json.hpp>

#include "signin/auth/user.h"
#include "base/log.h"
#include "base/strings.h"
#include "catalogue/db/store.h"
#include "httpapi/handlers/fm/listing_entries.h"
#include "httpapi/handlers/fm/listing_marks.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/fm/manager_guards.h"
#include "catalogue/listorder/listorder.h"
#include "content/e2e/e2e.h"
#include "content/thumb/note.h"
#include "kit/syspath/syspath.h"
#include "files/callerfs/reach.h"

namespace tavmo::handlers::fm {

nlohmann::json figuresJSON(const Figures& f) {
  nlohmann::ordered_json o{{"total", f.Total}, {"used", f.Used}, {"free", f.Free}, {"known", f.Known}};
  return nlohmann::json(o);
}

nlohmann::ordered_json storageInfoJSON(const storageInfo& s) {
  nlohmann::ordered_json o{{"name", s.name}, {"read_only", s.read_only}};
  if (s.coverage) o["coverage"] = nlohmann::ordered_json(*s.coverage);
  if (s.sort_order) o["sort_order"] = *s.sort_order;
  if (!s.perm.empty()) o["perm"] = s.perm;
  return o;
}

std::string permString(const kit::AccessSet* set, std::string_view path) {
  if (set == nullptr) return {};
  return kit::RightsName(set->Effective(kit::CleanRel(path)));
}

// ---- shared operations ------------------------------------------------------------

base::Result<kit::SetPtr> Manager::aclSet(const base::Context& ctx, const model::Storage& st) const {
  if (!ACL) return kit::SetPtr();
  return ACL->LoadSet(ctx, auth::UserFrom(ctx), st);
}

base::Result<kit::SetPtr> Manager::aclSetByID(const base::Context& ctx, int64_t storage_id) const {
  if (!ACL) return kit::SetPtr();
  auto st = Store->GetStorage(ctx, storage_id);
  if (!st) return base::Fail(st.error());
  return ACL->LoadSet(ctx, auth::UserFrom(ctx), *st);
}

bool Manager::allowed(const base::Context& ctx, const model::Storage* st, std::string_view path, int level) const {
  if (!RootAllowsIn(ctx, st, path)) return false;
  if (!ACL) return true;
  if (st == nullptr) return false;
  auto set = ACL->LoadSet(ctx, auth::UserFrom(ctx), *st);
  return set && *set && (*set)->Effective(kit::CleanRel(path)) >= level;
}

bool Manager::allowedByID(const base::Context& ctx, int64_t storage_id, std::string_view path, int level) const {
  if (!ACL) return true;
  auto st = Store->GetStorage(ctx, storage_id);
  if (!st) return false;
  auto set = ACL->LoadSet(ctx, auth::UserFrom(ctx), *st);
  return set && *set && (*set)->Effective(kit::CleanRel(path)) >= level;
}

bool Manager::require(http::ResponseWriter& w, const http::Request& r, const model::Storage& st,
                      std::string_view path, std::string_view perm_key, std::string_view message) const {
  if (!RootAllowsIn(r.Context(), &st, path)) {
    refuseOutsideRoot(w, &r);
    return false;
  }
  if (refuseUnavailable(w, r, Store.get(), &st, path)) return false;
  if (!ACL) return true;
  auto set = ACL->LoadSet(r.Context(), auth::UserFrom(r.Context()), st);
  if (set && *set) return kit::RequireCan(w, r, set->get(), kit::CleanRel(path), perm_key, message);
  kit::WriteErrorText(w, 403, message);
  return false;
}

base::Status Manager::checkQuota(const base::Context& ctx, int64_t new_size, int64_t old_size) const {
  return kit::CheckWriteQuota(ctx, Quota.get(), new_size, old_size, GuardRefused);
}

void Manager::indexNode(const base::Context& ctx, const model::Node* node) const {
  if (Index && node != nullptr) (void)Index->IndexNodes(ctx, {*node});
}

void DispatchThumb(const std::shared_ptr<thumb::Pipeline>& pipeline, const model::Node* node) {
  if (!pipeline || node == nullptr) return;
  std::thread([pipeline, copy = *node] {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), base::seconds(90));
    (void)pipeline->GenerateThumb(ctx, copy);
    cancel();
  }).detach();
}

std::optional<nlohmann::json> Manager::coverageOf(const base::Context& ctx, const model::Storage& st) const {
  if (Lazy) return Lazy->CatalogueCoverage(ctx, st);
  if (st.LastSyncAt || st.SyncMode == model::SyncModeLazy) return std::nullopt;
  return nlohmann::json{{"complete", false}, {"reason", "first_scan"}};
}

base::Result<std::optional<model::Node>> resolveDirNode(const base::Context& ctx, db::NodesStore& store,
                                                        int64_t storage_id, std::string_view folder) {
  std::string_view f = base::Trim(folder, "/");
  std::optional<model::Node> cur;
  if (f.empty()) return cur;
  for (const auto& seg : base::Split(f, "/")) {
    if (seg.empty()) continue;
    auto kids = store.ListNodesByParent(ctx, storage_id, cur ? db::OptID(cur->ID) : std::nullopt);
    if (!kids) return base::Fail(kids.error());
    bool found = false;
    for (auto& k : *kids) {
      if (k.Name == seg && k.Type == model::NodeTypeDir) {
        cur = std::move(k);
        found = true;
        break;
      }
    }
    if (!found) return base::Fail(base::Error("directory not found: " + seg));
  }
  return cur;
}

// ---- GET /api/files/manager ------------------------------------------------------------

void Manager::List(http::ResponseWriter& w, http::Request& r) {
  auto q = r.Query();
  std::string action = q.Get("action");
  if (action.empty()) action = q.Get("q");
  if (action.empty()) {
    listByIDs(w, r);
    return;
  }
  listVuefinder(w, r, action);
}

void Manager::listVuefinder(http::ResponseWriter& w, http::Request& r, const std::string& action) {
  const base::Context& ctx = r.Context();
  std::string path = confinedPath(ctx, r.QueryValue("path"));
  auto enabled = callerfs::TenantStorages(ctx, *Store);
  if (!enabled) {
    kit::WriteErrorText(w, 500, enabled.error().message());
    return;
  }
  std::vector<model::Storage> visible;
  std::vector<std::string> names;
  std::vector<storageInfo> infos;
  for (const auto& st : *enabled) {
    std::string perm;
    if (ACL) {
      auto set = ACL->LoadSet(ctx, auth::UserFrom(ctx), st);
      if (!set) {
        kit::WriteErrorText(w, 500, set.error().message());
        return;
      }
      const kit::AccessSet* s = set->get();
      if (s == nullptr || s->User() == nullptr) continue;
      if (s->User()->Role != "admin" && st.RBACEnabled && !s->HasGrants()) continue;
      perm = kit::RightsName(s->Effective(""));
    }
    visible.push_back(st);
    names.push_back(st.Name);
    std::shared_ptr<const nlohmann::json> coverage;
    if (auto c = coverageOf(ctx, st)) coverage = std::make_shared<const nlohmann::json>(std::move(*c));
    infos.push_back({st.Name, st.ReadOnly, std::move(coverage), st.SortOrder, perm});
  }

  auto [adapter, folder] = SplitAdapterPath(path);
  if (kit::PathHasDotDot(folder)) {
    kit::WriteErrorText(w, 400, "bad path");
    return;
  }
  const auto* user = auth::UserFrom(ctx);
  if (syspath::SealedFor(folder, user != nullptr ? user->ID : 0)) {
    kit::WriteErrorText(w, 404, "not found");
    return;
  }
  if (adapter.empty()) {
    if (action == "space") {
      Figures f = Space ? Space->Root(ctx, visible) : Figures{};
      kit::WriteJSON(w, 200, figuresJSON(f));
      return;
    }
    if (visible.empty()) {
      kit::WriteJSON(w, 200,
                nlohmann::json{{"adapter", ""}, {"storages", nlohmann::json::array()},
                               {"storage_info", nlohmann::json::array()}, {"dirname", ""}, {"read_only", false},
                               {"files", nlohmann::json::array()}});
      return;
    }
    adapter = visible.front().Name;
  }
  const model::Storage* st = nullptr;
  for (const auto& v : visible)
    if (v.Name == adapter) st = &v;
  if (st == nullptr) {
    kit::WriteErrorText(w, 404, "unknown adapter: " + adapter);
    return;
  }
  if (!RootAllowsIn(ctx, st, folder)) {
    refuseOutsideRoot(w, &r);
    return;
  }
  if (refuseUnavailable(w, r, Store.get(), st, folder)) return;

  if (action == "index" || action == "subfolders") {
    vfIndex(w, r, *st, folder, names, infos, action == "subfolders");
  } else if (action == "space") {
    Figures f = Space ? Space->Storage(ctx, *st, folder) : Figures{};
    kit::WriteJSON(w, 200, figuresJSON(f));
  } else if (action == "preview" || action == "download") {
    streamBody(w, r, *st, folder, action == "download", false);
  } else if (action == "search") {
    std::string filter = r.QueryValue("filter");
    if (filter.empty()) filter = r.QueryValue("q_filter");
    vfSearch(w, r, *st, folder, filter, names, infos);
  } else if (action == "changes") {
    vfChanges(w, r, *st, folder);
  } else {
    kit::WriteErrorText(w, 501, "action not implemented: " + action);
  }
}

void Manager::vfIndex(http::ResponseWriter& w, http::Request& r, const model::Storage& st, const std::string& folder,
                      const std::vector<std::string>& names, const std::vector<storageInfo>& infos,
                      bool folders_only) {
  const base::Context& ctx = r.Context();
  auto set = aclSet(ctx, st);
  if (!set) {
    kit::WriteErrorText(w, 500, set.error().message());
    return;
  }
  const kit::AccessSet* s = set->get();
  if (ACL && (s == nullptr || !s->CanSee(kit::CleanRel(folder)))) {
    kit::WriteErrorText(w, 403, "forbidden");
    return;
  }
  const bool vouches = catalogueVouches(st, folder);
  auto dir = resolveDirNode(ctx, *Store, st.ID, folder);
  if (!dir) {
    if (vfIndexFromDriver(w, r, st, folder, names, infos, folders_only, s)) return;
    kit::WriteErrorText(w, 404, dir.error().message());
    return;
  }
  const db::OptID dirID = *dir ? db::OptID((*dir)->ID) : std::nullopt;
  // The rows are listed from their one read (merged with the storage's
  // listing while the catalogue cannot vouch for them), written as they
  // are.
  if (!folders_only && vfIndexRows(w, r, st, folder, names, infos, s, dirID, !vouches)) return;
  auto rows = Store->ListNodesByParent(ctx, st.ID, dirID);
  if (!rows) {
    kit::WriteErrorText(w, 500, rows.error().message());
    return;
  }
  if (!vouches && vfIndexMerged(w, r, st, folder, names, infos, folders_only, s, *rows)) return;
  std::vector<model::Node> nodes = std::move(*rows);
  HydrateThumbs(ctx, Store.get(), ThumbRefresh.get(), nodes);
  HydrateLinkStates(ctx, Store.get(), nodes);
  int64_t viewer = hydrateOwnerNames(ctx, nodes);
  auto entries = ProjectFileNodes(st.Name, nodes, folders_only, s, ThumbSigner.get(), viewer, thumb::NoteForReason);
  if (!FolderPreviews || FolderPreviews()) {
    annotateFolderPreviews(ctx, Store.get(), ThumbRefresh.get(), ThumbSigner.get(), st.ID, nodes, s, entries);
  }
  respondIndex(w, r, st, folder, names, infos, folders_only, s, std::move(entries));
}

void Manager::respondIndex(http::ResponseWriter& w, http::Request& r, const model::Storage& st,
                           const std::string& folder, const std::vector<std::string>& names,
                           const std::vector<storageInfo>& infos, bool folders_only, const kit::AccessSet* set,
                           std::vector<nlohmann::json> entries, const std::vector<storage::Object>* live) {
  const base::Context& ctx = r.Context();
  auto [order, ok] = listorder::Parse(r.QueryValue("sort"), listorder::Order{});
  if (!ok) {
    kit::WriteJSON(w, 400, nlohmann::json{{"error", "bad_sort"}, {"field", "sort"}});
    return;
  }
  listorder::SortEntries(entries, order, "");
  annotateSizes(ctx, Lazy.get(), st, entries, coverageOf(ctx, st));
  if (folders_only) {
    kit::WriteJSON(w, 200, nlohmann::json{{"folders", entries}});
    return;
  }
  AnnotateStarred(ctx, Store.get(), entries);
  annotateAppBadges(ctx, Store.get(), st.ID, entries);

  std::string inner(base::Trim(folder, "/"));
  // Keys in ascending order, as every answer object is written: those
  // before "files", the files (whose own keys are kept sorted), then the
  // rest. The entries are encoded as they are, not copied into another
  // tree first.
  auto [head, tail] = indexEnvelope(ctx, st, inner, names, infos, set, live);
  nlohmann::json files = nlohmann::json::array();
  files.get_ref<nlohmann::json::array_t&>().reserve(entries.size());
  // e2e marks on folder entries, the encrypted kind of files from the
  // listed folder's own roots.
  annotateE2e(ctx, Store.get(), st, entries);
  annotateVaults(set, entries);
  stampListedKinds(head, entries);
  for (auto& e : entries) files.push_back(std::move(e));
  std::string body;
  std::string list = kit::EncodeJSON(files);
  body.reserve(head.size() + list.size() + tail.size() + 16);
  body.append(head, 0, head.size() - 1).append(",\"files\":").append(list).append(",").append(tail, 1);
  body += '\n';
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  (void)w.Write(body);
}

std::pair<std::string, std::string> Manager::indexEnvelope(const base::Context& ctx, const model::Storage& st,
                                                         const std::string& inner,
                                                         const std::vector<std::string>& names,
                                                         const std::vector<storageInfo>& infos,
                                                         const kit::AccessSet* set,
                                                         const std::vector<storage::Object>* live) const {
  nlohmann::ordered_json out;
  out["adapter"] = st.Name;
  out["dirname"] = st.Name + "://" + inner;
  std::optional<std::string> root;
  if (Store) root = e2e::FindRoot(ctx, *Store, st.ID, inner);
  if (root) {
    out["e2e"] = kit::CleanRel(*root) == inner;
    out["e2e_root"] = st.Name + "://" + kit::CleanRel(*root);
  }
  if (live != nullptr) {
    for (const auto& o : *live) {
      if (o.Name == syspath::kE2EKeyFile && o.Kind != storage::KindDir) {
        out["e2e"] = true;
        out["e2e_root"] = st.Name + "://" + inner;
      }
    }
  }
  if (set != nullptr) {
    if (auto vaultRoot = set->VaultRoot(inner)) out["e2e_vault_root"] = st.Name + "://" + kit::CleanRel(*vaultRoot);
  }
  nlohmann::ordered_json rest;
  rest["perm"] = permString(set, inner);
  rest["read_only"] = st.ReadOnly;
  nlohmann::ordered_json si = nlohmann::ordered_json::array();
  for (const auto& i : infos) si.push_back(storageInfoJSON(i));
  rest["storage_info"] = si;
  rest["storages"] = names;
  return {kit::EncodeJSON(out), kit::EncodeJSON(rest)};
}

}  // namespace tavmo::handlers::fm

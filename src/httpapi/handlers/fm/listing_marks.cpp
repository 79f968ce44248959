#include "httpapi/handlers/fm/listing_marks.h"

#include <set>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "catalogue/db/store.h"
#include "kit/pathkey/pathkey.h"
#include "signin/auth/user.h"
#include "httpapi/handlers/fm/listing_entries.h"
#include "httpapi/handlers/kit/write_gate.h"

namespace tavmo::handlers::fm {

namespace {

// The storage-relative part of an entry's "storage://path".
std::string entryRel(const nlohmann::json& e) {
  std::string p = e.value("path", "");
  auto cut = p.find("://");
  return kit::CleanRel(cut == std::string::npos ? p : p.substr(cut + 3));
}

}  // namespace

std::string ParentRel(std::string_view rel) {
  auto slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(rel.substr(0, slash));
}

std::vector<std::string> PersonalStateKeys(const std::vector<std::string>& keys, int64_t user_id) {
  std::vector<std::string> out;
  for (const auto& k : keys) {
    auto at = k.rfind('@');
    std::string_view tail = at == std::string::npos ? std::string_view() : std::string_view(k).substr(at + 1);
    bool personal = !tail.empty() && tail.find_first_not_of("0123456789") == std::string_view::npos;
    if (!personal) {
      out.push_back(k);
    } else if (user_id > 0 && tail == std::to_string(user_id)) {
      out.push_back(k.substr(0, at) + "@me");
    }
  }
  return out;
}

nlohmann::ordered_json LockView(const model::AppPluginLock& lock) {
  nlohmann::ordered_json j;
  j["plugin"] = lock.PluginName;
  if (auto label = kit::lockAppLabel(lock.PluginName)) j["plugin_label"] = *label;
  auto [reason, texts] = kit::lockReasonOf(&lock);
  if (!reason.empty()) j["reason"] = reason;
  if (texts) j["reason_text"] = *texts;
  if (lock.Until) j["until"] = base::FormatRFC3339(*lock.Until);
  return j;
}

std::map<std::string, AppBadge> AppBadgesFor(const base::Context& ctx, db::AppPluginsStore* store, int64_t storage_id,
                                             const std::vector<std::string>& paths) {
  std::vector<BadgeKey> keys;
  if (store == nullptr || storage_id <= 0) return {};
  std::set<std::string> wanted;
  for (const auto& p : paths) wanted.insert(std::string(base::Trim(p, "/")));
  keys.reserve(wanted.size());
  for (const auto& p : wanted) keys.push_back({p, pathkey::Hash(storage_id, "/" + p)});
  return AppBadgesFor(ctx, store, storage_id, keys);
}

std::map<std::string, AppBadge> AppBadgesFor(const base::Context& ctx, db::AppPluginsStore* store, int64_t storage_id,
                                             const std::vector<BadgeKey>& keys) {
  std::map<std::string, AppBadge> out;
  if (store == nullptr || storage_id <= 0 || keys.empty()) return out;
  // Paths by their node hash, and the hashes asked for.
  std::unordered_map<std::string_view, std::string_view> pathOf;
  pathOf.reserve(keys.size());
  db::Strings hashes;
  hashes.reserve(keys.size());
  for (const auto& k : keys) {
    if (pathOf.emplace(k.Hash, k.Rel).second) hashes.push_back(k.Hash);
  }
  // A lock marks the one path it names (by its node hash; rows written
  // before hashes were kept by their path).
  if (auto locks = store->ListAppPluginLocks(ctx, storage_id)) {
    base::Time now = base::Now();
    std::unordered_set<std::string_view> rels;
    bool byPath = false;
    for (const auto& l : *locks) byPath = byPath || (l.Live(now) && l.PathHash.empty());
    if (byPath) {
      rels.reserve(keys.size());
      for (const auto& k : keys) rels.insert(k.Rel);
    }
    for (auto& l : *locks) {
      if (!l.Live(now)) continue;
      std::string rel;
      if (auto it = pathOf.find(l.PathHash); it != pathOf.end()) {
        rel = std::string(it->second);
      } else if (l.PathHash.empty() && rels.contains(kit::CleanRel(l.Rel))) {
        rel = kit::CleanRel(l.Rel);
      } else {
        continue;
      }
      out[rel].Lock = std::move(l);
    }
  }
  const auto* u = auth::UserFrom(ctx);
  if (auto found = store->ListAppPluginStateKeys(ctx, storage_id, hashes)) {
    for (const auto& [hash, list] : *found) {
      auto it = pathOf.find(hash);
      if (it == pathOf.end()) continue;
      auto mine = PersonalStateKeys(list, u != nullptr ? u->ID : 0);
      if (!mine.empty()) out[std::string(it->second)].State = std::move(mine);
    }
  }
  return out;
}

e2e::VaultRootFunc VaultsOf(std::function<const kit::AccessSet*(int64_t storage_id)> set_of) {
  if (!set_of) return nullptr;
  return [set_of = std::move(set_of)](const base::Context&, int64_t storage_id,
                                      std::string_view path) -> std::pair<std::string, bool> {
    const kit::AccessSet* set = set_of(storage_id);
    if (set == nullptr) return {"", false};
    auto root = set->VaultRoot(path);
    if (!root) return {"", false};
    return {kit::CleanRel(*root), true};
  };
}

e2e::VaultRootFunc VaultsOf(std::shared_ptr<kit::ACLResolver> acl) {
  if (!acl) return nullptr;
  auto sets = std::make_shared<std::map<int64_t, kit::SetPtr>>();
  return [acl = std::move(acl), sets](const base::Context& ctx, int64_t storage_id,
                                      std::string_view path) -> std::pair<std::string, bool> {
    auto it = sets->find(storage_id);
    if (it == sets->end()) it = sets->emplace(storage_id, acl->Locks(ctx, storage_id)).first;
    if (!it->second) return {"", false};
    auto root = it->second->VaultRoot(path);
    if (!root) return {"", false};
    return {kit::CleanRel(*root), true};
  };
}

void annotateAppBadges(const base::Context& ctx, db::AppPluginsStore* store, int64_t storage_id,
                       std::vector<nlohmann::json>& entries) {
  std::vector<std::string> paths;
  for (const auto& e : entries) paths.push_back(entryRel(e));
  auto badges = AppBadgesFor(ctx, store, storage_id, paths);
  if (badges.empty()) return;
  for (auto& e : entries) {
    auto it = badges.find(entryRel(e));
    if (it == badges.end()) continue;
    if (it->second.Lock) {
      e["locked"] = true;
      e["lock"] = nlohmann::json(LockView(*it->second.Lock));
      std::string perm = e.value("perm", "");
      if (perm == "editor" || perm == "owner") e["perm"] = "viewer";
    }
    if (!it->second.State.empty()) e["app_state"] = it->second.State;
  }
}

void annotateRowsE2e(const base::Context& ctx, E2ERoots& roots, int64_t storage_id, std::string_view storage_name,
                     std::vector<nlohmann::json>& entries) {
  e2e::AnnotateRows(ctx, &roots, storage_id, storage_name, entries);
}

}  // namespace tavmo::handlers::fm

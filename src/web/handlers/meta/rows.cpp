#include <set>

#include "base/strings.h"
#include "catalogue/model/json.h"
#include "catalogue/nodefilter/nodefilter.h"
#include "content/thumb/note.h"
#include "kit/pathkey/pathkey.h"
#include "kit/syspath/syspath.h"
#include "signin/auth/user.h"
#include "web/handlers/fm/listing_entries.h"
#include "web/handlers/fm/listing_narrow.h"
#include "web/handlers/meta/meta.h"

namespace tavmo::handlers {

namespace {

std::string rowsParent(std::string_view rel) {
  auto slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(rel.substr(0, slash));
}

}  // namespace

nlohmann::ordered_json metaRowJSON(const metaRow& row) {
  nlohmann::ordered_json j = row.Node;
  if (!row.Perm.empty()) j["perm"] = row.Perm;
  j["read_only"] = row.ReadOnly;
  if (row.Locked) j["locked"] = true;
  if (row.Lock && !row.Lock->empty()) j["lock"] = *row.Lock;
  if (!row.AppState.empty()) j["app_state"] = row.AppState;
  if (!row.ThumbURL.empty()) j["thumb_url"] = row.ThumbURL;
  if (!row.ThumbNote.empty()) j["thumb_note"] = row.ThumbNote;
  if (!row.E2eRoot.empty()) j["e2e_root"] = row.E2eRoot;
  if (!row.Encrypted.empty()) j["encrypted"] = row.Encrypted;
  if (!row.Kind.empty()) j["kind"] = row.Kind;
  if (row.Starred) j["starred"] = true;
  if (row.StarredAt != 0) j["starred_at"] = row.StarredAt;
  if (row.OpenedAt != 0) j["opened_at"] = row.OpenedAt;
  return j;
}

std::vector<std::string> personalStateKeys(const std::vector<std::string>& keys, int64_t user_id) {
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

nlohmann::ordered_json lockView(const model::AppPluginLock& lock) {
  nlohmann::ordered_json j;
  j["plugin"] = lock.PluginName;
  // A reason that names an app's message needs the app's catalogue.
  if (!lock.Reason.empty() && !lock.Reason.starts_with("msg:")) j["reason"] = lock.Reason;
  if (lock.Until) j["until"] = base::FormatRFC3339(*lock.Until);
  return j;
}

std::map<std::string, appBadge> appBadgesFor(const base::Context& ctx, db::AppPluginsStore* store, int64_t storage_id,
                                             const std::vector<std::string>& paths) {
  std::map<std::string, appBadge> out;
  if (store == nullptr || paths.empty()) return out;
  std::set<std::string> wanted(paths.begin(), paths.end());
  base::Time now = base::Now();
  if (auto locks = store->ListAppPluginLocks(ctx, storage_id)) {
    for (auto& l : *locks) {
      std::string rel = CleanRel(l.Rel);
      if (l.Live(now) && wanted.contains(rel)) out[rel].Lock = std::move(l);
    }
  }
  db::Strings hashes;
  std::map<std::string, std::string> pathOf;
  for (const auto& p : wanted) {
    std::string h = pathkey::Hash(storage_id, "/" + p);
    pathOf[h] = p;
    hashes.push_back(std::move(h));
  }
  const auto* u = auth::UserFrom(ctx);
  if (auto keys = store->ListAppPluginStateKeys(ctx, storage_id, hashes)) {
    for (const auto& [hash, list] : *keys) {
      auto it = pathOf.find(hash);
      if (it == pathOf.end()) continue;
      auto mine = personalStateKeys(list, u != nullptr ? u->ID : 0);
      if (!mine.empty()) out[it->second].State = std::move(mine);
    }
  }
  return out;
}

std::optional<std::string> e2eRoots::rootOf(const base::Context& ctx, int64_t storage_id, std::string_view path) {
  std::string folder = CleanRel(path);
  auto key = std::make_pair(storage_id, folder);
  if (auto it = looked_.find(key); it != looked_.end()) return it->second;
  std::optional<std::string> root;
  if (store_ != nullptr) root = findE2ERoot(ctx, store_, storage_id, folder);
  looked_[key] = root;
  return root;
}

std::string e2eRoots::of(const base::Context& ctx, int64_t storage_id, std::string_view storage_name,
                         std::string_view path) {
  auto root = rootOf(ctx, storage_id, path);
  if (!root) return {};
  return std::string(storage_name) + "://" + std::string(base::Trim(*root, "/"));
}

std::string e2eRoots::encryptedOf(const base::Context& ctx, int64_t storage_id, std::string_view path, bool is_file,
                                  const AccessSet* set) {
  if (!is_file) return {};
  std::string rel = CleanRel(path);
  if (set != nullptr && set->VaultRoot(rel)) return "vault";
  if (rootOf(ctx, storage_id, rowsParent(rel))) return "folder";
  if (base::ToLower(rel).ends_with(".tve")) return "file";
  return {};
}

std::vector<metaRow> Meta::rows(const base::Context& ctx, std::vector<model::Node> nodes) const {
  std::map<int64_t, model::Storage> enabled;
  if (Store) {
    if (auto list = Store->ListEnabledStorages(ctx))
      for (auto& st : *list) enabled.emplace(st.ID, std::move(st));
  }
  hydrateThumbs(ctx, Store.get(), ThumbRefresh.get(), nodes);
  hydrateLinkStates(ctx, Store.get(), nodes);
  const auto* user = auth::UserFrom(ctx);
  std::map<int64_t, SetPtr> sets;
  auto setOf = [&](const model::Storage& st) -> const AccessSet* {
    if (!ACL) return nullptr;
    auto it = sets.find(st.ID);
    if (it == sets.end()) {
      SetPtr s;
      if (auto loaded = ACL->LoadSet(ctx, user, st)) s = *loaded;
      it = sets.emplace(st.ID, std::move(s)).first;
    }
    return it->second.get();
  };
  e2eRoots roots(Store.get());
  std::vector<metaRow> out;
  for (auto& n : nodes) {
    if (n.ID <= 0 || syspath::Unlisted(n.Name) || syspath::Hidden(n.Path)) continue;
    metaRow row;
    bool dir = n.Type == model::NodeTypeDir;
    bool file = n.Type == model::NodeTypeFile;
    row.Kind = nodefilter::KindOf(n.Name, n.Mime, dir);
    if (file && n.Thumb) {
      if (n.Thumb->State == "ready" && !n.Thumb->StorageKey.empty())
        row.ThumbURL = thumbURL(ThumbSigner.get(), n.ID, n.StorageID, *n.Thumb);
      else if (n.Thumb->State == "failed" || n.Thumb->State == "skipped")
        row.ThumbNote = thumb::NoteForReason(n.Thumb->Error);
    }
    n.Thumb.reset();
    if (auto st = enabled.find(n.StorageID); st != enabled.end()) {
      n.Storage = st->second.Name;
      row.ReadOnly = st->second.ReadOnly;
      const AccessSet* set = setOf(st->second);
      std::string rel = CleanRel(n.Path);
      row.E2eRoot = roots.of(ctx, n.StorageID, st->second.Name, dir ? rel : rowsParent(rel));
      row.Encrypted = roots.encryptedOf(ctx, n.StorageID, rel, file, set);
      if (set != nullptr) row.Perm = rightsName(set->Effective(rel));
    }
    row.Node = std::move(n);
    out.push_back(std::move(row));
  }
  // App plug-in locks and state keys, once per storage.
  std::map<int64_t, std::vector<std::string>> paths;
  for (const auto& row : out) paths[row.Node.StorageID].push_back(std::string(base::Trim(row.Node.Path, "/")));
  std::map<int64_t, std::map<std::string, appBadge>> badges;
  for (const auto& [sid, list] : paths) badges[sid] = appBadgesFor(ctx, Store.get(), sid, list);
  std::vector<int64_t> ids;
  for (auto& row : out) {
    ids.push_back(row.Node.ID);
    auto& per = badges[row.Node.StorageID];
    auto it = per.find(std::string(base::Trim(row.Node.Path, "/")));
    if (it == per.end()) continue;
    if (it->second.Lock) {
      row.Locked = true;
      row.Lock = lockView(*it->second.Lock);
      if (row.Perm == "editor" || row.Perm == "owner") row.Perm = "viewer";
    }
    row.AppState = it->second.State;
  }
  auto stars = starredAmong(ctx, Store.get(), ids);
  for (auto& row : out) row.Starred = stars.contains(row.Node.ID);
  return out;
}

}  // namespace tavmo::handlers

#include <set>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "catalogue/db/store.h"
#include "catalogue/model/json.h"
#include "catalogue/nodefilter/nodefilter.h"
#include "content/thumb/note.h"
#include "kit/syspath/syspath.h"
#include "signin/auth/user.h"
#include "httpapi/handlers/fm/listing_entries.h"
#include "httpapi/handlers/fm/listing_narrow.h"
#include "httpapi/handlers/meta/meta.h"
#include "files/callerfs/reach.h"

namespace tavmo::handlers::meta {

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

std::vector<metaRow> Meta::rows(const base::Context& ctx, std::vector<model::Node> nodes) const {
  std::map<int64_t, model::Storage> enabled;
  if (Store) {
    if (auto list = callerfs::TenantStorages(ctx, *Store))
      for (auto& st : *list) enabled.emplace(st.ID, std::move(st));
  }
  fm::HydrateThumbs(ctx, Store.get(), ThumbRefresh.get(), nodes);
  fm::HydrateLinkStates(ctx, Store.get(), nodes);
  const auto* user = auth::UserFrom(ctx);
  std::map<int64_t, kit::SetPtr> sets;
  auto setOf = [&](const model::Storage& st) -> const kit::AccessSet* {
    if (!ACL) return nullptr;
    auto it = sets.find(st.ID);
    if (it == sets.end()) {
      kit::SetPtr s;
      if (auto loaded = ACL->LoadSet(ctx, user, st)) s = *loaded;
      it = sets.emplace(st.ID, std::move(s)).first;
    }
    return it->second.get();
  };
  fm::E2ERoots roots(Store.get(), fm::VaultsOf([&](int64_t storage_id) -> const kit::AccessSet* {
    auto st = enabled.find(storage_id);
    return st == enabled.end() ? nullptr : setOf(st->second);
  }));
  std::vector<metaRow> out;
  for (auto& n : nodes) {
    if (n.ID <= 0 || syspath::Unlisted(n.Name) || syspath::Hidden(n.Path)) continue;
    metaRow row;
    bool dir = n.Type == model::NodeTypeDir;
    bool file = n.Type == model::NodeTypeFile;
    row.Kind = nodefilter::KindOf(n.Name, n.Mime, dir);
    if (file && n.Thumb) {
      if (n.Thumb->State == "ready" && !n.Thumb->StorageKey.empty())
        row.ThumbURL = fm::ThumbURL(ThumbSigner.get(), n.ID, n.StorageID, *n.Thumb);
      else if (n.Thumb->State == "failed" || n.Thumb->State == "skipped")
        row.ThumbNote = thumb::NoteForReason(n.Thumb->Error);
    }
    n.Thumb.reset();
    if (auto st = enabled.find(n.StorageID); st != enabled.end()) {
      n.Storage = st->second.Name;
      row.ReadOnly = st->second.ReadOnly;
      const kit::AccessSet* set = setOf(st->second);
      std::string rel = kit::CleanRel(n.Path);
      row.E2eRoot = roots.Of(ctx, n.StorageID, st->second.Name, rel);
      row.Encrypted = roots.EncryptedOf(ctx, n.StorageID, rel, file);
      if (set != nullptr) row.Perm = kit::RightsName(set->Effective(rel));
    }
    row.Node = std::move(n);
    out.push_back(std::move(row));
  }
  // App plug-in locks and state keys, once per storage.
  std::map<int64_t, std::vector<std::string>> paths;
  for (const auto& row : out) paths[row.Node.StorageID].push_back(std::string(base::Trim(row.Node.Path, "/")));
  std::map<int64_t, std::map<std::string, fm::AppBadge>> badges;
  for (const auto& [sid, list] : paths) badges[sid] = fm::AppBadgesFor(ctx, Store.get(), sid, list);
  std::vector<int64_t> ids;
  for (auto& row : out) {
    ids.push_back(row.Node.ID);
    auto& per = badges[row.Node.StorageID];
    auto it = per.find(std::string(base::Trim(row.Node.Path, "/")));
    if (it == per.end()) continue;
    if (it->second.Lock) {
      row.Locked = true;
      row.Lock = std::make_shared<const nlohmann::ordered_json>(fm::LockView(*it->second.Lock));
      if (row.Perm == "editor" || row.Perm == "owner") row.Perm = "viewer";
    }
    row.AppState = it->second.State;
  }
  auto stars = fm::StarredAmong(ctx, Store.get(), ids);
  for (auto& row : out) row.Starred = stars.contains(row.Node.ID);
  return out;
}

}  // namespace tavmo::handlers::meta

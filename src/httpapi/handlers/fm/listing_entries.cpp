#include "httpapi/handlers/fm/listing_entries.h"

#include <map>
#include <set>

#include "signin/auth/user.h"
#include "base/strings.h"
#include "httpapi/handlers/fm/listing_narrow.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/fm/manager_guards.h"
#include "lib/http/request.h"
#include "catalogue/model/json.h"
#include "content/e2e/e2e.h"
#include "catalogue/nodefilter/nodefilter.h"
#include "kit/pathkey/pathkey.h"
#include "kit/syspath/syspath.h"

namespace tavmo::handlers::fm {

namespace {

std::string entriesExt(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  return base::ToLower(name.substr(dot + 1));
}

std::string entriesFolderOf(std::string_view path) {
  std::string p(base::Trim(path, "/"));
  auto slash = p.rfind('/');
  return slash == std::string::npos ? std::string() : p.substr(0, slash);
}

}  // namespace

std::vector<nlohmann::json> ProjectFileNodes(std::string_view storage_name, const std::vector<model::Node>& nodes,
                                             bool folders_only, const kit::AccessSet* set, ThumbURLSigner* signer,
                                             int64_t viewer, const ThumbNoteFunc& note) {
  std::vector<nlohmann::json> out;
  out.reserve(nodes.size());
  for (const auto& n : nodes) {
    if (n.DeletedAt || syspath::Unlisted(n.Name)) continue;
    std::string rel = kit::CleanRel(n.Path);
    if (set != nullptr && !set->CanSee(rel)) continue;
    bool dir = n.Type == model::NodeTypeDir;
    if (folders_only && !dir) continue;
    nlohmann::json e = nlohmann::json::object();
    e["id"] = n.ID;
    e["path"] = std::string(storage_name) + "://" + std::string(base::Trim(n.Path, "/"));
    e["basename"] = n.Name;
    e["type"] = dir ? "dir" : "file";
    e["extension"] = entriesExt(n.Name);
    e["size"] = n.Size;
    e["mime_type"] = n.Mime;
    e["storage"] = storage_name;
    e["kind"] = nodefilter::KindOf(n.Name, n.Mime, dir);
    if (n.Type == model::NodeTypeSymlink) {
      e["symlink"] = true;
      if (!n.LinkState.empty()) e["link_state"] = n.LinkState;
    }
    if (n.Unavailable) {
      e["unavailable"] = true;
      e["unavailable_reason"] = n.UnavailableReason;
    }
    if (!n.Etag.empty()) e["etag"] = n.Etag;
    if (n.OwnerID) {
      e["owner_id"] = *n.OwnerID;
      if (!n.OwnerName.empty()) e["owner_name"] = n.OwnerName;
      if (viewer > 0 && *n.OwnerID == viewer) e["owner_self"] = true;
    }
    if (n.LastActorID) {
      e["last_actor_id"] = *n.LastActorID;
      if (!n.LastActorName.empty()) e["last_actor_name"] = n.LastActorName;
      if (viewer > 0 && *n.LastActorID == viewer) e["last_actor_self"] = true;
    }
    if (n.ExternalUpload) e["external_upload"] = true;
    if (set != nullptr) e["perm"] = kit::RightsName(set->Effective(rel));
    if (!dir && n.Thumb) {
      if (n.Thumb->State == "ready" && !n.Thumb->StorageKey.empty()) {
        e["thumb_url"] = ThumbURL(signer, n.ID, n.StorageID, *n.Thumb);
      } else if ((n.Thumb->State == "failed" || n.Thumb->State == "skipped") && note) {
        std::string text = note(n.Thumb->Error);
        if (!text.empty()) e["thumb_note"] = text;
      }
    }
    if (auto ms = kit::ListingMtimeMillis(n)) e["last_modified"] = *ms;
    out.push_back(std::move(e));
  }
  return out;
}

int64_t Manager::hydrateOwnerNames(const base::Context& ctx, std::vector<model::Node>& nodes) const {
  const auto* u = auth::UserFrom(ctx);
  int64_t viewer = u != nullptr ? u->ID : 0;
  db::IDs ids;
  std::set<int64_t> seen;
  for (const auto& n : nodes) {
    for (const auto& id : {n.OwnerID, n.LastActorID})
      if (id && *id > 0 && seen.insert(*id).second) ids.push_back(*id);
  }
  if (ids.empty() || !Store) return viewer;
  auto names = Store->GetUserDisplayNames(ctx, ids);
  if (!names) return viewer;
  auto label = [&](int64_t id) {
    auto it = names->find(id);
    return it == names->end() ? std::string() : std::string(base::TrimSpace(it->second));
  };
  for (auto& n : nodes) {
    if (n.OwnerID) n.OwnerName = label(*n.OwnerID);
    if (n.LastActorID) n.LastActorName = label(*n.LastActorID);
  }
  return viewer;
}

void HydrateLinkStates(const base::Context& ctx, db::NodesStore* store, std::vector<model::Node>& nodes) {
  if (store == nullptr || nodes.empty()) return;
  db::IDs ids;
  for (const auto& n : nodes)
    if (n.Type == model::NodeTypeSymlink && n.ID > 0) ids.push_back(n.ID);
  if (ids.empty()) return;
  auto states = store->NodeLinkStates(ctx, ids);
  if (!states) return;
  for (auto& n : nodes) {
    if (n.Type != model::NodeTypeSymlink) continue;
    auto it = states->find(n.ID);
    n.LinkState = it == states->end() ? std::string() : it->second;
  }
}

void HydrateThumbs(const base::Context& ctx, db::VersionsThumbnailsStore* store, ThumbRefresher* refresher,
                   std::vector<model::Node>& nodes) {
  if (store == nullptr || nodes.empty()) return;
  db::IDs ids;
  for (const auto& n : nodes)
    if (n.Type == model::NodeTypeFile && n.ID > 0) ids.push_back(n.ID);
  if (ids.empty()) return;
  auto thumbs = store->GetThumbnails(ctx, ids);
  if (!thumbs) return;
  for (auto& n : nodes) {
    if (n.Type != model::NodeTypeFile || n.ID <= 0) continue;
    auto it = thumbs->find(n.ID);
    n.Thumb = it != thumbs->end() ? std::optional<model::Thumbnail>(it->second) : std::nullopt;
    if (refresher != nullptr && !syspath::Hidden(n.Path)) refresher->Consider(n, n.Thumb ? &*n.Thumb : nullptr);
  }
}

std::string ThumbURL(ThumbURLSigner* signer, int64_t node_id, int64_t storage_id, const model::Thumbnail& t) {
  std::string url = "/api/files/thumb/" + std::to_string(node_id);
  std::string q = signer != nullptr ? signer->QueryFor(node_id, storage_id) : std::string();
  if (t.GeneratedAt) {
    if (!q.empty()) q += "&";
    q += "v=" + std::to_string(base::UnixMillis(*t.GeneratedAt));
  }
  if (!q.empty()) url += "?" + q;
  return url;
}

void annotateFolderPreviews(const base::Context& ctx, db::VersionsThumbnailsStore* store, ThumbRefresher* refresher,
                            ThumbURLSigner* signer, int64_t storage_id, const std::vector<model::Node>& nodes,
                            const kit::AccessSet* set, std::vector<nlohmann::json>& entries) {
  if (store == nullptr || entries.empty()) return;
  db::IDs folders;
  for (const auto& n : nodes)
    if (n.Type == model::NodeTypeDir && n.ID > 0 && !n.DeletedAt && !syspath::Hidden(n.Path)) folders.push_back(n.ID);
  if (folders.empty()) return;
  // Two catalogue calls for all folders: the candidates, then their rows.
  auto cands = store->ListPreviewCandidates(ctx, storage_id, folders, 6);
  if (!cands) return;
  db::IDs ids;
  for (const auto& [_, files] : *cands)
    for (const auto& f : files) ids.push_back(f.ID);
  db::IDMap<model::Thumbnail> rows;
  if (!ids.empty()) {
    auto got = store->GetThumbnails(ctx, ids);
    if (!got) return;
    rows = std::move(*got);
  }
  std::map<int64_t, nlohmann::json> previews;
  for (int64_t folder : folders) {
    auto it = cands->find(folder);
    if (it == cands->end()) continue;
    nlohmann::json preview = nlohmann::json::array();
    for (const auto& f : it->second) {
      if (syspath::Hidden(f.Path)) continue;
      if (set != nullptr && !set->CanSee(kit::CleanRel(f.Path))) continue;
      if (preview.size() >= 3) break;
      auto row = rows.find(f.ID);
      const model::Thumbnail* t = row != rows.end() ? &row->second : nullptr;
      if (refresher != nullptr) refresher->Consider(f, t);
      nlohmann::json p = {{"name", f.Name}};
      if (t != nullptr && t->State == "ready" && !t->StorageKey.empty()) {
        std::string url = ThumbURL(signer, f.ID, f.StorageID, *t);
        if (!url.empty()) p["thumb_url"] = std::move(url);
      }
      preview.push_back(std::move(p));
    }
    if (!preview.empty()) previews[folder] = std::move(preview);
  }
  for (auto& e : entries) {
    if (e.value("type", "") != "dir") continue;
    auto id = e.find("id");
    if (id == e.end() || !id->is_number_integer()) continue;
    auto it = previews.find(id->get<int64_t>());
    if (it != previews.end()) e["preview"] = it->second;
  }
}

void annotateSizes(const base::Context& ctx, LazyCatalogue* lazy, const model::Storage& st,
                   std::vector<nlohmann::json>& entries, const std::optional<nlohmann::json>& coverage) {
  const bool firstScan = coverage && coverage->is_object() && coverage->value("reason", "") == "first_scan";
  std::vector<std::string> folders;
  for (auto& e : entries) {
    if (e.value("type", "") != "dir") continue;
    if (!e.contains("id")) {
      e["size"] = 0;
      e["size_partial"] = true;
    } else if (coverage) {
      if (firstScan) {
        e["size_partial"] = true;
      } else {
        folders.push_back(base::CleanPath("/" + SplitAdapterPath(e.value("path", "")).second));
      }
    }
  }
  if (folders.empty() || lazy == nullptr) return;
  auto partial = lazy->CatalogueSizePartial(ctx, st.ID, folders);
  for (auto& e : entries) {
    if (e.value("type", "") != "dir" || !e.contains("id")) continue;
    auto it = partial.find(base::CleanPath("/" + SplitAdapterPath(e.value("path", "")).second));
    if (it != partial.end() && it->second) e["size_partial"] = true;
  }
}

std::vector<nlohmann::json> projectDriverObjects(std::string_view storage_name, std::string_view folder,
                                                 const std::vector<storage::Object>& objects, bool folders_only,
                                                 const kit::AccessSet* set) {
  std::vector<nlohmann::json> out;
  const std::string dir(base::Trim(folder, "/"));
  for (const auto& o : objects) {
    const bool isDir = o.Kind == storage::KindDir;
    if ((folders_only && !isDir) || syspath::Unlisted(o.Name)) continue;
    std::string path = !o.Path.empty() ? o.Path : (dir.empty() ? o.Name : dir + "/" + o.Name);
    if (set != nullptr && !set->CanSee(kit::CleanRel(path))) continue;
    nlohmann::json e = nlohmann::json::object();
    e["path"] = std::string(storage_name) + "://" + std::string(base::Trim(path, "/"));
    e["basename"] = o.Name;
    e["type"] = isDir ? "dir" : "file";
    e["extension"] = entriesExt(o.Name);
    e["size"] = o.Size;
    e["mime_type"] = o.Mime;
    e["storage"] = storage_name;
    e["kind"] = nodefilter::KindOf(o.Name, o.Mime, isDir);
    if (set != nullptr) e["perm"] = kit::RightsName(set->Effective(kit::CleanRel(path)));
    if (!base::IsZero(o.Mtime)) e["last_modified"] = base::UnixMillis(o.Mtime);
    if (o.Kind == storage::KindSymlink) {
      e["symlink"] = true;
      auto state = o.Metadata.find("link_state");
      if (state != o.Metadata.end() && !state->second.empty()) e["link_state"] = state->second;
    }
    out.push_back(std::move(e));
  }
  return out;
}

void AnnotateStarred(const base::Context& ctx, db::NodeMetaStore* store, std::vector<nlohmann::json>& rows) {
  std::vector<int64_t> ids;
  for (const auto& r : rows) {
    auto it = r.find("id");
    if (it != r.end() && it->is_number_integer() && it->get<int64_t>() > 0) ids.push_back(it->get<int64_t>());
  }
  auto starred = StarredAmong(ctx, store, ids);
  if (starred.empty()) return;
  for (auto& r : rows) {
    auto it = r.find("id");
    if (it != r.end() && it->is_number_integer() && starred.contains(it->get<int64_t>())) r["starred"] = true;
  }
}

void annotateE2e(const base::Context& ctx, db::NodesStore* store, const model::Storage& st,
                 std::vector<nlohmann::json>& entries) {
  if (store == nullptr) return;
  for (auto& e : entries) {
    if (e.value("type", "") != "dir") continue;
    std::string p = SplitAdapterPath(e.value("path", "")).second;
    if (!base::Trim(p, "/").empty() && e2e::MarkerAt(ctx, *store, st.ID, p)) e["e2e"] = true;
  }
}

// ---- node rows ------------------------------------------------------------------------

nlohmann::ordered_json Manager::e2eNodeRows(const base::Context& ctx, int64_t storage_id,
                                    const std::vector<model::Node>& nodes) const {
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  std::string name;
  if (auto st = Store->GetStorage(ctx, storage_id)) name = st->Name;
  e2e::Roots roots(Store.get());
  for (const auto& n : nodes) {
    nlohmann::ordered_json row = n;
    if (!name.empty()) {
      if (auto root = roots.FindRoot(ctx, storage_id, entriesFolderOf(n.Path))) row["e2e_root"] = name + "://" + *root;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace tavmo::handlers::fm

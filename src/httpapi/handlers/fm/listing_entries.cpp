#include "httpapi/handlers/fm/listing_entries.h"

#include <map>
#include <set>

#include "signin/auth/user.h"
#include "base/json_quote.h"
#include "base/strings.h"
#include "catalogue/db/store.h"
#include "catalogue/db/store_records.h"
#include "catalogue/listorder/listorder.h"
#include "httpapi/handlers/fm/listing_marks.h"
#include "httpapi/handlers/fm/listing_narrow.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/fm/manager_guards.h"
#include "lib/http/request.h"
#include "lib/json/text.h"
#include "catalogue/model/json.h"
#include "content/e2e/e2e.h"
#include "content/e2e/marks.h"
#include "catalogue/nodefilter/nodefilter.h"
#include "kit/pathkey/pathkey.h"
#include "kit/syspath/syspath.h"
#include "content/thumb/note.h"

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
  std::vector<const model::Node*> folders;
  for (const auto& n : nodes) folders.push_back(&n);
  std::map<int64_t, nlohmann::json> previews = folderPreviews(ctx, store, refresher, signer, storage_id, folders, set);
  if (previews.empty()) return;
  for (auto& e : entries) {
    if (e.value("type", "") != "dir") continue;
    auto id = e.find("id");
    if (id == e.end() || !id->is_number_integer()) continue;
    auto it = previews.find(id->get<int64_t>());
    if (it != previews.end()) e["preview"] = it->second;
  }
}

std::map<int64_t, nlohmann::json> folderPreviews(const base::Context& ctx, db::VersionsThumbnailsStore* store,
                                                 ThumbRefresher* refresher, ThumbURLSigner* signer,
                                                 int64_t storage_id, const std::vector<const model::Node*>& nodes,
                                                 const kit::AccessSet* set) {
  std::map<int64_t, nlohmann::json> previews;
  if (store == nullptr) return previews;
  db::IDs folders;
  for (const model::Node* n : nodes)
    if (n->Type == model::NodeTypeDir && n->ID > 0 && !n->DeletedAt && !syspath::Hidden(n->Path))
      folders.push_back(n->ID);
  if (folders.empty()) return previews;
  // Two catalogue calls for all folders: the candidates, then their rows.
  auto cands = store->ListPreviewCandidates(ctx, storage_id, folders, 6);
  if (!cands) return previews;
  db::IDs ids;
  for (const auto& [_, files] : *cands)
    for (const auto& f : files) ids.push_back(f.ID);
  db::IDMap<model::Thumbnail> rows;
  if (!ids.empty()) {
    auto got = store->GetThumbnails(ctx, ids);
    if (!got) return previews;
    rows = std::move(*got);
  }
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
  return previews;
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

// ---- a folder's listing from its one read ---------------------------------------------

namespace {

// The body goes out in pieces of about this size.
constexpr size_t kListingPiece = 256 * 1024;

// A row to list and the marks the answer gives it.
struct listedEntry {
  const db::ListedNode* row = nullptr;
  std::string path;  // "<storage>://<path>"
  std::string rel;   // the path as access rules read it
  bool e2e = false;
  bool vault = false;
  bool partial = false;
  std::string encrypted;
  const nlohmann::json* preview = nullptr;
  const AppBadge* badge = nullptr;  // an app's live lock or state keys
};

// The level word the entry shows: an app's lock leaves others no more
// than viewing.
std::string listedPerm(const listedEntry& e, const kit::AccessSet* set) {
  std::string perm = kit::RightsName(set->Effective(e.rel));
  if (e.badge != nullptr && e.badge->Lock && (perm == "editor" || perm == "owner")) perm = "viewer";
  return perm;
}

// The entry as its tree encodes it: ProjectFileNodes' object with the
// marks after it (for a text the writer below cannot take as it is).
std::string listedTree(const listedEntry& e, std::string_view storage, const kit::AccessSet* set,
                       ThumbURLSigner* signer, int64_t viewer) {
  auto one = ProjectFileNodes(storage, {e.row->Node}, false, set, signer, viewer, thumb::NoteForReason);
  if (one.empty()) return "null";
  nlohmann::json& j = one.front();
  if (e.e2e) j["e2e"] = true;
  if (e.vault) j["e2e_vault"] = true;
  if (!e.encrypted.empty()) j["encrypted"] = e.encrypted;
  if (e.preview != nullptr) j["preview"] = *e.preview;
  if (e.partial) j["size_partial"] = true;
  if (e.row->Starred) j["starred"] = true;
  if (e.badge != nullptr) {
    if (e.badge->Lock) {
      j["locked"] = true;
      j["lock"] = nlohmann::json(LockView(*e.badge->Lock));
      if (set != nullptr) j["perm"] = listedPerm(e, set);
    }
    if (!e.badge->State.empty()) j["app_state"] = e.badge->State;
  }
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Appends the entry's object, its keys in the order the tree writes them
// (ascending); false when a text is not valid UTF-8.
bool appendListed(std::string& out, const listedEntry& e, std::string_view storage, const kit::AccessSet* set,
                  ThumbURLSigner* signer, int64_t viewer) {
  const model::Node& n = e.row->Node;
  const bool dir = n.Type == model::NodeTypeDir;
  auto flag = [&out](std::string_view key) {
    json::AppendKey(out, key);
    out += "true";
  };
  auto text = [&out](std::string_view key, std::string_view v) {
    json::AppendKey(out, key);
    return json::AppendString(out, v);
  };
  auto number = [&out](std::string_view key, int64_t v) {
    json::AppendKey(out, key);
    json::AppendValue(out, v);
  };
  out += '{';
  if (e.badge != nullptr && !e.badge->State.empty()) {
    json::AppendKey(out, "app_state");
    out += nlohmann::json(e.badge->State).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  if (!text("basename", n.Name)) return false;
  if (e.e2e) flag("e2e");
  if (e.vault) flag("e2e_vault");
  if (!e.encrypted.empty() && !text("encrypted", e.encrypted)) return false;
  if (!n.Etag.empty() && !text("etag", n.Etag)) return false;
  if (!text("extension", entriesExt(n.Name))) return false;
  if (n.ExternalUpload) flag("external_upload");
  number("id", n.ID);
  if (!text("kind", nodefilter::KindOf(n.Name, n.Mime, dir))) return false;
  if (n.LastActorID) {
    number("last_actor_id", *n.LastActorID);
    if (!n.LastActorName.empty() && !text("last_actor_name", n.LastActorName)) return false;
    if (viewer > 0 && *n.LastActorID == viewer) flag("last_actor_self");
  }
  if (auto ms = kit::ListingMtimeMillis(n)) number("last_modified", *ms);
  if (n.Type == model::NodeTypeSymlink && !n.LinkState.empty() && !text("link_state", n.LinkState)) return false;
  if (e.badge != nullptr && e.badge->Lock) {
    json::AppendKey(out, "lock");
    out += nlohmann::json(LockView(*e.badge->Lock)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    flag("locked");
  }
  if (!text("mime_type", n.Mime)) return false;
  if (n.OwnerID) {
    number("owner_id", *n.OwnerID);
    if (!n.OwnerName.empty() && !text("owner_name", n.OwnerName)) return false;
    if (viewer > 0 && *n.OwnerID == viewer) flag("owner_self");
  }
  if (!text("path", e.path)) return false;
  if (set != nullptr && !text("perm", listedPerm(e, set))) return false;
  if (e.preview != nullptr) {
    json::AppendKey(out, "preview");
    out += e.preview->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  number("size", n.Size);
  if (e.partial) flag("size_partial");
  if (e.row->Starred) flag("starred");
  if (!text("storage", storage)) return false;
  if (n.Type == model::NodeTypeSymlink) flag("symlink");
  if (!dir && n.Thumb) {
    if (n.Thumb->State == "ready" && !n.Thumb->StorageKey.empty()) {
      if (!text("thumb_url", ThumbURL(signer, n.ID, n.StorageID, *n.Thumb))) return false;
    } else if (n.Thumb->State == "failed" || n.Thumb->State == "skipped") {
      std::string note = thumb::NoteForReason(n.Thumb->Error);
      if (!note.empty() && !text("thumb_note", note)) return false;
    }
  }
  if (!text("type", dir ? "dir" : "file")) return false;
  if (n.Unavailable) {
    flag("unavailable");
    if (!text("unavailable_reason", n.UnavailableReason)) return false;
  }
  out += '}';
  return true;
}

}  // namespace

bool Manager::vfIndexRows(http::ResponseWriter& w, http::Request& r, const model::Storage& st,
                          const std::string& folder, const std::vector<std::string>& names,
                          const std::vector<storageInfo>& infos, const kit::AccessSet* set, db::OptID dir_id,
                          bool with_live) {
  const base::Context& ctx = r.Context();
  auto [order, ok] = listorder::Parse(r.QueryValue("sort"), listorder::Order{});
  if (!ok || !Store) return false;
  const std::string inner(base::Trim(folder, "/"));
  // The storage's own listing, when the rows are merged with it.
  std::optional<std::vector<storage::Object>> live;
  if (with_live) {
    if (!StorageResolver) return false;
    auto drv = StorageResolver(st.ID);
    if (!drv || !*drv) return false;
    auto listed = (*drv)->List(ctx, inner);
    if (!listed) return false;
    live = std::move(*listed);
  }
  const auto* u = auth::UserFrom(ctx);
  const int64_t viewer = u != nullptr ? u->ID : 0;
  auto got = Store->ListFolderEntries(ctx, st.ID, dir_id, viewer);
  if (!got) return false;
  std::vector<db::ListedNode> rows = std::move(*got);

  // What the one read leaves: the states of links, and thumbnails due
  // again.
  db::IDs links;
  for (const auto& row : rows)
    if (row.Node.Type == model::NodeTypeSymlink && row.Node.ID > 0) links.push_back(row.Node.ID);
  if (!links.empty()) {
    if (auto states = Store->NodeLinkStates(ctx, links)) {
      for (auto& row : rows) {
        if (row.Node.Type != model::NodeTypeSymlink) continue;
        auto it = states->find(row.Node.ID);
        row.Node.LinkState = it == states->end() ? std::string() : it->second;
      }
    }
  }
  // Merged with the storage's listing: the rows it confirms (drifted ones
  // as updated copies) and unseen ones still on their way, and entries of
  // the objects without a row.
  std::vector<nlohmann::json> objects;
  if (live) {
    std::vector<model::Node> nodes;
    nodes.reserve(rows.size());
    std::set<int64_t> starred;
    for (auto& row : rows) {
      if (row.Starred) starred.insert(row.Node.ID);
      nodes.push_back(std::move(row.Node));
    }
    auto [kept, leftover] = mergeListing(nodes, *live);
    rows.clear();
    rows.reserve(kept.size());
    for (auto& n : kept) {
      const bool star = starred.contains(n.ID);
      rows.push_back(db::ListedNode{std::move(n), star});
    }
    objects = projectDriverObjects(st.Name, inner, leftover, false, set);
    annotateSizes(ctx, Lazy.get(), st, objects, coverageOf(ctx, st));
    annotateE2e(ctx, Store.get(), st, objects);
    annotateVaults(set, objects);
  }
  std::vector<const model::Node*> folders;
  for (const auto& row : rows) {
    const model::Node& n = row.Node;
    if (n.Type == model::NodeTypeDir) folders.push_back(&n);
    if (ThumbRefresh && n.Type == model::NodeTypeFile && n.ID > 0 && !syspath::Hidden(n.Path))
      ThumbRefresh->Consider(n, n.Thumb ? &*n.Thumb : nullptr);
  }

  std::vector<listedEntry> list;
  std::vector<listorder::Fields> fields;
  list.reserve(rows.size());
  fields.reserve(rows.size());
  for (const auto& row : rows) {
    const model::Node& n = row.Node;
    if (n.DeletedAt || syspath::Unlisted(n.Name)) continue;
    std::string rel = kit::CleanRel(n.Path);
    if (set != nullptr && !set->CanSee(rel)) continue;
    listedEntry e;
    e.row = &row;
    e.path = st.Name + "://" + std::string(base::Trim(n.Path, "/"));
    e.rel = std::move(rel);
    listorder::Fields f;
    f.Name = n.Name;
    f.Path = e.path;
    f.IsDir = n.Type == model::NodeTypeDir;
    f.Size = n.Size;
    f.Modified = kit::ListingMtimeMillis(n).value_or(0);
    fields.push_back(std::move(f));
    list.push_back(std::move(e));
  }
  // App locks and app state keys: two reads for the whole folder, asked by
  // the node hashes the rows carry.
  std::vector<BadgeKey> badgeKeys;
  badgeKeys.reserve(list.size());
  for (const auto& e : list) {
    const std::string& hash = e.row->Node.PathHash;
    badgeKeys.push_back({e.rel, hash.empty() ? pathkey::Hash(st.ID, "/" + e.rel) : hash});
  }
  const std::map<std::string, AppBadge> badges = AppBadgesFor(ctx, Store.get(), st.ID, badgeKeys);
  for (auto& e : list)
    if (auto it = badges.find(e.rel); it != badges.end()) e.badge = &it->second;
  annotateAppBadges(ctx, Store.get(), st.ID, objects);
  // The objects without a row come after the rows, ordered with them.
  const size_t rowCount = list.size();
  for (const auto& o : objects) fields.push_back(listorder::EntryFields(o, ""));

  // The marks of folders: previews, sizes still being counted, encrypted
  // folders and vaults.
  std::map<int64_t, nlohmann::json> previews;
  if (!folders.empty() && (!FolderPreviews || FolderPreviews()))
    previews = folderPreviews(ctx, Store.get(), ThumbRefresh.get(), ThumbSigner.get(), st.ID, folders, set);
  const std::optional<nlohmann::json> coverage = coverageOf(ctx, st);
  const bool firstScan = coverage && coverage->is_object() && coverage->value("reason", "") == "first_scan";
  std::vector<std::string> counted;
  for (auto& e : list) {
    const model::Node& n = e.row->Node;
    if (n.Type != model::NodeTypeDir) continue;
    if (auto it = previews.find(n.ID); it != previews.end()) e.preview = &it->second;
    const std::string p = SplitAdapterPath(e.path).second;
    if (coverage) {
      if (firstScan)
        e.partial = true;
      else
        counted.push_back(base::CleanPath("/" + p));
    }
    if (!base::Trim(p, "/").empty() && e2e::MarkerAt(ctx, *Store, st.ID, p)) {
      e.e2e = true;
      if (set != nullptr) {
        auto v = set->VaultRoot(p);
        e.vault = v && kit::CleanRel(*v) == p;
      }
    }
  }
  if (!counted.empty() && Lazy) {
    auto partial = Lazy->CatalogueSizePartial(ctx, st.ID, counted);
    for (auto& e : list) {
      if (e.row->Node.Type != model::NodeTypeDir) continue;
      auto it = partial.find(base::CleanPath("/" + SplitAdapterPath(e.path).second));
      if (it != partial.end() && it->second) e.partial = true;
    }
  }

  auto [head, tail] = indexEnvelope(ctx, st, inner, names, infos, set, live ? &*live : nullptr);
  // The encrypted kind of files from the listed folder's own roots.
  const ListedRoots roots = listedRoots(head);
  for (auto& e : list) {
    const model::Node& n = e.row->Node;
    e.encrypted = e2e::EncryptedKind(n.Type != model::NodeTypeDir, n.Name, roots.inFolder, roots.inVault);
  }
  e2e::StampListing(objects, roots.inFolder, roots.inVault);
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  std::string piece;
  piece.reserve(kListingPiece + 4096);
  piece.append(head, 0, head.size() - 1).append(",\"files\":[");
  bool first = true;
  for (size_t i : listorder::SortedIndices(fields, order)) {
    if (!first) piece += ',';
    first = false;
    const size_t at = piece.size();
    if (i >= rowCount) {
      piece += objects[i - rowCount].dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } else if (!appendListed(piece, list[i], st.Name, set, ThumbSigner.get(), viewer)) {
      piece.resize(at);
      piece += listedTree(list[i], st.Name, set, ThumbSigner.get(), viewer);
    }
    if (piece.size() >= kListingPiece) {
      // A client gone stops the answer; what was sent stays cut.
      if (!w.Write(base::EscapeMarkupJSON(std::move(piece)))) return true;
      piece = std::string();
      piece.reserve(kListingPiece + 4096);
    }
  }
  piece += "],";
  piece.append(tail, 1);
  piece += '\n';
  (void)w.Write(base::EscapeMarkupJSON(std::move(piece)));
  return true;
}

void annotateVaults(const kit::AccessSet* set, std::vector<nlohmann::json>& entries) {
  if (set == nullptr) return;
  for (auto& e : entries) {
    if (e.value("e2e", false) && e.value("type", "") == "dir") {
      auto [_, p] = SplitAdapterPath(e.value("path", ""));
      auto v = set->VaultRoot(p);
      if (v && kit::CleanRel(*v) == p) e["e2e_vault"] = true;
    }
  }
}

ListedRoots listedRoots(std::string_view head) {
  ListedRoots out;
  auto j = nlohmann::json::parse(head, nullptr, false);
  if (!j.is_object()) return out;
  auto text = [&j](const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
  };
  out.inVault = text("e2e_vault_root");
  out.inFolder = out.inVault || text("e2e_root");
  return out;
}

void stampListedKinds(std::string_view head, std::vector<nlohmann::json>& entries) {
  const ListedRoots roots = listedRoots(head);
  e2e::StampListing(entries, roots.inFolder, roots.inVault);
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

#include <algorithm>
#include <map>
#include <tuple>

#include <nlohmann/json.hpp>

#include "backends/storage/storage.h"
#include "base/strings.h"
#include "catalogue/db/not_found.h"
#include "catalogue/db/store.h"
#include "content/e2e/e2e.h"
#include "edge/srvtext/srvtext.h"
#include "kit/syspath/syspath.h"
#include "signin/auth/user.h"
#include "httpapi/handlers/fm/listing_entries.h"
#include "httpapi/handlers/fm/listing_marks.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/lang.h"
#include "httpapi/handlers/kit/tenant_gates.h"
#include "httpapi/handlers/trash/internal.h"

namespace tavmo::handlers::trash {

namespace {

struct trashStorageSummary {
  int64_t storage_id = 0;
  std::string storage_name;
  int64_t count = 0;
  int64_t bytes = 0;
  std::optional<base::Time> newest;
};

nlohmann::ordered_json trashTimeJSON(const std::optional<base::Time>& t) {
  return t ? nlohmann::ordered_json(base::FormatRFC3339(*t)) : nlohmann::ordered_json(nullptr);
}

std::string sayTrashList(std::string_view lang, int64_t count, int64_t bytes) {
  if (count == 0) return srvtext::Text(lang, "server.trash.list.empty");
  srvtext::Vars vars{{"count", srvtext::Number(lang, count)}};
  if (bytes <= 0) return srvtext::Plural(lang, "server.trash.list.summary_nosize", count, vars);
  vars["size"] = srvtext::Bytes(lang, bytes);
  return srvtext::Plural(lang, "server.trash.list.summary", count, vars);
}

// A query integer, or fallback when absent or not a number.
int64_t trashQueryInt(const http::Request& r, std::string_view key, int64_t fallback) {
  auto v = fm::ParseID(r.QueryValue(key));
  return v ? *v : fallback;
}

}  // namespace

std::string trashLang(const http::Request& r) {
  std::vector<std::string> preferred;
  if (auto l = r.QueryValue("lang"); !l.empty()) preferred.push_back(l);
  return kit::RequestLang(r, preferred);
}

trashMutation::trashMutation(const base::Context& request) {
  std::tie(ctx, cancel) = storage::DetachMutation(request);
}

void trashNotFound(http::ResponseWriter& w) { kit::WriteErrorText(w, 404, "trash entry not found"); }

std::string trashReasonOf(int status) {
  if (status == 401 || status == 403) return "forbidden";
  if (status == 404) return "not_found";
  if (status == 409) return "exists";
  return "failed";
}

bool trashGone(const base::Error& err) {
  return base::Is(err, tavmo::trash::ErrNotInTrash) || db::IsNotFound(err);
}

tavmo::trash::TrashEntry trashEntryOf(const model::Node& n, std::string_view storage_name) {
  tavmo::trash::TrashEntry e;
  e.ID = n.ID;
  e.StorageID = n.StorageID;
  e.StorageName = std::string(storage_name);
  e.Path = tavmo::trash::OriginalPath(&n).first;
  e.Name = n.StorageKey.empty() ? n.Name : base::PathBase(base::TrimRight(n.StorageKey, "/"));
  e.Size = n.Size;
  e.Vanished = !syspath::InTrash(n.Path);
  return e;
}

bool Trash::keepRule::keep(const tavmo::trash::TrashEntry& e) {
  if (e.Vanished) return false;
  if (syspath::Hidden(e.Path) && !syspath::IsDraftOf(e.Path, user)) return false;
  if (scope && std::find(scope->StorageIDs.begin(), scope->StorageIDs.end(), e.StorageID) == scope->StorageIDs.end())
    return false;
  if (root && (syspath::InTrash(e.Path) || !root->Within(e.StorageName, e.Path))) return false;
  if (acl && (syspath::InTrash(e.Path) || !acl->allow(e.StorageName, e.Path, 1))) return false;
  return true;
}

Trash::keepRule trashListKeep(const base::Context& ctx, db::Store* store, kit::ACLResolver* acl) {
  Trash::keepRule k;
  if (const model::User* u = auth::UserFrom(ctx)) k.user = u->ID;
  k.scope = kit::ConfinedScope(ctx);
  k.root = filekit::CallerRoot(ctx);
  if (acl) k.acl = filekit::ACLByName{ctx, acl, store, {}};
  return k;
}

std::string Trash::storageName(const base::Context& ctx, int64_t storage_id) const {
  if (!Store) return "";
  auto all = Store->ListStorages(ctx);
  if (!all) return "";
  for (const auto& s : *all)
    if (s.ID == storage_id) return s.Name;
  return "";
}

int64_t Trash::storageID(const base::Context& ctx, std::string_view name) const {
  if (!Store) return 0;
  auto all = Store->ListStorages(ctx);
  if (!all) return 0;
  for (const auto& s : *all)
    if (s.Name == name) return s.ID;
  return 0;
}

void Trash::List(http::ResponseWriter& w, http::Request& r) {
  const base::Context& ctx = r.Context();
  if (!Service) {
    kit::WriteErrorText(w, 503, "trash unavailable");
    return;
  }
  std::optional<int64_t> filter;
  if (auto id = fm::ParseID(r.QueryValue("storage_id"))) {
    filter = *id;
  } else if (std::string name = r.QueryValue("storage"); !name.empty()) {
    if (name.ends_with("://")) name.resize(name.size() - 3);
    filter = storageID(ctx, name);
  }
  int64_t limit = trashQueryInt(r, "limit", 50);
  if (limit < 1 || limit > 500) limit = 50;
  int64_t offset = std::max<int64_t>(trashQueryInt(r, "offset", 0), 0);

  keepRule keep = trashListKeep(ctx, Store.get(), ACL.get());
  std::vector<tavmo::trash::TrashEntry> page;
  std::vector<trashStorageSummary> storages;
  int64_t total = 0, totalBytes = 0, index = 0;
  std::optional<base::Time> newest;
  auto later = [](std::optional<base::Time>& cur, const std::optional<base::Time>& t) {
    if (t && *t != base::Time{} && (!cur || *t > *cur)) cur = t;
  };
  for (int64_t at = 0;; at += tavmo::trash::kPageSize) {
    auto got = Service->List(ctx, filter, tavmo::trash::kPageSize, at);
    if (!got) {
      kit::WriteErrorText(w, 500, got.error().message());
      return;
    }
    auto& [entries, count] = *got;
    for (auto& e : entries) {
      if (!keep.keep(e)) continue;
      ++total;
      totalBytes += e.Size;
      later(newest, e.DeletedAt);
      auto s = std::find_if(storages.begin(), storages.end(),
                            [&](const trashStorageSummary& x) { return x.storage_id == e.StorageID; });
      if (s == storages.end()) {
        trashStorageSummary fresh;
        fresh.storage_id = e.StorageID;
        fresh.storage_name = e.StorageName;
        s = storages.insert(storages.end(), std::move(fresh));
      }
      ++s->count;
      s->bytes += e.Size;
      later(s->newest, e.DeletedAt);
      if (index++ >= offset && static_cast<int64_t>(page.size()) < limit) page.push_back(std::move(e));
    }
    if (static_cast<int64_t>(entries.size()) < tavmo::trash::kPageSize || at + tavmo::trash::kPageSize >= count) break;
  }

  // Each entry is judged where it lay before it was trashed.
  fm::E2ERoots marks(Store.get(), fm::VaultsOf(ACL));
  for (auto& e : page) {
    e.E2eRoot = marks.Of(ctx, e.StorageID, e.StorageName, e.Path);
    e.Encrypted = marks.EncryptedOf(ctx, e.StorageID, e.Path, !e.IsDir);
    if (keep.user > 0) {
      e.DeletedBySelf = e.DeletedByID && *e.DeletedByID == keep.user;
      if (syspath::IsDraftOf(e.Path, keep.user)) {
        e.Draft = true;
        e.Path = "/" + e.Name;
      }
    }
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["entries"] = nlohmann::ordered_json::array();
  for (const auto& e : page) out["entries"].push_back(e);
  out["total"] = total;
  out["total_bytes"] = totalBytes;
  out["newest_deleted_at"] = trashTimeJSON(newest);
  out["storages"] = nlohmann::ordered_json::array();
  for (const auto& s : storages) {
    nlohmann::ordered_json j{{"storage_id", s.storage_id}};
    if (!s.storage_name.empty()) j["storage_name"] = s.storage_name;
    j["count"] = s.count;
    j["bytes"] = s.bytes;
    j["newest_deleted_at"] = trashTimeJSON(s.newest);
    out["storages"].push_back(std::move(j));
  }
  out["summary"] = sayTrashList(trashLang(r), total, totalBytes);
  out["limit"] = limit;
  out["offset"] = offset;
  kit::WriteJSON(w, 200, out);
}

}  // namespace tavmo::handlers::trash

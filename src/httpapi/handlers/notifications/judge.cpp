#include "httpapi/handlers/notifications/judge.h"
#include "catalogue/db/store.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "httpapi/handlers/kit/tenant_gates.h"

namespace tavmo::handlers::notifications {

namespace {

using J = nlohmann::json;

int64_t intAt(const J& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

std::string textAt(const J& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

const J* objectAt(const J& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_object() ? &*it : nullptr;
}

// Where a row is about: a storage and a path in it, or a storage and only a
// file name (which no member may be judged on).
struct place {
  int64_t storage = 0;
  std::string path;
  bool nameOnly = false;
};

std::optional<place> placeOf(std::string_view meta) {
  if (meta.empty()) return std::nullopt;
  J j = J::parse(meta, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  if (const J* node = objectAt(j, "node"); node && intAt(*node, "storage_id") != 0) {
    place p;
    p.storage = intAt(*node, "storage_id");
    p.path = textAt(*node, "path");
    p.nameOnly = p.path.empty() && !textAt(*node, "name").empty();
    return p;
  }
  if (int64_t sid = intAt(j, "storage_id"); sid != 0) return place{sid, "", false};
  return std::nullopt;
}

}  // namespace

BellJudge::BellJudge(const base::Context& ctx, db::Store* store, kit::ACLResolver* acl, model::User user,
                     notify::Bell bell, std::optional<confine::Root> root)
    : ctx_(ctx), store_(store), acl_(acl), user_(std::move(user)), bell_(bell), root_(std::move(root)) {
  scope_ = kit::ConfinedScope(ctx);
  confined_ = scope_.has_value();
}

bool BellJudge::keep(const model::Notification& row) {
  if (!inRoot(row.Event, row.MetaJSON.text)) return false;
  if (row.UserID) return true;
  if (notify::Unconfined(bell_)) return true;
  if (!notify::Admits(bell_, row.Event)) return false;
  if (auto p = placeOf(row.MetaJSON.text)) {
    if (confined_ && std::find(scope_->StorageIDs.begin(), scope_->StorageIDs.end(), p->storage) ==
                         scope_->StorageIDs.end())
      return false;
    if (user_.Role == "admin") return true;
    if (p->nameOnly) return false;
    return memberCanSee(p->storage, p->path);
  }
  return (row.Event == "admin_test" || row.Event == "plugin.notice") && !confined_ &&
         !notify::NamesAFile(row.MetaJSON.text);
}

bool BellJudge::inRoot(std::string_view event, std::string_view meta) {
  if (!root_ || meta.empty()) return true;
  J j = J::parse(meta, nullptr, false);
  if (!j.is_object()) return false;
  if (event == "notification.digest") return digestInRoot(j);
  const confine::Root& root = *root_;
  std::optional<std::string> known;
  if (const J* node = objectAt(j, "node")) {
    int64_t sid = intAt(*node, "storage_id");
    if (sid == 0) return false;
    std::string name = storageName(sid);
    if (!confine::Within(root, name, textAt(*node, "path"))) return false;
    known = name;
  } else if (int64_t sid = intAt(j, "storage_id"); sid != 0) {
    std::string name = storageName(sid);
    if (!confine::Within(root, name, "")) return false;
    known = name;
  }
  if (const J* target = objectAt(j, "target")) {
    std::string kind = textAt(*target, "kind");
    std::string path = textAt(*target, "path");
    if (!path.empty() && (kind == "dir" || kind == "file" || kind == "trash")) {
      std::string storage = textAt(*target, "storage");
      if (storage.empty() || !confine::Within(root, storage, path)) return false;
    }
  }
  std::string sharePath;
  if (const J* share = objectAt(j, "share")) sharePath = textAt(*share, "path");
  for (const std::string& p : {textAt(j, "from"), textAt(j, "to"), sharePath}) {
    if (p.empty()) continue;
    if (!known || !confine::Within(root, *known, p)) return false;
  }
  if (known) return true;
  for (const char* key : {"path", "failed_paths", "trash_path", "folder"})
    if (j.contains(key)) return false;
  return true;
}

bool BellJudge::digestInRoot(const J& meta) {
  if (auto it = meta.find("other"); it != meta.end() && !it->is_null()) {
    if (!it->is_object()) return false;
    if (!it->empty()) return false;
  }
  if (auto it = meta.find("more_folders"); it != meta.end() && !it->is_null()) {
    if (!it->is_number()) return false;
    if (it->get<double>() > 0) return false;
  }
  if (auto it = meta.find("groups"); it != meta.end() && !it->is_null()) {
    if (!it->is_array()) return false;
    for (const J& g : *it) {
      if (!g.is_object()) return false;
      std::string storage = textAt(g, "storage");
      if (storage.empty() || !confine::Within(*root_, storage, textAt(g, "path"))) return false;
    }
  }
  const J* item = objectAt(meta, "item");
  if (item == nullptr) return !meta.contains("item") || meta["item"].is_null();
  std::string event = textAt(*item, "event");
  if (event == "notification.digest") return false;
  std::string inner;
  if (auto it = item->find("meta"); it != item->end() && !it->is_null()) {
    inner = it->is_string() ? it->get<std::string>() : it->dump();
  }
  return inRoot(event, inner);
}

bool BellJudge::memberCanSee(int64_t storage_id, std::string_view path) {
  auto it = sets_.find(storage_id);
  if (it == sets_.end()) {
    kit::SetPtr set;
    if (store_ != nullptr && acl_ != nullptr) {
      auto st = store_->GetStorage(ctx_, storage_id);
      if (st && st->Enabled) {
        if (auto loaded = acl_->LoadSet(ctx_, &user_, *st)) set = *loaded;
      }
    }
    it = sets_.emplace(storage_id, std::move(set)).first;
  }
  return it->second && it->second->CanSee(kit::CleanRel(path));
}

std::string BellJudge::storageName(int64_t storage_id) {
  auto it = names_.find(storage_id);
  if (it != names_.end()) return it->second;
  std::string name;
  if (store_ != nullptr) {
    if (auto st = store_->GetStorage(ctx_, storage_id)) name = st->Name;
  }
  names_.emplace(storage_id, name);
  return name;
}

}  // namespace tavmo::handlers::notifications

// The small write actions: "allowed" (which permissions the caller holds
// on a selection) and "newfolder".
#include <map>

#include <nlohmann/json.hpp>

#include "signin/auth/user.h"
#include "base/log.h"
#include "base/strings.h"
#include "httpapi/handlers/fm/manager.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/fm/manager_guards.h"
#include "httpapi/handlers/fm/mutations_kit.h"
#include "kit/leafname/leafname.h"
#include "kit/pathkey/pathkey.h"
#include "access/perm/catalogue.h"
#include "backends/storage/guards.h"
#include "catalogue/db/store.h"
#include "files/callerfs/reach.h"
#include "content/writepath/writepath.h"

namespace tavmo::handlers::fm {

namespace {

constexpr size_t kAllowedMaxItems = 1000;

}  // namespace

void Manager::vfAllowed(http::ResponseWriter& w, http::Request& r) {
  const base::Context& ctx = r.Context();
  auto body = readMutationBody(w, r);
  if (!body) return;
  auto items = mutationPaths(*body, "items");
  std::vector<std::string> asked;
  bool ok = items.has_value();
  if (auto it = body->find("permissions"); ok && it != body->end() && !it->is_null()) {
    ok = it->is_array();
    for (const auto& p : ok ? *it : nlohmann::json::array()) {
      if (!p.is_string()) {
        ok = false;
        break;
      }
      asked.push_back(p.get<std::string>());
    }
  }
  if (!ok) {
    kit::WriteBadJSON(w, r);
    return;
  }
  if (items->size() > kAllowedMaxItems) {
    kit::WriteErrorText(w, 400, "too many items");
    return;
  }
  std::vector<std::string> keys;
  for (auto& k : asked)
    if (perm::Known(k)) keys.push_back(std::move(k));
  auto enabled = callerfs::TenantStorages(ctx, *Store);
  if (!enabled) {
    kit::WriteErrorText(w, 500, enabled.error().message());
    return;
  }
  std::map<int64_t, kit::SetPtr> sets;  // loaded once per storage; null: no set
  nlohmann::json out = nlohmann::json::array();
  for (const auto& item : *items) {
    nlohmann::json entry = nlohmann::json::array();
    auto [name, path] = SplitAdapterPath(confinedPath(ctx, item));
    const model::Storage* st = nullptr;
    if (name.empty()) {
      if (!enabled->empty()) st = &enabled->front();
    } else {
      for (const auto& s : *enabled)
        if (s.Name == name) st = &s;
    }
    if (st == nullptr || kit::PathHasDotDot(path) || !RootAllowsIn(ctx, st, path)) {
      out.push_back(std::move(entry));
      continue;
    }
    if (!ACL) {
      for (const auto& k : keys) entry.push_back(k);
      out.push_back(std::move(entry));
      continue;
    }
    auto [it, fresh] = sets.try_emplace(st->ID);
    if (fresh) {
      auto loaded = ACL->LoadSet(ctx, auth::UserFrom(ctx), *st);
      if (loaded) it->second = *loaded;
    }
    if (it->second) {
      std::string rel = kit::CleanRel(path);
      for (const auto& k : keys)
        if (it->second->Can(rel, k)) entry.push_back(k);
    }
    out.push_back(std::move(entry));
  }
  kit::WriteJSON(w, 200, nlohmann::json{{"allowed", std::move(out)}});
}

void Manager::vfNewFolder(http::ResponseWriter& w, http::Request& r) {
  const base::Context& ctx = r.Context();
  auto body = readMutationBody(w, r);
  if (!body) return;
  auto target = mutationText(*body, "path");
  auto rawName = mutationText(*body, "name");
  if (!target || !rawName) {
    kit::WriteBadJSON(w, r);
    return;
  }
  auto named = newNameIn(w, r, *target, *rawName, "files.create");
  if (!named) return;
  const std::string& name = named->name;
  auto* dir = &named->dir;
  auto drv = StorageResolver(dir->storage.ID);
  if (!drv) {
    kit::WriteErrorText(w, 500, "no driver: " + drv.error().message());
    return;
  }
  auto* mk = storage::As<storage::Mkdirer>(*drv);
  if (mk == nullptr) {
    kit::WriteErrorText(w, 501, "driver does not support mkdir");
    return;
  }
  std::string newPath = base::JoinPath({dir->folder, name});
  if (kit::Gate(w, r, ACL.get(), dir->storage.ID, {kit::GateTarget(newPath, syspath::VerbMkdir)})) return;
  if (auto st = storage::EnsureDirTarget(ctx, drv->get(), newPath); !st) {
    kit::WriteErrorText(w, kit::MapDriverErr(&st.error()), st.error().message());
    return;
  }
  if (auto st = mk->Mkdir(ctx, newPath); !st) {
    kit::WriteDriverErr(w, r, "mkdir", st.error());
    return;
  }
  // The folder exists now; the catalogue follows as best it can (the
  // write path's rows, index and announcement) and the next scan adds
  // whatever is missing.
  rows().Mkdir(ctx, dir->storage, newPath);
  writeListing(w, r, *dir, dir->folder);
}

}  // namespace tavmo::handlers::fm

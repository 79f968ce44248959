// What the app plug-in endpoints share before an app sees a file
// (appplugins.h).
#include "httpapi/handlers/appplugins/appplugins.h"

#include <algorithm>

#include "apps/runtime/registry.h"
#include "base/strings.h"
#include "edge/srvtext/srvtext.h"
#include "httpapi/handlers/fm/manager.h"
#include "httpapi/handlers/fm/manager_guards.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/lang.h"
#include "httpapi/handlers/kit/perm_guards.h"
#include "kit/pluginwire/text.h"
#include "signin/auth/user.h"

namespace tavmo::handlers::appplugins {

namespace {

constexpr std::string_view kOutsideRoot = "outside this token's root";
constexpr std::string_view kMixed = "sources span multiple adapters";
constexpr std::string_view kUnknownPrefix = "unknown adapter: ";
constexpr std::string_view kNoStorage = "storage_id or adapter-qualified paths are required";

std::string slashes(std::string_view p) {
  std::string out(p);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

}  // namespace

std::string cleanRel(std::string_view path) {
  std::string p = base::CleanPath("/" + slashes(path));
  std::string rel(base::Trim(p, "/"));
  return rel == "." ? std::string() : rel;
}

base::Result<resolvedPaths> resolvePaths(const base::Context& ctx, db::StoragesStore* store, int64_t storage_id,
                                         const std::vector<std::string>& paths) {
  resolvedPaths out;
  out.storage_id = storage_id;
  for (const std::string& given : paths) {
    const std::string p = slashes(given);
    const size_t cut = p.find("://");
    const std::string name = cut == std::string::npos ? std::string() : p.substr(0, cut);
    // The path is cleaned before anything is judged on it: "a/../../etc"
    // is "etc" at the storage's top, never above it.
    const std::string rel = cleanRel(cut == std::string::npos ? std::string_view(p) : std::string_view(p).substr(cut + 3));
    if (cut != std::string::npos) {
      if (!fm::rootAllowsNamed(ctx, name, rel)) return base::Fail(base::Error(std::string(kOutsideRoot)));
      if (store == nullptr) return base::Fail(base::Error(std::string(kUnknownPrefix) + name));
      auto st = store->GetStorageByName(ctx, name);
      if (!st || st->ID <= 0) return base::Fail(base::Error(std::string(kUnknownPrefix) + name));
      if (out.storage_id <= 0) {
        out.storage_id = st->ID;
      } else if (st->ID != out.storage_id) {
        return base::Fail(base::Error(std::string(kMixed)));
      }
    }
    if (!rel.empty()) out.rels.push_back(rel);
  }
  if (out.storage_id <= 0) return base::Fail(base::Error(std::string(kNoStorage)));
  return out;
}

void writePathsRefused(http::ResponseWriter& w, const http::Request& r, const base::Error& err) {
  const std::string& text = err.message();
  if (text == kOutsideRoot) return fm::refuseOutsideRoot(w, &r);
  if (text == "not found") return kit::WriteErrorSaid(w, r, 404, "not_found", "path_missing");
  if (text == kMixed) return kit::WriteError(w, r, 400, "mixed_storages", {}, {"detail", text});
  if (text.starts_with(kUnknownPrefix)) {
    return kit::WriteError(w, r, 400, "unknown_storage", {{"name", text.substr(kUnknownPrefix.size())}},
                           {"detail", text});
  }
  kit::WriteError(w, r, 400, "storage_required", {}, {"detail", text});
}

std::optional<std::pair<int64_t, std::string>> resultFolder(std::string_view mode, const outputFolder* folder,
                                                            int64_t storage_id, std::string_view rel) {
  if (mode == "sibling") {
    size_t slash = rel.rfind('/');
    return std::make_pair(storage_id, slash == std::string_view::npos ? std::string() : std::string(rel.substr(0, slash)));
  }
  if (mode == "folder" && folder != nullptr) return std::make_pair(folder->storage.ID, folder->rel);
  return std::nullopt;
}

bool isAdmin(const http::Request& r) {
  const model::User* u = auth::UserFrom(r.Context());
  return u != nullptr && u->Role == "admin";
}

int64_t callerID(const http::Request& r) {
  const model::User* u = auth::UserFrom(r.Context());
  return u != nullptr ? u->ID : 0;
}

appmanifest::Item appItemOf(std::string_view rel, const std::vector<std::string>& state_keys, int64_t actor_id,
                            std::string_view app, const storage::Object& object) {
  appmanifest::Item item;
  if (object.Kind == "dir") {
    item.Kind = "dir";
  } else {
    item.Kind = "file";
    std::string_view last = rel.substr(rel.rfind('/') == std::string_view::npos ? 0 : rel.rfind('/') + 1);
    size_t dot = last.rfind('.');
    if (dot != std::string_view::npos) item.Ext = base::ToLower(last.substr(dot + 1));
    item.Mime = object.Mime;
  }
  item.State = appmanifest::PersonalStateKeys(state_keys, app, actor_id);
  return item;
}

permHeld appPermHeld(const perm::Result* perms, const runtime::Installed& app, std::string_view id,
                     std::string_view default_value) {
  permHeld out;
  out.key = "app." + app.Manifest.Name + "." + std::string(id);
  std::tie(out.held, out.source) = perm::AppAllowed(perms, out.key, default_value);
  return out;
}

bool appUserPermOK(http::ResponseWriter& w, const http::Request& r, kit::ACLResolver* acl,
                   const runtime::Installed* app, std::string_view id) {
  if (id.empty() || acl == nullptr || app == nullptr) return true;
  const auto& declared = app->Manifest.UserPermissions;
  auto entry = std::find_if(declared.begin(), declared.end(), [&](const auto& p) { return p.ID == id; });
  if (entry == declared.end()) {
    kit::WriteErrorSaid(w, r, 403, "permission_denied", "permission_denied");
    return false;
  }
  auto perms = acl->Perms(r.Context(), auth::UserFrom(r.Context()));
  if (!perms || !*perms) {
    kit::WriteErrorSaid(w, r, 403, "forbidden", "permission_denied");
    return false;
  }
  permHeld decided = appPermHeld(&**perms, *app, id, entry->Default);
  if (decided.held) return true;
  const std::string lang = kit::RequestLang(r);
  kit::writePermDeniedSaid(w, decided.key, decided.source,
                           srvtext::Text(lang, "server.perm.app_denied",
                                         {{"permission", pluginwire::TextGet(entry->Label, lang)},
                                          {"app", pluginwire::TextGet(app->Manifest.Label, lang)}}));
  return false;
}

}  // namespace tavmo::handlers::appplugins

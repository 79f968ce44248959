// What the app plug-in endpoints share before an app sees a file
// (appplugins.h).
#include "httpapi/handlers/appplugins/appplugins.h"

#include <algorithm>

#include "apps/runtime/registry.h"
#include "base/strings.h"
#include "catalogue/db/store.h"
#include "content/e2e/e2e.h"
#include "edge/srvtext/srvtext.h"
#include "files/callerfs/freename.h"
#include "httpapi/handlers/fm/manager.h"
#include "httpapi/handlers/fm/manager_guards.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/lang.h"
#include "httpapi/handlers/kit/perm_guards.h"
#include "httpapi/handlers/fm/mutations_kit.h"
#include "httpapi/handlers/kit/tenant_gates.h"
#include "httpapi/handlers/kit/write_gate.h"
#include "kit/pathkey/pathkey.h"
#include "kit/syspath/syspath.h"
#include "catalogue/db/tenant_hosts.h"
#include "kit/pluginwire/text.h"
#include "signin/auth/token_guards.h"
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
    // Another person's drafts and the server's own folders are not there
    // for this caller, as in every listing.
    if (const model::User* u = auth::UserFrom(ctx); !rel.empty() && syspath::SealedFor(rel, u != nullptr ? u->ID : 0)) {
      return base::Fail(base::Error("not found"));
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

namespace {

bool writesFile(std::string_view mode) { return mode == "sibling" || mode == "version"; }

// The parent folder of rel ("" for the storage's top).
std::string parentOf(std::string_view rel) {
  size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(rel.substr(0, slash));
}

std::string baseOf(std::string_view rel) {
  size_t slash = rel.rfind('/');
  return std::string(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
}

// The answer to an action that cannot be resolved: administrators only is
// a permission refusal, everything else an action that is not available.
void writeResolveFailure(http::ResponseWriter& w, const http::Request& r, const base::Error& err) {
  const runtime::CallError* c = runtime::AsCallError(err);
  const std::string detail = c != nullptr && !c->Message.empty() ? c->Message : err.message();
  if (c != nullptr && c->Code == runtime::kRefused) {
    return kit::WriteErrorSaid(w, r, 403, "permission_denied", "action_admin_only", {}, {"detail", detail});
  }
  kit::WriteErrorSaid(w, r, 404, "not_found", "action_unavailable", {}, {"detail", detail});
}

// The server holds no key to end-to-end encrypted content: an app would
// read ciphertext, and its result would land unencrypted beside it. The
// folders' answers are kept for the run.
struct sealedFolders {
  const base::Context& ctx;
  storage::Driver& drv;
  std::map<std::string, bool, std::less<>> known;
  bool at(const std::string& folder) {
    auto it = known.find(folder);
    if (it == known.end()) it = known.emplace(folder, callerfs::encryptedDirOnDriver(ctx, drv, folder)).first;
    return it->second;
  }
};

}  // namespace

std::optional<outputFolder> checkOutputFolder(http::ResponseWriter& w, const http::Request& r, const authoriser& a,
                                              std::string_view folder, int64_t app_id) {
  const base::Context& ctx = r.Context();
  const std::string given = slashes(base::Trim(folder, " "));
  const size_t cut = given.find("://");
  if (cut == std::string::npos || cut == 0) {
    kit::WriteErrorSaid(w, r, 400, "bad_folder", "bad_folder");
    return std::nullopt;
  }
  const std::string name = given.substr(0, cut);
  outputFolder out;
  out.rel = cleanRel(std::string_view(given).substr(cut + 3));
  if (!fm::rootAllowsNamed(ctx, name, out.rel)) {
    fm::refuseOutsideRoot(w, &r);
    return std::nullopt;
  }
  auto st = a.store != nullptr ? a.store->GetStorageByName(ctx, name) : base::Result<model::Storage>(base::Fail("no catalogue"));
  if (!st || st->ID <= 0 || !st->Enabled) {
    kit::notFound(w, "folder");
    return std::nullopt;
  }
  out.storage = *st;
  if (!kit::OwnsStorage(w, r, out.storage.ID, "folder")) return std::nullopt;
  if (out.storage.ReadOnly) {
    kit::WriteErrorSaid(w, r, 409, "read_only", "read_only");
    return std::nullopt;
  }
  base::Result<storage::DriverPtr> drv = a.drivers ? a.drivers(out.storage.ID) : base::Fail("no drivers");
  if (!drv) {
    kit::WriteErrorSaid(w, r, 503, "storage_unavailable", "storage_unavailable", {}, {"detail", drv.error().message()});
    return std::nullopt;
  }
  if (!out.rel.empty()) {
    auto obj = (*drv)->Stat(ctx, out.rel);
    if (!obj || obj->Kind != "dir") {
      kit::notFound(w, "folder");
      return std::nullopt;
    }
  }
  if (!fm::aclAllowForPlugin(ctx, a.acl, a.store, out.storage.ID, out.rel, kit::kLevelEditor, app_id)) {
    kit::WriteErrorSaid(w, r, 403, "permission_denied", "app_folder_denied");
    return std::nullopt;
  }
  if (kit::Gate(w, r, a.acl, out.storage.ID, {kit::GateTarget(out.rel, syspath::Verb{})})) return std::nullopt;
  if (callerfs::encryptedDirOnDriver(ctx, **drv, out.rel)) {
    kit::RefuseEncryptedAtDoor(w, r, "folder", "", true);
    return std::nullopt;
  }
  return out;
}

std::optional<checked> authorise(http::ResponseWriter& w, const http::Request& r, const authoriser& a,
                                 std::string_view app, std::string_view action, int64_t storage_id,
                                 const std::vector<std::string>& paths, bool started_by_app, bool view_may_follow,
                                 const pluginwire::Output* requested) {
  const base::Context& ctx = r.Context();
  auto resolved = resolvePaths(ctx, a.store, storage_id, paths);
  if (!resolved) {
    writePathsRefused(w, r, resolved.error());
    return std::nullopt;
  }
  if (resolved->rels.empty()) {
    kit::WriteErrorSaid(w, r, 400, "paths_required", "paths_required");
    return std::nullopt;
  }
  if (resolved->rels.size() > kMaxPaths) {
    kit::WriteErrorSaid(w, r, 400, "too_many_paths", "too_many_paths", {{"max", std::to_string(kMaxPaths)}},
                        {"max", static_cast<int64_t>(kMaxPaths)});
    return std::nullopt;
  }
  const int64_t sid = resolved->storage_id;
  if (!kit::OwnsStorage(w, r, sid, "storage")) return std::nullopt;
  for (const std::string& rel : resolved->rels) {
    if (!fm::RootAllows(ctx, a.store, sid, rel)) {
      fm::refuseOutsideRoot(w, &r);
      return std::nullopt;
    }
  }
  checked out;
  auto st = a.store != nullptr ? a.store->GetStorage(ctx, sid) : base::Result<model::Storage>(base::Fail("no catalogue"));
  if (!st || st->ID <= 0) {
    kit::notFound(w, "storage");
    return std::nullopt;
  }
  out.storage = *st;

  auto found = a.jobs != nullptr ? a.jobs->ResolveAction(ctx, app, action, isAdmin(r))
                                 : base::Result<runtime::ResolvedAction>(base::Fail("app plug-ins are off"));
  if (!found) {
    writeResolveFailure(w, r, found.error());
    return std::nullopt;
  }
  out.resolved = std::move(*found);
  const pluginwire::Action& act = out.resolved.Action;
  const pluginwire::Applies& rule = out.resolved.Applies;
  if (act.Hidden && !started_by_app) {
    kit::WriteErrorSaid(w, r, 404, "not_found", "action_from_app");
    return std::nullopt;
  }
  if (!appUserPermOK(w, r, a.acl, out.resolved.App.get(), act.Requires)) return std::nullopt;

  std::string mode = act.Output.Mode;
  if (requested != nullptr) {
    mode = requested->Mode;
    if (mode != "sibling" && mode != "version" && mode != "none" && mode != "folder") {
      kit::WriteErrorSaid(w, r, 400, "bad_output_mode", "bad_output_mode", {{"mode", mode}});
      return std::nullopt;
    }
    out.output = *requested;
  }
  if (mode == "folder") {
    if (!act.Output.Elsewhere) {
      kit::WriteErrorSaid(w, r, 400, "folder_not_offered", "folder_not_offered");
      return std::nullopt;
    }
    out.dest = checkOutputFolder(w, r, a, requested->Dir, out.resolved.PluginID);
    if (!out.dest) return std::nullopt;
  }
  const bool writes = writesFile(mode) || rule.Writable;
  if (writes && out.storage.ReadOnly) {
    // A direct run that opens the action's view first decides its output
    // there; what it then writes is checked again.
    const bool viewFirst = view_may_follow && ((!writesFile(act.Output.Mode) && !rule.Writable) ||
                                               (!act.View.empty() && act.Output.Elsewhere));
    if (!viewFirst) {
      kit::WriteErrorSaid(w, r, 409, "read_only", "read_only");
      return std::nullopt;
    }
  }
  int need = writes ? kit::kLevelEditor : kit::kLevelViewer;
  if (act.MinRole == "owner") need = kit::kLevelOwner;
  if (act.MinRole == "editor" && need < kit::kLevelEditor) need = kit::kLevelEditor;
  if ((need > kit::kLevelViewer || out.dest) && !auth::AllowVerb(w, r, "write")) return std::nullopt;

  base::Result<storage::DriverPtr> drv = a.drivers ? a.drivers(sid) : base::Fail("no drivers");
  if (!drv) {
    kit::WriteErrorSaid(w, r, 503, "storage_unavailable", "storage_unavailable", {}, {"detail", drv.error().message()});
    return std::nullopt;
  }

  db::Strings hashes;
  std::optional<db::NameMap<db::Strings>> states;
  if ((!rule.State.empty() || !rule.NoState.empty()) && a.store != nullptr) {
    for (const std::string& rel : resolved->rels) hashes.push_back(pathkey::Hash(sid, "/" + rel));
    if (auto keys = a.store->ListAppPluginStateKeys(ctx, sid, hashes)) states = std::move(*keys);
  }
  const int64_t actor = callerID(r);
  sealedFolders sealed{ctx, **drv, {}};
  for (size_t i = 0; i < resolved->rels.size(); ++i) {
    const std::string& rel = resolved->rels[i];
    if (!fm::aclAllowForPlugin(ctx, a.acl, a.store, sid, rel, need, out.resolved.PluginID)) {
      kit::WriteErrorSaid(w, r, 403, "permission_denied", "app_input_denied", {{"name", rel}});
      return std::nullopt;
    }
    if (auto lands = resultFolder(mode, out.dest ? &*out.dest : nullptr, sid, rel); lands && a.lifts != nullptr) {
      std::string to = lands->second.empty() ? baseOf(rel) : lands->second + "/" + baseOf(rel);
      if (a.lifts->Refuse(w, r, sid, rel, lands->first, to)) return std::nullopt;
    }
    auto obj = (*drv)->Stat(ctx, rel);
    if (!obj) {
      kit::WriteErrorSaid(w, r, 404, "not_found", "path_missing", {}, {"path", rel});
      return std::nullopt;
    }
    const bool dir = obj->Kind == "dir";
    const std::string name = baseOf(rel);
    if (sealed.at(dir ? rel : parentOf(rel))) {
      kit::RefuseEncryptedAtDoor(w, r, "folder", name, false);
      return std::nullopt;
    }
    if (!dir && e2e::LooksEncryptedFile(name)) {
      kit::RefuseEncryptedAtDoor(w, r, "file", name, false);
      return std::nullopt;
    }
    static const std::vector<std::string> kNone;
    const std::vector<std::string>* keys = &kNone;
    if (states && !hashes.empty()) {
      if (auto it = states->find(hashes[i]); it != states->end()) keys = &it->second;
    }
    out.rels.push_back(rel);
    out.items.push_back(appItemOf(rel, *keys, actor, out.resolved.PluginName, *obj));
  }
  if (!appmanifest::Matches(out.items, rule)) {
    kit::WriteErrorSaid(w, r, 422, "not_applicable", "not_applicable");
    return std::nullopt;
  }
  return out;
}

bool openAllowed(http::ResponseWriter& w, const http::Request& r, const assoc::Service* associations,
                 const runtime::Installed& app, const pluginwire::View* view, std::string_view path) {
  if (associations == nullptr || view == nullptr || view->Placement != "viewer" || path.empty()) return true;
  const std::string handler = "app:" + app.Manifest.Name + "/" + view->ID;
  if (associations->OpenAllowed(r.Context(), path, handler)) return true;
  kit::WriteErrorSaid(w, r, 403, "handler_off", "handler_off", {{"ext", assoc::ExtOf(path)}});
  return false;
}

void checkSurfaceOpen(const http::Request& r, const authoriser& a, pluginwire::Surface& surface) {
  if (!surface.Open || surface.Open->Path.empty()) return;
  const base::Context& ctx = r.Context();
  // The app names the file; nothing of the request it answers counts, so
  // the path must name its storage and is judged as any other path.
  auto resolved = resolvePaths(ctx, a.store, 0, {surface.Open->Path});
  const bool keep = resolved && resolved->rels.size() == 1 && fm::RootAllows(ctx, a.store, resolved->storage_id, resolved->rels[0]) &&
                    kit::OwnsStorageQuiet(r, resolved->storage_id) &&
                    fm::ACLAllowID(ctx, a.acl, a.store, resolved->storage_id, resolved->rels[0], kit::kLevelViewer);
  if (!keep) surface.Open.reset();
}

std::string homeOf(const base::Context& ctx, db::Store* store, kit::ACLResolver* acl, const model::User* user) {
  if (user == nullptr || store == nullptr) return {};
  auto all = store->ListStorages(ctx);
  if (!all) return {};
  std::sort(all->begin(), all->end(), [](const model::Storage& a, const model::Storage& b) { return a.ID < b.ID; });
  const std::optional<tenant::Scope> scope = kit::ConfinedScope(ctx);
  for (const model::Storage& st : *all) {
    if (!st.Enabled || st.ReadOnly || st.ReplicaOfID) continue;
    if (scope && !scope->CanAccessStorage(st.ID)) continue;
    if (!db::AccountReaches(ctx, *store, user, st.ID)) continue;
    if (fm::ACLAllowForPluginAs(ctx, acl, store, user, st.ID, "", kit::kLevelEditor, 0)) return st.Name + "://";
  }
  return {};
}

}  // namespace tavmo::handlers::appplugins

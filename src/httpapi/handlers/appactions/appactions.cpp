// The file manager's app actions (appactions.h).
#include "httpapi/handlers/appactions/appactions.h"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "access/acl/acl.h"
#include "access/perm/resolve.h"
#include "apps/runtime/runtime.h"
#include "backends/storage/storage.h"
#include "base/error.h"
#include "base/strings.h"
#include "content/appmanifest/applies.h"
#include "content/e2e/e2e.h"
#include "files/callerfs/files.h"
#include "files/callerfs/freename.h"
#include "files/callerfs/session.h"
#include "files/ops/op.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/lang.h"
#include "kit/pathkey/pathkey.h"
#include "kit/pluginwire/codec.h"
#include "signin/auth/user.h"
#include "signin/confine/confine.h"

namespace tavmo::handlers::appactions {

namespace {

constexpr size_t kMaxBody = 256 * 1024;
constexpr size_t kMaxItems = 1000;

bool isAdmin(const model::User* u) { return u != nullptr && u->Role == "admin"; }

// Whether the caller holds the app permission key: the permission result
// decides (an administrator holds every key, then the person's own allow
// or deny, the role's app settings, the declared default); a result that
// cannot be read holds nothing. Without an access resolver the declared
// default alone decides.
bool holds(const base::Context& ctx, const callerfs::Services* files, const model::User* u, std::string_view key,
           std::string_view declared) {
  if (files == nullptr || !files->ACL) return declared != "admin" || isAdmin(u);
  auto perms = files->ACL->Perms(ctx, u);
  if (!perms || !*perms) return false;
  return (*perms)->AppAllowed(key, declared).first;
}

std::string extOf(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "";
  return base::ToLower(name.substr(dot + 1));
}

// The folder that holds rel ("" for the storage's top).
std::string parentOf(std::string_view rel) {
  size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(rel.substr(0, slash));
}

// The selection's paths: "items" ([{"path": ...}]) or "paths" (texts).
std::optional<std::vector<std::string>> pathsOf(const nlohmann::json& body) {
  std::vector<std::string> out;
  if (auto it = body.find("items"); it != body.end()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& item : *it) {
      if (!item.is_object() || !item.contains("path") || !item["path"].is_string()) return std::nullopt;
      out.push_back(item["path"].get<std::string>());
    }
  }
  if (auto it = body.find("paths"); it != body.end()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& p : *it) {
      if (!p.is_string()) return std::nullopt;
      out.push_back(p.get<std::string>());
    }
  }
  return out;
}

// The answer to a resolve refusal: "refused" is a permission refusal,
// everything else an action that is not available.
void writeResolveFailure(http::ResponseWriter& w, const http::Request& r, const base::Error& err) {
  const runtime::CallError* c = runtime::AsCallError(err);
  if (c != nullptr && c->Code == runtime::kRefused) {
    return kit::WriteError(w, r, 403, "app_action_restricted", {}, {"detail", c->Message});
  }
  kit::WriteError(w, r, 404, "app_unavailable", {}, {"detail", c != nullptr ? c->Message : err.message()});
}

}  // namespace

void AppPlugins::Actions(http::ResponseWriter& w, http::Request& r) const {
  const model::User* user = auth::UserFrom(r.Context());
  if (user == nullptr) return kit::WriteError(w, r, 401, "unauthorized");
  nlohmann::ordered_json body{{"actions", nlohmann::ordered_json::array()}, {"views", nlohmann::ordered_json::array()}};
  if (!Jobs) return kit::WriteJSON(w, 200, body);
  auto answer = Jobs->ActionsFor(r.Context(), isAdmin(user));
  if (!answer) return kit::WriteError(w, r, 500, "internal_error", {}, {"detail", answer.error().message()});
  for (const runtime::ActionRow& a : answer->Actions) {
    if (!a.Requires.empty() && !holds(r.Context(), Files.get(), user, a.Requires, a.RequiresDefault)) continue;
    body["actions"].push_back(runtime::ToJSON(a));
  }
  for (const runtime::ViewRow& v : answer->Views) {
    if (!v.Requires.empty() && !holds(r.Context(), Files.get(), user, v.Requires, v.RequiresDefault)) continue;
    body["views"].push_back(runtime::ToJSON(v));
  }
  kit::WriteJSON(w, 200, body);
}

void AppPlugins::Run(http::ResponseWriter& w, http::Request& r) const {
  const base::Context& ctx = r.Context();
  const model::User* user = auth::UserFrom(ctx);
  if (user == nullptr) return kit::WriteError(w, r, 401, "unauthorized");
  if (!Jobs || !Files) return kit::WriteError(w, r, 503, "app_plugins_disabled");

  auto resolved = Jobs->ResolveAction(ctx, r.PathValue("plugin"), r.PathValue("action"), isAdmin(user));
  if (!resolved) return writeResolveFailure(w, r, resolved.error());
  // Hidden actions are the app's own, run only from its surfaces.
  if (resolved->Action.Hidden) {
    return kit::WriteError(w, r, 404, "app_unavailable", {}, {"detail", "no such action"});
  }
  const pluginwire::Action& action = resolved->Action;
  // An action that requires an app permission runs only for those who
  // hold it, as the list offers it.
  if (!resolved->Requires.empty() && !holds(ctx, Files.get(), user, resolved->Requires, resolved->RequiresDefault)) {
    return kit::WriteError(w, r, 403, "app_action_restricted", {}, {"detail", "you do not hold " + resolved->Requires});
  }

  auto body = kit::ReadJSONObject(r, kMaxBody);
  if (!body) return kit::WriteBadJSON(w, r);
  auto paths = pathsOf(*body);
  if (!paths) return kit::WriteError(w, r, 400, "app_action_selection", {}, {"detail", "items must be a list of paths"});
  if (paths->empty() || paths->size() > kMaxItems) return kit::WriteError(w, r, 400, "app_action_selection");
  nlohmann::json params = nlohmann::json::object();
  if (auto it = body->find("params"); it != body->end() && !it->is_null()) {
    if (!it->is_object()) return kit::WriteError(w, r, 400, "app_action_params");
    params = *it;
  }

  auto session = callerfs::RequestSession(Files, ctx, "plugin");
  if (!session) return kit::WriteError(w, r, 401, "unauthorized");
  callerfs::Files& files = session->files();

  // The selection: one storage, every item visible to the caller and
  // inside the folder the caller is held to, none behind an end-to-end key
  // the server does not hold (the app would read ciphertext, and its
  // result would land unencrypted beside it).
  std::optional<model::Storage> storage;
  storage::DriverPtr drv;
  std::map<std::string, bool, std::less<>> sealed;
  auto encryptedFolder = [&](const std::string& folder) {
    auto it = sealed.find(folder);
    if (it == sealed.end()) it = sealed.emplace(folder, callerfs::encryptedDirOnDriver(ctx, *drv, folder)).first;
    return it->second;
  };
  std::vector<std::string> rels;
  std::vector<appmanifest::Item> items;
  acl::Level least = acl::LevelOwner;
  std::string leastName;
  for (const std::string& p : *paths) {
    auto t = files.Locate(p);
    if (!t || t->root() || t->Rel.empty()) {
      return kit::WriteError(w, r, 404, "not_found", {}, {"detail", p});
    }
    if (storage && storage->ID != t->Storage->ID) return kit::WriteError(w, r, 400, "app_action_selection");
    if (auto st = confine::CheckCaller(ctx, t->Storage->Name, t->Rel); !st) {
      return kit::WriteError(w, r, 403, "outside_root");
    }
    auto e = files.Stat(p);
    if (!e) return kit::WriteError(w, r, 404, "not_found", {}, {"detail", p});
    storage = *t->Storage;
    if (!drv) {
      auto opened = Files->Resolver(storage->ID);
      if (!opened) return kit::WriteError(w, r, 503, "storage_unavailable", {}, {"detail", opened.error().message()});
      drv = std::move(*opened);
    }
    if (encryptedFolder(e->Dir ? t->Rel : parentOf(t->Rel))) {
      return kit::WriteErrorSaid(w, r, 403, "encrypted", "app_encrypted_read", {{"name", e->Name}});
    }
    if (!e->Dir && e2e::LooksEncryptedFile(e->Name)) {
      return kit::WriteErrorSaid(w, r, 403, "encrypted", "app_encrypted_file_read", {{"name", e->Name}});
    }
    rels.push_back(t->Rel);
    appmanifest::Item item;
    item.Kind = e->Dir ? "dir" : "file";
    if (!e->Dir) {
      item.Ext = extOf(e->Name);
      item.Mime = e->Mime.empty() ? callerfs::MimeOf(e->Name) : e->Mime;
    }
    items.push_back(std::move(item));
    acl::Level level = t->set() != nullptr ? t->set()->Effective(t->Rel) : acl::LevelNone;
    if (level < least) {
      least = level;
      leastName = e->Name;
    }
  }
  // The app's state on the items, when its rule asks for any.
  if ((!resolved->Applies.State.empty() || !resolved->Applies.NoState.empty()) && Store) {
    db::Strings hashes;
    for (const std::string& rel : rels) hashes.push_back(pathkey::Hash(storage->ID, "/" + rel));
    auto keys = Store->ListAppPluginStateKeys(ctx, storage->ID, hashes);
    for (size_t i = 0; keys && i < items.size(); ++i) {
      if (auto it = keys->find(hashes[i]); it != keys->end()) {
        items[i].State = appmanifest::PersonalStateKeys(it->second, resolved->PluginName, user->ID);
      }
    }
  }
  if (!appmanifest::Matches(items, resolved->Applies)) return kit::WriteError(w, r, 400, "app_action_no_match");

  // The output the caller chose: only "none" or a folder of their own.
  std::optional<nlohmann::json> output;
  std::string mode = action.Output.Mode;
  if (auto it = body->find("output"); it != body->end() && !it->is_null()) {
    auto chosen = pluginwire::FromJSON<pluginwire::Output>(*it, pluginwire::Mode::kLenient);
    if (!chosen || (chosen->Mode != "none" && chosen->Mode != "folder")) {
      return kit::WriteError(w, r, 400, "app_action_output");
    }
    mode = chosen->Mode;
    nlohmann::json out{{"mode", chosen->Mode}, {"name", action.Output.Name}};
    if (chosen->Mode == "folder") {
      if (chosen->Dir.find("://") == std::string::npos) return kit::WriteError(w, r, 400, "app_action_folder");
      auto dir = files.Locate(chosen->Dir);
      if (!dir || dir->root()) return kit::WriteError(w, r, 403, "app_folder_denied");
      auto st = files.Stat(chosen->Dir);
      bool isFolder = dir->Rel.empty() || (st && st->Dir);
      if (!isFolder || dir->Storage->ReadOnly || !callerfs::EditorAt(dir->set(), dir->Rel)) {
        return kit::WriteError(w, r, 403, "app_folder_denied");
      }
      auto folderDrv = Files->Resolver(dir->Storage->ID);
      if (!folderDrv) {
        return kit::WriteError(w, r, 503, "storage_unavailable", {}, {"detail", folderDrv.error().message()});
      }
      if (callerfs::encryptedDirOnDriver(ctx, **folderDrv, dir->Rel)) {
        return kit::WriteErrorSaid(w, r, 403, "encrypted", "app_encrypted_write");
      }
      out["dir"] = dir->Storage->Name + "://" + dir->Rel;
      out["dir_storage_id"] = dir->Storage->ID;
    }
    output = std::move(out);
  }

  // The rights the action needs on the selection.
  const bool writes = mode == "sibling" || mode == "version" || resolved->Applies.Writable;
  if (writes && storage->ReadOnly) return kit::WriteError(w, r, 409, "read_only");
  acl::Level need = writes ? acl::LevelEditor : acl::LevelViewer;
  if (action.MinRole == "editor" && need < acl::LevelEditor) need = acl::LevelEditor;
  if (action.MinRole == "owner") need = acl::LevelOwner;
  if (least < need) {
    return kit::WriteError(w, r, 403, "app_input_denied", {{"name", leastName}});
  }

  runtime::JobRequest req;
  req.Resolved = *resolved;
  req.StorageID = storage->ID;
  req.Paths = rels;
  req.Params = &params;
  req.Output = output;
  if (auto root = confine::CallerRoot(ctx); root && !root->Nothing) req.Root = root->String();
  req.ActorID = user->ID;
  req.Locale = kit::RequestLang(r);
  req.Label = runtime::EncodeJobText(action.Label);
  if (runtime::WithoutReserved(params).dump().size() > runtime::kMaxJobParams) {
    return kit::WriteBodyTooLarge(w, r, static_cast<int64_t>(runtime::kMaxJobParams));
  }
  auto queued = Jobs->Enqueue(ctx, req);
  if (!queued) return kit::WriteError(w, r, 500, "internal_error", {}, {"detail", queued.error().message()});
  nlohmann::ordered_json answer;
  answer["op"] = queued->Op;
  answer["job_id"] = queued->JobID;
  kit::WriteJSON(w, 202, answer);
}

void Register(routes::HandlerSet& set, std::shared_ptr<const AppPlugins> h) {
  set.Set("AppPlugins.Actions", [h](http::ResponseWriter& w, http::Request& r) { h->Actions(w, r); });
  set.Set("AppPlugins.Run", [h](http::ResponseWriter& w, http::Request& r) { h->Run(w, r); });
}

}  // namespace tavmo::handlers::appactions

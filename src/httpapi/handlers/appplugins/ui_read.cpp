// An app interface reads a file (actions.h): the app and view resolved,
// the app's grant, the file associations and the end-to-end rules checked,
// then the file manager's preview streams the file with the version the
// interface later saves over and, for CSV, the file's dialect.
#include <algorithm>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "apps/runtime/registry.h"
#include "base/io.h"
#include "base/strings.h"
#include "base/time.h"
#include "catalogue/db/store.h"
#include "content/e2e/marks.h"
#include "content/filebody/filebody.h"
#include "content/officesave/beside.h"
#include "content/officesave/csv.h"
#include "httpapi/handlers/appplugins/actions.h"
#include "httpapi/handlers/fm/manager_guards.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/ok_header.h"
#include "httpapi/handlers/kit/tenant_gates.h"
#include "httpapi/handlers/kit/uploads.h"
#include "httpapi/handlers/kit/write_gate.h"
#include "signin/auth/user.h"

namespace tavmo::handlers::appplugins {

namespace {

// The file's name as the read judges it: the last segment once every
// back-slash is a slash.
std::string readName(std::string_view path) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  const size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// The one path the argument names, or none.
std::optional<resolvedPaths> onePath(const base::Context& ctx, db::Store* store, std::string_view path) {
  auto resolved = resolvePaths(ctx, store, 0, {std::string(path)});
  if (!resolved || resolved->rels.size() != 1) return std::nullopt;
  return std::move(*resolved);
}

}  // namespace

std::optional<AppPlugins::uiTarget> AppPlugins::uiView(http::ResponseWriter& w, const http::Request& r) const {
  std::optional<runtime::InstalledPtr> app = Jobs->Apps()->ByName(r.PathValue("plugin"));
  if (!app) {
    kit::WriteErrorSaid(w, r, 404, "not_found", "app_missing");
    return std::nullopt;
  }
  if ((*app)->State().Word != runtime::kStateRunning) {
    kit::WriteErrorSaid(w, r, 404, "unsupported", "app_not_running");
    return std::nullopt;
  }
  const pluginwire::View* view = (*app)->Manifest.View(r.PathValue("view"));
  if (view == nullptr || view->UI.empty()) {
    kit::WriteErrorSaid(w, r, 404, "not_found", "app_screen_missing");
    return std::nullopt;
  }
  if (!view->Requires.empty() && !appUserPermOK(w, r, ACL.get(), app->get(), view->Requires)) return std::nullopt;
  return uiTarget{*app, view};
}

bool AppPlugins::refuseEncryptedRead(http::ResponseWriter& w, const http::Request& r, std::string_view path) const {
  const base::Context& ctx = r.Context();
  auto one = onePath(ctx, Store.get(), path);
  if (!one) return false;
  const int64_t sid = one->storage_id;
  const std::string& rel = one->rels[0];
  if (!kit::OwnsStorageQuiet(r, sid) || !fm::RootAllows(ctx, Store.get(), sid, rel) ||
      !fm::ACLAllowID(ctx, ACL.get(), Store.get(), sid, rel, kit::kLevelViewer)) {
    return false;
  }
  return kit::RefuseEncryptedAtDoor(w, r, e2e::EncryptedAtDoor(ctx, Store.get(), sid, rel), rel, false);
}

std::optional<std::string> AppPlugins::readVersion(const http::Request& r, std::string_view path) const {
  auto one = onePath(r.Context(), Store.get(), path);
  if (!one) return std::nullopt;
  auto stamp = stampOf(r.Context(), one->storage_id, one->rels[0]);
  if (!stamp) return std::nullopt;
  return stamp->version();
}

std::optional<std::string> AppPlugins::csvDialectOf(const http::Request& r, std::string_view path) const {
  const base::Context& ctx = r.Context();
  auto one = onePath(ctx, Store.get(), path);
  if (!one || !Files || !Files->Resolver) return std::nullopt;
  auto drv = Files->Resolver(one->storage_id);
  if (!drv) return std::nullopt;
  auto body = openBody(r, *drv, one->storage_id, one->rels[0]);
  if (!body || !*body) return std::nullopt;
  base::LimitReader head(**body, static_cast<int64_t>(kCSVSniffBytes));
  auto bytes = base::ReadAll(head);
  (void)(*body)->Close();
  if (!bytes) return std::nullopt;
  officesave::TextDialect d = officesave::textDialectOf(officesave::SniffCSV(*bytes));
  if (d.delimiter.empty()) d.delimiter = ",";
  if (d.encoding.empty()) d.encoding = "utf-8";
  return nlohmann::ordered_json{{"delimiter", d.delimiter}, {"bom", d.bom}, {"crlf", d.crlf}, {"encoding", d.encoding}}
      .dump();
}

base::Result<storage::Reader> AppPlugins::openBody(const http::Request& r, const storage::DriverPtr& drv,
                                                   int64_t storage_id, std::string_view path) const {
  if (!Files || !Files->Body) return base::Fail(base::Error("app ui: no file bodies"));
  filebody::Source src = TRY(Files->Body->Resolve(r.Context(), drv, storage_id, path, nullptr));
  return src.Open(r.Context());
}

void AppPlugins::UIRead(http::ResponseWriter& w, http::Request& r) const {
  if (auth::UserFrom(r.Context()) == nullptr) return kit::WriteError(w, r, 401, "unauthorized");
  if (disabled(w, r)) return;
  auto target = uiView(w, r);
  if (!target) return;
  const runtime::Installed& app = *target->app;
  if (!app.Grants.Has("files:read")) {
    return kit::WriteErrorSaid(w, r, 403, "not_granted", "not_granted", {{"permission", "files:read"}});
  }
  std::string path = r.QueryValue("path");
  if (base::TrimSpace(path).empty()) return kit::WriteErrorSaid(w, r, 400, "bad_path", "bad_path");
  // A path written with back-slashes names the same file everywhere below.
  std::replace(path.begin(), path.end(), '\\', '/');
  const std::string name = readName(path);

  const bool e2e = wantsE2E(r);
  if (e2e) {
    auto [handover, ok] = e2eRead(w, r, app, path);
    if (!ok) return;
    if (!(handover && handover->kindUnread) && !openAllowed(w, r, Assoc.get(), app, target->view, name)) return;
    if (handover) {
      (void)auditE2E(r, app.Row.Name, target->view->ID, handover->storageID, handover->rel, "read", 0);
    }
  } else {
    if (!openAllowed(w, r, Assoc.get(), app, target->view, name)) return;
    if (refuseEncryptedRead(w, r, path)) return;
  }
  if (!Preview) return kit::WriteErrorSaid(w, r, 404, "not_found", "path_missing");

  http::Request copy = r;
  base::Values q = copy.Query();
  q.Set("action", "preview");
  q.Set("path", path);
  copy.url.raw_query = q.Encode();
  if (e2e) return Preview(w, copy);

  // The version is the outer wrapper: its header is set first, and both
  // only once the preview answers with a success.
  std::optional<kit::okHeader> dialect;
  if (officesave::DocExt(name) == "csv") {
    dialect.emplace(w, "X-Tavmo-Text-Dialect", [this, &r, &path] { return csvDialectOf(r, path); });
  }
  http::ResponseWriter& inner = dialect ? static_cast<http::ResponseWriter&>(*dialect) : w;
  kit::okHeader version(inner, "X-Tavmo-Version", [this, &r, &path] { return readVersion(r, path); });
  Preview(version, copy);
}

}  // namespace tavmo::handlers::appplugins

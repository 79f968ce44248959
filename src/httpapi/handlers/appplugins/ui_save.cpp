// An app interface saves a file (actions.h): over the file it opened, as a
// new version, when the version it read still holds, or as a new file in a
// folder. The app and view, the app's grant, the file associations, the
// caller's rights and the kind the view saves are checked before a byte of
// the body is read; the write goes through the output sink, as the person,
// with the app's own locks letting it pass.
#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "apps/runtime/registry.h"
#include "access/e2epolicy/e2epolicy.h"
#include "access/writegate/writegate.h"
#include "base/io.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/time.h"
#include "catalogue/model/apps.h"
#include "content/appmanifest/applies.h"
#include "content/e2e/marks.h"
#include "content/officesave/beside.h"
#include "content/quota/quota.h"
#include "edge/clientip/clientip.h"
#include "edge/srvtext/srvtext.h"
#include "files/callerfs/files.h"
#include "httpapi/handlers/appplugins/actions.h"
#include "httpapi/handlers/filekit/content.h"
#include "httpapi/handlers/fm/manager_guards.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/perm_guards.h"
#include "httpapi/handlers/kit/tenant_gates.h"
#include "httpapi/handlers/kit/uploads.h"
#include "httpapi/handlers/kit/write_gate.h"
#include "httpapi/routes/handler_set.h"
#include "kit/pathkey/pathkey.h"
#include "kit/syspath/syspath.h"
#include "kit/tempfile/tempfile.h"
#include "lib/http/request.h"
#include "signin/auth/user.h"

namespace tavmo::handlers::appplugins {

namespace {

// The output limit when the registry sets none.
constexpr int64_t kSaveLimitDefault = int64_t{512} << 20;

// A query value that holds only white space counts as absent.
std::string saveParam(const http::Request& r, std::string_view key) {
  std::string v = r.QueryValue(key);
  return base::TrimSpace(v).empty() ? std::string() : v;
}

std::string saveLastSegment(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

void saveTooLarge(http::ResponseWriter& w, const http::Request& r, int64_t max) {
  kit::WriteErrorSaid(w, r, 413, "too_large", "request_too_large", {{"max", srvtext::Bytes(kit::RequestLang(r), max)}});
}

// A new file's name: no separator or zero byte, not "." or "..", at most
// 255 bytes.
bool saveNameOK(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.size() > callerfs::kMaxName) return false;
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// The beside format a save asks for: trimmed and lower-cased.
std::string saveBesideOf(const http::Request& r) {
  return base::ToLower(base::TrimSpace(r.QueryValue("beside")));
}

// A request whose save asks for a way of saving this server does not
// take yet: beside the file in a format other than its own, a conflict
// copy, chunks, the end-to-end door or a co-editing session.
bool saveWayNotTaken(const http::Request& r, std::string_view path) {
  const std::string beside = saveBesideOf(r);
  if (!beside.empty() && beside != officesave::DocExt(path)) return true;
  for (std::string_view key : {"chunk", "session", "coedit"}) {
    if (!base::TrimSpace(r.QueryValue(key)).empty()) return true;
  }
  return r.QueryValue("conflict") == "copy" || wantsE2E(r);
}

// The permission refusal of a save: the verdict's own words when it has
// them, else 403 permission_denied app_save_denied.
bool saveMay(http::ResponseWriter& w, const http::Request& r, kit::ACLResolver* acl, db::Store* store,
             int64_t storage_id, std::string_view rel, std::string_view permission) {
  kit::PermVerdict v = kit::ACLCanID(r.Context(), acl, store, storage_id, rel, permission);
  if (v) return true;
  if (!v.WritePerm(r, w)) kit::WriteErrorSaid(w, r, 403, "permission_denied", "app_save_denied");
  return false;
}

}  // namespace

AppPlugins::sizedBody AppPlugins::uiSizedBody(http::Request& r, int64_t limit) const {
  if (limit < 0) limit = 0;
  sizedBody out;
  r.LimitBody(limit);
  if (r.content_length >= 0) {
    out.reader = r.BodyPtr();
    out.size = r.content_length;
    return out;
  }
  // A body of unknown length is spooled first, so that its size is known
  // before the quota check and the write. The spool has no name: a crash
  // frees its space as surely as the end of the save does.
  std::filesystem::path dir;
  if (Files && !Files->SpoolDir.empty()) dir = Files->SpoolDir;
  std::error_code ec;
  if (dir.empty()) dir = std::filesystem::temp_directory_path(ec);
  auto spool = tempfile::Unnamed(dir, "tavmo-ui-save-");
  if (!spool) {
    out.err = spool.error();
    return out;
  }
  std::shared_ptr<base::File> file(std::move(*spool));
  auto copied = base::Copy(r.Context(), *file, r.Body());
  if (!copied) {
    out.err = copied.error();
    return out;
  }
  if (auto back = file->Seek(0, base::Whence::kStart); !back) {
    out.err = back.error();
    return out;
  }
  out.reader = file;
  out.size = *copied;
  return out;
}

bool AppPlugins::viewSaves(http::ResponseWriter& w, const http::Request& r, const pluginwire::View& view,
                           std::string_view path, std::string_view mime) const {
  if (view.Applies.Ext.empty() && view.Applies.Mime.empty()) return true;
  std::string type(mime.substr(0, mime.find(';')));
  type = std::string(base::TrimSpace(type));
  const std::string name = saveLastSegment(std::string(path));
  std::string ext;
  if (size_t dot = name.rfind('.'); dot != std::string::npos) ext = base::ToLower(name.substr(dot + 1));
  pluginwire::Applies rule = view.Applies;
  rule.Multi = true;
  appmanifest::Item item{"file", ext, type, {}};
  if (appmanifest::Matches({item}, rule)) return true;
  kit::WriteErrorSaid(w, r, 422, "not_applicable", "app_kind_unsaved");
  return false;
}

bool AppPlugins::roomFor(http::ResponseWriter& w, const http::Request& r, int64_t size) const {
  if (!Files || !Files->Quota) return true;
  auto ok = Files->Quota->CheckCanWrite(r.Context(), quota::OwnerFrom(r.Context()), size);
  if (ok) return true;
  if (base::Is(ok.error(), quota::kErrExceeded)) {
    kit::WriteErrorSaid(w, r, 507, "quota_exceeded", "quota_exceeded");
  } else {
    base::DefaultLogger().Warn("app ui save: quota check failed", {{"err", ok.error()}});
    kit::WriteErrorSaid(w, r, 500, "save_failed", "save_failed");
  }
  return false;
}

void writeSaveFailure(http::ResponseWriter& w, const http::Request& r, const base::Error& err) {
  if (kit::AnswerGate(w, r, err)) return;
  if (std::string_view(err.message()).starts_with("read_only")) {
    return kit::WriteErrorSaid(w, r, 409, "read_only", "read_only");
  }
  const callerfs::Fault fault = callerfs::FaultOf(err);
  if (base::Is(err, quota::kErrExceeded) || fault == callerfs::Fault::kQuota) {
    return kit::WriteErrorSaid(w, r, 507, "quota_exceeded", "quota_exceeded");
  }
  base::DefaultLogger().Warn("app ui save failed", {{"err", err}});
  kit::WriteErrorSaid(w, r, 500, "save_failed", "save_failed");
}

base::Status AppPlugins::auditUISave(const http::Request& r, std::string_view app, int64_t storage_id,
                                     std::string_view path, int64_t size, std::string_view how) const {
  if (!Store) return base::Fail(base::Error("app ui: no catalogue for the audit row"));
  nlohmann::ordered_json meta{
      {"storage_id", storage_id}, {"path", std::string(path)}, {"size", size}, {"how", std::string(how)}};
  model::AuditEntry row;
  if (const model::User* u = auth::UserFrom(r.Context())) row.UserID = u->ID;
  row.Action = "app_plugin.ui_save";
  row.TargetType = "app_plugin";
  row.TargetID = std::string(app);
  row.Metadata = model::RawJSON(meta.dump());
  row.IP = clientip::Of(r);
  return Store->InsertAuditEntry(r.Context(), row);
}

std::optional<int64_t> AppPlugins::listingModified(const base::Context& ctx, int64_t storage_id,
                                                   std::string_view path) const {
  const std::string rel = callerfs::TrimSlashes(path);
  if (Store) {
    if (auto n = Store->GetNodeByPath(ctx, storage_id, pathkey::Hash(storage_id, "/" + rel));
        n && n->Type != model::NodeTypeDir) {
      if (std::optional<int64_t> ms = kit::ListingMtimeMillis(*n)) return ms;
    }
  }
  if (!Files || !Files->Resolver) return std::nullopt;
  auto [obj, known] = kit::statOnStorage(ctx, Files->Resolver, storage_id, rel);
  if (!known || !obj) return std::nullopt;
  return base::UnixMillis(obj->Mtime);
}

void AppPlugins::uiSaveOver(http::ResponseWriter& w, http::Request& r, const uiTarget& t, std::string_view path,
                            base::Reader& body, int64_t size, int64_t user_id) const {
  const base::Context& ctx = r.Context();
  const runtime::Installed& app = *t.app;
  auto resolved = resolvePaths(ctx, Store.get(), 0, {std::string(path)});
  if (!resolved) {
    const std::string msg = resolved.error().message();
    if (msg.find("outside") != std::string::npos) {
      return writePathsRefused(w, r, resolved.error());
    }
    return kit::WriteErrorSaid(w, r, 400, "bad_path", "bad_path");
  }
  if (resolved->rels.size() != 1) return kit::WriteErrorSaid(w, r, 400, "bad_path", "bad_path");
  const int64_t sid = resolved->storage_id;
  const std::string rel = resolved->rels[0];
  if (!kit::OwnsStorage(w, r, sid, "storage")) return;
  auto st = Store->GetStorage(ctx, sid);
  if (!st || !st->Enabled) return kit::WriteJSON(w, 404, nlohmann::json{{"error", "storage not found"}});
  if (st->ReadOnly) return kit::WriteErrorSaid(w, r, 409, "read_only", "read_only");
  if (!fm::RootAllows(ctx, Store.get(), sid, rel)) return filekit::refuseOutsideRoot(w, &r);
  if (!syspath::IsDraftOf(rel, user_id) && !saveMay(w, r, ACL.get(), Store.get(), sid, rel, "files.modify")) return;
  if (kit::RefuseEncryptedAtDoor(w, r, e2e::EncryptedAtDoor(ctx, Store.get(), sid, rel), rel, true)) return;
  if (!Files || !Files->Resolver) {
    return kit::WriteErrorSaid(w, r, 503, "storage_unavailable", "storage_unavailable");
  }
  auto drv = Files->Resolver(sid);
  if (!drv || !*drv) return kit::WriteErrorSaid(w, r, 503, "storage_unavailable", "storage_unavailable");
  auto obj = (*drv)->Stat(ctx, rel);
  if (!obj || obj->Kind == storage::KindDir) return kit::WriteJSON(w, 404, nlohmann::json{{"error", "file not found"}});
  if (!viewSaves(w, r, *t.view, rel, obj->Mime)) return;
  if (!kit::UploadExpectHolds(ctx, Store.get(), Files->Resolver, sid, rel, r.QueryValue("expect"))) {
    return kit::WriteErrorSaid(w, r, 412, "changed", "app_save_changed", {{"name", std::string(path)}});
  }

  std::optional<std::string> csv;
  std::optional<base::StringReader> csvBody;
  base::Reader* write = &body;
  int64_t writeSize = size;
  if (officesave::DocExt(rel) == "csv") {
    csv = csvSaveOver(w, r, *drv, sid, rel, obj->Size, body);
    if (!csv) return;
    csvBody.emplace(*csv);
    write = &*csvBody;
    writeSize = static_cast<int64_t>(csv->size());
  }
  // The quota is asked for what the save adds: a save that keeps the
  // file's size or shrinks it is never refused for a full quota.
  if (!roomFor(w, r, std::max<int64_t>(0, writeSize - obj->Size))) return;
  if (!Sink) return kit::WriteErrorSaid(w, r, 500, "save_failed", "save_failed");
  const base::Context gated = writegate::WithApp(ctx, app.Row.ID);
  if (auto done = Sink->CommitVersion(gated, sid, rel, *write, writeSize, user_id); !done) {
    return writeSaveFailure(w, r, done.error());
  }
  (void)auditUISave(r, app.Row.Name, sid, rel, writeSize, "version");
  nlohmann::ordered_json out{{"saved", true},
                             {"path", st->Name + "://" + rel},
                             {"name", saveLastSegment(rel)},
                             {"size", writeSize}};
  if (std::optional<int64_t> ms = listingModified(ctx, sid, rel)) out["modified"] = *ms;
  kit::WriteJSON(w, 200, out);
}

void AppPlugins::uiSaveNew(http::ResponseWriter& w, http::Request& r, const uiTarget& t, std::string_view folder,
                           std::string_view name, std::shared_ptr<base::Reader> body, int64_t size,
                           int64_t user_id) const {
  const base::Context& ctx = r.Context();
  const runtime::Installed& app = *t.app;
  if (folder.empty() || !saveNameOK(name)) return kit::WriteErrorSaid(w, r, 400, "bad_name", "bad_name");
  std::optional<outputFolder> dest = checkOutputFolder(w, r, proofs(), folder, app.Row.ID);
  if (!dest) return;
  const int64_t sid = dest->storage.ID;
  const std::string rel = callerfs::TrimSlashes(callerfs::JoinRel(dest->rel, name));
  if (kit::Gate(w, r, ACL.get(), sid, {writegate::Writes(rel)})) return;
  if (!saveMay(w, r, ACL.get(), Store.get(), sid, rel, "files.create")) return;
  if (!viewSaves(w, r, *t.view, std::string(name), filekit::MimeByExt(name))) return;
  if (officesave::DocExt(name) == "csv") {
    auto checked = csvCheckDeclared(w, r, name, body);
    if (!checked) return;
    body = std::move(*checked);
  }
  if (!roomFor(w, r, size)) return;
  if (!Sink) return kit::WriteErrorSaid(w, r, 500, "save_failed", "save_failed");
  const base::Context gated = writegate::WithApp(ctx, app.Row.ID);
  auto written = Sink->CommitSibling(gated, sid, dest->rel, name, *body, size, user_id);
  if (!written) {
    if (const auto* refused = base::As<e2epolicy::RefusedError>(written.error())) {
      return kit::WriteJSON(w, 403, nlohmann::json{{"error", "e2e_not_allowed"},
                                                   {"reason", refused->Reason},
                                                   {"message", srvtext::Text(kit::RequestLang(r),
                                                                             "server.e2e.not_allowed." +
                                                                                 refused->Reason)}});
    }
    return writeSaveFailure(w, r, written.error());
  }
  const std::string& at = *written;
  (void)auditUISave(r, app.Row.Name, sid, at, size, "new");
  kit::WriteJSON(w, 201, nlohmann::ordered_json{{"saved", true},
                                                {"path", dest->storage.Name + "://" + at},
                                                {"name", saveLastSegment(at)},
                                                {"size", size}});
}

void AppPlugins::UISave(http::ResponseWriter& w, http::Request& r) const {
  if (disabled(w, r)) return;
  auto target = uiView(w, r);
  if (!target) return;
  const runtime::Installed& app = *target->app;
  if (!app.Grants.Has("files:write")) {
    return kit::WriteErrorSaid(w, r, 403, "not_granted", "not_granted", {{"permission", "files:write"}});
  }
  const model::User* user = auth::UserFrom(r.Context());
  if (user == nullptr) return kit::WriteErrorSaid(w, r, 401, "unauthenticated", "unauthenticated");
  int64_t limit = Jobs->Apps()->MaxOutputBytes();
  if (limit <= 0) limit = kSaveLimitDefault;
  if (r.content_length > limit) return saveTooLarge(w, r, limit);

  const std::string path = saveParam(r, "path");
  const std::string name = saveParam(r, "name");
  if (!openAllowed(w, r, Assoc.get(), app, target->view, saveLastSegment(path.empty() ? name : path))) return;
  // Saves beside the file, conflict copies, chunks, the end-to-end door
  // and co-editing sessions are not taken here yet: the route's answer for
  // what is not there, before any byte is read or written.
  // A save over the file with an option tavmo does not know is refused:
  // a beside that is no office format, a conflict other than copy.
  if (!path.empty()) {
    const std::string beside = saveBesideOf(r);
    const base::Values q = r.Query();
    if ((!beside.empty() && !officesave::BesideFormats.contains(beside)) ||
        (q.Has("conflict") && r.QueryValue("conflict") != "copy")) {
      return kit::WriteErrorSaid(w, r, 400, "bad_request", "app_save_option");
    }
  }
  if (saveWayNotTaken(r, path)) return routes::NotImplemented("AppPlugins.UISave")(w, r);

  sizedBody body = uiSizedBody(r, limit);
  if (body.err) {
    if (base::Is(*body.err, http::kErrBodyTooLarge)) return saveTooLarge(w, r, limit);
    return kit::WriteErrorSaid(w, r, 400, "bad_body", "bad_body");
  }
  if (!path.empty()) return uiSaveOver(w, r, *target, path, *body.reader, body.size, user->ID);
  uiSaveNew(w, r, *target, saveParam(r, "dir"), name, body.reader, body.size, user->ID);
}

}  // namespace tavmo::handlers::appplugins

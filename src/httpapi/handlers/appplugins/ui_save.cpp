// An app interface saves a file (actions.h): over the file it opened, as a
// new version, when the version it read still holds (else, when asked, as
// a conflict copy beside it: ui_aside.cpp), or as a new file in a folder. The app and view, the app's grant, the file associations, the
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
#include <tuple>

#include <nlohmann/json.hpp>

#include "apps/runtime/registry.h"
#include "access/e2epolicy/e2epolicy.h"
#include "access/writegate/writegate.h"
#include "base/io.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/time.h"
#include "catalogue/db/store.h"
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
#include "httpapi/handlers/kit/lang.h"
#include "httpapi/handlers/kit/perm_guards.h"
#include "httpapi/handlers/kit/tenant_gates.h"
#include "httpapi/handlers/kit/uploads.h"
#include "httpapi/handlers/kit/write_gate.h"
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
  auto spool = uiSpool();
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
  out.file = std::move(file);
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

std::optional<AppPlugins::fileStamp> AppPlugins::stampOf(const base::Context& ctx, int64_t storage_id,
                                                       std::string_view path) const {
  const std::string rel = callerfs::TrimSlashes(path);
  if (Store) {
    if (auto n = Store->GetNodeByPath(ctx, storage_id, pathkey::Hash(storage_id, "/" + rel));
        n && n->Type != model::NodeTypeDir) {
      if (std::optional<int64_t> ms = kit::ListingMtimeMillis(*n)) return fileStamp{n->Size, *ms};
    }
  }
  if (!Files || !Files->Resolver) return std::nullopt;
  auto [obj, known] = kit::statOnStorage(ctx, Files->Resolver, storage_id, rel);
  if (!known || !obj || obj->Kind == storage::KindDir) return std::nullopt;
  return fileStamp{obj->Size, base::UnixMillis(obj->Mtime)};
}

std::optional<int64_t> AppPlugins::listingModified(const base::Context& ctx, int64_t storage_id,
                                                   std::string_view path) const {
  auto stamp = stampOf(ctx, storage_id, path);
  if (!stamp) return std::nullopt;
  return stamp->modified;
}

void AppPlugins::uiSaveOver(http::ResponseWriter& w, http::Request& r, const uiTarget& t, std::string_view path,
                            base::Reader& body, int64_t size, int64_t user_id, base::File* whole) const {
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
  // Without the end-to-end door an app never writes into encrypted
  // content; through it, the door decides and the body must be ciphertext.
  const bool e2e = wantsE2E(r);
  const std::string kind = e2e::EncryptedAtDoor(ctx, Store.get(), sid, rel);
  if (!e2e && kit::RefuseEncryptedAtDoor(w, r, kind, rel, true)) return;
  if (e2e && !e2eDoor(w, r, app, sid, rel, kind, true)) return;
  if (!Files || !Files->Resolver) {
    return kit::WriteErrorSaid(w, r, 503, "storage_unavailable", "storage_unavailable");
  }
  auto drv = Files->Resolver(sid);
  if (!drv || !*drv) return kit::WriteErrorSaid(w, r, 503, "storage_unavailable", "storage_unavailable");
  auto obj = (*drv)->Stat(ctx, rel);
  if (!obj || obj->Kind == storage::KindDir) return kit::WriteJSON(w, 404, nlohmann::json{{"error", "file not found"}});
  // An encrypted name may hide the file's kind: the view's check is left
  // out then.
  const bool kindHidden = e2e && kind == "folder" && e2eKindUnreadable(ctx, Store.get(), drv->get(), sid, rel);
  if (!kindHidden && !viewSaves(w, r, *t.view, rel, obj->Mime)) return;
  std::optional<uiAside> aside = uiAsideOf(w, r, path, e2e);
  if (!aside) return;
  // The version check: the co-editing session the save belongs to, whose
  // saves may go to another file by now, else expect.
  std::string target = rel;
  std::optional<bool> holds;
  if (Coedit && Coedit->Holds && !r.QueryValue("coedit").empty()) {
    coeditHold held = Coedit->Holds(r, app.Row.Name, **drv, sid, "/" + rel);
    if (held.Holds) {
      holds = held.Unchanged;
      if (!held.SavedTo.empty()) target = callerfs::TrimSlashes(held.SavedTo);
    }
  }
  if (!holds) holds = kit::UploadExpectHolds(ctx, Store.get(), Files->Resolver, sid, rel, r.QueryValue("expect"));
  if (!*holds) {
    if (!aside->conflictCopy) {
      return kit::WriteErrorSaid(w, r, 412, "changed", "app_save_changed", {{"name", std::string(path)}});
    }
    const std::string format = aside->format.empty() ? officesave::DocExt(target) : aside->format;
    return uiSaveAside(w, r, t, *st, *drv, path, target, format, true, body, size, user_id);
  }
  if (target == rel && !aside->format.empty() && aside->format != officesave::DocExt(rel)) {
    return uiSaveAside(w, r, t, *st, *drv, path, rel, aside->format, false, body, size, user_id);
  }
  if (target != rel) {
    if (!saveMay(w, r, ACL.get(), Store.get(), sid, target, "files.modify")) return;
    if (!viewSaves(w, r, *t.view, target, "")) return;
  }

  std::optional<std::string> csv;
  std::optional<base::StringReader> csvBody;
  base::Reader* write = &body;
  int64_t writeSize = size;
  std::shared_ptr<base::Reader> sealed;
  // The spool goes to the storage as it is unless the save rewrites it.
  base::File* handOver = whole;
  if (e2e) {
    bool ciphertext = false;
    std::tie(sealed, ciphertext) = encryptedBody(std::shared_ptr<base::Reader>(&body, [](base::Reader*) {}));
    if (!ciphertext) {
      return kit::WriteErrorSaid(w, r, 422, "not_encrypted", "app_e2e_not_encrypted", {{"name", std::string(path)}});
    }
    write = sealed.get();
  } else if (target == rel && officesave::DocExt(rel) == "csv") {
    csv = csvSaveOver(w, r, *drv, sid, rel, obj->Size, body);
    if (!csv) return;
    csvBody.emplace(*csv);
    write = &*csvBody;
    handOver = nullptr;
    writeSize = static_cast<int64_t>(csv->size());
  }
  // The quota is asked for what the save adds: a save that keeps the
  // file's size or shrinks it is never refused for a full quota.
  if (!roomFor(w, r, std::max<int64_t>(0, writeSize - obj->Size))) return;
  if (!Sink) return kit::WriteErrorSaid(w, r, 500, "save_failed", "save_failed");
  const base::Context gated = writegate::WithApp(ctx, app.Row.ID);
  base::Status done = handOver != nullptr ? Sink->CommitVersionFile(gated, sid, target, *handOver, writeSize, user_id)
                                          : Sink->CommitVersion(gated, sid, target, *write, writeSize, user_id);
  if (!done) {
    return writeSaveFailure(w, r, done.error());
  }
  if (e2e) {
    (void)auditE2E(r, app.Row.Name, t.view->ID, sid, rel, "save", writeSize);
  } else {
    (void)auditUISave(r, app.Row.Name, sid, target, writeSize, "version");
  }
  coeditSaved(r, app, **drv, sid, rel, target);
  const std::string name = saveLastSegment(target);
  nlohmann::ordered_json out{
      {"saved", true}, {"path", st->Name + "://" + target}, {"name", name}, {"size", writeSize}};
  if (target != rel) {
    if (officesave::IsConflictName(target)) {
      out["conflict"] = name;
    } else {
      out["beside"] = true;
    }
  }
  // Over the file, the answer carries the version a next save expects
  // (what a read now gives), so the page need not make it up.
  if (auto stamp = stampOf(ctx, sid, target)) {
    out["modified"] = stamp->modified;
    if (target == rel) out["version"] = stamp->version();
  }
  kit::WriteJSON(w, 200, out);
}

void AppPlugins::coeditSaved(http::Request& r, const runtime::Installed& app, storage::Driver& drv,
                             int64_t storage_id, std::string_view requested, std::string_view written) const {
  if (!Coedit || !Coedit->Saved || r.QueryValue("coedit").empty()) return;
  Coedit->Saved(r, app.Row.Name, drv, storage_id, "/" + callerfs::TrimSlashes(requested),
                "/" + callerfs::TrimSlashes(written));
}

void AppPlugins::uiSaveNew(http::ResponseWriter& w, http::Request& r, const uiTarget& t, std::string_view folder,
                           std::string_view name, std::shared_ptr<base::Reader> body, int64_t size,
                           int64_t user_id, base::File* whole) const {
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
    if (*checked != body) whole = nullptr;
    body = std::move(*checked);
  }
  if (!roomFor(w, r, size)) return;
  if (!Sink) return kit::WriteErrorSaid(w, r, 500, "save_failed", "save_failed");
  const base::Context gated = writegate::WithApp(ctx, app.Row.ID);
  auto written = whole != nullptr ? Sink->CommitSiblingFile(gated, sid, dest->rel, name, *whole, size, user_id)
                                  : Sink->CommitSibling(gated, sid, dest->rel, name, *body, size, user_id);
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
  if (r.QueryValue("chunk") == "start" || r.Query().Has("session")) {
    return uiSaveChunk(w, r, *target, user->ID, limit);
  }

  sizedBody body = uiSizedBody(r, limit);
  if (body.err) {
    if (base::Is(*body.err, http::kErrBodyTooLarge)) return saveTooLarge(w, r, limit);
    return kit::WriteErrorSaid(w, r, 400, "bad_body", "bad_body");
  }
  if (!path.empty()) return uiSaveOver(w, r, *target, path, *body.reader, body.size, user->ID, body.file.get());
  uiSaveNew(w, r, *target, saveParam(r, "dir"), name, body.reader, body.size, user->ID, body.file.get());
}

}  // namespace tavmo::handlers::appplugins

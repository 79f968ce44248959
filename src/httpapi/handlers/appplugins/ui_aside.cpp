// An app interface's save that does not go over the file it opened
// (actions.h): a conflict copy beside the file when the file changed since
// the app read it, or a new file beside it in the office format the app
// saved in. The copy is written by the office save (officesave::Write),
// which names it, checks the write gate and tells the saving person, and
// stores it through the caller's own file system, so the caller's rights,
// root and tenant, the quota, the encryption policy and the catalogue row
// are that layer's as at every other door. The opened file never changes
// here.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "access/writegate/writegate.h"
#include "base/head_reader.h"
#include "base/strings.h"
#include "base/time.h"
#include "catalogue/db/store.h"
#include "content/officesave/beside.h"
#include "edge/srvtext/srvtext.h"
#include "files/callerfs/callerfs.h"
#include "files/callerfs/files.h"
#include "files/callerfs/session.h"
#include "httpapi/handlers/appplugins/actions.h"
#include "httpapi/handlers/appplugins/ui.h"
#include "httpapi/handlers/filekit/content.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/perm_guards.h"
#include "httpapi/handlers/kit/write_gate.h"
#include "lib/http/request.h"
#include "signin/principal/principal.h"

namespace tavmo::handlers::appplugins {

std::optional<AppPlugins::uiAside> AppPlugins::uiAsideOf(http::ResponseWriter& w, const http::Request& r,
                                                         std::string_view path, bool e2e) {
  uiAside out;
  out.format = base::ToLower(base::TrimSpace(r.QueryValue("beside")));
  const base::Values q = r.Query();
  if ((!out.format.empty() && !officesave::BesideFormats.contains(out.format)) ||
      (q.Has("conflict") && r.QueryValue("conflict") != "copy")) {
    kit::WriteErrorSaid(w, r, 400, "bad_request", "app_save_option");
    return std::nullopt;
  }
  out.conflictCopy = q.Has("conflict") && !e2e;
  if (e2e && !out.format.empty() && out.format != officesave::DocExt(path)) {
    kit::WriteErrorSaid(w, r, 422, "encrypted", "app_save_beside_encrypted",
                        {{"name", std::string(path)}, {"format", officesave::FormatName(out.format)}});
    return std::nullopt;
  }
  return out;
}

std::optional<officesave::Env> AppPlugins::asideEnv(const http::Request& r, const model::Storage& st,
                                                    const storage::DriverPtr& drv, int64_t app_id) const {
  const base::Context& ctx = r.Context();
  auto* writer = storage::As<storage::Writer>(drv);
  if (writer == nullptr || !Files || !Store) return std::nullopt;
  principal::PrincipalPtr who = principal::FromRequest(ctx, Files->ACL);
  if (!who) return std::nullopt;
  callerfs::SessionOptions o;
  o.Origin = "plugin";
  o.Storage = st.Name;
  o.Parent = ctx;
  // The office save announces the copy with its own notice.
  o.Quiet = true;
  auto session = std::make_shared<callerfs::Session>(Files, std::move(who), std::move(o));

  officesave::Env env;
  env.Store = Store;
  env.Driver = drv;
  env.Writer = writer;
  env.Locks = kit::GateLocksOf(kit::liveLocks(r, ACL.get(), st.ID));
  env.PluginID = app_id;
  env.MayCreate = [this, &r, sid = st.ID](int64_t, std::string_view path) {
    return static_cast<bool>(
        kit::ACLCanID(r.Context(), ACL.get(), Store.get(), sid, callerfs::TrimSlashes(path), "files.create"));
  };
  env.Put = [session](const base::Context&, std::string_view path, base::Reader& body, int64_t size,
                      std::string_view mime) -> base::Result<storage::Object> {
    callerfs::PutOptions put;
    // The name was chosen free; one taken meanwhile is never replaced.
    put.Exclusive = true;
    put.Mime = std::string(mime);
    return session->files().Put(path, body, size, put);
  };
  env.Origin = "plugin";
  return env;
}

void AppPlugins::uiSaveAside(http::ResponseWriter& w, http::Request& r, const uiTarget& t, const model::Storage& st,
                             const storage::DriverPtr& drv, std::string_view opened, std::string_view target,
                             std::string_view format, bool conflict, base::Reader& body, int64_t size,
                             int64_t user_id) const {
  const base::Context ctx = writegate::WithApp(r.Context(), t.app->Row.ID);
  std::optional<officesave::Env> env = asideEnv(r, st, drv, t.app->Row.ID);
  if (!env) return kit::WriteErrorSaid(w, r, 500, "save_failed", "save_failed");

  model::Node doc;
  doc.StorageID = st.ID;
  doc.Path = "/" + callerfs::TrimSlashes(target);
  doc.Name = callerfs::LastSegment(doc.Path);
  doc.Type = std::string(model::NodeTypeFile);
  auto chosen = conflict ? officesave::ConflictTarget(ctx, *env, doc, format, base::Now())
                         : officesave::BesideTarget(ctx, *env, doc, format);
  if (!chosen) return kit::WriteErrorSaid(w, r, 409, "save_failed", "save_failed");
  const std::string rel = callerfs::TrimSlashes(*chosen);
  const std::string ext = format.empty() ? officesave::DocExt(rel) : std::string(format);
  const std::string mime = filekit::MimeByExt("file." + ext);
  if (!viewSaves(w, r, *t.view, rel, mime)) return;
  if (!roomFor(w, r, size)) return;

  const std::string formatName = officesave::FormatName(ext);
  const srvtext::Vars names{{"name", std::string(opened)}, {"format", formatName}};
  // A conflict copy takes the body as it came; a file in another format
  // must be an office package, told by its first bytes, which stay in the
  // stream.
  std::shared_ptr<base::Reader> held(&body, [](base::Reader*) {});
  if (!conflict) {
    auto [head, read] = bodyHead(body, 4);
    if (!read) return kit::WriteErrorSaid(w, r, 400, "bad_body", "bad_body");
    if (!officesave::BesideBytesOK(head)) {
      return kit::WriteErrorSaid(w, r, 422, "not_applicable", "app_save_beside_bytes", names);
    }
    held = std::make_shared<base::HeadThenRest>(std::move(head), std::move(held));
  }

  const std::string openedName = callerfs::LastSegment(opened);
  const std::string saved = callerfs::LastSegment(rel);
  officesave::Copy copy;
  copy.Body = std::move(held);
  copy.Size = size;
  copy.Editors = {user_id};
  copy.Path = "/" + rel;
  copy.FileType = ext;
  copy.Mime = mime;
  if (conflict) {
    copy.TitleKey = "server.officesave.saved_conflict_title";
    copy.BodyKey = "server.officesave.saved_conflict_body";
    copy.Vars = {{"name", openedName}, {"saved", saved}};
    copy.Action = "file.app_saved_conflict";
    copy.Why = "changed while it was edited";
  } else {
    copy.TitleKey = "server.officesave.saved_beside_title";
    copy.BodyKey = "server.officesave.saved_beside_body";
    copy.Vars = {{"name", openedName},
                 {"saved", saved},
                 {"format", formatName},
                 {"ext", officesave::DocExt(opened)}};
    copy.Action = "file.app_saved_beside";
    copy.Why = "saved in another format";
  }
  officesave::Written written;
  if (auto done = officesave::Write(ctx, *env, doc, std::move(copy), written); !done) {
    const base::Error& err = done.error();
    if (const auto* gate = base::As<officesave::GateError>(err)) return writeSaveFailure(w, r, gate->Err);
    if (base::Is(err, officesave::ErrNoCreator) || base::Is(err, officesave::ErrNoEditor)) {
      return kit::WriteErrorSaid(w, r, 403, "permission_denied",
                                 conflict ? "app_save_conflict_denied" : "app_save_beside_denied", names);
    }
    return writeSaveFailure(w, r, err);
  }
  (void)auditUISave(r, t.app->Row.Name, st.ID, rel, written.Size, conflict ? "conflict" : "beside");
  coeditSaved(r, *t.app, *drv, st.ID, callerfs::SplitRef(opened).second, rel);
  nlohmann::ordered_json out{
      {"saved", true}, {"path", st.Name + "://" + rel}, {"name", saved}, {"size", written.Size}};
  if (conflict) {
    out["conflict"] = saved;
  } else {
    out["beside"] = true;
  }
  if (std::optional<int64_t> ms = listingModified(r.Context(), st.ID, rel)) out["modified"] = *ms;
  kit::WriteJSON(w, 200, out);
}

}  // namespace tavmo::handlers::appplugins

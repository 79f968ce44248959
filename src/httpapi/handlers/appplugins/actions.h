// The user side of app plug-ins in the file manager, under
// /api/files/plugins:
//
//   GET  /actions                         what the running apps offer (their
//                                         actions and views, cut to the app
//                                         permissions the caller holds, the
//                                         administrator's open rules)
//   GET  /users                           people an app with users:lookup
//                                         may name
//   POST /actions/{plugin}/{action}/run   a job of one action on a
//                                         selection, or the action's view
//                                         first when it has one and no
//                                         parameters came
//   GET  /views/{plugin}/{view}           a view opened on a file
//   POST /views/{plugin}/{view}/event     an event of an open view; a view
//                                         that answers with a job queues it
//   GET  /ui/{plugin}/{view}/read         a file read by the app's interface
//                                         (the file manager's preview, with
//                                         the version it read and, for CSV,
//                                         its dialect)
//   POST /ui/{plugin}/{view}/call         the app's module called by its
//                                         interface with a method, its
//                                         parameters and chosen files
//   PUT  /ui/{plugin}/{view}/save         the interface's save: over the file
//                                         it opened (path, expect), beside it
//                                         in another office format (beside)
//                                         or as a conflict copy when it
//                                         changed (conflict=copy), or as a
//                                         new file (dir, name)
//
// Nothing reaches an app before authorise (appplugins.h) or the view's own
// checks proved the caller may hand it the files. Jobs run as the caller;
// their outputs are committed as the caller once they end. While apps are
// off every route answers 404 app_plugins_disabled.
//
// The record is filled once at start and only read afterwards; requests
// run concurrently.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "apps/runtime/jobs.h"
#include "base/context.h"
#include "base/error.h"
#include "catalogue/db/store_fwd.h"
#include "content/assoc/service.h"
#include "files/callerfs/callerfs.h"
#include "httpapi/handlers/appplugins/appplugins.h"
#include "httpapi/handlers/appplugins/ui.h"
#include "content/officesave/beside.h"
#include "content/officesave/save.h"
#include "httpapi/handlers/kit/app_registry.h"
#include "httpapi/routes/handler_set.h"
#include "lib/http/handler.h"

namespace tavmo::handlers::kit {
class ACLResolver;
}  // namespace tavmo::handlers::kit
namespace tavmo::handlers::fm {
class DownloadLift;
}  // namespace tavmo::handlers::fm

namespace tavmo::handlers::appplugins {

// The most bytes of a request body these routes read.
inline constexpr size_t kMaxBody = 1 << 20;

class AppPlugins {
 public:
  // The app jobs and views; none while apps are off.
  std::shared_ptr<const runtime::Jobs> Jobs;
  std::shared_ptr<const callerfs::Services> Files;
  std::shared_ptr<db::Store> Store;
  // The caller's access as the file manager reads it and the download
  // restrictions (none: nothing restricted).
  std::shared_ptr<kit::ACLResolver> ACL;
  std::shared_ptr<fm::DownloadLift> Lifts;
  // The file associations: the administrator's open rules and switches
  // for app viewers (none: every viewer may open).
  std::shared_ptr<const assoc::Service> Assoc;
  // The judge of the values a view's form submits (none: passed as sent).
  std::shared_ptr<kit::SurfaceRules> Surfaces;
  // The file manager's listing handler, whose preview serves an
  // interface's reads (none: every read answers 404 path_missing).
  http::Handler Preview;
  // The office editor's fixed language, handed to app interfaces ("" or
  // none: the interface follows the page).
  std::function<std::string(const base::Context&)> EditorLang;
  // Where interface saves are written, as the person (the jobs' output
  // sink; none: every save fails with save_failed).
  std::shared_ptr<runtime::OutputSink> Sink;
  // What co-editing says of a save that names its session (query coedit,
  // client, token): whether the save belongs to a live session of this
  // app on the file the caller may use (Holds), whether the session's file
  // is unchanged since its last save (Unchanged), and the file the
  // session's saves now go to (SavedTo, "" for the opened one).
  struct coeditHold {
    bool Holds = false;
    bool Unchanged = false;
    std::string SavedTo;
  };
  // The co-editing side of saves, with paths as "/" and the storage path;
  // Saved records a written save in the session's log and never fails it.
  // None: no save belongs to a session, and expect alone decides.
  struct coeditSide {
    std::function<coeditHold(http::Request& r, std::string_view app, storage::Driver& drv, int64_t storage_id,
                             std::string_view path)>
        Holds;
    std::function<void(http::Request& r, std::string_view app, storage::Driver& drv, int64_t storage_id,
                       std::string_view requested, std::string_view written)>
        Saved;
  };
  std::shared_ptr<const coeditSide> Coedit;

  void Actions(http::ResponseWriter& w, http::Request& r) const;
  void Users(http::ResponseWriter& w, http::Request& r) const;
  void Run(http::ResponseWriter& w, http::Request& r) const;
  void View(http::ResponseWriter& w, http::Request& r) const;
  void ViewEvent(http::ResponseWriter& w, http::Request& r) const;
  void UIRead(http::ResponseWriter& w, http::Request& r) const;
  void UICall(http::ResponseWriter& w, http::Request& r) const;
  void UISave(http::ResponseWriter& w, http::Request& r) const;

  // ---- what the interface endpoints share -----------------------------------------
  // The app and view of an interface request ({plugin}, {view}): installed
  // (404 not_found app_missing), running (404 unsupported app_not_running),
  // with that view and a page for it (404 not_found app_screen_missing),
  // and the app permission the view requires (appUserPermOK). None after a
  // written refusal.
  struct uiTarget {
    std::shared_ptr<runtime::Installed> app;
    const pluginwire::View* view = nullptr;
  };
  std::optional<uiTarget> uiView(http::ResponseWriter& w, const http::Request& r) const;
  // Refuses a plain read of a file of an encrypted folder (403 encrypted
  // app_encrypted_read) or of an encrypted file (app_encrypted_file_read);
  // a path the caller cannot reach is left to the preview. True when it
  // answered.
  bool refuseEncryptedRead(http::ResponseWriter& w, const http::Request& r, std::string_view path) const;
  // "<size>:<mtime ms>" of the file: the catalogue's live row, else the
  // storage's stat; none for a folder or nothing.
  std::optional<std::string> readVersion(const http::Request& r, std::string_view path) const;
  // The JSON dialect of a CSV file, sniffed from its first 64 KiB; none
  // when the file cannot be read.
  std::optional<std::string> csvDialectOf(const http::Request& r, std::string_view path) const;
  // The file's body through the file-body resolver, in the request's
  // context.
  base::Result<storage::Reader> openBody(const http::Request& r, const storage::DriverPtr& drv, int64_t storage_id,
                                         std::string_view path) const;
  // The CSV file's content as the form-keeping save wants it: its first
  // 64 KiB and, when not too large, the whole, with the reason when not.
  officesave::CSVOriginal csvOriginal(const http::Request& r, const storage::DriverPtr& drv, int64_t storage_id,
                                      std::string_view path, int64_t size) const;
  // A save over a CSV file put into the file's own form: the bytes to
  // write, or none after a written refusal (400 csv_declaration, 413
  // too_large, 400 bad_body, writeCSVRefusal).
  std::optional<std::string> csvSaveOver(http::ResponseWriter& w, const http::Request& r,
                                         const storage::DriverPtr& drv, int64_t storage_id, std::string_view path,
                                         int64_t size, base::Reader& body) const;
  // The end-to-end door at a path of the given encryption kind (as
  // e2e::EncryptedAtDoor names it): an encrypted file is refused, a file of
  // an encrypted folder passes with the app's files:e2e-plaintext grant,
  // the apps.e2e_plaintext setting on and outside vaults; any other kind
  // is 409 changed. False after a written refusal.
  bool e2eDoor(http::ResponseWriter& w, const http::Request& r, const runtime::Installed& app, int64_t storage_id,
               std::string_view path, std::string_view kind, bool writing) const;
  // The end-to-end door of a read: the hand-over for a file of an
  // encrypted folder the door lets through, none for a path that is not
  // encrypted or that the caller cannot reach (the read's own checks then
  // answer). Second false after a written refusal.
  std::pair<std::optional<e2eHandover>, bool> e2eRead(http::ResponseWriter& w, const http::Request& r,
                                                      const runtime::Installed& app, std::string_view path) const;
  // The audit row of an end-to-end read or save ("read", "save"; size only
  // for a save).
  base::Status auditE2E(const http::Request& r, std::string_view app, std::string_view view, int64_t storage_id,
                        std::string_view path, std::string_view kind, int64_t size) const;

  // ---- saves -------------------------------------------------------------------
  // A save's body: the request's own when its length is declared, else a
  // spool of it (a file without a name, gone with the last reference, in
  // file as well); reads past limit fail (http::kErrBodyTooLarge), as does
  // spooling.
  struct sizedBody {
    std::shared_ptr<base::Reader> reader;
    std::shared_ptr<base::File> file;
    int64_t size = 0;
    std::optional<base::Error> err;
  };
  sizedBody uiSizedBody(http::Request& r, int64_t limit) const;
  // Whether the view saves a file of this name and type: a view that
  // names no extension or type saves every kind; else 422 not_applicable
  // app_kind_unsaved.
  bool viewSaves(http::ResponseWriter& w, const http::Request& r, const pluginwire::View& view,
                 std::string_view path, std::string_view mime) const;
  // The quota of the request's write owner for size bytes: 507
  // quota_exceeded, or 500 save_failed when it cannot tell.
  bool roomFor(http::ResponseWriter& w, const http::Request& r, int64_t size) const;
  // The audit row of a save ("version" or "new").
  base::Status auditUISave(const http::Request& r, std::string_view app, int64_t storage_id, std::string_view path,
                           int64_t size, std::string_view how) const;
  // A file's size and listing time in Unix milliseconds (what a read's
  // version is made of): its catalogue row, else the storage's stat; none
  // for a folder or nothing.
  struct fileStamp {
    int64_t size = 0;
    int64_t modified = 0;
    // The version a read hands out and a save expects: "size:modified".
    std::string version() const { return std::to_string(size) + ":" + std::to_string(modified); }
  };
  std::optional<fileStamp> stampOf(const base::Context& ctx, int64_t storage_id, std::string_view path) const;
  // The saved file's listing time in Unix milliseconds (stampOf's).
  std::optional<int64_t> listingModified(const base::Context& ctx, int64_t storage_id, std::string_view path) const;
  // The saves over a file and of a new file. whole: the body is that local
  // file (a spool, size bytes, written to no more), which the storage may
  // take as it is; none: the body streams.
  void uiSaveOver(http::ResponseWriter& w, http::Request& r, const uiTarget& t, std::string_view path,
                  base::Reader& body, int64_t size, int64_t user_id, base::File* whole) const;
  // Tells co-editing that the save of requested (a storage path) was
  // written to written.
  void coeditSaved(http::Request& r, const runtime::Installed& app, storage::Driver& drv, int64_t storage_id,
                   std::string_view requested, std::string_view written) const;
  void uiSaveNew(http::ResponseWriter& w, http::Request& r, const uiTarget& t, std::string_view folder,
                 std::string_view name, std::shared_ptr<base::Reader> body, int64_t size, int64_t user_id,
                 base::File* whole) const;

  // ---- saves in parts -----------------------------------------------------------
  // A file without a name in the server's spool folder (else the system's
  // temporary folder), gone with its last reference.
  base::Result<std::unique_ptr<base::File>> uiSpool() const;
  // One part of a chunked save (chunk=start, or session with offset; final=1
  // saves): 202 {"session","received"} for a part that is not final, else
  // the answer of the save over the file or of the new file it runs.
  // Refusals: 400 bad_name (no target), 404 not_found save_gone (unknown,
  // swept or another caller's, app's, view's, target's or end-to-end
  // flag's session), 409 offset (with received; the session stays), 413
  // too_large chunk_too_large (a part over kChunkPartMax or unreadable:
  // the session ends), 413 too_large (the whole over limit: it ends), 429
  // too_many_saves (kChunkSessionsPerUser open already), 500
  // spool_unavailable.
  void uiSaveChunk(http::ResponseWriter& w, http::Request& r, const uiTarget& t, int64_t user_id,
                   int64_t limit) const;

  // ---- saves beside the file -------------------------------------------------
  // What a save over a file asks beside it: the office format of a new
  // file beside it ("" for none; trimmed, lower case), and whether a lost
  // version check keeps the edit as a conflict copy (conflict=copy, never
  // in an end-to-end save). None after a written refusal: 400 bad_request
  // app_save_option for a beside that is no office format or a conflict
  // other than copy, 422 encrypted app_save_beside_encrypted for an
  // end-to-end save in another format than the file's own.
  struct uiAside {
    std::string format;
    bool conflictCopy = false;
  };
  static std::optional<uiAside> uiAsideOf(http::ResponseWriter& w, const http::Request& r, std::string_view path,
                                          bool e2e);
  // The office save's environment for one save on the storage as the
  // request's caller, the write going through the caller's file system;
  // none when the driver cannot write or nobody signed in.
  std::optional<officesave::Env> asideEnv(const http::Request& r, const model::Storage& st,
                                          const storage::DriverPtr& drv, int64_t app_id) const;
  // Writes the edit beside the target (a conflict copy, or a new file in
  // format) and answers 200 with conflict or beside; the opened file and
  // the target stay as they are.
  void uiSaveAside(http::ResponseWriter& w, http::Request& r, const uiTarget& t, const model::Storage& st,
                   const storage::DriverPtr& drv, std::string_view opened, std::string_view target,
                   std::string_view format, bool conflict, base::Reader& body, int64_t size, int64_t user_id) const;

 private:
  // A view's event as a request carries it.
  struct viewRequest;
  authoriser proofs() const;
  bool disabled(http::ResponseWriter& w, const http::Request& r) const;
  void viewEvent(http::ResponseWriter& w, http::Request& r, std::string_view app, std::string_view view,
                 viewRequest& v) const;
  void enqueue(http::ResponseWriter& w, http::Request& r, const checked& c, const nlohmann::json& params) const;
};

// The language of app calls: the query's lang, then the request's
// language (the signed-in person's, then Accept-Language).
std::string pluginLang(const http::Request& r);

// Reads text as a JSON number into dest: blank text leaves dest and
// answers false; anything else but a whole number fails.
base::Result<bool> jsonNumber(std::string_view text, int64_t& dest);

// Answers a failed app call: an error that is no app call error 500
// internal_error (detail); by the call error's code "busy" 503 with
// Retry-After 2, "refused" 403, "timeout" 504, "unsupported" 404, any
// other 502, worded for the codes the server has sentences for and as the
// app's own error and message otherwise.
void writeAppCallFailure(http::ResponseWriter& w, const http::Request& r, const base::Error& err);

// Answers a failed save write: the write gate's refusal, 409 read_only,
// 507 quota_exceeded, else 500 save_failed (logged).
void writeSaveFailure(http::ResponseWriter& w, const http::Request& r, const base::Error& err);

// Registers the AppPlugins routes' handlers.
void Register(routes::HandlerSet& set, std::shared_ptr<const AppPlugins> h);

}  // namespace tavmo::handlers::appplugins

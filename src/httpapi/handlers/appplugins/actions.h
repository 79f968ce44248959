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
//                                         it opened (path, expect) or as a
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

#include <nlohmann/json_fwd.hpp>

#include "apps/runtime/jobs.h"
#include "base/context.h"
#include "base/error.h"
#include "catalogue/db/store.h"
#include "content/assoc/service.h"
#include "files/callerfs/callerfs.h"
#include "httpapi/handlers/appplugins/appplugins.h"
#include "httpapi/handlers/appplugins/ui.h"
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
  // spool of it (a file without a name, gone with the last reference);
  // reads past limit fail (http::kErrBodyTooLarge), as does spooling.
  struct sizedBody {
    std::shared_ptr<base::Reader> reader;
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
  // The saved file's listing time in Unix milliseconds: its catalogue row,
  // else the storage's stat.
  std::optional<int64_t> listingModified(const base::Context& ctx, int64_t storage_id, std::string_view path) const;
  void uiSaveOver(http::ResponseWriter& w, http::Request& r, const uiTarget& t, std::string_view path,
                  base::Reader& body, int64_t size, int64_t user_id) const;
  void uiSaveNew(http::ResponseWriter& w, http::Request& r, const uiTarget& t, std::string_view folder,
                 std::string_view name, std::shared_ptr<base::Reader> body, int64_t size, int64_t user_id) const;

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

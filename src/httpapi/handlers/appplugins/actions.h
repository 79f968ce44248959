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
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "apps/runtime/jobs.h"
#include "base/context.h"
#include "base/error.h"
#include "catalogue/db/store.h"
#include "content/assoc/service.h"
#include "files/callerfs/callerfs.h"
#include "httpapi/handlers/appplugins/appplugins.h"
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

  void Actions(http::ResponseWriter& w, http::Request& r) const;
  void Users(http::ResponseWriter& w, http::Request& r) const;
  void Run(http::ResponseWriter& w, http::Request& r) const;
  void View(http::ResponseWriter& w, http::Request& r) const;
  void ViewEvent(http::ResponseWriter& w, http::Request& r) const;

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

// Registers the AppPlugins routes' handlers.
void Register(routes::HandlerSet& set, std::shared_ptr<const AppPlugins> h);

}  // namespace tavmo::handlers::appplugins

// The file manager's app actions: GET /api/files/plugins/actions lists what
// the running apps offer (their actions and views, cut to the app
// permissions the caller holds), and POST
// /api/files/plugins/actions/{plugin}/{action}/run queues a job of one
// action on a selection once authorise (appplugins.h) proved it (the
// selection, the action, the caller's rights, the output the caller chose)
// and the parameters' size are right. The job runs
// as the caller; its outputs are committed as the caller once it ends.
//
// The record is filled once at start and only read afterwards; requests
// run concurrently.
#pragma once

#include <memory>

#include "apps/runtime/jobs.h"
#include "catalogue/db/store.h"
#include "files/callerfs/callerfs.h"
#include "httpapi/routes/handler_set.h"
#include "lib/http/handler.h"

namespace tavmo::handlers::kit {
class ACLResolver;
}  // namespace tavmo::handlers::kit
namespace tavmo::handlers::fm {
class DownloadLift;
}  // namespace tavmo::handlers::fm

namespace tavmo::handlers::appplugins {

class AppPlugins {
 public:
  std::shared_ptr<const runtime::Jobs> Jobs;
  std::shared_ptr<const callerfs::Services> Files;
  std::shared_ptr<db::Store> Store;
  // The caller's access as the file manager reads it and the download
  // restrictions (none: nothing restricted).
  std::shared_ptr<kit::ACLResolver> ACL;
  std::shared_ptr<fm::DownloadLift> Lifts;

  void Actions(http::ResponseWriter& w, http::Request& r) const;
  void Run(http::ResponseWriter& w, http::Request& r) const;
};

// Registers "AppPlugins.Actions" and "AppPlugins.Run".
void Register(routes::HandlerSet& set, std::shared_ptr<const AppPlugins> h);

}  // namespace tavmo::handlers::appplugins

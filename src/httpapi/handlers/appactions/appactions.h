// The file manager's app actions: GET /api/files/plugins/actions lists what
// the running apps offer (their actions and views, cut to the app
// permissions the caller holds), and POST
// /api/files/plugins/actions/{plugin}/{action}/run queues a job of one
// action on a selection after checking it: the action resolved, the
// selection on one storage and visible to the caller, none of it in an
// encrypted folder or an encrypted file (403 "encrypted"), the action's
// applies rule, the caller's rights (editor for actions that write, the
// action's minimum role), the output the caller chose ("none", or "folder"
// with a folder the caller may write to, outside encrypted folders) and the
// parameters' size. The job runs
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

namespace tavmo::handlers::appactions {

class AppPlugins {
 public:
  std::shared_ptr<const runtime::Jobs> Jobs;
  std::shared_ptr<const callerfs::Services> Files;
  std::shared_ptr<db::Store> Store;

  void Actions(http::ResponseWriter& w, http::Request& r) const;
  void Run(http::ResponseWriter& w, http::Request& r) const;
};

// Registers "AppPlugins.Actions" and "AppPlugins.Run".
void Register(routes::HandlerSet& set, std::shared_ptr<const AppPlugins> h);

}  // namespace tavmo::handlers::appactions

// Supervision of listeners and retries of start-up steps.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"

namespace tavmo::server {

// Runs serve on the calling thread and logs one "<name>: listener stopped"
// line when it returns: error level when it failed while root still runs,
// info otherwise. A stopped listener is not restarted.
void serveListener(const base::Context& root, std::string_view name, const std::function<base::Status()>& serve);

// The attributes of that line: reason ("shutdown" or "unexpected"), then
// err when serve failed.
std::vector<base::LogAttr> listenerStopAttrs(const base::Context& root, const base::Status& result);

// Runs init once per delay (waiting the delay first), until it succeeds;
// returns the last failure, or ctx's error when it ends during a wait.
base::Status initWithBackoff(const base::Context& ctx, std::string_view driver,
                             const std::function<base::Status(const base::Context&)>& init,
                             const std::vector<base::Duration>& delays);

}  // namespace tavmo::server

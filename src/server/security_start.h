// Security services at start: the login guard with its loop, the source of
// trusted proxies for client addresses, and the report of the sign-in set.
//
// StartSecurity runs once in New before the sign-in endpoints are built; the
// returned record owns the guard loop and ends it when destroyed or when
// the root context ends.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "signin/authsetup/methods_live.h"
#include "base/context.h"
#include "base/error.h"
#include "base/taskgroup.h"
#include "edge/config/config.h"
#include "catalogue/db/store_fwd.h"
#include "signin/loginguard/loginguard.h"

namespace tavmo::server {

struct Security {
  std::shared_ptr<loginguard::Guard> Guard;
  // Set once the office service exists: prunes its stale editing sessions
  // on every guard tick.
  std::atomic<std::shared_ptr<const std::function<void(const base::Context&)>>> OfficePruner;

  ~Security();

 private:
  friend base::Result<std::unique_ptr<Security>> StartSecurity(const base::Context&, const config::Config&,
                                                                std::shared_ptr<db::Store>);
  base::CancelFunc cancel_;
  std::function<void()> restoreSource_;
  base::TaskGroup tasks_;
};

// Seeds the trusted proxies, loads the guard, installs its trusted-proxy
// source and starts its loop. Fails only for a bad login e-mail token. The
// guard's counters are written through the store.
base::Result<std::unique_ptr<Security>> StartSecurity(const base::Context& root, const config::Config& cfg,
                                                      std::shared_ptr<db::Store> store);

// A sign-in method's name as configured, in its one form: trimmed, lower
// case, "_" written as "-".
std::string normalizeDriverName(std::string_view name);

// The sign-in methods the configuration names, in its order, after the
// one-time OIDC trust upgrade. Fails only when the local driver cannot be
// built; other failed methods carry their failure.
base::Result<std::vector<authsetup::Entry>> envAuthEntries(const base::Context& ctx, std::shared_ptr<db::Store> store,
                                                           std::string_view email_token, const config::Config& cfg);

// Logs the sign-in situation of the live set.
void ReportSignIn(const authsetup::Live& live);

}  // namespace tavmo::server

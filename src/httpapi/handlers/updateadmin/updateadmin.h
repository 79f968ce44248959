// /api/admin/update: what the update service knows about releases, in one
// answer the administration's System page shows (the running version, the
// policy and what it does on this install, the newest release and the
// decision about it, the steps to upgrade by hand), a check on demand, and
// the installation of the decided release.
//
// The whole instance updates at once, so every route is the platform
// operator's. Installing replaces the server's own executable: only a
// signed-in session may ask for it, never an API token.
//
// The answer is built by Describe from a snapshot of the service (Observe),
// so its rules are pure and tested without a release feed. Safe from any
// thread; the service keeps its own lock.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "content/update/service.h"
#include "httpapi/routes/handler_set.h"
#include "lib/http/handler.h"

namespace tavmo::handlers::updateadmin {

// What the answer is made from.
struct Observed {
  std::string Current;  // the running build's version
  bool HasService = false;
  bool Enabled = false;  // the service is on and its policy is not off
  update::Policy Policy = update::Policy::kOff;
  update::Install Install;
  update::Effective Effective;
  update::State State;
  // The last decision, only when it is fresh.
  std::optional<update::Decision> Decision;
};

Observed Observe(const update::Service* svc, std::string_view current);

// The status answer in lang (an ordered JSON object).
nlohmann::ordered_json Describe(const Observed& o, std::string_view lang);

// The lines for upgrading by hand to the decision's target; has_service
// says whether the install's mode is known from a service.
std::vector<std::string> Instructions(const update::Decision& d, const update::Install& install, bool has_service);

class Update {
 public:
  // Absent: the server runs without update checking.
  std::shared_ptr<update::Service> Svc;
  std::string Current;

  void Status(http::ResponseWriter& w, http::Request& r) const;
  void Check(http::ResponseWriter& w, http::Request& r) const;
  void Apply(http::ResponseWriter& w, http::Request& r) const;
};

// Registers "Update.Status", ".Check" and ".Apply".
void Register(routes::HandlerSet& set, std::shared_ptr<const Update> h);

}  // namespace tavmo::handlers::updateadmin

// What the notification service offers when it mails digests: the digest
// policy of each scope, each person's view of it, settling what a person's
// open digest holds, forgetting a person's cached digest settings, the
// loop that tells digests whose time has come, and the viewer that judges,
// outside any request, which rows a person may see.
//
// An interface: the service that mails digests implements it; callers hold
// it beside the service and do without digests while none is given.
// Implementations are safe for concurrent use.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "catalogue/model/sharing.h"

namespace tavmo::notify {

// The kind of bell a caller reads: which broadcast rows it shows.
enum class Bell : int {
  Admin = 0,        // an administrator of no tenant
  TenantAdmin = 1,  // an administrator of a tenant other than the platform's own
  Member = 2,       // everybody who is not an administrator
  Operator = 3,     // an administrator of the platform's own tenant
};

// A yes-or-no test of one row (visibility of a broadcast or own row).
using RowFilter = std::function<bool(const model::Notification&)>;

// One person's digest choices as the settings page shows them.
struct PersonDigestView {
  int64_t WindowMinutes = 1;
  std::vector<std::string> UrgentEvents;   // told at once for this person
  std::vector<std::string> DefaultUrgent;  // the policy's urgent list
  std::vector<std::string> Events;         // every known event
  std::vector<std::string> AdminEvents;
};
void to_json(nlohmann::json& j, const PersonDigestView& v);

// What one person may see: the bell, and a test of broadcast rows (none:
// the bell's own filter is all).
struct ReaderView {
  Bell bell = Bell::Member;
  RowFilter keep;
};

// Judges a person by user id outside any request.
using Viewer = std::function<base::Result<ReaderView>(const base::Context&, int64_t user)>;

// A scope's policy as read: the stored one, or the default when none is
// stored (found false).
struct PolicyRead {
  model::DigestPolicy Policy;
  bool Found = false;
};

class Digests {
 public:
  virtual ~Digests() = default;
  // The policy of a scope (0: the instance, else a tenant id).
  virtual base::Result<PolicyRead> DigestPolicy(const base::Context& ctx, int64_t scope) = 0;
  // The scope whose policy applies to the person.
  virtual int64_t DigestScope(const base::Context& ctx, int64_t user) = 0;
  // Tells every digest that has fallen due; the number told.
  virtual base::Result<int64_t> FlushDueDigests(const base::Context& ctx) = 0;
  virtual void ForgetDigest(int64_t user) = 0;
  virtual base::Result<PersonDigestView> PersonDigest(const base::Context& ctx, int64_t user) = 0;
  // Stores the policy (window kept to 1..15 minutes, urgent events to the
  // known ones) and answers it as read back.
  virtual base::Result<model::DigestPolicy> SaveDigestPolicy(const base::Context& ctx,
                                                             const model::DigestPolicy& policy) = 0;
  virtual void SetViewer(Viewer v) = 0;
  // Forced: tells at once what the person's digest holds under the
  // person's current choices. Not forced: tells what has fallen due and
  // starts the next digest from this point. Answers whether a digest row
  // was stored.
  virtual base::Result<bool> SettleDigest(const base::Context& ctx, int64_t user, const ReaderView& view,
                                          bool force) = 0;
  // Starts the digest loop once; the service's stop ends it.
  virtual void StartDigests(const base::Context& ctx) = 0;
};

}  // namespace tavmo::notify

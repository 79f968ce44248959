// What the notification service offers when it mails digests: each
// person's view of the digest policy, settling what a person's open digest
// holds, forgetting a person's cached digest state, and the viewer that
// judges, outside any request, which rows a person may see.
//
// An interface: the service that mails digests implements it; callers hold
// it beside the service and do without digests while none is given.
// Implementations are safe for concurrent use.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "content/notify/service.h"

namespace tavmo::notify {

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

class Digests {
 public:
  virtual ~Digests() = default;
  virtual base::Result<PersonDigestView> PersonDigest(const base::Context& ctx, int64_t user) = 0;
  // With now: mails at once what the person's digest holds under the
  // person's current choices. Without: mails what has fallen due and
  // starts the next digest from this point. Answers whether one was sent.
  virtual base::Result<bool> SettleDigest(const base::Context& ctx, int64_t user, const ReaderView& view,
                                          bool now) = 0;
  virtual void ForgetDigest(int64_t user) = 0;
  virtual void SetViewer(Viewer v) = 0;
};

}  // namespace tavmo::notify

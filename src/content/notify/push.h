// Web Push notifications: the instance's VAPID key (made on first need,
// sealed in the catalogue, replaced by rotation), each person's browser
// subscriptions ("devices"), and the loop that, shortly after notifications
// arrive, pushes each affected person's fresh ones to every device of
// theirs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "catalogue/model/accounts.h"
#include "catalogue/model/sharing.h"
#include "content/webpush/webpush.h"
#include "kit/secretbox/secretbox.h"
#include "lib/http/client.h"

namespace tavmo::notify {

// Push is on only when the service is given one.
struct PushConfig {
  secretbox::Box Box;
  std::string Subject;             // the VAPID contact
  webpush::Policy Endpoints;       // the endpoints accepted
  std::shared_ptr<http::Client> Client;  // absent: the guarded client
  base::Duration Debounce{0};      // zero or less: 750 ms
};

// The associated data the private key is sealed under.
inline constexpr std::string_view kPushKeyContext = "push_vapid_keys:1";

struct PushInfo {
  bool Available = false;
  std::string Reason;
  std::string PublicKey;
  std::optional<base::Time> KeyCreatedAt;
};
void to_json(nlohmann::json& j, const PushInfo& v);

// Push is off; the error carries it as a payload, read with base::As.
// The error's text is "notify: push notifications are off (<reason>)";
// reasons "disabled", "no_secret_key", "key_unreadable".
inline const base::Sentinel kErrPushOff{"notify: push notifications are off"};
struct PushOff {
  std::string Reason;
};
// A subscription refused; a payload of an error whose text is the refusal.
// Codes "push_endpoint_refused", "push_keys_invalid".
struct PushRefusal {
  std::string Code;
};

struct PushSubscriptionInput {
  std::string Endpoint, P256dh, Auth, Label;
};

struct PushTestResult {
  int64_t Sent = 0, Failed = 0;
};
void to_json(nlohmann::json& j, const PushTestResult& v);

// The push operations the notification API reaches.
class Pushes {
 public:
  virtual ~Pushes() = default;
  virtual PushInfo PushStatus(const base::Context& ctx) = 0;
  // The new state and the number of devices forgotten.
  virtual base::Result<std::pair<PushInfo, int64_t>> RotatePushKey(const base::Context& ctx) = 0;
  virtual base::Result<model::PushSubscription> PushSubscribe(const base::Context& ctx, int64_t user,
                                                             const PushSubscriptionInput& in) = 0;
  virtual base::Result<std::vector<model::PushSubscription>> PushDevices(const base::Context& ctx, int64_t user) = 0;
  virtual base::Result<bool> PushForget(const base::Context& ctx, int64_t user, int64_t device) = 0;
  virtual base::Result<bool> PushForgetEndpoint(const base::Context& ctx, int64_t user,
                                                std::string_view endpoint) = 0;
  virtual base::Result<int64_t> PushCount(const base::Context& ctx) = 0;
  virtual base::Result<PushTestResult> PushTest(const base::Context& ctx, int64_t user) = 0;
  virtual void StartPush(const base::Context& ctx) = 0;
  virtual base::Result<int64_t> FlushPush(const base::Context& ctx) = 0;
};

// The icon address of a person's pushes (the person may be absent).
using PushIconFunc = std::function<std::string(const base::Context&, const model::User*)>;
class PushIcons {
 public:
  virtual ~PushIcons() = default;
  virtual void SetPushIcon(PushIconFunc f) = 0;
};

// One message of a push: the payload's fields and its urgency.
struct PushMessage {
  int64_t ID = 0;
  std::string Title, Body, Tag, Icon;
  bool Open = false, Renotify = false;
  std::string Urgency;
};
// The payload text: {"v":1,...} without escaping <, > and &, the body
// halved until the whole fits a push (when it can).
std::string PushPayload(const PushMessage& m);
// The messages for a person's fresh rows (newest first as listed): one
// each for up to three of the last hour, oldest first, else one summary.
std::vector<PushMessage> PushMessages(const std::vector<model::Notification>& fresh, std::string_view lang,
                                      std::string_view brand, std::string_view icon, base::Time now);
// The toast text of a row: its title, " - " and body, within 1200 bytes.
std::string ToastBody(std::string_view lang, const model::Notification& row);
// Text within budget bytes, cut at a character boundary behind "…".
std::string Clip(std::string_view text, size_t budget);
// Spaces for control characters, single-spaced, at most 80 code points.
std::string CleanLabel(std::string_view label);

}  // namespace tavmo::notify

// The notification event record that producers hand to the notification
// service, and the service's one entry point producers call.
//
// Events are plain values; copy them freely between threads. The service
// itself (audiences, bell entries, mails, webhooks) lives elsewhere and is
// reached through Service, which implementations make thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "catalogue/model/sharing.h"

namespace tavmo::notify {

struct NodeRef {
  int64_t StorageID = 0;
  std::string Path;
  std::string Name;
  int64_t Size = 0;  // left out of JSON when 0
};

struct ActorRef {
  int64_t ID = 0;
  std::string Email;
};

struct Event {
  std::string Event;
  std::string Severity;
  std::string Title;
  std::string Body;
  nlohmann::json Meta = nlohmann::json::object();
  std::string TS;
  std::optional<base::Time> At;
  std::optional<NodeRef> Node;
  nlohmann::json Share;
  std::optional<ActorRef> Actor;
  std::optional<model::NotificationTarget> Target;
  std::optional<int64_t> UserID;  // not serialised: the recipient
  bool NoWebhook = false;         // not serialised
  nlohmann::json I18n;
  nlohmann::json Mail;  // not serialised
};

void to_json(nlohmann::ordered_json& j, const Event& e);

// Takes an event over for storage and delivery; answers its id.
class Service {
 public:
  virtual ~Service() = default;
  virtual base::Result<int64_t> Send(const base::Context& ctx, const Event& e) = 0;
};

// Trimmed, "\" as "/", everything up to and including "://" dropped, one
// leading "/" dropped.
std::string CleanTargetPath(std::string_view path);
// A "dir" target at the parent folder of the clean path (empty for a
// top-level item).
model::NotificationTarget ParentDirTarget(std::string_view path);

}  // namespace tavmo::notify

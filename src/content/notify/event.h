// The notification event record that producers hand to the notification
// service, and the service's one entry point producers call.
//
// Events are plain values; copy them freely between threads. The service
// itself (service.h) stores one bell row per event and hands it on to mail
// and webhooks; producers reach it through Service, which is thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "catalogue/model/sharing.h"
#include "lib/json/value.h"

namespace tavmo::notify {

struct NodeRef {
  int64_t StorageID = 0;
  std::string Path;  // storage-relative
  std::string Name;
  int64_t Size = 0;  // left out of JSON when 0
};

struct ActorRef {
  int64_t ID = 0;      // left out of JSON when 0
  std::string Email;   // left out of JSON when empty
};

// One catalogue sentence of a message: its key, the count that chooses its
// plural form and the values of its placeholders.
struct MessagePart {
  std::string Key;
  std::optional<int64_t> Count;
  std::map<std::string, std::string> Vars;
};

// The language-neutral form of a notification's title and body.
struct Message {
  std::string Lang;
  std::optional<MessagePart> Title;
  std::optional<MessagePart> Body;
};

struct Event {
  std::string Event;     // "file.uploaded", ...
  std::string Severity;  // "info", "warning", "error" or "critical"
  std::string Title;     // the event name when left empty
  std::string Body;
  tavmo::json::Value Meta = tavmo::json::Value::Object();
  std::optional<base::Time> TS;  // now (UTC) when left empty
  std::optional<base::Time> At;  // TS when left empty
  std::optional<NodeRef> Node;
  // The share link: {"token": ..., "path": ...}; null for none.
  tavmo::json::Value Share;
  std::optional<ActorRef> Actor;
  std::optional<model::NotificationTarget> Target;
  std::optional<int64_t> UserID;  // the recipient; none: every reader (a broadcast)
  bool NoWebhook = false;         // the webhooks got this event with another row of it
  std::optional<Message> I18n;    // set only in webhook bodies
  // Mail hints {"lang": ..., "link": ...}; present: the recipient is mailed.
  tavmo::json::Value Mail;
};

// The event as a webhook body carries it: keys in ascending order, the
// recipient, the mail hints and the sibling flag left out.
nlohmann::json EventJSON(const Event& e);
// The meta a stored row keeps: the event's meta entries, then "node",
// "share", "actor", "mail" and a "target" that leads somewhere, each
// replacing a meta entry of its name.
nlohmann::json StoredMeta(const Event& e);
// JSON text with "<", ">" and "&" written as \u003c, \u003e and \u0026 and
// invalid UTF-8 replaced, so that it can sit in any page or mail.
std::string EncodeJSON(const nlohmann::json& j);

// Takes an event over for storage and delivery; answers its row id (0 when
// the event is not announced).
class Service {
 public:
  virtual ~Service() = default;
  virtual base::Result<int64_t> Send(const base::Context& ctx, const Event& e) = 0;
};

// Trimmed, "\" as "/", everything up to and including "://" dropped, one
// leading "/" dropped.
std::string CleanTargetPath(std::string_view path);
// A "dir" target at the parent folder of the clean path (no path for a
// top-level item: the storage's root).
model::NotificationTarget ParentDirTarget(std::string_view path);

}  // namespace tavmo::notify

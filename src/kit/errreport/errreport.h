// Forwards the server's serious log records to an outside error-reporting
// service: a log handler in front of the normal one passes every record on
// unchanged and turns error records (and warnings carrying an error) into
// events, with secret-looking attribute values masked.
//
// The reporting client is process-wide, started once by Init; events are
// queued and sent by its own thread, so a log call never waits on the
// network. Everything here is safe from any thread.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/log.h"

namespace tavmo::errreport {

inline constexpr std::string_view kFiltered = "[filtered]";

// One event for the service.
struct Event {
  std::string message;
  std::string level;  // "warning" or "error"
  std::map<std::string, std::string> tags;
  // The "log" context; absent when no attribute was given.
  std::optional<std::map<std::string, std::string>> log;
};

// Whether an attribute key names a secret.
bool SensitiveKey(std::string_view key);
// The text as a tag: its first line, trimmed, when 1 to 120 bytes long.
std::optional<std::string> TagForm(std::string_view text);
// The event of a record, or none when it is not reported.
std::optional<Event> EventFor(const base::LogRecord& record);

// Starts the client for the service address (a DSN:
// "<scheme>://<key>@<host>[/<path>]/<project>"). False for an empty
// address, and with a warning for one the client refuses.
bool Init(std::string_view dsn, std::string_view environment, std::string_view release,
          const base::Logger& log = base::DefaultLogger());
// Waits at most 2 seconds for queued events; whether all were delivered.
bool Flush();
// Stops the client (tests).
void Shutdown();

// A handler that reports through the client and then writes through
// inner.
std::shared_ptr<base::LogHandler> Wrap(std::shared_ptr<base::LogHandler> inner);

}  // namespace tavmo::errreport

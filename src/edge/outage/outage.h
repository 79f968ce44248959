// The outside services every request leans on (the catalogue's database,
// a sign-in directory, a single sign-on provider) when they cannot be
// reached.
//
// An outage judges nothing: a request that needed the service gets 503
// with a sentence naming what is down and Retry-After, never a refusal
// of the caller. The error log says so once when an outage starts and
// once when it ends, however many requests fail meanwhile; each request's
// log line names the service it waited for. Down and Up are called by
// whoever talks to the service, on every failure to reach it and every
// answer; both are cheap (an atomic load) when nothing changes. Safe from
// any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "lib/http/handler.h"

namespace tavmo::outage {

enum class Service { kCatalogue, kDirectory, kProvider };

// "catalogue", "directory", "provider".
std::string_view Name(Service s);

// The service could not be reached; the first call of an outage logs the
// cause (addresses and paths stay in the log).
void Down(Service s, const base::Error& cause);
// The service answered; ends an outage with a log line.
void Up(Service s);
// Whether the service is in an outage (between a Down and the next Up).
bool IsDown(Service s);
// How many outages of the service began since the process started.
int64_t Outages(Service s);

// The seconds a client is asked to wait before trying again.
inline constexpr int kRetryAfterSeconds = 5;

// 503 {"error": "<name>_unreachable", "message": sentence} with
// Retry-After, in lang; the request's log line notes the service.
void Write(http::ResponseWriter& w, const http::Request& r, Service s, std::string_view lang);

}  // namespace tavmo::outage

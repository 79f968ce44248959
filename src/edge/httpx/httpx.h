// Pieces every handler that serves file content uses the same way: the
// Content-Disposition value for a file name of any script, the headers that
// keep a served user file from running as a page of our origin, the
// content type to serve, and the per-request record in which sign-in and
// tenant resolution leave who asked, for the request's log line.
//
// All functions are pure and thread-safe; a RequestLog may be written and
// read from any thread (its fields are atomic).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "lib/http/headers.h"

namespace tavmo::httpx {

// Content-Security-Policy for served files.
inline constexpr std::string_view kInertPolicy =
    "sandbox; default-src 'none'; img-src data:; media-src data:; font-src data:; "
    "style-src 'unsafe-inline'; form-action 'none'; base-uri 'none'";

// The header value for disposition ("attachment" or "inline"; empty means
// "attachment") and a file name of any script.
std::string ContentDisposition(std::string_view disposition, std::string_view name);
// kInertPolicy, or "" for the types a browser never runs as a page (PDF,
// plain text, raster images, audio, video).
std::string InertPolicy(std::string_view content_type);
// Sets Content-Type, X-Content-Type-Options "nosniff" and, when InertPolicy
// gives one, Content-Security-Policy, replacing earlier values.
void ProtectServedFile(http::Headers& h, std::string_view content_type);
// The declared type trimmed, else the type of the name's extension, else
// "application/octet-stream".
std::string ServedType(std::string_view declared, std::string_view name);

// Who a request was for, noted by sign-in and the tenant resolver.
class RequestLog {
 public:
  // Stores id when it is above zero.
  void NoteUser(int64_t id);
  void NoteToken(int64_t id);
  // Stores slug when it is not empty.
  void NoteTenant(std::string_view slug);
  // The outside service (catalogue, directory) the request could not
  // reach; stores it when it is not empty.
  void NoteOutage(std::string_view service);

  int64_t UserID() const { return user_id_.load(std::memory_order_relaxed); }
  int64_t TokenID() const { return token_id_.load(std::memory_order_relaxed); }
  std::string Tenant() const;
  std::string Outage() const;

 private:
  std::atomic<int64_t> user_id_{0};
  std::atomic<int64_t> token_id_{0};
  std::atomic<std::shared_ptr<const std::string>> tenant_;
  std::atomic<std::shared_ptr<const std::string>> outage_;
};

// A new, empty record and a context that carries it.
std::pair<base::Context, std::shared_ptr<RequestLog>> WithRequestLog(const base::Context& ctx);
// The context's record, or nullptr.
RequestLog* RequestLogFrom(const base::Context& ctx);

}  // namespace tavmo::httpx

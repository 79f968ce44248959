// A refusal of the server as the client reads it, and the checks callers
// make on a failure: a rejected token, a two-factor demand, a bot check.
//
// An APIError travels as the payload of a base::Error (base::As<APIError>),
// so a message wrapped around it by a caller still answers these checks.
// All functions are pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tavmo::cliclient {

// An answer outside 200-299.
struct APIError {
  int Status = 0;
  std::string Code;     // the server's error code, when its "error" was text
  std::string Message;  // what to tell the user
  std::string Body;     // the answer body as received

  // "HTTP 401: invalid credentials", or "HTTP 502" without a message.
  std::string Text() const;
};

// The error carrying api, whose message is api.Text().
base::Error ErrorOf(APIError api);

// The APIError err is or wraps, or nullptr.
const APIError* AsAPIError(const base::Error& err);

// The refusal read from an error answer: "error" and "message" of a JSON
// object; without a message the code, else the body's first 200 bytes.
APIError apiErrorFrom(int status, std::string body);

// The server refused the token (401).
bool IsUnauthorized(const base::Error& err);
// The server asks for a bot check (a JSON "captcha" text in the refusal).
bool IsCaptchaRefusal(const base::Error& err);
// The account needs a two-factor code ("totp_required": true).
bool IsTOTPRequired(const base::Error& err);

// An error whose whole text is message, still seen as cause by Is and by
// the checks above: the identities of cause's chain and the payloads this
// package reads (APIError, OpError, SizeMismatchError, transport facts)
// are kept. For texts that put the cause first ("%w (...)").
base::Error Rephrase(const base::Error& cause, std::string message);

}  // namespace tavmo::cliclient

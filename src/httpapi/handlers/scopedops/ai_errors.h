// The error vocabulary of the AI doors (the REST file API, the upload
// tickets and uploaders, the MCP tools): one table from the sentinels the
// core's refusals wrap to a stable upper-case code and an HTTP status, so
// that an agent sees the same code whichever door it came through. The
// text an agent reads stays the refusal's own message.
//
// Pure functions over an immutable table; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "lib/http/handler.h"

namespace tavmo::handlers::scopedops {

// The free-name lookup beside a destination could not be done.
inline const base::Sentinel kErrNameCheck{"could not check whether that name is free"};

// The text an agent reads: "the name is too long for this storage" when
// the storage refused the name's length, else the error's message.
std::string aiErrText(const base::Error& err);
// The stable code ("E2E_ENCRYPTED", "QUOTA_EXCEEDED", ...), or "".
std::string aiErrCode(const base::Error* err);
// The text of a failed tool call: "CODE: text" for an error of the
// vocabulary; else, for a coded error whose code the message catalogue
// words, the code in upper case, ": " and that wording in the server's
// default language; else the error's text alone.
std::string aiToolErrText(const base::Error& err);
// The HTTP status (200 for no error).
int aiStatus(const base::Error* err);
// {"error": aiErrText, "code": aiErrCode (left out when empty)}.
nlohmann::json aiErrorBody(const base::Error& err);
// The error answer: the coded envelope of "entry_unavailable" (409, in the
// server's default language, with code, path and reason) for an entry the
// storage could not vouch for, else aiStatus with aiErrorBody.
void WriteAIError(http::ResponseWriter& w, const base::Error& err);
// The encryption policy's refusal: 403 {"error": "e2e_not_allowed",
// "reason", "message" in the caller's language} and true; any other error
// writes nothing and gives false.
bool WriteE2ERefusal(http::ResponseWriter& w, const http::Request& r, const base::Error& err);

}  // namespace tavmo::handlers::scopedops

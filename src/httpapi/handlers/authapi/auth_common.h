// Answer and request helpers shared by the sign-in endpoints.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "httpapi/handlers/authapi/auth.h"
#include "lib/http/request.h"
#include "lib/http/response_writer.h"
#include "httpapi/handlers/kit/lang.h"

namespace tavmo::handlers::authapi {

void writeJSON(http::ResponseWriter& w, int status, const nlohmann::ordered_json& body);
// A JSON answer already written as text (ending in a newline).
void writeJSONText(http::ResponseWriter& w, int status, std::string_view text);
// {"error": error}.
void writeError(http::ResponseWriter& w, int status, std::string_view error);
// The body as JSON; http::kErrBodyTooLarge over kMaxFormBody (a declared
// length over it is refused before anything is read).
base::Result<nlohmann::json> readForm(http::Request& r);
// readForm, answering 413 or 400 "bad json" itself when it fails.
bool readFormOrRefuse(http::ResponseWriter& w, http::Request& r, nlohmann::json& out);
// Copies the named string members; false when one is present but not a
// string (or the document is neither an object nor null).
bool stringFields(const nlohmann::json& doc, std::initializer_list<std::pair<const char*, std::string*>> fields);
// A present string member; ok turns false when the member is not a string.
std::optional<std::string> optionalString(const nlohmann::json& doc, const char* key, bool& ok);
// The request's host without port, lower-cased.
std::string requestHost(const http::Request& r);
// The tavmo_session cookie's value, or "".
std::string sessionToken(const http::Request& r);
// A wait in whole seconds, rounded up, at least 1.
int64_t waitSeconds(base::Duration wait);
std::string waitText(std::string_view lang, base::Duration wait);
// The account as the sign-in endpoints answer it.
nlohmann::ordered_json userJSON(const model::User& u);
// Deletes a session a driver opened before a later refusal.
void dropSession(db::Store* store, const base::Context& ctx, std::string_view token);

}  // namespace tavmo::handlers::authapi

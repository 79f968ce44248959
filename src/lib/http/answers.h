// Small standard answers: plain-text errors, not-found and redirects.
#pragma once

#include <string>
#include <string_view>

#include "lib/http/handler.h"

namespace tavmo::http {

// Plain-text error: Content-Type "text/plain; charset=utf-8",
// X-Content-Type-Options "nosniff", Content-Length dropped, the status, then
// text and a line feed.
void Error(ResponseWriter& w, std::string_view text, int code);
// 404 "404 page not found".
void NotFound(ResponseWriter& w, Request& r);
Handler NotFoundHandler();
// Redirects to url (resolved against the request path when relative) with
// the code; GET and HEAD get a short HTML body.
void Redirect(ResponseWriter& w, const Request& r, std::string_view url, int code);

// Replaces ampersand, apostrophe, less-than, greater-than and double quote
// with entities.
std::string HTMLEscape(std::string_view s);

}  // namespace tavmo::http

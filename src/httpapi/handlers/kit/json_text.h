// Answers a family's encoder has already written as JSON text.
#pragma once

#include <string>

#include "lib/http/response_writer.h"

namespace tavmo::handlers::kit {

// Content-Type application/json, the status, then text (compact JSON that
// lib/json's text writer wrote, strings as json::AppendStringReplacing
// writes them) with "<", ">" and "&" written as \u003c, \u003e and \u0026,
// and a newline: byte for byte what WriteJSON (answers.h) writes for the
// same value.
void WriteJSONText(http::ResponseWriter& w, int status, std::string text);

}  // namespace tavmo::handlers::kit

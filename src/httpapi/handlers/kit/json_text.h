// Answers a family's encoder has already written as JSON text, and the
// answers and bodies of units that build no JSON themselves: objects of
// plain values, the error envelope with plain fields, and request bodies
// read as json::RawValue.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "edge/srvtext/srvtext.h"
#include "lib/http/handler.h"
#include "lib/http/response_writer.h"
#include "lib/json/plain.h"
#include "lib/json/raw.h"

namespace tavmo::handlers::kit {

// Content-Type application/json, the status, then text (compact JSON that
// lib/json's text writer wrote, strings as json::AppendStringReplacing
// writes them) with "<", ">" and "&" written as \u003c, \u003e and \u0026,
// and a newline: byte for byte what WriteJSON (answers.h) writes for the
// same value.
void WriteJSONText(http::ResponseWriter& w, int status, std::string text);

// An object of plain values, members in the order given: byte for byte
// what WriteJSON writes for the nlohmann::ordered_json of the same members
// (for nlohmann::json, give them in name order), without building JSON.
void WritePlainJSON(http::ResponseWriter& w, int status, const json::PlainMembers& members);

// WriteError (answers.h) with fields of plain values.
void WriteErrorFields(http::ResponseWriter& w, const http::Request& r, int status, std::string_view code,
                      const srvtext::Vars& vars, const json::PlainMembers& fields);

// The request's body as a JSON object read without the tree
// (json::ParseRawStrict), up to limit bytes: none exactly where
// ReadJSONObject (answers.h) gives none.
std::optional<json::RawValue> ReadRawObject(http::Request& r, size_t limit);
// RefuseUnchanged (answers.h) of such a body: of several members a change
// does not read it names the first in byte order, as the nlohmann::json
// form does.
bool RefuseUnchanged(http::ResponseWriter& w, const json::RawValue& doc,
                     std::initializer_list<std::string_view> changes);

}  // namespace tavmo::handlers::kit

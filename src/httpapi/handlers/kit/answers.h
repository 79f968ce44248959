// The answer writers of the HTTP handlers: JSON answers and the coded
// error envelope in the caller's language.
//
// Pure functions over the request and the immutable message catalogue;
// safe from any thread.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "lib/http/handler.h"
#include "edge/srvtext/srvtext.h"

namespace tavmo::handlers::kit {

// The request's body as a JSON object, read up to limit bytes; none when
// it cannot be read, is not JSON (as json::Parse reads it) or is not an
// object.
std::optional<nlohmann::json> ReadJSONObject(http::Request& r, size_t limit);

// A flat list of alternating key and value; a dangling key is dropped.
using Fields = std::vector<nlohmann::json>;

// JSON text with "<", ">" and "&" written as \u003c, \u003e, \u0026.
std::string EncodeJSON(const nlohmann::json& v);
std::string EncodeJSON(const nlohmann::ordered_json& v);

// Content-Type application/json, the status, the value and a newline.
// Objects of nlohmann::json have their keys in ascending byte order;
// ordered_json keeps the record's field order.
template <class J>
void WriteJSON(http::ResponseWriter& w, int status, const J& v);
extern template void WriteJSON(http::ResponseWriter&, int, const nlohmann::json&);
extern template void WriteJSON(http::ResponseWriter&, int, const nlohmann::ordered_json&);
// {"error": text}.
void WriteErrorText(http::ResponseWriter& w, int status, std::string_view text);

// The error envelope: fields, then "error", "message" and "params".
nlohmann::json errorBody(const http::Request& r, std::string_view code, const srvtext::Vars& vars,
                         const Fields& fields);
// (The forms without fields build no JSON in the caller's unit;
// json_text.h has WriteErrorFields, with fields of plain values.)
void WriteError(http::ResponseWriter& w, const http::Request& r, int status, std::string_view code,
                const srvtext::Vars& vars = {});
void WriteError(http::ResponseWriter& w, const http::Request& r, int status, std::string_view code,
                const srvtext::Vars& vars, const Fields& fields);
// As WriteError, with the sentence of "server.error." + message_key.
void WriteErrorSaid(http::ResponseWriter& w, const http::Request& r, int status, std::string_view code,
                    std::string_view message_key, const srvtext::Vars& vars = {});
void WriteErrorSaid(http::ResponseWriter& w, const http::Request& r, int status, std::string_view code,
                    std::string_view message_key, const srvtext::Vars& vars, const Fields& fields);

// 400 {"error": explanation, "field": field, "message": "Enter a whole
// number from {min} to {max}." in the caller's language}: a number outside
// its bounds, shown under its field.
void WriteOutOfRange(http::ResponseWriter& w, const http::Request& r, std::string_view field,
                     std::string_view explanation, int64_t min, int64_t max);

// A body that could not be read as the request's JSON: 413 {"error":
// "request body too large", "limit_bytes": the cap, "message": a sentence
// naming the cap in the caller's language} when its reading met the cap
// (http::Request::body_cap_hit), else 400 {"error": "bad json"}.
void WriteBadJSON(http::ResponseWriter& w, const http::Request& r);
// The 413 answer of a body past limit bytes.
void WriteBodyTooLarge(http::ResponseWriter& w, const http::Request& r, int64_t limit);

// 400 {"error": "this request cannot change \"<field>\"", "field": field}:
// a change body naming a member the route does not change is refused
// whole, never answered as a success that left the member alone.
void WriteUnreadField(http::ResponseWriter& w, std::string_view field);
// The first member of doc (an object) that is not among changes, answered
// with WriteUnreadField; true when it refused. The route's change of the
// other members is made only when this says false.
bool RefuseUnchanged(http::ResponseWriter& w, const nlohmann::json& doc, std::initializer_list<std::string_view> changes);
bool RefuseUnchanged(http::ResponseWriter& w, const nlohmann::ordered_json& doc,
                     std::initializer_list<std::string_view> changes);

// 503 {"code": "SNAPSHOT_FAILED", "error": sentence}: the file in the way
// could not be kept as a version, so it was not replaced; the cause (with
// the storage's paths) goes to the log only.
void WriteSnapshotFailed(http::ResponseWriter& w, const http::Request& r, const base::Error& err);

// 404 {"error": what + " not found"} ("not found" for an empty what);
// false, so a guard can return it.
bool notFound(http::ResponseWriter& w, std::string_view what);

// A saved secret that may not follow a change (storage's
// SecretAddressError): 400 {"error": "SECRET_NEEDED", "field", "message"}
// and true; any other error writes nothing and gives false.
bool RefuseSecretNeeded(http::ResponseWriter& w, const http::Request& r, const base::Error& err);
// A move or copy the encrypted-folder guard refused: 409 {"error": the
// guard's sentence, "message": the same in the caller's language}; false
// (nothing written) for any other error.
bool RefuseTransfer(http::ResponseWriter& w, const http::Request& r, const base::Error& err);
// A write the encryption policy refused: 403 {"error": "e2e_not_allowed",
// "reason": the reason, "message": the reason's sentence in the caller's
// language}; a check that could not be made: 500 {"error":
// "e2e_policy_undecided", "message": ...}. False (nothing written) for any
// other error.
bool RefuseEncryption(http::ResponseWriter& w, const http::Request& r, const base::Error& err);

// Two configurations are the same JSON: equal bytes, or both parse and
// are deeply equal (key order and white space do not count); a side that
// does not parse makes them unequal.
bool SameJSON(std::string_view a, std::string_view b);

// A refused storage or replication-target configuration, always 400: the
// SECRET_NEEDED refusal; {"error": "ROOT_PATH_FORBIDDEN", "field":
// root_field (when given), "message"} for a configuration naming the whole
// backend; {"error": "SCAN_EXCLUDE_INVALID", "field": "scan_exclude",
// "message"} for refused scan exclusions; else {"error": err's text}.
void RefuseStorageConfig(http::ResponseWriter& w, const http::Request& r, const base::Error& err,
                         std::string_view root_field = {});

}  // namespace tavmo::handlers::kit

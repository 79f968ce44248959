// Coded API errors: a stable machine code ("quota_exceeded") with
// placeholder values, rendered in the caller's language from the message
// catalogue (key "server.error." + code).
//
// Services return a base::Error made by New; handlers read it back with
// From and answer the JSON error envelope built by Map ({"error": code,
// "message": text, "params": {...}} plus extra members). Encode and Decode
// give the stored text form kept in database columns. Everything here is a
// pure function over the immutable catalogue and is thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "edge/srvtext/srvtext.h"

namespace tavmo::apierr {

// The payload carried by coded errors.
struct Error {
  std::string Code;      // lower snake case, ^[a-z][a-z0-9_]*$
  srvtext::Vars Params;  // placeholder values of the message
  std::optional<base::Error> Err;  // the underlying cause, if any

  // The cause's text when there is a cause; else the English message of
  // the code; else the code itself.
  std::string Message() const;
  const base::Error* Unwrap() const { return Err ? &*Err : nullptr; }
};

// A base::Error carrying an apierr::Error. Its message is Message(); with
// a cause it keeps the cause's identity, so base::Is still finds the
// cause's sentinel.
base::Error New(std::string code, srvtext::Vars params = {}, std::optional<base::Error> cause = std::nullopt);

// The coded error along err's chain, or nullptr.
inline const Error* From(const base::Error& err) { return base::As<Error>(err); }
// Its code, or "" for an uncoded error.
std::string_view CodeOf(const base::Error& err);

// Whether code has the shape of an error code.
bool ValidCode(std::string_view code);

// The message of code in a language (chosen with srvtext::Pick): "" when
// code is empty or the English pack lacks "server.error." + code. A
// "count" param holding a whole number selects the plural form.
std::string Text(std::string_view lang, std::string_view code, const srvtext::Vars& params = {});

// The JSON error envelope: the extra members, then "error" (the code) and
// "message" (always, possibly empty) overriding extras of those names, and
// "params" only when params is not empty.
nlohmann::ordered_json Map(std::string_view lang, std::string_view code, const srvtext::Vars& params = {});
nlohmann::ordered_json Map(std::string_view lang, std::string_view code, const srvtext::Vars& params,
                           const nlohmann::ordered_json& extra);
nlohmann::ordered_json Map(std::string_view lang, const Error& e);
nlohmann::ordered_json Map(std::string_view lang, const Error& e, const nlohmann::ordered_json& extra);

// Stored form: {"error_code":...,"params":{...},"detail":"..."} (params and
// detail left out when empty); with an empty code, the detail alone.
std::string Encode(std::string_view code, const srvtext::Vars& params, std::string_view detail);

struct Decoded {
  std::string Code;  // "" for plain text
  srvtext::Vars Params;
  std::string Detail;
};
// Reads a stored form back; any other text is returned as plain detail.
Decoded Decode(std::string_view text);

}  // namespace tavmo::apierr

// JSON over nlohmann::json: parsing that never throws, typed reads of
// optional members, write-or-omit, and base::Time as RFC 3339 text.
//
// Parse refuses trailing bytes, comments and nesting deeper than
// kMaxDepth (deep nesting would exhaust a worker thread's stack); its
// errors carry the byte offset. All functions are thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/strings.h"
#include "base/time.h"

namespace tavmo::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

inline constexpr size_t kMaxDepth = 512;

// The payload of every Parse error (read it with base::As<SyntaxError>):
// the byte offset where reading stopped.
struct SyntaxError {
  size_t offset;
};

// Thrown by decoders from inside nlohmann's from_json, caught by Decode and
// the Get helpers. Never escapes this package's functions.
class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

base::Result<Json> Parse(std::string_view text);
base::Result<OrderedJson> ParseOrdered(std::string_view text);

// Compact text ("{"a":1}"); invalid UTF-8 in strings is replaced by U+FFFD
// rather than throwing.
std::string Dump(const Json& j);
std::string Dump(const OrderedJson& j);

// A required member: absent, null or of the wrong type is an error naming
// the key.
template <class T, class J>
base::Result<T> Get(const J& j, std::string_view key);

// An optional member: absent or null gives nullopt; the wrong type is an
// error naming the key.
template <class T, class J>
base::Result<std::optional<T>> GetOptional(const J& j, std::string_view key);

// Writes the member when v holds a value, removes it otherwise.
template <class J, class T>
void SetOptional(J& j, std::string_view key, const std::optional<T>& v) {
  if (v) {
    j[std::string(key)] = *v;
  } else if (j.is_object()) {
    j.erase(std::string(key));
  }
}

// RFC 3339 text with nanoseconds, trailing zeros dropped.
Json TimeToJSON(base::Time t);
base::Result<base::Time> TimeFromJSON(const Json& j);
base::Result<base::Time> TimeFromJSON(const OrderedJson& j);

// nlohmann's messages begin "[json.exception.type_error.302] "; this drops
// that part.
std::string StripPrefix(std::string_view what);

// Converts j to T, turning every exception into an error.
template <class T, class J>
base::Result<T> As(const J& j) {
  try {
    return j.template get<T>();
  } catch (const DecodeError& e) {
    return base::Fail(base::Errorf("json: {}", e.what()));
  } catch (const std::exception& e) {
    return base::Fail(base::Errorf("json: {}", StripPrefix(e.what())));
  }
}

template <class T, class J>
base::Result<std::optional<T>> GetOptional(const J& j, std::string_view key) {
  if (!j.is_object()) return base::Fail("json: not an object");
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::optional<T>();
  auto v = As<T>(*it);
  if (!v) {
    return base::Fail(base::Errorf("json: field {}: {}", base::Quote(key), base::TrimPrefix(v.error().message(), "json: ")));
  }
  return std::optional<T>(std::move(*v));
}

template <class T, class J>
base::Result<T> Get(const J& j, std::string_view key) {
  auto v = TRY(GetOptional<T>(j, key));
  if (!v) return base::Fail(base::Errorf("json: field {} is required", base::Quote(key)));
  return std::move(*v);
}

}  // namespace tavmo::json

// base::Time reads and writes as RFC 3339 text.
template <>
struct nlohmann::adl_serializer<tavmo::base::Time> {
  template <class J>
  static void to_json(J& j, const tavmo::base::Time& t) {
    j = tavmo::json::TimeToJSON(t).template get<std::string>();
  }
  template <class J>
  static void from_json(const J& j, tavmo::base::Time& t) {
    auto r = tavmo::json::TimeFromJSON(j);
    if (!r) throw tavmo::json::DecodeError(r.error().message());
    t = *r;
  }
};

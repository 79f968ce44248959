// JSON read as a tree that keeps each value's own text: members in the
// order written, numbers as their literal digits, and the byte range of
// every value in the input. For formats where the exact spelling of a
// member matters (a file another client rewrites member by member, two
// versions compared after removing white space, "3" told apart from
// "3.0").
//
// ParseRaw checks the whole grammar (RFC 8259), refuses trailing bytes and
// nesting deeper than kMaxDepth, and never throws. Strings are decoded
// (escapes resolved, a lone surrogate escape read as U+FFFD); bytes that
// are not valid UTF-8 are kept as they stand. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tavmo::json {

enum class RawKind { kNull, kBool, kNumber, kString, kArray, kObject };

struct RawValue {
  RawKind kind = RawKind::kNull;
  // A string's decoded bytes, a number's literal, "true" or "false".
  std::string text;
  std::vector<RawValue> items;                             // an array's
  std::vector<std::pair<std::string, RawValue>> members;   // an object's, as written
  // Where the value stands in the parsed input.
  size_t begin = 0, end = 0;

  // Declared here and defaulted after the type is whole: a member holding
  // pairs of this type must not be destroyed, copied or moved before it is
  // (Clang with libstdc++ checks the pair's traits while the type is still
  // incomplete).
  RawValue();
  RawValue(const RawValue&);
  RawValue(RawValue&&) noexcept;
  RawValue& operator=(const RawValue&);
  RawValue& operator=(RawValue&&) noexcept;
  ~RawValue();

  // The last member of that name (as decoders that fill a map keep), or
  // nullptr.
  const RawValue* Find(std::string_view name) const;
  bool IsNull() const { return kind == RawKind::kNull; }
};

inline RawValue::RawValue() = default;
inline RawValue::RawValue(const RawValue&) = default;
inline RawValue::RawValue(RawValue&&) noexcept = default;
inline RawValue& RawValue::operator=(const RawValue&) = default;
inline RawValue& RawValue::operator=(RawValue&&) noexcept = default;
inline RawValue::~RawValue() = default;

base::Result<RawValue> ParseRaw(std::string_view text);
// ParseRaw that also refuses what json::Parse (the tree library) refuses:
// a string that is not UTF-8, an escaped surrogate without its pair and a
// number past the range of a double. For request bodies read without the
// tree, so that they are refused as they were.
base::Result<RawValue> ParseRawStrict(std::string_view text);
// Reads the one value text begins with and the white space after it; end
// is where the rest begins (text.size() when nothing follows). The rest is
// the caller's to judge.
base::Result<RawValue> ParseRawPrefix(std::string_view text, size_t& end);

// The value written without white space, with object members sorted by
// name (bytewise; of a repeated name the last one), strings re-escaped the
// one way this writer escapes them and numbers in their literal text.
// Two texts holding the same values give the same canonical text, unless
// a number is spelled differently.
std::string Canonical(const RawValue& v);
// The value written without white space, members in their order, every
// string and number in the very text it had in source (the text v was
// parsed from).
std::string Compact(std::string_view source, const RawValue& v);

// Whether two values are equal as values: objects as maps (of a repeated
// name the last), arrays in order, numbers by their value, strings by
// their decoded bytes. White space and member order do not count.
bool Equal(const RawValue& a, const RawValue& b);

// A JSON string literal of s (the escaping Canonical uses).
std::string QuoteString(std::string_view s);

// A number's literal as a 64-bit integer, when it is written as one
// (no fraction, no exponent, in range).
std::optional<int64_t> RawInteger(const RawValue& v);
// A number's value as a double (strings of other kinds give nothing).
std::optional<double> RawDouble(const RawValue& v);

// Typed reads of an object's member, for request bodies read without the
// JSON tree library. RawGetOptional: an absent or null member gives
// nullopt; a member of another type is an error worded as
// json::GetOptional words it ("json: field \"k\": type must be string,
// but is number"). RawGet also refuses an absent or null member ("json:
// field \"k\" is required"). T is one of std::string, bool, int64_t
// (written as a whole number in range: "json: field \"k\": must be a
// whole number"), double, std::vector<std::string> and
// std::vector<int64_t>. obj that is no object is "json: not an object".
template <class T>
base::Result<std::optional<T>> RawGetOptional(const RawValue& obj, std::string_view key);
template <class T>
base::Result<T> RawGet(const RawValue& obj, std::string_view key);

// The kind's name as the tree library's errors name it ("string",
// "number", "boolean", "array", "object", "null").
std::string_view RawKindName(RawKind k);

}  // namespace tavmo::json

// Compact JSON text appended straight to a string, without building a
// tree: byte for byte what nlohmann's dump() writes for the same values.
//
// Strings must be valid UTF-8, as dump() requires; the Append functions
// return false on the first one that is not (what was appended so far is
// left in place), so a caller can fall back to the tree and its error.
//
//   std::string out;
//   out += '{';
//   json::AppendKey(out, "id");
//   json::AppendValue(out, int64_t{7});
//   out += '}';
#pragma once

#include <charconv>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/time.h"

namespace tavmo::json {

// Appends s as a quoted JSON string; false when s is not valid UTF-8.
bool AppendString(std::string& out, std::string_view s);

// Appends "key": (with a comma first unless out ends an opening bracket).
bool AppendKey(std::string& out, std::string_view key);

// Appends t quoted as base::FormatRFC3339Nano writes it.
void AppendTime(std::string& out, base::Time t);

template <class V>
bool AppendValue(std::string& out, const V& v);

namespace detail {
template <class V>
struct IsVector : std::false_type {};
template <class V>
struct IsVector<std::vector<V>> : std::true_type {};
template <class V>
struct IsStringMap : std::false_type {};
template <class V, class C>
struct IsStringMap<std::map<std::string, V, C>> : std::true_type {};
template <class V>
struct IsOpt : std::false_type {};
template <class V>
struct IsOpt<std::optional<V>> : std::true_type {};
template <class>
inline constexpr bool kUnsupported = false;
}  // namespace detail

template <class V>
bool AppendValue(std::string& out, const V& v) {
  if constexpr (std::is_same_v<V, bool>) {
    out += v ? "true" : "false";
    return true;
  } else if constexpr (std::is_integral_v<V>) {
    char buf[24];
    auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
    out.append(buf, end);
    return true;
  } else if constexpr (std::is_same_v<V, std::nullptr_t>) {
    out += "null";
    return true;
  } else if constexpr (std::is_convertible_v<const V&, std::string_view>) {
    return AppendString(out, std::string_view(v));
  } else if constexpr (std::is_same_v<V, base::Time>) {
    AppendTime(out, v);
    return true;
  } else if constexpr (detail::IsOpt<V>::value) {
    if (!v) {
      out += "null";
      return true;
    }
    return AppendValue(out, *v);
  } else if constexpr (detail::IsVector<V>::value) {
    out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out += ',';
      if (!AppendValue(out, v[i])) return false;
    }
    out += ']';
    return true;
  } else if constexpr (detail::IsStringMap<V>::value) {
    out += '{';
    for (const auto& [k, x] : v) {
      if (!AppendKey(out, k) || !AppendValue(out, x)) return false;
    }
    out += '}';
    return true;
  } else {
    static_assert(detail::kUnsupported<V>, "no direct JSON text for this type");
    return false;
  }
}

}  // namespace tavmo::json

// Field helpers behind the records' to_json/from_json.
//
// Put writes one key (or leaves it out when omit is set and the value is
// empty); Get reads it back when present and not null. Optional values are
// written as null when absent; an optional list or map tells "never filled"
// (null) from "filled with nothing" ([] or {}). PutRaw/GetRaw move JSON text
// held in a string (configurations, meta documents) in and out unchanged.
// Include only from .cpp files.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/time.h"

namespace tavmo::model::json {

using nlohmann::ordered_json;

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class V>
struct IsMap<std::map<std::string, V>> : std::true_type {};

// Times are written as RFC 3339 text with a fraction only when non-zero.
inline ordered_json EncodeTime(base::Time t) { return base::FormatRFC3339Nano(t); }
inline base::Time DecodeTime(const ordered_json& j) {
  auto t = base::ParseRFC3339(j.get<std::string>());
  if (!t) throw std::invalid_argument(t.error().message());
  return *t;
}

template <class T>
ordered_json Enc(const T& v) {
  if constexpr (std::is_same_v<T, base::Time>) {
    return EncodeTime(v);
  } else if constexpr (IsOptional<T>::value) {
    return v ? Enc(*v) : ordered_json(nullptr);
  } else if constexpr (IsVector<T>::value) {
    ordered_json a = ordered_json::array();
    for (const auto& e : v) a.push_back(Enc(e));
    return a;
  } else if constexpr (IsMap<T>::value) {
    ordered_json o = ordered_json::object();
    for (const auto& [k, e] : v) o[k] = Enc(e);
    return o;
  } else if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, std::string>) {
    return ordered_json(v);
  } else {
    ordered_json j;
    to_json(j, v);  // a record: found by argument-dependent lookup
    return j;
  }
}

template <class T>
void Dec(const ordered_json& j, T& v) {
  if constexpr (std::is_same_v<T, base::Time>) {
    v = DecodeTime(j);
  } else if constexpr (IsOptional<T>::value) {
    if (j.is_null()) {
      v.reset();
    } else {
      typename T::value_type inner{};
      Dec(j, inner);
      v = std::move(inner);
    }
  } else if constexpr (IsVector<T>::value) {
    v.clear();
    if (j.is_null()) return;
    if (!j.is_array()) throw std::invalid_argument("expected a JSON array");
    for (const auto& e : j) {
      typename T::value_type x{};
      Dec(e, x);
      v.push_back(std::move(x));
    }
  } else if constexpr (IsMap<T>::value) {
    v.clear();
    if (j.is_null()) return;
    if (!j.is_object()) throw std::invalid_argument("expected a JSON object");
    for (const auto& [k, e] : j.items()) {
      typename T::mapped_type x{};
      Dec(e, x);
      v.emplace(k, std::move(x));
    }
  } else if constexpr (std::is_same_v<T, bool>) {
    v = j.get<bool>();
  } else if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, std::string>) {
    v = j.get<T>();
  } else {
    from_json(j, v);
  }
}

template <class T>
bool Empty(const T& v) {
  if constexpr (std::is_same_v<T, base::Time>) {
    return base::IsZero(v);
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (IsVector<T>::value || IsMap<T>::value || std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else {
    return false;  // records are always written
  }
}

template <class T>
void Put(ordered_json& j, const char* key, const T& v, bool omit) {
  if (omit && Empty(v)) return;
  j[key] = Enc(v);
}

template <class T>
void Get(const ordered_json& j, const char* key, T& v) {
  auto it = j.find(key);
  if (it == j.end()) return;
  if (it->is_null() && !IsOptional<T>::value) return;
  Dec(*it, v);
}

// Raw JSON text: written as the document it holds (null when empty or not
// valid JSON), read back as compact text (empty for null).
inline void PutRaw(ordered_json& j, const char* key, const std::string& raw, bool omit) {
  if (raw.empty()) {
    if (!omit) j[key] = nullptr;
    return;
  }
  ordered_json doc = ordered_json::parse(raw, nullptr, false);
  if (doc.is_discarded()) doc = nullptr;
  j[key] = std::move(doc);
}

inline void GetRaw(const ordered_json& j, const char* key, std::string& raw) {
  auto it = j.find(key);
  if (it == j.end()) return;
  raw = it->is_null() ? std::string() : it->dump();
}

}  // namespace tavmo::model::json

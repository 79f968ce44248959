// Field tables: a record declares its JSON members once and gets to_json
// and from_json from the list.
//
//   struct Share { int64_t ID; std::string Name; std::optional<base::Time> ExpiresAt;
//                  std::string PinHash; };
//   inline constexpr auto kShareFields = json::Fields(
//       json::F("id", &Share::ID),
//       json::F("name", &Share::Name, json::kOmitEmpty),
//       json::F("expires_at", &Share::ExpiresAt, json::kOmitEmpty),
//       json::F("pin_hash", &Share::PinHash, json::kNever));
//   TAVMO_JSON_FIELDS(Share, kShareFields)   // in Share's namespace
//
// Members are written in declaration order (with ordered_json). kOmitEmpty
// leaves out false, 0, "", empty containers, nullopt and the zero time;
// kNever members are neither written nor read. Decoding leaves absent and
// null members at their current value (null resets an optional), and a
// member of the wrong type fails with an error naming its path
// ("json: field \"owner.id\": type must be number, but is string").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "lib/json/json.h"
#include "lib/json/text.h"

namespace tavmo::json {

enum FieldFlag : unsigned { kNoFlags = 0, kOmitEmpty = 1, kNever = 2 };

template <class T, class M>
struct Field {
  std::string_view key;
  M T::*member;
  unsigned flags;
};

template <class T, class M>
constexpr Field<T, M> F(std::string_view key, M T::*member, unsigned flags = kNoFlags) {
  return {key, member, flags};
}

template <class T, class... Ms>
struct FieldTable {
  std::tuple<Field<T, Ms>...> fields;
};

template <class T, class... Ms>
constexpr FieldTable<T, Ms...> Fields(Field<T, Ms>... f) {
  return {std::tuple<Field<T, Ms>...>(f...)};
}

namespace detail {

template <class M>
struct IsOptional : std::false_type {};
template <class M>
struct IsOptional<std::optional<M>> : std::true_type {};

template <class M>
bool Empty(const M& v) {
  if constexpr (std::is_same_v<M, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<M> || std::is_enum_v<M>) {
    return v == M{};
  } else if constexpr (std::is_same_v<M, base::Time>) {
    return base::IsZero(v);
  } else if constexpr (IsOptional<M>::value) {
    return !v.has_value();
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else {
    return false;
  }
}

template <class J, class T, class M>
void Put(J& j, const Field<T, M>& f, const M& v) {
  if (f.flags & kNever) return;
  if ((f.flags & kOmitEmpty) && Empty(v)) return;
  if constexpr (IsOptional<M>::value) {
    if (v) {
      j[std::string(f.key)] = *v;
    } else {
      j[std::string(f.key)] = nullptr;
    }
  } else {
    j[std::string(f.key)] = v;
  }
}

// Reads one member value. Integer members take only whole numbers that fit
// (nlohmann alone would truncate 1.5 and wrap -1 into unsigned types).
template <class M, class J>
M Read(const J& j) {
  if constexpr (std::is_integral_v<M> && !std::is_same_v<M, bool>) {
    if (j.is_number_unsigned()) {
      auto u = j.template get<uint64_t>();
      if (!std::in_range<M>(u)) throw DecodeError("number " + j.dump() + " is out of range");
      return static_cast<M>(u);
    }
    if (j.is_number_integer()) {
      auto v = j.template get<int64_t>();
      if (!std::in_range<M>(v)) throw DecodeError("number " + j.dump() + " is out of range");
      return static_cast<M>(v);
    }
    if (j.is_number_float()) throw DecodeError("number " + j.dump() + " is not a whole number");
    throw DecodeError(std::string("type must be number, but is ") + j.type_name());
  } else {
    return j.template get<M>();
  }
}

// Prefixes a nested DecodeError's path with this member's key.
[[noreturn]] void Rethrow(std::string_view key, std::string_view inner);
[[noreturn]] void Throw(std::string_view key, std::string_view what);

template <class J, class T, class M>
void Take(const J& j, const Field<T, M>& f, M& v) {
  if (f.flags & kNever) return;
  auto it = j.find(f.key);
  if (it == j.end()) return;
  if (it->is_null()) {
    if constexpr (IsOptional<M>::value) v.reset();
    return;
  }
  try {
    if constexpr (IsOptional<M>::value) {
      v = Read<typename M::value_type>(*it);
    } else {
      v = Read<M>(*it);
    }
  } catch (const DecodeError& e) {
    Rethrow(f.key, e.what());
  } catch (const std::exception& e) {
    Throw(f.key, e.what());
  }
}

}  // namespace detail

template <class J, class T, class... Ms>
void ToJSON(J& j, const T& v, const FieldTable<T, Ms...>& table) {
  j = J::object();
  std::apply([&](const auto&... f) { (detail::Put(j, f, v.*(f.member)), ...); }, table.fields);
}

template <class J, class T, class... Ms>
void FromJSON(const J& j, T& v, const FieldTable<T, Ms...>& table) {
  if (!j.is_object()) throw DecodeError(std::string("type must be object, but is ") + j.type_name());
  std::apply([&](const auto&... f) { (detail::Take(j, f, v.*(f.member)), ...); }, table.fields);
}

// The first member of object j that the table does not read (a member it
// lacks, or one marked kNever), in j's order; "" when it reads them all or
// j is no object. A change request answers it instead of succeeding while
// leaving that member's value alone.
template <class J, class T, class... Ms>
std::string UnreadMember(const J& j, const FieldTable<T, Ms...>& table) {
  if (!j.is_object()) return "";
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& key = it.key();
    bool read = std::apply(
        [&](const auto&... f) { return ((f.key == key && !(f.flags & kNever)) || ...); }, table.fields);
    if (!read) return key;
  }
  return "";
}

// Appends the record as compact JSON text, byte for byte what the tree
// from ToJSON dumps; false when a string member is not valid UTF-8 (see
// text.h).
template <class T, class... Ms>
bool AppendFields(std::string& out, const T& v, const FieldTable<T, Ms...>& table) {
  out += '{';
  bool ok = std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& field) {
          const auto& m = v.*(field.member);
          if (field.flags & kNever) return true;
          if ((field.flags & kOmitEmpty) && detail::Empty(m)) return true;
          return AppendKey(out, field.key) && AppendValue(out, m);
        };
        return (one(f) && ...);
      },
      table.fields);
  if (!ok) return false;
  out += '}';
  return true;
}

// Text of a record (or any value nlohmann can write), members in order.
template <class T>
std::string Encode(const T& v) {
  return Dump(OrderedJson(v));
}

// Parses text and decodes it into a T (starting from a default T).
template <class T>
base::Result<T> Decode(std::string_view text) {
  OrderedJson j = TRY(ParseOrdered(text));
  return As<T>(j);
}

}  // namespace tavmo::json

// Defines to_json and from_json for Type (for both json and ordered_json)
// from a field table. Use in Type's own namespace.
#define TAVMO_JSON_FIELDS(Type, table)                                                                  \
  inline void to_json(::nlohmann::json& j, const Type& v) { ::tavmo::json::ToJSON(j, v, table); }        \
  inline void to_json(::nlohmann::ordered_json& j, const Type& v) { ::tavmo::json::ToJSON(j, v, table); } \
  inline void from_json(const ::nlohmann::json& j, Type& v) { ::tavmo::json::FromJSON(j, v, table); }    \
  inline void from_json(const ::nlohmann::ordered_json& j, Type& v) { ::tavmo::json::FromJSON(j, v, table); }

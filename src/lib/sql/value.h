// Values that travel to and from a database.
//
// A Value is one bound argument or one column of a result row: NULL, a
// 64-bit integer, a double, text, a byte string, a boolean or a time.
// Callers never build Values by hand for ordinary calls: the variadic
// Exec/Query/QueryRow of sql.h turn their arguments into Values, and Scan
// turns column Values into the destinations' types. Values are plain data,
// safe to copy and to share between threads.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/error.h"
#include "base/time.h"

namespace tavmo::sql {

// A byte string bound or read as a BLOB rather than text.
struct Bytes {
  std::string data;
  bool operator==(const Bytes&) const = default;
};

// SQL NULL.
struct Null {
  bool operator==(const Null&) const = default;
};

class Value {
 public:
  using Storage = std::variant<Null, int64_t, double, std::string, Bytes, bool, base::Time>;
  enum class Kind { kNull = 0, kInt = 1, kDouble = 2, kText = 3, kBytes = 4, kBool = 5, kTime = 6 };

  Value() = default;
  Value(Null) {}
  Value(std::nullptr_t) {}
  Value(std::nullopt_t) {}
  Value(int64_t v) : v_(v) {}
  Value(double v) : v_(v) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(Bytes v) : v_(std::move(v)) {}
  Value(bool v) : v_(v) {}
  Value(base::Time v) : v_(v) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::kNull; }
  const Storage& storage() const { return v_; }

  // Typed access; the caller checks kind() first.
  int64_t as_int() const { return std::get<int64_t>(v_); }
  double as_double() const { return std::get<double>(v_); }
  const std::string& as_text() const { return std::get<std::string>(v_); }
  const std::string& as_bytes() const { return std::get<Bytes>(v_).data; }
  bool as_bool() const { return std::get<bool>(v_); }
  // The text or byte string itself, for a reader that takes it over.
  std::string& text_ref() { return std::get<std::string>(v_); }
  std::string& bytes_ref() { return std::get<Bytes>(v_).data; }
  base::Time as_time() const { return std::get<base::Time>(v_); }

  bool operator==(const Value&) const = default;

 private:
  Storage v_;
};

// "NULL", "INTEGER", "REAL", "TEXT", "BLOB", "BOOLEAN", "TIME".
std::string_view KindName(Value::Kind k);

// ---- arguments -------------------------------------------------------------

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Types that can be bound as a statement argument.
template <class T>
concept Bindable =
    std::same_as<std::remove_cvref_t<T>, Value> || std::same_as<std::remove_cvref_t<T>, Null> ||
    std::same_as<std::remove_cvref_t<T>, std::nullptr_t> || std::same_as<std::remove_cvref_t<T>, std::nullopt_t> ||
    std::is_arithmetic_v<std::remove_cvref_t<T>> || std::is_enum_v<std::remove_cvref_t<T>> ||
    std::convertible_to<T, std::string_view> || std::same_as<std::remove_cvref_t<T>, Bytes> ||
    std::same_as<std::remove_cvref_t<T>, base::Time> || IsOptional<std::remove_cvref_t<T>>::value;

// Turns one argument into a Value. Unsigned integers above INT64_MAX do not
// fit a column and are bound as their two's-complement image, as most
// engines would refuse them.
template <Bindable T>
Value ToValue(T&& v) {
  using D = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<D, Value>) {
    return v;
  } else if constexpr (std::is_same_v<D, Null> || std::is_same_v<D, std::nullptr_t> ||
                       std::is_same_v<D, std::nullopt_t>) {
    return Value();
  } else if constexpr (std::is_same_v<D, bool>) {
    return Value(static_cast<bool>(v));
  } else if constexpr (std::is_enum_v<D>) {
    return Value(static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<D>) {
    return Value(static_cast<int64_t>(v));
  } else if constexpr (std::is_floating_point_v<D>) {
    return Value(static_cast<double>(v));
  } else if constexpr (std::is_same_v<D, Bytes>) {
    return Value(Bytes{v.data});
  } else if constexpr (std::is_same_v<D, base::Time>) {
    return Value(v);
  } else if constexpr (IsOptional<D>::value) {
    if (!v.has_value()) return Value();
    return ToValue(*v);
  } else {
    return Value(std::string(std::string_view(v)));
  }
}

// ---- scanning --------------------------------------------------------------

// Conversions used by Scan. Each fails with a message naming the source
// kind and the destination type ("converting NULL to int64 is unsupported").
base::Result<int64_t> ValueToInt(const Value& v);
base::Result<double> ValueToDouble(const Value& v);
base::Result<std::string> ValueToString(const Value& v);
// ValueToString that moves text or a byte string out of v rather than
// copying it (v keeps its kind, its text emptied or unspecified).
base::Result<std::string> TakeString(Value& v);
base::Result<bool> ValueToBool(const Value& v);
base::Result<base::Time> ValueToTime(const Value& v);

// Text forms of times that a database may hand back, tried in order:
// "2006-01-02 15:04:05.999999999 -0700 MST" (anything from " m=" on is
// ignored), "2006-01-02 15:04:05.999999999-07:00", the same with "T",
// "2006-01-02 15:04:05.999999999", the same with "T", "2006-01-02 15:04",
// the same with "T", "2006-01-02". A trailing "Z" means UTC; no zone means
// UTC. Returns nothing when the text is in none of these forms.
std::optional<base::Time> ParseTimeText(std::string_view s);
// The canonical text a time is stored as: UTC "2006-01-02 15:04:05" with
// ".fffffffff" (trailing zeros dropped) when the time has a fraction. It
// sorts and compares as text with the database's own CURRENT_TIMESTAMP.
std::string FormatTimeText(base::Time t);

// A type-erased scan destination. assign may move text out of the value it
// is given: each column value is handed to one destination only.
struct Dest {
  void* ptr;
  base::Status (*assign)(void* ptr, Value& v);
  std::string_view type_name;
};

namespace detail {

template <class T>
constexpr std::string_view ScanTypeName() {
  if constexpr (std::is_same_v<T, bool>) return "bool";
  else if constexpr (std::is_integral_v<T>) return std::is_signed_v<T> ? "int" : "uint";
  else if constexpr (std::is_floating_point_v<T>) return "float64";
  else if constexpr (std::is_same_v<T, std::string>) return "string";
  else if constexpr (std::is_same_v<T, Bytes>) return "bytes";
  else if constexpr (std::is_same_v<T, base::Time>) return "time";
  else if constexpr (std::is_same_v<T, Value>) return "value";
  else return "optional";
}

base::Status IntRangeError(int64_t v, std::string_view type);

template <class T>
base::Status AssignPlain(T& out, Value& v) {
  if constexpr (std::is_same_v<T, Value>) {
    out = std::move(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out = TRY(ValueToBool(v));
  } else if constexpr (std::is_enum_v<T>) {
    out = static_cast<T>(TRY(ValueToInt(v)));
  } else if constexpr (std::is_integral_v<T>) {
    int64_t i = TRY(ValueToInt(v));
    if constexpr (std::is_signed_v<T>) {
      if (i < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
          i > static_cast<int64_t>(std::numeric_limits<T>::max()))
        return IntRangeError(i, ScanTypeName<T>());
    } else {
      if (i < 0 || static_cast<uint64_t>(i) > static_cast<uint64_t>(std::numeric_limits<T>::max()))
        return IntRangeError(i, ScanTypeName<T>());
    }
    out = static_cast<T>(i);
  } else if constexpr (std::is_floating_point_v<T>) {
    out = static_cast<T>(TRY(ValueToDouble(v)));
  } else if constexpr (std::is_same_v<T, std::string>) {
    out = TRY(TakeString(v));
  } else if constexpr (std::is_same_v<T, Bytes>) {
    out.data = TRY(TakeString(v));
  } else if constexpr (std::is_same_v<T, base::Time>) {
    out = TRY(ValueToTime(v));
  } else {
    static_assert(sizeof(T) == 0, "unsupported scan destination");
  }
  return base::Ok();
}

template <class T>
base::Status Assign(void* p, Value& v) {
  T& out = *static_cast<T*>(p);
  if constexpr (IsOptional<T>::value) {
    if (v.is_null()) {
      out.reset();
      return base::Ok();
    }
    typename T::value_type inner{};
    TRY(AssignPlain(inner, v));
    out = std::move(inner);
    return base::Ok();
  } else {
    return AssignPlain(out, v);
  }
}

}  // namespace detail

// Types Scan can write into: integers, floating point, bool, std::string,
// Bytes, base::Time, Value (the raw column) and std::optional of these
// (NULL leaves the optional empty).
template <class T>
concept Scannable = std::is_arithmetic_v<T> || std::is_enum_v<T> || std::same_as<T, std::string> ||
                    std::same_as<T, Bytes> || std::same_as<T, base::Time> || std::same_as<T, Value> ||
                    IsOptional<T>::value;

template <Scannable T>
Dest MakeDest(T& out) {
  return Dest{&out, &detail::Assign<T>, detail::ScanTypeName<T>()};
}

}  // namespace tavmo::sql

// One JSON value held by a record that its header declares without the
// whole JSON library: the header includes <nlohmann/json_fwd.hpp> and this,
// and only the files that read or build the value parse the library.
//
// A Value always holds a value (null when default-made) and copies deeply,
// so a record holding one keeps the value semantics a plain nlohmann::json
// member gave it. It is made from anything nlohmann::json is made from;
// reach the value with * and -> (an object's members with [] as well).
// Like nlohmann::json it is not safe for concurrent writes; concurrent
// reads are fine.
#pragma once

#include <initializer_list>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>

#include <nlohmann/json_fwd.hpp>

// The element type of nlohmann::json's braced lists ({{"key", 1}}), so that
// a Value is assigned one as a plain nlohmann::json is.
NLOHMANN_JSON_NAMESPACE_BEGIN
namespace detail {
template <typename BasicJsonType>
class json_ref;
}  // namespace detail
NLOHMANN_JSON_NAMESPACE_END

namespace tavmo::json {

class Value {
  // Whether T is something else that nlohmann::json is made from (the test
  // stops before asking the library, which may be incomplete here, about a
  // Value or a json).
  template <class T>
  static constexpr bool kMadeFrom =
      std::conjunction_v<std::negation<std::is_same<std::decay_t<T>, Value>>,
                         std::negation<std::is_same<std::decay_t<T>, nlohmann::json>>,
                         std::is_constructible<nlohmann::json, T>>;

 public:
  Value();  // null
  Value(const nlohmann::json& j);  // NOLINT(google-explicit-constructor): stands for the value
  Value(nlohmann::json&& j);       // NOLINT(google-explicit-constructor)
  // A number, text, bool, null, ...: what nlohmann::json is made from (the
  // file making it includes <nlohmann/json.hpp>).
  template <class T, class = std::enable_if_t<kMadeFrom<T>>>
  Value(T&& v) : Value(nlohmann::json(std::forward<T>(v))) {}  // NOLINT(google-explicit-constructor)
  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  Value& operator=(const nlohmann::json& j);
  Value& operator=(nlohmann::json&& j);
  Value& operator=(std::initializer_list<nlohmann::detail::json_ref<nlohmann::json>> init);
  template <class T, class = std::enable_if_t<kMadeFrom<T>>>
  Value& operator=(T&& v) {
    return *this = nlohmann::json(std::forward<T>(v));
  }
  ~Value();

  // An empty JSON object.
  static Value Object();

  nlohmann::json& operator*() { return *j_; }
  const nlohmann::json& operator*() const { return *j_; }
  nlohmann::json* operator->() { return j_.get(); }
  const nlohmann::json* operator->() const { return j_.get(); }
  // The member of that name, as nlohmann::json's operator[] gives it (made
  // null when absent; the const form requires it present).
  nlohmann::json& operator[](std::string_view key);
  const nlohmann::json& operator[](std::string_view key) const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  std::unique_ptr<nlohmann::json> j_;  // never null, also once moved from
};

}  // namespace tavmo::json

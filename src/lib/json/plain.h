// A JSON value of plain values, which a unit hands on without building a
// tree itself (and so without parsing the JSON library): null, a yes or
// no, a whole number, a text, a list of texts or of whole numbers, or any
// value already written as compact JSON text (a family's codec writes
// those with text.h). json.h turns one into the tree (FromPlain);
// AppendPlain writes it as text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace tavmo::json {

class PlainValue {
 public:
  struct Text {
    std::string json;
  };
  using Kind = std::variant<std::monostate, bool, int64_t, uint64_t, std::string,
                            std::vector<std::string>, std::vector<int64_t>, Text>;

  PlainValue() = default;                       // null
  PlainValue(std::nullptr_t) {}                 // NOLINT(google-explicit-constructor)
  PlainValue(bool b) : v_(b) {}                 // NOLINT(google-explicit-constructor)
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
  PlainValue(I n) {  // NOLINT(google-explicit-constructor)
    if constexpr (std::is_signed_v<I>) {
      v_ = static_cast<int64_t>(n);
    } else {
      v_ = static_cast<uint64_t>(n);
    }
  }
  PlainValue(const char* s) : v_(std::string(s)) {}             // NOLINT(google-explicit-constructor)
  PlainValue(std::string_view s) : v_(std::string(s)) {}        // NOLINT(google-explicit-constructor)
  PlainValue(const std::string& s) : v_(s) {}                   // NOLINT(google-explicit-constructor)
  PlainValue(std::string&& s) : v_(std::move(s)) {}             // NOLINT(google-explicit-constructor)
  PlainValue(std::vector<std::string> list) : v_(std::move(list)) {}  // NOLINT(google-explicit-constructor)
  PlainValue(std::vector<int64_t> list) : v_(std::move(list)) {}      // NOLINT(google-explicit-constructor)

  // A value given as its JSON text. FromPlain keeps text that does not
  // parse as a string, so nothing handed on is lost.
  static PlainValue JSONText(std::string text) {
    PlainValue v;
    v.v_ = Text{std::move(text)};
    return v;
  }

  const Kind& kind() const { return v_; }

 private:
  Kind v_;
};

// A flat list of named plain values, in the order given.
using PlainMembers = std::vector<std::pair<std::string, PlainValue>>;

// Appends v as compact JSON text, as the tree's dump() writes the same
// value (strings as AppendStringReplacing in text_replace.h writes them);
// a JSONText value is appended as it stands.
void AppendPlain(std::string& out, const PlainValue& v);
// Appends {"name":value,...}, members in the order given.
void AppendPlainObject(std::string& out, const PlainMembers& members);

}  // namespace tavmo::json

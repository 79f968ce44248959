// Header fields of a request or an answer.
//
// Names compare ignoring ASCII case and are stored in canonical form
// ("content-type" -> "Content-Type"); a name may carry several values, kept
// in arrival order. A Headers value is used by one thread at a time.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavmo::http {

// "content-type" -> "Content-Type"; names with bytes outside the token set
// are returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

class Headers {
 public:
  struct Field {
    std::string name;  // canonical
    std::string value;
  };

  // The first value of name, or "".
  std::string Get(std::string_view name) const;
  // Every value of name, in order.
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of name with one.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  void Clear() { fields_.clear(); }

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }
  size_t size() const { return fields_.size(); }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }

 private:
  std::vector<Field> fields_;
};

}  // namespace tavmo::http

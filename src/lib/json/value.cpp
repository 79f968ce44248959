#include "lib/json/value.h"

#include <string>

#include <nlohmann/json.hpp>

namespace tavmo::json {

Value::Value() : j_(std::make_unique<nlohmann::json>()) {}
Value::Value(const nlohmann::json& j) : j_(std::make_unique<nlohmann::json>(j)) {}
Value::Value(nlohmann::json&& j) : j_(std::make_unique<nlohmann::json>(std::move(j))) {}
Value::Value(const Value& other) : j_(std::make_unique<nlohmann::json>(*other.j_)) {}
// The moved-from Value keeps a value of its own (a moved-from
// nlohmann::json is null), so * never reaches a null pointer.
Value::Value(Value&& other) noexcept : j_(std::make_unique<nlohmann::json>(std::move(*other.j_))) {}
Value& Value::operator=(const Value& other) {
  if (this != &other) *j_ = *other.j_;
  return *this;
}
Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) *j_ = std::move(*other.j_);
  return *this;
}
Value& Value::operator=(const nlohmann::json& j) {
  *j_ = j;
  return *this;
}
Value& Value::operator=(nlohmann::json&& j) {
  *j_ = std::move(j);
  return *this;
}
Value& Value::operator=(std::initializer_list<nlohmann::detail::json_ref<nlohmann::json>> init) {
  *j_ = nlohmann::json(init);
  return *this;
}
Value::~Value() = default;

nlohmann::json& Value::operator[](std::string_view key) { return (*j_)[std::string(key)]; }
const nlohmann::json& Value::operator[](std::string_view key) const { return (*j_)[std::string(key)]; }

Value Value::Object() { return Value(nlohmann::json::object()); }

bool operator==(const Value& a, const Value& b) { return *a.j_ == *b.j_; }

}  // namespace tavmo::json

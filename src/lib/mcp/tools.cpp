// Schemas and argument checks from field tables, the argument reader and
// the tool set.
#include "lib/mcp/tools.h"

#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace tavmo::mcp {

namespace {

using json = nlohmann::json;

json fieldSchema(const Field& f, bool closed);

json objectSchema(std::span<const Field> fields, bool closed) {
  json s{{"type", "object"}};
  if (fields.empty()) return s;
  json props = json::object(), required = json::array();
  for (const auto& f : fields) {
    props[std::string(f.key)] = fieldSchema(f, closed);
    if (!f.optional) required.push_back(f.key);
  }
  s["properties"] = std::move(props);
  if (!required.empty()) s["required"] = std::move(required);
  if (closed) s["additionalProperties"] = false;
  return s;
}

json fieldSchema(const Field& f, bool closed) {
  json s;
  switch (f.type) {
    case Type::kString:
      s = {{"type", "string"}};
      if (!f.choices.empty()) {
        json e = json::array();
        for (auto c : f.choices) e.push_back(c);
        s["enum"] = std::move(e);
      }
      break;
    case Type::kInteger: s = {{"type", "integer"}}; break;
    case Type::kBoolean: s = {{"type", "boolean"}}; break;
    case Type::kStrings: s = {{"type", "array"}, {"items", {{"type", "string"}}}}; break;
    case Type::kIntegers: s = {{"type", "array"}, {"items", {{"type", "integer"}}}}; break;
    case Type::kObject: s = objectSchema(f.fields, closed); break;
    case Type::kObjects: s = {{"type", "array"}, {"items", objectSchema(f.fields, closed)}}; break;
    case Type::kAny: s = json::object(); break;
  }
  if (f.nullable && s.contains("type")) s["type"] = json::array({s["type"], "null"});
  // A field without a description has none in its schema.
  if (!f.description.empty()) s["description"] = f.description;
  return s;
}

std::string typeText(const Field& f) {
  switch (f.type) {
    case Type::kString: return "string";
    case Type::kInteger: return "integer";
    case Type::kBoolean: return "boolean";
    case Type::kStrings: return "array of strings";
    case Type::kIntegers: return "array of integers";
    case Type::kObject: return "object";
    case Type::kObjects: return "array of objects";
    case Type::kAny: return "any value";
  }
  return "";
}

std::string checkRecord(std::span<const Field> fields, const json& v, const std::string& at);

// Why v is not a value of f, or "".
std::string checkValue(const Field& f, const json& v, const std::string& at) {
  auto wrong = [&] { return json(at).dump() + " must be " + typeText(f); };
  if (v.is_null() && f.nullable) return "";
  switch (f.type) {
    case Type::kString:
      if (!v.is_string()) return wrong();
      if (!f.choices.empty()) {
        for (auto c : f.choices)
          if (v.get_ref<const std::string&>() == c) return "";
        std::string list;
        for (auto c : f.choices) list += (list.empty() ? "" : ", ") + std::string(c);
        return json(at).dump() + " must be one of " + list;
      }
      return "";
    case Type::kInteger: return v.is_number_integer() ? "" : wrong();
    case Type::kBoolean: return v.is_boolean() ? "" : wrong();
    case Type::kStrings:
    case Type::kIntegers:
      if (!v.is_array()) return wrong();
      for (const auto& e : v) {
        if (f.type == Type::kStrings ? !e.is_string() : !e.is_number_integer()) return wrong();
      }
      return "";
    case Type::kObject:
      if (!v.is_object()) return wrong();
      return f.fields.empty() ? "" : checkRecord(f.fields, v, at + ".");
    case Type::kObjects:
      if (!v.is_array()) return wrong();
      for (size_t i = 0; i < v.size(); ++i) {
        if (!v[i].is_object()) return wrong();
        if (!f.fields.empty()) {
          if (auto why = checkRecord(f.fields, v[i], at + "[" + std::to_string(i) + "]."); !why.empty()) return why;
        }
      }
      return "";
    case Type::kAny: return "";
  }
  return wrong();
}

std::string checkRecord(std::span<const Field> fields, const json& v, const std::string& at) {
  for (const auto& [key, member] : v.items()) {
    const Field* f = nullptr;
    for (const auto& c : fields)
      if (key == c.key) f = &c;
    if (f == nullptr) return "unknown argument " + json(at + key).dump();
    if (auto why = checkValue(*f, member, at + key); !why.empty()) return why;
  }
  for (const auto& f : fields) {
    if (!f.optional && !v.contains(f.key)) return "missing " + json(at + std::string(f.key)).dump();
  }
  return "";
}

}  // namespace

json RecordSchema(std::span<const Field> fields, bool closed) {
  json s = objectSchema(fields, closed);
  if (!s.contains("properties")) s["properties"] = json::object();
  if (closed) s["additionalProperties"] = false;
  return s;
}

std::string CheckArgs(std::span<const Field> fields, const json& args) {
  if (!args.is_object()) return "invalid arguments: the arguments must be an object";
  std::string why = checkRecord(fields, args, "");
  return why.empty() ? why : "invalid arguments: " + why;
}

const json* Args::value(std::string_view key) const {
  auto it = j_.find(key);
  if (it == j_.end() || it->is_null()) return nullptr;
  return &*it;
}

bool Args::has(std::string_view key) const { return value(key) != nullptr; }

std::string Args::text(std::string_view key) const {
  const json* v = value(key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : "";
}

bool Args::flag(std::string_view key) const {
  const json* v = value(key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

int64_t Args::number(std::string_view key) const {
  const json* v = value(key);
  return v != nullptr && v->is_number_integer() ? v->get<int64_t>() : 0;
}

std::vector<std::string> Args::texts(std::string_view key) const {
  std::vector<std::string> out;
  if (const json* v = value(key); v != nullptr && v->is_array()) {
    for (const auto& e : *v)
      if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

std::vector<int64_t> Args::numbers(std::string_view key) const {
  std::vector<int64_t> out;
  if (const json* v = value(key); v != nullptr && v->is_array()) {
    for (const auto& e : *v)
      if (e.is_number_integer()) out.push_back(e.get<int64_t>());
  }
  return out;
}

size_t ToolSet::Add(Tool t) {
  // A start-up fault of the table, never a request's.
  if (tools_.size() >= kMaxTools) throw std::length_error("mcp: a tool set holds at most " + std::to_string(kMaxTools) + " tools");
  tools_.push_back(std::move(t));
  return tools_.size() - 1;
}

std::optional<size_t> ToolSet::Find(std::string_view name) const {
  for (size_t i = 0; i < tools_.size(); ++i)
    if (tools_[i].name == name) return i;
  return std::nullopt;
}

ToolSet::Mask ToolSet::All() const {
  Mask m;
  for (size_t i = 0; i < tools_.size() && i < kMaxTools; ++i) m[i] = true;
  return m;
}

}  // namespace tavmo::mcp

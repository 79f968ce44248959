// Typed MCP tools: each input and output record is a constexpr table of
// fields (JSON key, type, description, optional). The table gives the
// record's JSON schema and the check of a call's arguments, made before
// the tool runs.
//
//   constexpr mcp::Field kMoveIn[] = {
//       {"src", mcp::Type::kString, "source adapter://path"},
//       {"dst", mcp::Type::kString, "destination adapter://path"},
//   };
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"

namespace tavmo::mcp {

enum class Type {
  kString,
  kInteger,
  kBoolean,
  kStrings,   // a list of strings
  kIntegers,  // a list of integers
  kObject,    // an object: with fields, exactly those; without, any members
  kObjects,   // a list of objects as kObject says
  kAny,       // any JSON value
};

struct Field {
  std::string_view key;
  Type type;
  std::string_view description;
  bool optional = false;
  // The members of a kObject or kObjects value; none: any members.
  std::span<const Field> fields = {};
  // The only values a kString may take; none: any string.
  std::span<const std::string_view> choices = {};
  // null is taken as well, meaning the same as an absent key.
  bool nullable = false;
};

// The fields of a, then those of b: a record that extends another.
template <size_t N, size_t M>
constexpr std::array<Field, N + M> Join(const Field (&a)[N], const Field (&b)[M]) {
  std::array<Field, N + M> out{};
  for (size_t i = 0; i < N; ++i) out[i] = a[i];
  for (size_t i = 0; i < M; ++i) out[N + i] = b[i];
  return out;
}

// The JSON schema of a record: an object with one property per field,
// required = the fields not optional. closed refuses other properties (an
// input record); an output record stays open to members added later.
nlohmann::json RecordSchema(std::span<const Field> fields, bool closed);
// Why args do not fit the input record, or "" when they do.
std::string CheckArgs(std::span<const Field> fields, const nlohmann::json& args);

// The arguments of one call, already checked against the tool's record:
// absent (and null) members read as their type's empty value.
class Args {
 public:
  explicit Args(const nlohmann::json& j) : j_(j) {}
  std::string text(std::string_view key) const;
  bool flag(std::string_view key) const;
  int64_t number(std::string_view key) const;
  std::vector<std::string> texts(std::string_view key) const;
  std::vector<int64_t> numbers(std::string_view key) const;
  // Present and not null.
  bool has(std::string_view key) const;
  // The member, or nullptr when absent or null.
  const nlohmann::json* value(std::string_view key) const;
  const nlohmann::json& raw() const { return j_; }

 private:
  const nlohmann::json& j_;
};

// What a tool answers. On success out holds the output record; on failure
// error holds the text, and out, when it is not empty, still goes to the
// client as the structured result beside it.
struct Outcome {
  std::optional<std::string> error;
};
using ToolFunc = std::function<Outcome(const base::Context& ctx, const Args& args, nlohmann::json& out)>;

struct Tool {
  std::string name;
  std::string description;
  std::span<const Field> input;
  std::span<const Field> output;
  ToolFunc run;
};

// The tools a server may offer, built once at start and only read then.
class ToolSet {
 public:
  // The file tools and every administration tool of one server fit.
  static constexpr size_t kMaxTools = 256;
  using Mask = std::bitset<kMaxTools>;

  // Adds t at the end; its place in the set.
  size_t Add(Tool t);
  size_t size() const { return tools_.size(); }
  const Tool& operator[](size_t i) const { return tools_[i]; }
  // The place of the tool called name.
  std::optional<size_t> Find(std::string_view name) const;
  // Every tool of the set.
  Mask All() const;

 private:
  std::vector<Tool> tools_;
};

}  // namespace tavmo::mcp

// The assistant's provider-neutral conversation model: messages made of
// typed parts (text, tool calls, tool results, opaque provider blocks), the
// batch of tool calls that may wait for a person's approval, token counts,
// one provider turn and the request the loop hands to a provider.
//
// These are plain values, safe to copy and to hand between threads; none
// is shared by concurrent runs. Raw JSON members (Part::Args, Part::Raw,
// ToolCall::Args, ToolDef::Schema) hold JSON text as it came, so a
// provider's own block is replayed to it byte for byte.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace tavmo::assistant {

enum class Role { kUser, kAssistant };
enum class PartKind { kText, kToolCall, kToolResult, kOpaque };
// The person's decision on a call that asked for approval; kNone when no
// approval was asked.
enum class Decision { kNone, kApprove, kDeny };

// Why a provider turn or a loop run ended. A provider turn ends with
// kEnd, kToolUse, kMaxTokens, kRefusal or kOther; a loop run with kEnd,
// kMaxTokens, kOther, kRefusal, kPending, kRounds or kBudget.
enum class Stop { kEnd, kToolUse, kMaxTokens, kRefusal, kOther, kPending, kRounds, kBudget };

// The wire words: "user", "tool_call", "approve" ("" for kNone), "max_tokens".
std::string_view Name(Role r);
std::string_view Name(PartKind k);
std::string_view Name(Decision d);
std::string_view Name(Stop s);
std::optional<Role> ParseRole(std::string_view s);
std::optional<PartKind> ParsePartKind(std::string_view s);
std::optional<Decision> ParseDecision(std::string_view s);
std::optional<Stop> ParseStop(std::string_view s);

// A provider kind. Settings may hold any text here until validated, so it
// is a string; the three kinds a provider client speaks are below: the
// Messages API with server-sent events, chat completions with server-sent
// events (and servers compatible with it), and the local chat API that
// answers one JSON object a line.
using Kind = std::string;
inline constexpr std::string_view kKindMessages = "anthropic";
inline constexpr std::string_view kKindChatCompletions = "openai";
inline constexpr std::string_view kKindNDJSON = "ollama";

// One piece of a message. Which members mean something depends on Kind:
// text parts use Text (and Args, the JSON list of selected paths, on a
// Context part); tool calls CallID, Tool and Args; tool results CallID,
// Tool, Text and IsError; opaque parts Provider and Raw.
struct Part {
  PartKind Kind = PartKind::kText;
  std::string Text{};
  std::string CallID{};
  std::string Tool{};
  std::string Args{};  // JSON text, or empty
  bool IsError = false;
  std::string Provider{};
  std::string Raw{};  // JSON text, or empty
  bool Context = false;

  bool operator==(const Part&) const = default;
};

struct ToolCall;

struct Message {
  assistant::Role Role = assistant::Role::kUser;
  std::vector<Part> Parts;

  // The text of every text part, joined with no separator.
  std::string Text() const;
  // One call per tool-call part, in order, with no decision.
  std::vector<ToolCall> ToolCalls() const;

  bool operator==(const Message&) const = default;
};

struct ToolCall {
  std::string ID;
  std::string Name;
  std::string Args;  // JSON object text
  assistant::Decision Decision = assistant::Decision::kNone;

  bool operator==(const ToolCall&) const = default;
};

struct ToolDef {
  std::string Name;
  std::string Description;
  std::string Schema;  // the input JSON Schema as JSON text, or empty
};

struct ToolOutcome {
  std::string Text;  // what the model is told
  bool IsError = false;
  // The call was not run: it waits for the person's approval.
  bool Pending = false;
};

// Tool calls of one model turn with the results gathered so far: the
// result at each position answers the call at the same position, and there
// are never more results than calls.
struct Batch {
  std::vector<ToolCall> Calls;
  std::vector<Part> Results;

  bool Complete() const { return Results.size() >= Calls.size(); }
  bool operator==(const Batch&) const = default;
};

// The call that waits in a batch: the first call without a result, or
// nullptr when there is none (or no batch).
const ToolCall* Waiting(const Batch* b);

struct Usage {
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;

  int64_t Total() const { return InputTokens + OutputTokens; }
  Usage Add(const Usage& o) const { return {InputTokens + o.InputTokens, OutputTokens + o.OutputTokens}; }
  bool operator==(const Usage&) const = default;
};

// One provider answer.
struct Turn {
  std::vector<Part> Parts;
  assistant::Stop Stop = assistant::Stop::kEnd;
  assistant::Usage Usage;
  std::string Model;  // as the provider reports it, else the requested one
  std::string RefusalCategory;
};

// What the loop hands to a provider.
struct Request {
  std::string Model;
  std::string System;
  std::vector<Message> Messages;
  std::vector<ToolDef> Tools;
  int64_t MaxTokens = 0;
};

// Streamed argument text as raw JSON: "{}" for blank text, the trimmed
// text when it is JSON, else the untrimmed text as one JSON string.
std::string ArgsFromText(std::string_view text);
// Raw arguments as a provider's argument string: the content of a JSON
// string, else the raw text itself.
std::string ArgsText(std::string_view raw);

// The JSON forms stored in conversation records. Every Part key but "kind"
// is left out when empty or false; a ToolCall's "decision" when empty.
// Decoding refuses unknown kinds, roles and decisions, and raw members that
// are not JSON.
void to_json(nlohmann::json& j, const Part& p);
void from_json(const nlohmann::json& j, Part& p);
void to_json(nlohmann::ordered_json& j, const Part& p);
void from_json(const nlohmann::ordered_json& j, Part& p);
void to_json(nlohmann::json& j, const Message& m);
void from_json(const nlohmann::json& j, Message& m);
void to_json(nlohmann::ordered_json& j, const Message& m);
void from_json(const nlohmann::ordered_json& j, Message& m);
void to_json(nlohmann::json& j, const ToolCall& c);
void from_json(const nlohmann::json& j, ToolCall& c);
void to_json(nlohmann::ordered_json& j, const ToolCall& c);
void from_json(const nlohmann::ordered_json& j, ToolCall& c);
void to_json(nlohmann::json& j, const Batch& b);
void from_json(const nlohmann::json& j, Batch& b);
void to_json(nlohmann::ordered_json& j, const Batch& b);
void from_json(const nlohmann::ordered_json& j, Batch& b);
void to_json(nlohmann::json& j, const Usage& u);
void from_json(const nlohmann::json& j, Usage& u);
void to_json(nlohmann::ordered_json& j, const Usage& u);
void from_json(const nlohmann::ordered_json& j, Usage& u);

// Text forms of the same, and their decoding without exceptions.
std::string EncodeMessages(const std::vector<Message>& messages);
base::Result<std::vector<Message>> DecodeMessages(std::string_view text);
std::string EncodeBatch(const Batch& b);
base::Result<Batch> DecodeBatch(std::string_view text);

}  // namespace tavmo::assistant

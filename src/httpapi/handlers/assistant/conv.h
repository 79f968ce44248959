// A conversation with the assistant as it is stored: one JSON document in
// the state column of its catalogue row, holding what the loop needs to go
// on (the system prompt and the whole provider-neutral history) and what
// the person sees beside the messages (the steps with their state and undo
// calls, notes on how requests ended, the steps undone since the person
// last wrote). Beside the record: the builders of its pieces (title, system
// prompt, the selection context part) and its two views in the person's
// language, the step view and the conversation view.
//
// Records are plain values owned by one request at a time; the builders
// and views are pure functions of their arguments and the immutable
// message catalogue, safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/time.h"
#include "catalogue/model/fwd.h"
#include "content/assistant/model.h"
#include "edge/srvtext/srvtext.h"

namespace tavmo::handlers::assistant {

namespace llm = ::tavmo::assistant;

// The states of a step.
inline constexpr std::string_view kStepRunning = "running";
inline constexpr std::string_view kStepDone = "done";
inline constexpr std::string_view kStepFailed = "failed";
inline constexpr std::string_view kStepWaiting = "waiting";
inline constexpr std::string_view kStepDenied = "denied";
inline constexpr std::string_view kStepNotRun = "not_run";
inline constexpr std::string_view kStepUndone = "undone";

// One tool call that undoes a step.
struct assistantUndoCall {
  std::string Tool{};
  std::string Args{};  // JSON object text; "{}" when empty

  bool operator==(const assistantUndoCall&) const = default;
};

// One tool call the assistant made.
struct assistantStep {
  int64_t ID = 0;  // the number of steps before it, plus one
  std::string CallID{};
  std::string Tool{};
  std::string Class{};   // read, change or confirm
  std::string Status{};  // one of the kStep states
  std::string Why{};     // while waiting: the reason's key
  std::string Target{};
  std::string To{};
  std::string Error{};  // the first line of the failure
  std::vector<assistantUndoCall> Undo{};
  int64_t Msg = 0;  // index of the assistant message holding the call
  int64_t At = 0;   // Unix milliseconds
  std::string Args{};  // while waiting: the call's arguments (JSON object text), or empty

  bool operator==(const assistantStep&) const = default;
};

// How a request ended, placed after the message at After (-1: before all).
struct assistantNote {
  int64_t After = -1;
  std::string Key{};  // after "server.assistant.note."
  srvtext::Vars Params{};

  bool operator==(const assistantNote&) const = default;
};

// What a step looks like to the person.
struct assistantStepView {
  int64_t ID = 0;
  std::string Tool, Label, Class, Status, StatusLabel, Target, To, Error;
  bool CanUndo = false;
  // Only for a waiting step.
  std::optional<std::string> Question, Note;
  std::optional<std::string> Args{};  // JSON object text
};

// One entry of the conversation as shown: kind user, assistant, step or note.
struct assistantItemView {
  std::string Kind{};
  std::string Text{};
  std::vector<std::string> Paths{};
  std::optional<assistantStepView> Step{};
};

struct assistantConvView {
  int64_t ID = 0;
  std::string Title;
  int64_t UpdatedMs = 0;
  std::string Provider, Model;
  std::vector<assistantItemView> Items;
  std::optional<assistantStepView> Waiting;
};

struct assistantConv {
  int64_t V = 1;
  std::string System;
  std::string Provider;
  std::string Model;
  std::vector<llm::Message> Messages;
  std::vector<assistantStep> Steps;
  std::optional<llm::Batch> Pending;
  std::vector<assistantNote> Notes;
  std::vector<int64_t> Undone;
  llm::Usage Usage;

  // The record's JSON, members in the order above.
  std::string encode() const;
  // The first step of that call id, or nullptr.
  assistantStep* step(std::string_view callID);
  const assistantStep* step(std::string_view callID) const;
  // The step of that id, or nullptr.
  assistantStep* stepByID(int64_t id);
  const assistantStep* stepByID(int64_t id) const;
  // Appends a note after the last message.
  void note(std::string_view key, srvtext::Vars vars = {});
  // The conversation as shown, in lang.
  assistantConvView view(const model::AssistantConversation& row, std::string_view lang) const;

  bool operator==(const assistantConv&) const = default;
};

// The record in a state text: blank text gives a fresh record; a document
// without "v" reads as version 1; text that does not decode is an error.
base::Result<assistantConv> parseAssistantConv(std::string_view state);

// The step as shown, in lang.
assistantStepView view(const assistantStep& step, std::string_view lang);

// The conversation's title from its first message: white space runs as
// single spaces, at most 80 characters, longer ones cut and ended with "…".
std::string assistantTitle(std::string_view message);
// The system prompt for the person (display name, or "the person signed
// in"), in the language named, on the UTC day of now.
std::string assistantSystemPrompt(const model::User& user, std::string_view lang, base::Time now);
// The English name of a language tag; "English" when there is none.
std::string assistantLanguageName(std::string_view tag);
// The text part that tells the model which items are selected.
llm::Part assistantContextPart(const std::vector<std::string>& paths);
// The text of "server.assistant." + key in the language picked from lang.
std::string assistantText(std::string_view lang, std::string_view key, const srvtext::Vars& vars = {});
// A tool's label (its name where the catalogue has none), and the question
// a waiting step asks.
std::string assistantToolLabel(std::string_view lang, std::string_view tool);
std::string assistantQuestion(std::string_view lang, const assistantStep& step);

void to_json(nlohmann::ordered_json& j, const assistantStepView& v);
void to_json(nlohmann::ordered_json& j, const assistantItemView& v);
void to_json(nlohmann::ordered_json& j, const assistantConvView& v);

}  // namespace tavmo::handlers::assistant

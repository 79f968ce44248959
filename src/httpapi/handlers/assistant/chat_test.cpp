#include "httpapi/handlers/assistant/chat.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tavmo::handlers::assistant {
namespace {

llm::Part closingCall(std::string id, std::string tool) {
  llm::Part p;
  p.Kind = llm::PartKind::kToolCall;
  p.CallID = std::move(id);
  p.Tool = std::move(tool);
  p.Args = "{}";
  return p;
}

assistantStep closingStep(int64_t id, std::string call, std::string status, std::string target = "", std::string to = "") {
  assistantStep s;
  s.ID = id;
  s.CallID = std::move(call);
  s.Tool = "file_move";
  s.Status = std::move(status);
  s.Target = std::move(target);
  s.To = std::move(to);
  return s;
}

// Every call of the last assistant message gets a result, whatever came
// of its step; the steps still running or waiting are not run.
TEST(AssistantClosing, EveryCallIsAnsweredByWhatBecameOfIt) {
  struct tcase {
    std::string reason;
    std::string status;      // the step of the first call; "" for none
    std::string text;        // what the model reads for it
    std::string statusAfter;
  } cases[] = {
      {"moved_on", "waiting", std::string(kNotRunMovedOn), "not_run"},
      {"stopped", "running", std::string(kNotRunStopped), "not_run"},
      {"stopped", "done", std::string(kResultLost), "done"},
      {"stopped", "failed", std::string(kNotRunStopped), "failed"},
      {"moved_on", "", std::string(kNotRunMovedOn), ""},
  };
  for (const auto& c : cases) {
    assistantConv conv;
    conv.Messages.push_back({llm::Role::kUser, {}});
    conv.Messages.push_back({llm::Role::kAssistant, {closingCall("a", "file_move"), closingCall("b", "file_list")}});
    if (!c.status.empty()) conv.Steps.push_back(closingStep(1, "a", c.status));
    llm::Batch b;
    b.Calls = conv.Messages.back().ToolCalls();
    closeBatch(conv, b, c.reason);
    ASSERT_EQ(conv.Messages.size(), 3u);
    const llm::Message& answered = conv.Messages.back();
    EXPECT_EQ(answered.Role, llm::Role::kUser);
    ASSERT_EQ(answered.Parts.size(), 2u) << c.status;
    EXPECT_EQ(answered.Parts[0].Kind, llm::PartKind::kToolResult);
    EXPECT_EQ(answered.Parts[0].CallID, "a");
    EXPECT_TRUE(answered.Parts[0].IsError);
    EXPECT_EQ(answered.Parts[0].Text, c.text) << c.status;
    EXPECT_EQ(answered.Parts[1].Tool, "file_list");
    EXPECT_EQ(answered.Parts[1].Text, c.reason == "moved_on" ? kNotRunMovedOn : kNotRunStopped);
    if (!c.status.empty()) {
      EXPECT_EQ(conv.Steps[0].Status, c.statusAfter);
    }
  }

  // Results gathered before stay first; only the rest are answered.
  assistantConv conv;
  llm::Batch b;
  b.Calls = {{"a", "file_move", "{}"}, {"b", "file_share", "{}"}};
  llm::Part had;
  had.Kind = llm::PartKind::kToolResult;
  had.CallID = "a";
  had.Text = "moved";
  b.Results = {had};
  closeBatch(conv, b, "moved_on");
  ASSERT_EQ(conv.Messages.back().Parts.size(), 2u);
  EXPECT_EQ(conv.Messages.back().Parts[0].Text, "moved");
  EXPECT_EQ(conv.Messages.back().Parts[1].CallID, "b");
}

TEST(AssistantClosing, DanglingCallsOnlyAfterALastAssistantMessage) {
  assistantConv conv;
  closeDangling(conv);
  EXPECT_TRUE(conv.Messages.empty());
  conv.Messages.push_back({llm::Role::kUser, {}});
  closeDangling(conv);
  EXPECT_EQ(conv.Messages.size(), 1u);
  llm::Part said;
  said.Text = "no calls";
  conv.Messages.push_back({llm::Role::kAssistant, {said}});
  closeDangling(conv);
  EXPECT_EQ(conv.Messages.size(), 2u) << "text alone needs no answer";
  conv.Messages.push_back({llm::Role::kAssistant, {closingCall("c", "file_list")}});
  conv.Pending = llm::Batch{};
  closeDangling(conv);
  EXPECT_EQ(conv.Messages.size(), 3u) << "a waiting batch is answered by the decision";
  conv.Pending.reset();
  closeDangling(conv);
  ASSERT_EQ(conv.Messages.size(), 4u);
  EXPECT_EQ(conv.Messages.back().Parts[0].Text, kNotRunStopped);
}

TEST(AssistantClosing, UndoneNoteListsTheStepsOnceInTheirOrder) {
  assistantConv conv;
  EXPECT_EQ(undoneNote(conv), "");
  conv.Steps = {closingStep(1, "a", "undone", "docs://a", "docs://b"), closingStep(2, "b", "undone", "docs://c")};
  conv.Steps[1].Tool = "file_mkdir";
  conv.Undone = {2, 9, 1};
  EXPECT_EQ(undoneNote(conv),
            "Since your last answer the person undid these steps of yours; things are back where they were:\n"
            "- file_mkdir docs://c\n- file_move docs://a -> docs://b");
  EXPECT_TRUE(conv.Undone.empty());
  EXPECT_EQ(undoneNote(conv), "");
  conv.Undone = {7};
  EXPECT_EQ(undoneNote(conv), "") << "ids without a step give no note";
}

TEST(AssistantClosing, ConversationIDs) {
  struct tcase {
    std::string text;
    int64_t id;
  } cases[] = {{"12", 12}, {"0", 0}, {"-3", -3}, {"abc", 0}, {"12x", 0}, {"", 0}, {"99999999999999999999", 0}};
  for (const auto& c : cases) EXPECT_EQ(convID(c.text), c.id) << c.text;
}

}  // namespace
}  // namespace tavmo::handlers::assistant

#include "content/assistant/model.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace tavmo::assistant {
namespace {

TEST(AssistantArgs, FromTextAndBack) {
  struct Case {
    std::string text, args;
  } cases[] = {
      {"", "{}"},
      {"   \n\t", "{}"},
      {R"({"path":"/a"})", R"({"path":"/a"})"},
      {"  {\"path\": \"/a\"}\n", "{\"path\": \"/a\"}"},  // trimmed, otherwise unchanged
      {"[1,2]", "[1,2]"},
      {"{\"path\":", R"("{\"path\":")"},                 // cut off: kept as a string
      {"  not json ", R"("  not json ")"},                // surrounding spaces kept
      {"caf\xc3\xa9 ?", "\"caf\xc3\xa9 ?\""},
  };
  for (const auto& c : cases) EXPECT_EQ(ArgsFromText(c.text), c.args) << c.text;

  struct Back {
    std::string raw, text;
  } backs[] = {
      {R"("{\"a\":1}")", R"({"a":1})"},  // a JSON string gives its content
      {R"({"a":1})", R"({"a":1})"},       // an object stays as it is
      {"", ""},
      {R"("unterminated)", R"("unterminated)"},
      {"42", "42"},
  };
  for (const auto& b : backs) EXPECT_EQ(ArgsText(b.raw), b.text) << b.raw;
}

TEST(AssistantModel, MessageTextCallsAndWaiting) {
  Message m{Role::kAssistant,
            {Part{.Kind = PartKind::kText, .Text = "Hel"},
             Part{.Kind = PartKind::kToolCall, .CallID = "c1", .Tool = "file_read", .Args = R"({"path":"/x"})"},
             Part{.Kind = PartKind::kOpaque, .Text = "not shown", .Provider = "anthropic", .Raw = "{}"},
             Part{.Kind = PartKind::kText, .Text = "lo"},
             Part{.Kind = PartKind::kToolCall, .CallID = "c2", .Tool = "file_list", .Args = "{}"}}};
  EXPECT_EQ(m.Text(), "Hello");
  auto calls = m.ToolCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], (ToolCall{"c1", "file_read", R"({"path":"/x"})", Decision::kNone}));
  EXPECT_EQ(calls[1].ID, "c2");

  Batch b{calls, {}};
  EXPECT_EQ(Waiting(nullptr), nullptr);
  ASSERT_NE(Waiting(&b), nullptr);
  EXPECT_EQ(Waiting(&b)->ID, "c1");
  b.Results.push_back(Part{.Kind = PartKind::kToolResult, .CallID = "c1"});
  EXPECT_EQ(Waiting(&b)->ID, "c2");
  b.Results.push_back(Part{.Kind = PartKind::kToolResult, .CallID = "c2"});
  EXPECT_EQ(Waiting(&b), nullptr);
  EXPECT_TRUE(b.Complete());

  Usage u{3, 4};
  EXPECT_EQ(u.Total(), 7);
  EXPECT_EQ(u.Add({10, 20}), (Usage{13, 24}));
}

TEST(AssistantModel, JSONLeavesOutEmptyKeysAndReplaysRawBlocks) {
  struct Case {
    Part part;
    std::string json;
  } cases[] = {
      {Part{}, R"({"kind":"text"})"},
      {Part{.Kind = PartKind::kText, .Text = "hi", .Args = R"(["/a","/b"])", .Context = true},
       R"({"kind":"text","text":"hi","args":["/a","/b"],"context":true})"},
      {Part{.Kind = PartKind::kToolResult, .Text = "", .CallID = "c", .Tool = "t", .IsError = true},
       R"({"kind":"tool_result","call_id":"c","tool":"t","is_error":true})"},
      {Part{.Kind = PartKind::kOpaque, .Provider = "anthropic",
            .Raw = R"({"type":"thinking","thinking":"hm","signature":"c2ln"})"},
       R"({"kind":"opaque","provider":"anthropic","raw":{"type":"thinking","thinking":"hm","signature":"c2ln"}})"},
  };
  for (const auto& c : cases) {
    std::string text = EncodeMessages({Message{Role::kUser, {c.part}}});
    EXPECT_EQ(text, R"([{"role":"user","parts":[)" + c.json + "]}]");
    auto back = DecodeMessages(text);
    ASSERT_TRUE(back) << back.error().message();
    ASSERT_EQ(back->size(), 1u);
    EXPECT_EQ((*back)[0].Parts.at(0), c.part) << c.json;
  }

  Batch b{{ToolCall{"c1", "file_delete", R"({"path":"/x"})", Decision::kApprove}, ToolCall{"c2", "file_list", "{}"}},
          {Part{.Kind = PartKind::kToolResult, .Text = "done", .CallID = "c1", .Tool = "file_delete"}}};
  std::string bt = EncodeBatch(b);
  EXPECT_EQ(bt,
            R"({"calls":[{"id":"c1","name":"file_delete","args":{"path":"/x"},"decision":"approve"},)"
            R"({"id":"c2","name":"file_list","args":{}}],)"
            R"("results":[{"kind":"tool_result","text":"done","call_id":"c1","tool":"file_delete"}]})");
  auto bb = DecodeBatch(bt);
  ASSERT_TRUE(bb) << bb.error().message();
  EXPECT_EQ(*bb, b);

  nlohmann::json u = Usage{5, 6};
  EXPECT_EQ(u.dump(), R"({"input_tokens":5,"output_tokens":6})");
}

TEST(AssistantModel, DecodingRefusesWhatNoRecordHolds) {
  const char* bad[] = {
      R"([{"role":"system","parts":[]}])",
      R"([{"role":"user","parts":[{"kind":"image"}]}])",
      R"([{"role":"user","parts":[{"kind":"text","text":5}]}])",
      R"([{"role":"user","parts":{}}])",
      R"({"role":"user"})",
      R"([{"role":"user","parts":[{"kind":"text","is_error":"yes"}]}])",
  };
  for (const char* t : bad) EXPECT_FALSE(DecodeMessages(t)) << t;
  EXPECT_FALSE(DecodeBatch(R"({"calls":[{"id":"a","decision":"maybe"}]})"));
  EXPECT_FALSE(DecodeBatch(R"({"calls":[],"results":[{"kind":"tool_result"}]})"));
}

}  // namespace
}  // namespace tavmo::assistant

#include "httpapi/handlers/assistant/conv.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "catalogue/model/accounts.h"
#include "catalogue/model/apps.h"

namespace tavmo::handlers::assistant {
namespace {

using nlohmann::ordered_json;

llm::Part textPart(std::string t) { return llm::Part{.Kind = llm::PartKind::kText, .Text = std::move(t)}; }
llm::Part callPart(std::string id, std::string tool) {
  return llm::Part{.Kind = llm::PartKind::kToolCall, .CallID = std::move(id), .Tool = std::move(tool), .Args = "{}"};
}
llm::Part resultPart(std::string id) {
  return llm::Part{.Kind = llm::PartKind::kToolResult, .Text = "ok", .CallID = std::move(id)};
}
llm::Part contextPart(std::string paths) {
  return llm::Part{.Kind = llm::PartKind::kText, .Text = "context", .Args = std::move(paths), .Context = true};
}

TEST(AssistantConvTest, Title) {
  std::string eighty(80, 'a');
  struct {
    std::string in, want;
  } cases[] = {
      {eighty, eighty},
      {eighty + "b", eighty + "…"},
      {std::string(79, 'a') + " b", std::string(79, 'a') + "…"},  // the space at the cut is trimmed
      {"  two\nlines\r\n\tand   tabs ", "two lines and tabs"},
      {"ü" + std::string(79, 'x') + "yz", "ü" + std::string(79, 'x') + "…"},  // characters, not bytes
      {"a\u00a0b\u3000c", "a b c"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(assistantTitle(c.in), c.want) << c.in;
}

TEST(AssistantConvTest, SystemPromptAndLanguageNames) {
  struct {
    std::string tag, name;
  } names[] = {{"tr", "Turkish"}, {"en-GB", "English"}, {"pt-BR", "Portuguese"}, {"de", "German"},
               {"", "English"},   {"zz", "English"},    {"not a tag", "English"}, {"tr_TR!", "English"}};
  for (const auto& c : names) EXPECT_EQ(assistantLanguageName(c.tag), c.name) << c.tag;

  model::User nameless;
  nameless.DisplayName = "   ";
  base::Time day = base::FromUnixMillis(1798675200000 + 3600'000);  // 2026-12-31 01:00 UTC
  std::string prompt = assistantSystemPrompt(nameless, "tr", day);
  auto lines = base::Split(prompt, "\n");
  ASSERT_EQ(lines.size(), 9u) << prompt;
  EXPECT_NE(lines[0].find("the person signed in"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("tavmo"), std::string::npos);
  EXPECT_NE(lines[1].find("Turkish"), std::string::npos) << lines[1];
  EXPECT_EQ(lines[8], "Today is 2026-12-31.");
  model::User named;
  named.DisplayName = " Ayşe Yılmaz ";
  auto other = base::Split(assistantSystemPrompt(named, "xx-!!", day), "\n");
  EXPECT_NE(other[0].find("for Ayşe Yılmaz with"), std::string::npos) << other[0];
  EXPECT_NE(other[1].find("English"), std::string::npos) << other[1];
}

TEST(AssistantConvTest, RecordRoundTripAndOldForms) {
  auto fresh = parseAssistantConv("  \n");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->V, 1);
  EXPECT_TRUE(fresh->Messages.empty());
  // A record without "v" reads as version 1.
  auto old = parseAssistantConv(R"({"system":"s","messages":[],"steps":[]})");
  ASSERT_TRUE(old) << old.error().message();
  EXPECT_EQ(old->V, 1);
  EXPECT_EQ(old->System, "s");
  for (const char* bad : {"{", "[]", R"({"steps":[{"id":"one"}]})", R"({"messages":[{"role":"robot"}]})"}) {
    EXPECT_FALSE(parseAssistantConv(bad)) << bad;
  }

  assistantConv c;
  c.System = "sys";
  c.Provider = "openai";
  c.Model = "m";
  c.Messages = {llm::Message{llm::Role::kUser, {textPart("hi")}},
                llm::Message{llm::Role::kAssistant, {textPart("ok"), callPart("c1", "file_move")}}};
  c.Steps = {assistantStep{.ID = 1, .CallID = "c1", .Tool = "file_move", .Class = "change", .Status = "done",
                           .Target = "a://x", .To = "a://y", .Undo = {{"file_move", R"({"path":"a://y"})"}}, .Msg = 1,
                           .At = 5}};
  c.Pending = llm::Batch{{llm::ToolCall{"c1", "file_move", "{}"}}, {}};
  c.note("stopped");
  c.Undone = {1};
  c.Usage = {3, 4};
  std::string text = c.encode();
  auto j = ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"v", "system", "provider", "model", "messages", "steps", "pending", "notes",
                                             "undone", "usage"}));
  EXPECT_EQ(j["notes"][0]["after"], 1);
  EXPECT_EQ(j["steps"][0]["undo"][0]["args"]["path"], "a://y");
  EXPECT_FALSE(j["steps"][0].contains("why"));
  auto back = parseAssistantConv(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, c);
  EXPECT_EQ(back->step("c1"), &back->Steps[0]);
  EXPECT_EQ(back->stepByID(1), &back->Steps[0]);
  EXPECT_EQ(back->step("c2"), nullptr);
  EXPECT_EQ(back->stepByID(2), nullptr);
  // A record without notes, undone steps or a batch leaves them out.
  auto bare = ordered_json::parse(assistantConv{}.encode());
  EXPECT_FALSE(bare.contains("pending") || bare.contains("notes") || bare.contains("undone"));
}

TEST(AssistantConvTest, StepViews) {
  struct {
    const char* name;
    assistantStep step;
    ordered_json want;
  } cases[] = {
      {"done with undo",
       {.ID = 1, .Tool = "file_move", .Class = "change", .Status = "done", .Target = "a://x", .To = "a://y",
        .Undo = {{"file_move", "{}"}}},
       {{"id", 1}, {"tool", "file_move"}, {"label", "Move"}, {"class", "change"}, {"status", "done"},
        {"status_label", "Done"}, {"target", "a://x"}, {"to", "a://y"}, {"can_undo", true}}},
      {"done without undo", {.ID = 2, .Tool = "file_read", .Class = "read", .Status = "done"},
       {{"id", 2}, {"tool", "file_read"}, {"label", "Read a file"}, {"class", "read"}, {"status", "done"},
        {"status_label", "Done"}, {"can_undo", false}}},
      {"undone keeps its undo calls but cannot be undone again",
       {.ID = 3, .Tool = "made_up_tool", .Class = "change", .Status = "undone", .Error = "x", .Undo = {{"t", "{}"}}},
       {{"id", 3}, {"tool", "made_up_tool"}, {"label", "made_up_tool"}, {"class", "change"}, {"status", "undone"},
        {"status_label", "Undone"}, {"error", "x"}, {"can_undo", false}}},
      {"waiting without why",
       {.ID = 4, .Tool = "file_share", .Class = "confirm", .Status = "waiting", .Target = "a://doc",
        .Args = R"({"path":"a://doc"})"},
       {{"id", 4}, {"tool", "file_share"}, {"label", "Public link"}, {"class", "confirm"}, {"status", "waiting"},
        {"status_label", "Waiting for your approval"}, {"target", "a://doc"}, {"can_undo", false},
        {"question", "Create a public link to a://doc? Anyone who has the link can download it."},
        {"note", "This cannot be undone from here, so it waits for you."}, {"args", {{"path", "a://doc"}}}}},
      {"waiting generic question, dest_exists",
       {.ID = 5, .Tool = "file_copy", .Class = "change", .Status = "waiting", .Why = "dest_exists",
        .Target = "a://src", .To = "a://dst"},
       {{"id", 5}, {"tool", "file_copy"}, {"label", "Copy"}, {"class", "change"}, {"status", "waiting"},
        {"status_label", "Waiting for your approval"}, {"target", "a://src"}, {"to", "a://dst"}, {"can_undo", false},
        {"question", "Copy: a://src. Go ahead?"},
        {"note", "a://dst is already there: files may land on top of what it holds."}, {"args", ordered_json::object()}}},
  };
  for (const auto& c : cases) {
    ordered_json got = view(c.step, "en");
    EXPECT_EQ(got, c.want) << c.name << "\n" << got.dump();
  }
  // In Turkish the words change, the codes do not.
  ordered_json tr = view(cases[3].step, "tr");
  EXPECT_EQ(tr["status"], "waiting");
  EXPECT_EQ(tr["label"], "Herkese açık bağlantı");
  EXPECT_EQ(tr["note"], "Bu, buradan geri alınamaz; bu yüzden sizi bekliyor.");
}

TEST(AssistantConvTest, ConversationView) {
  assistantConv c;
  c.Provider = "anthropic";
  c.Model = "claude-x";
  c.Messages = {
      // The undone note, the selection and the text: the text and the paths show.
      llm::Message{llm::Role::kUser,
                   {contextPart("[]"), contextPart(R"(["a://one","a://two"])"), textPart(" tidy "), textPart("up ")}},
      llm::Message{llm::Role::kAssistant, {textPart("Moving "), textPart("it."), callPart("c1", "file_move"),
                                           callPart("c2", "file_share")}},
      // Only tool results: nothing shows.
      llm::Message{llm::Role::kUser, {resultPart("c1")}},
      llm::Message{llm::Role::kAssistant, {callPart("c3", "file_list")}},
  };
  c.Steps = {assistantStep{.ID = 1, .CallID = "c1", .Tool = "file_move", .Status = "done", .Msg = 1},
             assistantStep{.ID = 2, .CallID = "c2", .Tool = "file_share", .Status = "waiting", .Msg = 1},
             assistantStep{.ID = 3, .CallID = "c3", .Tool = "file_list", .Status = "running", .Msg = 3}};
  c.Pending = llm::Batch{{llm::ToolCall{"c1", "file_move", "{}"}, llm::ToolCall{"c2", "file_share", "{}"}},
                         {resultPart("c1")}};
  c.Notes = {assistantNote{.After = 1, .Key = "refusal", .Params = {{"category", "cyber"}}},
             assistantNote{.After = -1, .Key = "stopped"}};
  model::AssistantConversation row;
  row.ID = 42;
  row.Title = "tidy up";
  row.UpdatedMs = 99;
  ordered_json v = c.view(row, "en");
  EXPECT_EQ(v["id"], 42);
  EXPECT_EQ(v["title"], "tidy up");
  EXPECT_EQ(v["updated_ms"], 99);
  EXPECT_EQ(v["provider"], "anthropic");
  EXPECT_EQ(v["model"], "claude-x");
  std::vector<std::string> kinds;
  for (const auto& i : v["items"]) kinds.push_back(i["kind"]);
  EXPECT_EQ(kinds, (std::vector<std::string>{"note", "user", "assistant", "step", "step", "note", "step"})) << v.dump(1);
  EXPECT_EQ(v["items"][0]["text"], "You stopped this request.");
  EXPECT_EQ(v["items"][1]["text"], "tidy \nup");
  EXPECT_EQ(v["items"][1]["paths"], ordered_json::array({"a://one", "a://two"}));
  EXPECT_EQ(v["items"][2]["text"], "Moving it.");
  EXPECT_EQ(v["items"][4]["step"]["status"], "waiting");
  EXPECT_EQ(v["items"][5]["text"], "The AI provider declined to answer this request (cyber).");
  // The waiting step shows twice: as its item and as waiting.
  EXPECT_EQ(v["waiting"], v["items"][4]["step"]);
  EXPECT_EQ(v["waiting"]["id"], 2);

  // A pending call without its step leaves waiting out; no messages give
  // an empty list, never null.
  c.Pending = llm::Batch{{llm::ToolCall{"c9", "file_share", "{}"}}, {}};
  EXPECT_FALSE(ordered_json(c.view(row, "en")).contains("waiting"));
  ordered_json empty = assistantConv{}.view(row, "en");
  EXPECT_TRUE(empty["items"].is_array());
  EXPECT_TRUE(empty["items"].empty());
}

TEST(AssistantConvTest, ContextPartAndTexts) {
  llm::Part p = assistantContextPart({"a://x", "b://y z"});
  EXPECT_EQ(p.Kind, llm::PartKind::kText);
  EXPECT_TRUE(p.Context);
  EXPECT_EQ(p.Text, "The person has these selected in the explorer:\n- a://x\n- b://y z");
  EXPECT_EQ(ordered_json::parse(p.Args), ordered_json::array({"a://x", "b://y z"}));
  EXPECT_EQ(assistantText("de", "note.provider_failed", {{"detail", "boom"}}), "The AI provider could not answer: boom");
  EXPECT_EQ(assistantText("tr", "status.done"), "Yapıldı");
  // Every tool of the toolbox has its label in both languages.
  for (const char* tool : {"file_root", "file_convert", "op_cancel", "file_permission_users"}) {
    EXPECT_NE(assistantToolLabel("en", tool), tool);
    EXPECT_NE(assistantToolLabel("tr", tool), assistantToolLabel("en", tool)) << tool;
  }
}

}  // namespace
}  // namespace tavmo::handlers::assistant

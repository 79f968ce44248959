#include "content/assistant/loop.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "content/assistant/provider_error.h"

namespace tavmo::assistant {
namespace {

Part textPart(std::string t) { return Part{.Kind = PartKind::kText, .Text = std::move(t)}; }
Part callPart(std::string id, std::string tool, std::string args = "{}") {
  return Part{.Kind = PartKind::kToolCall, .CallID = std::move(id), .Tool = std::move(tool), .Args = std::move(args)};
}

// A provider that plays scripted turns and keeps every request it got.
class ScriptedProvider final : public Provider {
 public:
  std::deque<base::Result<Turn>> turns;
  std::vector<Request> seen;
  std::function<void(const base::Context&)> during;  // runs inside each Chat

  base::Result<Turn> Chat(const base::Context& ctx, const Request& req, const TextSink& sink) override {
    seen.push_back(req);
    if (during) during(ctx);
    if (turns.empty()) return base::Fail("no turn scripted");
    auto t = std::move(turns.front());
    turns.pop_front();
    if (t) {
      for (const Part& p : t->Parts) {
        if (p.Kind == PartKind::kText) sink(p.Text);
      }
    }
    return t;
  }
  assistant::Kind Kind() const override { return std::string(kKindMessages); }
  base::Result<std::vector<std::string>> Models(const base::Context&) override { return std::vector<std::string>{}; }
};

// A toolbox that answers each call "ran <name>" unless told to hold one.
class RecordingToolbox final : public Toolbox {
 public:
  std::vector<std::string> ran;
  std::string holdTool;  // calls of this tool wait for approval
  int defsAsked = 0;

  std::vector<ToolDef> Defs() override {
    ++defsAsked;
    return {ToolDef{"file_read", "Reads a file.", R"({"type":"object"})"}};
  }
  ToolOutcome Run(const base::Context&, const ToolCall& call) override {
    if (call.Name == holdTool && call.Decision == Decision::kNone) return ToolOutcome{"", false, true};
    ran.push_back(call.ID);
    if (call.Decision == Decision::kDeny) return ToolOutcome{"DENIED: the person said no.", true, false};
    return ToolOutcome{"ran " + call.Name, false, false};
  }
};

Turn turn(std::vector<Part> parts, Stop stop, Usage usage = {}, std::string model = "") {
  return Turn{std::move(parts), stop, usage, std::move(model), ""};
}

struct Fixture {
  std::shared_ptr<ScriptedProvider> provider = std::make_shared<ScriptedProvider>();
  std::shared_ptr<RecordingToolbox> tools = std::make_shared<RecordingToolbox>();
  std::string streamed;
  std::vector<Message> told;
  Loop loop;

  Fixture() {
    loop.Provider = provider;
    loop.Tools = tools;
    loop.Model = "m-requested";
    loop.System = "be brief";
    loop.MaxRounds = 10;
    loop.MaxTokens = 1000;
    loop.OnText = [this](std::string_view t) { streamed += t; };
    loop.OnMessage = [this](const Message& m) { told.push_back(m); };
  }
};

const std::vector<Message> kHello{Message{Role::kUser, {textPart("hello")}}};

TEST(AssistantLoop, TextTurnsEndTheRun) {
  struct Case {
    const char* name;
    Turn t;
    Stop want;
    size_t appended;
  } cases[] = {
      {"text and end", turn({textPart("Hi.")}, Stop::kEnd), Stop::kEnd, 1},
      {"no parts at all", turn({}, Stop::kEnd), Stop::kEnd, 0},
      {"tool_use without a call", turn({textPart("Hm")}, Stop::kToolUse), Stop::kEnd, 1},
      {"cut off", turn({textPart("Long")}, Stop::kMaxTokens), Stop::kMaxTokens, 1},
      {"other", turn({textPart("?")}, Stop::kOther), Stop::kOther, 1},
  };
  for (auto& c : cases) {
    Fixture f;
    f.provider->turns.push_back(c.t);
    std::vector<Message> history = kHello;
    auto [res, err] = f.loop.Run(base::Background(), history);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(res.Stop, c.want) << c.name;
    EXPECT_EQ(res.Messages.size(), c.appended) << c.name;
    EXPECT_EQ(f.told, res.Messages) << c.name;
    EXPECT_EQ(history, kHello) << "the caller's history is never changed";
    ASSERT_EQ(f.provider->seen.size(), 1u);
    const Request& req = f.provider->seen[0];
    EXPECT_EQ(req.Model, "m-requested");
    EXPECT_EQ(req.System, "be brief");
    EXPECT_EQ(req.MaxTokens, 1000);
    EXPECT_EQ(req.Messages, kHello);
    EXPECT_EQ(req.Tools.size(), 1u);
  }
}

TEST(AssistantLoop, ToolRoundsThenAnAnswer) {
  Fixture f;
  f.provider->turns.push_back(turn({textPart("Reading."), callPart("c1", "file_read", R"({"path":"/a"})")},
                                   Stop::kToolUse, {100, 10}, "m-served"));
  f.provider->turns.push_back(turn({textPart("Done.")}, Stop::kEnd, {150, 5}));
  auto [res, err] = f.loop.Run(base::Background(), kHello);
  ASSERT_TRUE(err) << err.error().message();
  EXPECT_EQ(res.Stop, Stop::kEnd);
  EXPECT_EQ(res.Model, "m-served");
  EXPECT_EQ(res.Usage, (Usage{250, 15}));
  EXPECT_EQ(f.streamed, "Reading.Done.");
  EXPECT_EQ(f.tools->ran, std::vector<std::string>{"c1"});
  EXPECT_EQ(f.tools->defsAsked, 2) << "definitions are asked afresh every turn";
  ASSERT_EQ(res.Messages.size(), 3u);
  EXPECT_EQ(res.Messages[0].Role, Role::kAssistant);
  EXPECT_EQ(res.Messages[1].Role, Role::kUser);
  EXPECT_EQ(res.Messages[1].Parts,
            (std::vector<Part>{Part{.Kind = PartKind::kToolResult, .Text = "ran file_read", .CallID = "c1", .Tool = "file_read"}}));
  // The second turn saw the call and its result.
  ASSERT_EQ(f.provider->seen.size(), 2u);
  EXPECT_EQ(f.provider->seen[1].Messages.size(), 3u);
}

TEST(AssistantLoop, CallsThatAreNeverRun) {
  {
    // Cut off while asking for tools: nothing runs.
    Fixture f;
    f.provider->turns.push_back(turn({callPart("c1", "file_read"), callPart("c2", "file_read")}, Stop::kMaxTokens));
    auto [res, err] = f.loop.Run(base::Background(), kHello);
    ASSERT_TRUE(err);
    EXPECT_EQ(res.Stop, Stop::kMaxTokens);
    EXPECT_TRUE(f.tools->ran.empty());
    ASSERT_EQ(res.Messages.size(), 2u);
    const auto& results = res.Messages[1].Parts;
    ASSERT_EQ(results.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(results[i].Kind, PartKind::kToolResult);
      EXPECT_EQ(results[i].CallID, i == 0 ? "c1" : "c2");
      EXPECT_EQ(results[i].Tool, "file_read");
      EXPECT_TRUE(results[i].IsError);
      EXPECT_EQ(results[i].Text, kNotRunLength);
    }
  }
  {
    // One round allowed: the first batch runs, the second is closed.
    Fixture f;
    f.loop.MaxRounds = 1;
    f.provider->turns.push_back(turn({callPart("c1", "file_read")}, Stop::kToolUse));
    f.provider->turns.push_back(turn({callPart("c2", "file_read")}, Stop::kToolUse));
    auto [res, err] = f.loop.Run(base::Background(), kHello);
    ASSERT_TRUE(err);
    EXPECT_EQ(res.Stop, Stop::kRounds);
    EXPECT_EQ(f.tools->ran, std::vector<std::string>{"c1"});
    ASSERT_EQ(res.Messages.size(), 4u);
    EXPECT_EQ(res.Messages[3].Parts.at(0).Text, kNotRunRounds);
    EXPECT_EQ(res.Messages[3].Parts.at(0).CallID, "c2");
    EXPECT_TRUE(res.Messages[3].Parts.at(0).IsError);
  }
  {
    // The budget is checked only after a turn that asked for tools, and
    // counts only this run's turns.
    Fixture f;
    f.loop.Budget = 300;
    f.provider->turns.push_back(turn({callPart("c1", "file_read")}, Stop::kToolUse, {200, 50}));
    f.provider->turns.push_back(turn({callPart("c2", "file_read")}, Stop::kToolUse, {250, 50}));
    auto [res, err] = f.loop.Run(base::Background(), kHello);
    ASSERT_TRUE(err);
    EXPECT_EQ(res.Stop, Stop::kBudget);
    EXPECT_EQ(f.tools->ran, std::vector<std::string>{"c1"});
    EXPECT_EQ(res.Messages.back().Parts.at(0).Text, kNotRunBudget);

    Fixture g;
    g.loop.Budget = 10;
    g.provider->turns.push_back(turn({textPart("A long answer.")}, Stop::kEnd, {5000, 5000}));
    auto [res2, err2] = g.loop.Run(base::Background(), kHello);
    ASSERT_TRUE(err2);
    EXPECT_EQ(res2.Stop, Stop::kEnd) << "a final answer is never cut by the budget";

    Fixture h;  // no budget
    h.provider->turns.push_back(turn({callPart("c1", "file_read")}, Stop::kToolUse, {1 << 30, 1 << 30}));
    h.provider->turns.push_back(turn({textPart("ok")}, Stop::kEnd));
    EXPECT_EQ(h.loop.Run(base::Background(), kHello).first.Stop, Stop::kEnd);
  }
}

TEST(AssistantLoop, ApprovalHoldsTheBatchAndResumesIt) {
  Fixture f;
  f.tools->holdTool = "file_delete";
  f.provider->turns.push_back(
      turn({callPart("c1", "file_read"), callPart("c2", "file_delete", R"({"path":"/x"})"), callPart("c3", "file_read")},
           Stop::kToolUse, {10, 1}));
  auto [res, err] = f.loop.Run(base::Background(), kHello);
  ASSERT_TRUE(err);
  EXPECT_EQ(res.Stop, Stop::kPending);
  ASSERT_TRUE(res.Pending);
  EXPECT_EQ(res.Pending->Results.size(), 1u) << "the first call's result stays in the batch";
  ASSERT_NE(Waiting(&*res.Pending), nullptr);
  EXPECT_EQ(Waiting(&*res.Pending)->ID, "c2");
  ASSERT_EQ(res.Messages.size(), 1u) << "only the assistant message; no results appended";
  EXPECT_EQ(res.Messages[0].Role, Role::kAssistant);

  // The person approves; the next run starts with the waiting call, and
  // that batch is the new run's first round.
  std::vector<Message> history = kHello;
  history.insert(history.end(), res.Messages.begin(), res.Messages.end());
  Batch b = *res.Pending;
  b.Calls[1].Decision = Decision::kApprove;
  Fixture g;
  g.tools->holdTool = "file_delete";
  g.loop.MaxRounds = 1;
  g.provider->turns.push_back(turn({textPart("Deleted.")}, Stop::kEnd, {20, 2}));
  auto [res2, err2] = g.loop.Run(base::Background(), history, b);
  ASSERT_TRUE(err2);
  EXPECT_EQ(res2.Stop, Stop::kEnd);
  EXPECT_EQ(g.tools->ran, (std::vector<std::string>{"c2", "c3"}));
  EXPECT_EQ(res2.Usage, (Usage{20, 2})) << "usage counts only this run";
  ASSERT_EQ(res2.Messages.size(), 2u);
  ASSERT_EQ(res2.Messages[0].Parts.size(), 3u);
  EXPECT_EQ(res2.Messages[0].Parts[0].Text, "ran file_read");
  EXPECT_EQ(res2.Messages[0].Parts[1].Text, "ran file_delete");
  EXPECT_EQ(res2.Messages[0].Parts[2].CallID, "c3");
}

TEST(AssistantLoop, RefusalsErrorsAndCancellation) {
  {
    Fixture f;
    Turn t = turn({textPart("I will not.")}, Stop::kRefusal, {7, 3});
    t.RefusalCategory = "cyber";
    f.provider->turns.push_back(t);
    auto [res, err] = f.loop.Run(base::Background(), kHello);
    ASSERT_TRUE(err);
    EXPECT_EQ(res.Stop, Stop::kRefusal);
    EXPECT_EQ(res.RefusalCategory, "cyber");
    EXPECT_TRUE(res.Messages.empty()) << "the refused turn is not kept";
    EXPECT_EQ(res.Usage, (Usage{7, 3}));
  }
  {
    Fixture f;
    f.provider->turns.push_back(turn({callPart("c1", "file_read")}, Stop::kToolUse));
    f.provider->turns.push_back(base::Fail(ToError(ProviderError{"openai", 503, "busy"})));
    auto [res, err] = f.loop.Run(base::Background(), kHello);
    ASSERT_FALSE(err);
    const ProviderError* pe = AsProviderError(err.error());
    ASSERT_NE(pe, nullptr) << "the provider's error comes back unchanged";
    EXPECT_EQ(pe->Status, 503);
    EXPECT_EQ(res.Messages.size(), 2u) << "what was gathered before stays";
  }
  {
    // Cancelled while the model asked for tools: no call runs after it.
    Fixture f;
    auto [ctx, cancel] = base::WithCancel(base::Background());
    f.provider->during = [&](const base::Context&) { cancel(); };
    f.provider->turns.push_back(turn({callPart("c1", "file_read")}, Stop::kToolUse));
    auto [res, err] = f.loop.Run(ctx, kHello);
    ASSERT_FALSE(err);
    EXPECT_TRUE(base::Is(err.error(), base::kErrCanceled));
    EXPECT_TRUE(f.tools->ran.empty());
    EXPECT_FALSE(res.Pending);
    EXPECT_EQ(res.Messages.size(), 1u);
  }
  {
    // A loop without a toolbox answers a call with an error result.
    Fixture f;
    f.loop.Tools = nullptr;
    f.provider->turns.push_back(turn({callPart("c1", "file_read")}, Stop::kToolUse));
    f.provider->turns.push_back(turn({textPart("ok")}, Stop::kEnd));
    auto [res, err] = f.loop.Run(base::Background(), kHello);
    ASSERT_TRUE(err);
    EXPECT_TRUE(f.provider->seen[0].Tools.empty());
    EXPECT_TRUE(res.Messages.at(1).Parts.at(0).IsError);
  }
}

}  // namespace
}  // namespace tavmo::assistant

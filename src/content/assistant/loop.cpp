#include "content/assistant/loop.h"

#include <utility>

namespace tavmo::assistant {

namespace {

Part notRunResult(const ToolCall& call, std::string_view text) {
  Part p;
  p.Kind = PartKind::kToolResult;
  p.CallID = call.ID;
  p.Tool = call.Name;
  p.Text = std::string(text);
  p.IsError = true;
  return p;
}

// Gives every call of b that has no result yet the NOT_RUN text.
void closeUnrun(Batch& b, std::string_view text) {
  for (size_t i = b.Results.size(); i < b.Calls.size(); ++i) b.Results.push_back(notRunResult(b.Calls[i], text));
}

// What the run does with a call when no toolbox was given.
constexpr std::string_view kNoTools = "UNKNOWN_TOOL: no tools are available in this conversation.";

}  // namespace

std::pair<RunResult, base::Status> Loop::Run(const base::Context& ctx, const std::vector<Message>& history,
                                             std::optional<Batch> pending) const {
  std::vector<Message> work = history;
  RunResult res;
  res.Model = Model;
  int rounds = 0;

  auto append = [&](Message m) {
    work.push_back(m);
    if (OnMessage) OnMessage(m);
    res.Messages.push_back(std::move(m));
  };
  auto appendResults = [&](const Batch& b) { append(Message{Role::kUser, b.Results}); };
  auto end = [&](Stop s) { res.Stop = s; return std::pair<RunResult, base::Status>(std::move(res), base::Ok()); };
  auto fail = [&](base::Error e) { return std::pair<RunResult, base::Status>(std::move(res), base::Fail(std::move(e))); };

  const TextSink sink = OnText ? TextSink(OnText) : TextSink([](std::string_view) {});
  if (!Provider) return fail(base::Error("assistant: the loop has no provider"));

  for (;;) {
    if (pending) {
      Batch& b = *pending;
      if (rounds >= MaxRounds) {
        closeUnrun(b, kNotRunRounds);
        appendResults(b);
        return end(Stop::kRounds);
      }
      for (size_t i = b.Results.size(); i < b.Calls.size(); ++i) {
        if (ctx.Done()) return fail(ctx.Err().error());
        const ToolCall& call = b.Calls[i];
        ToolOutcome out = Tools ? Tools->Run(ctx, call) : ToolOutcome{std::string(kNoTools), true, false};
        if (out.Pending) {
          res.Pending = std::move(b);
          return end(Stop::kPending);
        }
        Part r;
        r.Kind = PartKind::kToolResult;
        r.CallID = call.ID;
        r.Tool = call.Name;
        r.Text = std::move(out.Text);
        r.IsError = out.IsError;
        b.Results.push_back(std::move(r));
      }
      appendResults(b);
      ++rounds;
      pending.reset();
    }

    if (ctx.Done()) return fail(ctx.Err().error());
    Request req;
    req.Model = Model;
    req.System = System;
    req.Messages = work;
    if (Tools) req.Tools = Tools->Defs();
    req.MaxTokens = MaxTokens;
    auto turn = Provider->Chat(ctx, req, sink);
    if (!turn) return fail(turn.error());

    res.Usage = res.Usage.Add(turn->Usage);
    if (!turn->Model.empty()) res.Model = turn->Model;
    if (turn->Stop == Stop::kRefusal) {
      res.RefusalCategory = turn->RefusalCategory;
      return end(Stop::kRefusal);
    }

    Message said{Role::kAssistant, std::move(turn->Parts)};
    std::vector<ToolCall> calls = said.ToolCalls();
    if (!said.Parts.empty()) append(std::move(said));

    if (calls.empty()) {
      switch (turn->Stop) {
        case Stop::kEnd:
        case Stop::kToolUse:
          return end(Stop::kEnd);
        case Stop::kMaxTokens:
          return end(Stop::kMaxTokens);
        default:
          return end(Stop::kOther);
      }
    }

    Batch b;
    b.Calls = std::move(calls);
    if (turn->Stop == Stop::kMaxTokens) {
      closeUnrun(b, kNotRunLength);
      appendResults(b);
      return end(Stop::kMaxTokens);
    }
    if (Budget >= 1 && res.Usage.Total() >= Budget) {
      closeUnrun(b, kNotRunBudget);
      appendResults(b);
      return end(Stop::kBudget);
    }
    pending = std::move(b);
  }
}

}  // namespace tavmo::assistant

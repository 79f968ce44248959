// The provider of kind "ollama": the local chat API whose streamed answer is
// one JSON object a line. The history becomes chat messages with tool
// calls; the lines become one turn; no API key is ever sent.
#include <algorithm>
#include <atomic>
#include <map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "content/assistant/settings.h"
#include "content/assistant/stream.h"
#include "content/assistant/wire.h"
#include "lib/json/json.h"

namespace tavmo::assistant {

namespace {

// Numbers the tool calls of every answer of this kind for the life of the
// process, so that call ids stay unique across concurrent conversations.
std::atomic<int64_t> ndjsonCalls{0};

struct olCall {
  std::string name;
  std::string args;  // the arguments' JSON text
};

class ndjsonChat final : public Provider {
 public:
  ndjsonChat(std::shared_ptr<const transport> t, std::string base) : t_(std::move(t)), base_(std::move(base)) {}

  assistant::Kind Kind() const override { return std::string(kKindNDJSON); }

  base::Result<std::vector<std::string>> Models(const base::Context& ctx) override {
    nlohmann::json doc;
    TRY(t_->getJSON(ctx, kKindNDJSON, base_ + "/api/tags", nullptr, doc));
    return sortedNames(doc, "models", "name");
  }

  base::Result<Turn> Chat(const base::Context& ctx, const Request& req, const TextSink& sink) override {
    auto answer = TRY(t_->doRequest(ctx, kKindNDJSON, postJSON(base_ + "/api/chat", {}, ndjsonChatBody(req))));
    Turn turn;
    turn.Model = req.Model;
    std::string text, finish;
    std::vector<olCall> calls;
    auto st = readLines(answer.body(), [&](std::string_view line) -> base::Status {
      if (base::TrimSpace(line).empty()) return base::Ok();
      auto parsed = json::Parse(line);
      if (!parsed || !parsed->is_object()) {
        return base::Fail(ToError(ProviderError{std::string(kKindNDJSON), 0, "a stream line is not JSON"}));
      }
      const nlohmann::json& chunk = *parsed;
      if (std::string err = strOf(chunk, "error"); !err.empty()) {
        return base::Fail(ToError(ProviderError{std::string(kKindNDJSON), 0, t_->redact(err)}));
      }
      if (std::string model = strOf(chunk, "model"); !model.empty()) turn.Model = model;
      if (const auto* m = objOf(chunk, "message")) {
        if (std::string content = strOf(*m, "content"); !content.empty()) {
          text += content;
          sink(content);
        }
        if (const auto* tcs = listOf(*m, "tool_calls")) {
          for (const auto& tc : *tcs) {
            olCall c;
            if (const auto* f = objOf(tc, "function")) {
              c.name = strOf(*f, "name");
              if (auto a = f->find("arguments"); a != f->end()) {
                c.args = a->is_string() ? a->get<std::string>() : (a->is_null() ? "" : json::Dump(*a));
              }
            }
            calls.push_back(std::move(c));
          }
        }
      }
      if (boolOf(chunk, "done")) {
        finish = strOf(chunk, "done_reason");
        turn.Usage = Usage{intOf(chunk, "prompt_eval_count"), intOf(chunk, "eval_count")};
        return base::Fail(kErrStop);
      }
      return base::Ok();
    });
    TRY(t_->streamError(kKindNDJSON, st));

    if (!text.empty()) turn.Parts.push_back(Part{.Kind = PartKind::kText, .Text = text});
    for (const olCall& c : calls) {
      std::string id = "ollama_" + std::to_string(ndjsonCalls.fetch_add(1) + 1);
      turn.Parts.push_back(Part{.Kind = PartKind::kToolCall, .CallID = id, .Tool = c.name, .Args = ArgsFromText(c.args)});
    }
    if (finish == "length") {
      turn.Stop = Stop::kMaxTokens;
    } else if (!calls.empty()) {
      turn.Stop = Stop::kToolUse;
    } else {
      turn.Stop = Stop::kEnd;
    }
    return turn;
  }

 private:
  std::shared_ptr<const transport> t_;
  std::string base_;
};

}  // namespace

std::string ndjsonChatBody(const Request& req) {
  jsonOut w;
  w.open();
  w.key("model").str(req.Model);
  w.key("messages").openList();
  if (!req.System.empty()) w.open().key("role").str("system").key("content").str(req.System).close();
  std::map<std::string, std::string> toolOfCall;
  for (const Message& m : req.Messages) {
    if (m.Role == Role::kAssistant) {
      w.open().key("role").str("assistant").key("content").str(m.Text());
      std::vector<ToolCall> calls = m.ToolCalls();
      if (!calls.empty()) {
        w.key("tool_calls").openList();
        for (const ToolCall& c : calls) {
          w.open().key("function").open().key("name").str(c.Name).key("arguments").object(c.Args).close().close();
          toolOfCall[c.ID] = c.Name;
        }
        w.closeList();
      }
      w.close();
      continue;
    }
    for (const Part& p : m.Parts) {
      if (p.Kind != PartKind::kToolResult) continue;
      std::string tool = p.Tool;
      if (tool.empty()) {
        if (auto it = toolOfCall.find(p.CallID); it != toolOfCall.end()) tool = it->second;
      }
      w.open().key("role").str("tool").key("content").str(p.Text);
      if (!tool.empty()) w.key("tool_name").str(tool);
      w.close();
    }
    if (std::string content = m.Text(); !content.empty()) {
      w.open().key("role").str("user").key("content").str(content).close();
    }
  }
  w.closeList();
  if (!req.Tools.empty()) functionTools(w.key("tools"), req.Tools);
  w.key("stream").boolean(true);
  if (req.MaxTokens > 0) w.key("options").open().key("num_predict").num(req.MaxTokens).close();
  w.close();
  return w.take();
}

std::shared_ptr<Provider> NewNDJSONProvider(std::shared_ptr<const transport> t, std::string base) {
  return std::make_shared<ndjsonChat>(std::move(t), std::move(base));
}

}  // namespace tavmo::assistant

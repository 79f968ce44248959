// The provider of kind "openai": chat completions with server-sent events,
// at the public endpoint or at any server that offers the same API. The
// history becomes chat messages with function tool calls; the streamed
// chunks become one turn.
#include <algorithm>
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

// One tool call as its chunks arrive.
struct oaPending {
  std::string id;
  std::string name;
  std::string args;
};

class chatCompletions final : public Provider {
 public:
  chatCompletions(std::shared_ptr<const transport> t, std::string base)
      : t_(std::move(t)), base_(std::move(base)), public_(IsPublicEndpoint(kKindChatCompletions, base_)) {}

  assistant::Kind Kind() const override { return std::string(kKindChatCompletions); }

  base::Result<std::vector<std::string>> Models(const base::Context& ctx) override {
    http::Headers h;
    if (!t_->key().empty()) h.Set("Authorization", "Bearer " + std::string(t_->key()));
    nlohmann::json doc;
    TRY(t_->getJSON(ctx, kKindChatCompletions, base_ + "/models", &h, doc));
    return sortedNames(doc, "data", "id");
  }

  base::Result<Turn> Chat(const base::Context& ctx, const Request& req, const TextSink& sink) override {
    http::Headers h;
    h.Set("Accept", "text/event-stream");
    if (!t_->key().empty()) h.Set("Authorization", "Bearer " + std::string(t_->key()));
    auto answer = TRY(t_->doRequest(ctx, kKindChatCompletions,
                                    postJSON(base_ + "/chat/completions", h, chatCompletionsBody(req, public_))));

    Turn turn;
    turn.Model = req.Model;
    std::string text, refusal, finish;
    std::map<int64_t, oaPending> calls;
    auto st = readSSE(answer.body(), [&](std::string_view, std::string_view data) -> base::Status {
      if (base::TrimSpace(data) == "[DONE]") return base::Fail(kErrStop);
      auto parsed = json::Parse(data);
      if (!parsed) {
        return base::Fail(ToError(ProviderError{std::string(kKindChatCompletions), 0, "a stream chunk is not JSON"}));
      }
      const nlohmann::json& chunk = *parsed;
      if (!chunk.is_object()) return base::Ok();
      if (auto e = chunk.find("error"); e != chunk.end() && !e->is_null()) {
        std::string words = errorWords(json::Dump(nlohmann::json{{"error", *e}}));
        return base::Fail(ToError(ProviderError{std::string(kKindChatCompletions), 0, t_->redact(words)}));
      }
      if (std::string model = strOf(chunk, "model"); !model.empty()) turn.Model = model;
      if (const auto* u = objOf(chunk, "usage")) {
        turn.Usage = Usage{intOf(*u, "prompt_tokens"), intOf(*u, "completion_tokens")};
      }
      if (const auto* choices = listOf(chunk, "choices")) {
        for (const auto& c : *choices) {
          if (const auto* d = objOf(c, "delta")) {
            if (std::string content = strOf(*d, "content"); !content.empty()) {
              text += content;
              sink(content);
            }
            refusal += strOf(*d, "refusal");
            if (const auto* tcs = listOf(*d, "tool_calls")) {
              for (const auto& tc : *tcs) {
                oaPending& p = calls[intOf(tc, "index")];
                if (std::string id = strOf(tc, "id"); !id.empty()) p.id = id;
                if (const auto* f = objOf(tc, "function")) {
                  p.name += strOf(*f, "name");
                  p.args += strOf(*f, "arguments");
                }
              }
            }
          }
          if (std::string f = strOf(c, "finish_reason"); !f.empty()) finish = f;
        }
      }
      return base::Ok();
    });
    TRY(t_->streamError(kKindChatCompletions, st));

    if (!text.empty()) turn.Parts.push_back(Part{.Kind = PartKind::kText, .Text = text});
    size_t pos = 0;
    for (const auto& [index, c] : calls) {
      std::string id = c.id.empty() ? "call_" + std::to_string(pos) : c.id;
      turn.Parts.push_back(Part{.Kind = PartKind::kToolCall, .CallID = id, .Tool = c.name, .Args = ArgsFromText(c.args)});
      ++pos;
    }
    if (!refusal.empty() || finish == "content_filter") {
      turn.Stop = Stop::kRefusal;
      turn.RefusalCategory = "content_filter";
    } else if (finish == "length") {
      turn.Stop = Stop::kMaxTokens;
    } else if (!calls.empty()) {
      turn.Stop = Stop::kToolUse;
    } else if (finish == "stop" || finish.empty()) {
      turn.Stop = Stop::kEnd;
    } else {
      turn.Stop = Stop::kOther;
    }
    return turn;
  }

 private:
  std::shared_ptr<const transport> t_;
  std::string base_;
  bool public_;
};

}  // namespace

std::string chatCompletionsBody(const Request& req, bool isPublic) {
  jsonOut w;
  w.open();
  w.key("model").str(req.Model);
  w.key("messages").openList();
  if (!req.System.empty()) w.open().key("role").str("system").key("content").str(req.System).close();
  for (const Message& m : req.Messages) {
    if (m.Role == Role::kAssistant) {
      std::string content = m.Text();
      std::vector<ToolCall> calls = m.ToolCalls();
      w.open().key("role").str("assistant").key("content");
      if (!content.empty()) {
        w.str(content);
      } else if (calls.empty()) {
        w.str("");
      } else {
        w.null();
      }
      if (!calls.empty()) {
        w.key("tool_calls").openList();
        for (const ToolCall& c : calls) {
          std::string args = ArgsText(c.Args);
          if (base::TrimSpace(args).empty()) args = "{}";
          w.open().key("id").str(c.ID).key("type").str("function");
          w.key("function").open().key("name").str(c.Name).key("arguments").str(args).close();
          w.close();
        }
        w.closeList();
      }
      w.close();
      continue;
    }
    for (const Part& p : m.Parts) {
      if (p.Kind != PartKind::kToolResult) continue;
      w.open().key("role").str("tool").key("content").str(p.Text);
      if (!p.CallID.empty()) w.key("tool_call_id").str(p.CallID);
      w.close();
    }
    if (std::string content = m.Text(); !content.empty()) {
      w.open().key("role").str("user").key("content").str(content).close();
    }
  }
  w.closeList();
  if (!req.Tools.empty()) functionTools(w.key("tools"), req.Tools);
  w.key("stream").boolean(true);
  w.key("stream_options").open().key("include_usage").boolean(true).close();
  if (req.MaxTokens != 0) w.key(isPublic ? "max_completion_tokens" : "max_tokens").num(req.MaxTokens);
  w.close();
  return w.take();
}

std::shared_ptr<Provider> NewChatCompletionsProvider(std::shared_ptr<const transport> t, std::string base) {
  return std::make_shared<chatCompletions>(std::move(t), std::move(base));
}

}  // namespace tavmo::assistant

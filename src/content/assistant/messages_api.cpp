// The provider of kind "anthropic": the Messages API with server-sent
// events. The history becomes Messages requests with tool-use and
// tool-result blocks; the streamed events become one turn; the model's
// thinking blocks are kept as opaque parts and replayed on the next
// request, or left out once when the service refuses their signatures.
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

constexpr std::string_view kMessagesVersion = "2023-06-01";
constexpr std::string_view kMessagesFallbackBeta = "server-side-fallback-2026-07-01";

// One content block as it streams in.
struct anBlock {
  std::string type;
  std::string text;  // text, or thinking
  std::string signature;
  std::string id;
  std::string name;
  std::string input;  // the tool's arguments as JSON text
  std::string raw;    // the "content_block" object of its start event, as received
};

Stop messagesStop(std::string_view reason) {
  if (reason == "end_turn" || reason == "stop_sequence") return Stop::kEnd;
  if (reason == "tool_use") return Stop::kToolUse;
  if (reason == "max_tokens" || reason == "model_context_window_exceeded") return Stop::kMaxTokens;
  if (reason == "refusal") return Stop::kRefusal;
  return Stop::kOther;
}

bool signatureRefused(const base::Error& err) {
  const ProviderError* pe = AsProviderError(err);
  if (pe == nullptr || pe->Status != 400) return false;
  std::string m = base::ToLower(pe->Message);
  return base::Contains(m, "signature") && base::Contains(m, "thinking");
}

bool hasOwnOpaque(const std::vector<Message>& history) {
  for (const Message& m : history) {
    for (const Part& p : m.Parts) {
      if (p.Kind == PartKind::kOpaque && p.Provider == kKindMessages) return true;
    }
  }
  return false;
}

class messagesAPI final : public Provider {
 public:
  messagesAPI(std::shared_ptr<const transport> t, std::string base)
      : t_(std::move(t)), base_(std::move(base)), public_(IsPublicEndpoint(kKindMessages, base_)) {}

  assistant::Kind Kind() const override { return std::string(kKindMessages); }

  base::Result<Turn> Chat(const base::Context& ctx, const Request& req, const TextSink& sink) override {
    auto first = attempt(ctx, req, sink, true);
    if (first || !hasOwnOpaque(req.Messages) || !signatureRefused(first.error())) return first;
    return attempt(ctx, req, sink, false);
  }

  base::Result<std::vector<std::string>> Models(const base::Context& ctx) override {
    http::Headers h = headers("");
    h.Del("Accept");
    nlohmann::json doc;
    TRY(t_->getJSON(ctx, kKindMessages, base_ + "/v1/models?limit=100", &h, doc));
    return sortedNames(doc, "data", "id");
  }

 private:
  http::Headers headers(std::string_view model) const {
    http::Headers h;
    h.Set("anthropic-version", kMessagesVersion);
    h.Set("Accept", "text/event-stream");
    h.Set("x-api-key", t_->key());
    if (public_ && HasServerFallback(model)) h.Set("anthropic-beta", kMessagesFallbackBeta);
    return h;
  }

  base::Result<Turn> attempt(const base::Context& ctx, const Request& req, const TextSink& sink,
                             bool replayThinking) const {
    auto answer = TRY(t_->doRequest(
        ctx, kKindMessages,
        postJSON(base_ + "/v1/messages", headers(req.Model), messagesBody(req, public_, replayThinking))));
    Turn turn;
    turn.Model = req.Model;
    std::vector<anBlock> blocks;        // in start order
    std::map<int64_t, size_t> byIndex;  // stream index -> position in blocks
    int64_t keepFrom = -1;
    std::string stopReason;

    auto st = readSSE(answer.body(), [&](std::string_view, std::string_view data) -> base::Status {
      auto parsed = json::Parse(data);
      if (!parsed) return base::Fail(ToError(ProviderError{std::string(kKindMessages), 0, "a stream event is not JSON"}));
      const nlohmann::json& ev = *parsed;
      std::string type = strOf(ev, "type");
      if (type == "error") {
        std::string msg;
        if (const auto* e = objOf(ev, "error")) msg = strOf(*e, "message");
        if (msg.empty()) msg = "the stream reported an error";
        return base::Fail(ToError(ProviderError{std::string(kKindMessages), 0, t_->redact(msg)}));
      }
      if (type == "message_start") {
        if (const auto* m = objOf(ev, "message")) {
          if (std::string model = strOf(*m, "model"); !model.empty()) turn.Model = model;
          if (const auto* u = objOf(*m, "usage")) {
            turn.Usage.InputTokens = intOf(*u, "input_tokens") + intOf(*u, "cache_creation_input_tokens") +
                                     intOf(*u, "cache_read_input_tokens");
          }
        }
      } else if (type == "content_block_start") {
        anBlock b;
        if (const auto* cb = objOf(ev, "content_block")) {
          b.type = strOf(*cb, "type");
          b.text = strOf(*cb, "text") + strOf(*cb, "thinking");
          b.signature = strOf(*cb, "signature");
          b.id = strOf(*cb, "id");
          b.name = strOf(*cb, "name");
          if (auto raw = rawMember(data, "content_block")) b.raw = std::string(*raw);
          if (std::string text = strOf(*cb, "text"); !text.empty()) sink(text);
        }
        if (b.type == "fallback") keepFrom = static_cast<int64_t>(blocks.size());
        byIndex[intOf(ev, "index")] = blocks.size();
        blocks.push_back(std::move(b));
      } else if (type == "content_block_delta") {
        auto it = byIndex.find(intOf(ev, "index"));
        const auto* d = objOf(ev, "delta");
        if (it == byIndex.end() || d == nullptr) return base::Ok();
        anBlock& b = blocks[it->second];
        std::string dtype = strOf(*d, "type");
        if (dtype == "text_delta") {
          std::string text = strOf(*d, "text");
          b.text += text;
          if (!text.empty()) sink(text);
        } else if (dtype == "thinking_delta") {
          b.text += strOf(*d, "thinking");
        } else if (dtype == "signature_delta") {
          b.signature += strOf(*d, "signature");
        } else if (dtype == "input_json_delta") {
          b.input += strOf(*d, "partial_json");
        }
      } else if (type == "message_delta") {
        if (const auto* d = objOf(ev, "delta")) {
          if (std::string r = strOf(*d, "stop_reason"); !r.empty()) stopReason = r;
          if (const auto* sd = objOf(*d, "stop_details")) turn.RefusalCategory = strOf(*sd, "category");
        }
        if (const auto* u = objOf(ev, "usage")) turn.Usage.OutputTokens = intOf(*u, "output_tokens");
      } else if (type == "message_stop") {
        return base::Fail(kErrStop);
      }
      return base::Ok();
    });
    TRY(t_->streamError(kKindMessages, st));

    for (size_t pos = 0; pos < blocks.size(); ++pos) {
      const anBlock& b = blocks[pos];
      const bool kept = static_cast<int64_t>(pos) >= keepFrom;
      if (b.type == "text") {
        if (!b.text.empty()) turn.Parts.push_back(Part{.Kind = PartKind::kText, .Text = b.text});
      } else if (b.type == "thinking" && kept) {
        jsonOut raw;
        raw.open().key("type").str("thinking").key("thinking").str(b.text).key("signature").str(b.signature).close();
        turn.Parts.push_back(Part{.Kind = PartKind::kOpaque, .Provider = std::string(kKindMessages), .Raw = raw.take()});
      } else if (b.type == "redacted_thinking" && kept) {
        turn.Parts.push_back(Part{.Kind = PartKind::kOpaque, .Provider = std::string(kKindMessages), .Raw = b.raw});
      } else if (b.type == "tool_use" && kept) {
        turn.Parts.push_back(
            Part{.Kind = PartKind::kToolCall, .CallID = b.id, .Tool = b.name, .Args = ArgsFromText(b.input)});
      }
    }
    turn.Stop = messagesStop(stopReason);
    return turn;
  }

  std::shared_ptr<const transport> t_;
  std::string base_;
  bool public_;
};

// One message of the request, or nothing when it yields no block.
void messagesBlocksOf(jsonOut& w, const Message& m, bool replayThinking) {
  jsonOut blocks;
  size_t n = 0;
  auto block = [&]() -> jsonOut& {
    ++n;
    return blocks;
  };
  blocks.openList();
  if (m.Role == Role::kAssistant) {
    for (const Part& p : m.Parts) {
      if (p.Kind == PartKind::kText && !p.Text.empty()) {
        block().open().key("type").str("text").key("text").str(p.Text).close();
      } else if (p.Kind == PartKind::kOpaque && replayThinking && p.Provider == kKindMessages && !p.Raw.empty()) {
        block().raw(p.Raw);
      } else if (p.Kind == PartKind::kToolCall) {
        block().open().key("type").str("tool_use").key("id").str(p.CallID).key("name").str(p.Tool);
        blocks.key("input").object(p.Args).close();
      }
    }
  } else {
    for (const Part& p : m.Parts) {
      if (p.Kind != PartKind::kToolResult) continue;
      block().open().key("type").str("tool_result").key("tool_use_id").str(p.CallID).key("content").str(p.Text);
      if (p.IsError) blocks.key("is_error").boolean(true);
      blocks.close();
    }
    for (const Part& p : m.Parts) {
      if (p.Kind == PartKind::kText && !p.Text.empty()) {
        block().open().key("type").str("text").key("text").str(p.Text).close();
      }
    }
  }
  blocks.closeList();
  if (n == 0) return;
  w.open();
  w.key("role").str(m.Role == Role::kAssistant ? "assistant" : "user");
  w.key("content").raw(blocks.take());
  w.close();
}

}  // namespace

std::string messagesBody(const Request& req, bool isPublic, bool replayThinking) {
  jsonOut w;
  w.open();
  w.key("model").str(req.Model);
  w.key("max_tokens").num(req.MaxTokens);
  if (!req.System.empty()) w.key("system").str(req.System);
  w.key("messages").openList();
  for (const Message& m : req.Messages) messagesBlocksOf(w, m, replayThinking);
  w.closeList();
  if (!req.Tools.empty()) {
    w.key("tools").openList();
    for (const ToolDef& d : req.Tools) {
      w.open();
      w.key("name").str(d.Name);
      if (!d.Description.empty()) w.key("description").str(d.Description);
      w.key("input_schema").object(d.Schema.empty() ? std::string_view(R"({"type":"object"})") : d.Schema);
      if (isPublic) w.key("eager_input_streaming").boolean(true);
      w.close();
    }
    w.closeList();
  }
  w.key("stream").boolean(true);
  if (isPublic) {
    w.key("cache_control").open().key("type").str("ephemeral").close();
    if (HasServerFallback(req.Model)) w.key("fallbacks").str("default");
  }
  w.close();
  return w.take();
}

std::shared_ptr<Provider> NewMessagesProvider(std::shared_ptr<const transport> t, std::string base) {
  return std::make_shared<messagesAPI>(std::move(t), std::move(base));
}

}  // namespace tavmo::assistant

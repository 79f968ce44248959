// The assistant's three provider dialects against the project's test model
// provider (scripts/llm-peer-private.sh): what each sends for a history
// (compared with what the peer logged), how each stream becomes a turn,
// model lists, errors inside streams, the Messages API's one retry without
// thinking blocks, and HTTPS to a provider under a private CA named by
// TAVMO_ASSISTANT_CA_FILE.
//
// test-peer: llm
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "content/assistant/settings.h"
#include "content/assistant/transport.h"
#include "edge/config/config.h"
#include "lib/crypto/hash.h"
#include "support/llm_peer.h"

namespace tavmo::assistant {
namespace {

using nlohmann::json;
constexpr std::string_view kProviderKey = "sk-provider-key-77";

std::string hashed(std::string_view s) { return "sha256:" + crypto::Sha256Hex(s); }

Part text(std::string t) { return Part{.Kind = PartKind::kText, .Text = std::move(t)}; }
Part call(std::string id, std::string tool, std::string args) {
  return Part{.Kind = PartKind::kToolCall, .CallID = std::move(id), .Tool = std::move(tool), .Args = std::move(args)};
}
Part result(std::string id, std::string tool, std::string t, bool isError = false) {
  return Part{.Kind = PartKind::kToolResult, .Text = std::move(t), .CallID = std::move(id), .Tool = std::move(tool),
              .IsError = isError};
}
Part opaque(std::string provider, std::string raw) {
  return Part{.Kind = PartKind::kOpaque, .Provider = std::move(provider), .Raw = std::move(raw)};
}

// The raw thinking block kept from an earlier turn, spaced as it came.
const std::string kThinkingRaw = R"({"type":"thinking", "thinking":"earlier","signature":"c2ln"})";

// One history with every kind of part.
Request historyRequest() {
  Request r;
  r.Model = "m-asked";
  r.System = "You help with files.";
  r.MaxTokens = 1234;
  r.Messages = {
      Message{Role::kUser, {text("List "), text("my files")}},
      Message{Role::kAssistant,
              {text("Sure."), opaque("anthropic", kThinkingRaw), opaque("openai", R"({"id":"rs_1"})"),
               call("c0", "file_list", R"({"path":"/"})"), call("c1", "file_read", R"("not an object")")}},
      Message{Role::kUser,
              {result("c0", "file_list", "a.txt\nb.txt"), result("c1", "", "NOT_RUN: no.", true), text("go on")}},
      Message{Role::kAssistant, {opaque("openai", R"({"id":"rs_2"})")}},  // nothing for some dialects
  };
  r.Tools = {ToolDef{"file_list", "Lists a folder.", R"({"type":"object","properties":{"path":{"type":"string"}}})"},
             ToolDef{"file_read", "", ""}};
  return r;
}

// A provider of kind at the peer, its text sink's pieces kept.
struct Chatter {
  std::shared_ptr<Provider> p;
  std::vector<std::string> pieces;

  Chatter(const testproc::LlmPeer& peer, std::string kind, std::string_view key = kProviderKey,
          std::shared_ptr<const http::Client> client = nullptr, std::string suffix = "") {
    Settings s;
    s.Provider = std::move(kind);
    s.BaseURL = peer.base() + suffix;
    s.TimeoutSeconds = 20;
    auto made = New(s, key, std::move(client));
    EXPECT_TRUE(made) << made.error().message();
    if (made) p = *made;
  }
  base::Result<Turn> chat(const Request& r) {
    return p->Chat(base::Background(), r, [this](std::string_view t) { pieces.emplace_back(t); });
  }
};

struct AssistantProvidersPeerName {
  static constexpr const char* kName = "providers";
};
class AssistantProvidersPeer : public testproc::LlmPeerSuite<AssistantProvidersPeerName> {};

TEST_F(AssistantProvidersPeer, MessagesDialectTurnAndRequest) {
  auto& peer = *peer_;
  peer.Play(json::array({{{"turn",
                           {{"model", "m-served"},
                            {"blocks", json::array({{{"thinking", {"I ", "think"}}, {"signature", {"ab", "cd"}}},
                                                    {{"text", {"Hel", "lo"}}},
                                                    {{"tool", "file_read"},
                                                     {"id", "toolu_1"},
                                                     {"args", {"{\"pa", "th\":\"/a", " b\"}"}}}})},
                            {"stop", "tool_use"},
                            {"usage", {{"input", 10}, {"cache_creation", 4}, {"cache_read", 6}, {"output", 9}}}}}}}));
  Chatter c(peer, "anthropic");
  auto t = c.chat(historyRequest());
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(c.pieces, (std::vector<std::string>{"Hel", "lo"}));
  EXPECT_EQ(t->Stop, Stop::kToolUse);
  EXPECT_EQ(t->Model, "m-served");
  EXPECT_EQ(t->Usage, (Usage{20, 9}));
  ASSERT_EQ(t->Parts.size(), 3u);
  EXPECT_EQ(t->Parts[0].Kind, PartKind::kOpaque);
  EXPECT_EQ(t->Parts[0].Provider, "anthropic");
  EXPECT_EQ(json::parse(t->Parts[0].Raw), json({{"type", "thinking"}, {"thinking", "I think"}, {"signature", "abcd"}}));
  EXPECT_EQ(t->Parts[1], text("Hello"));
  EXPECT_EQ(t->Parts[2], call("toolu_1", "file_read", R"({"path":"/a b"})"));

  auto sent = peer.Requests();
  ASSERT_EQ(sent.size(), 1u);
  const json& r = sent[0];
  EXPECT_EQ(r["method"], "POST");
  EXPECT_EQ(r["path"], "/v1/messages");
  EXPECT_EQ(r["headers"]["x-api-key"], hashed(kProviderKey));
  EXPECT_EQ(r["headers"]["anthropic-version"], "2023-06-01");
  EXPECT_EQ(r["headers"]["accept"], "text/event-stream");
  EXPECT_EQ(r["headers"]["content-type"], "application/json");
  EXPECT_FALSE(r["headers"].contains("anthropic-beta"));
  const json& b = r["body"];
  EXPECT_EQ(b["stream"], true);
  EXPECT_EQ(b["model"], "m-asked");
  EXPECT_EQ(b["max_tokens"], 1234);
  EXPECT_EQ(b["system"], "You help with files.");
  EXPECT_FALSE(b.contains("cache_control")) << "the host is not the public one";
  EXPECT_FALSE(b.contains("fallbacks"));
  EXPECT_EQ(b["tools"], json::parse(R"([
    {"name":"file_list","description":"Lists a folder.","input_schema":{"type":"object","properties":{"path":{"type":"string"}}}},
    {"name":"file_read","input_schema":{"type":"object"}}])"));
  EXPECT_EQ(b["messages"], json::parse(R"([
    {"role":"user","content":[{"type":"text","text":"List "},{"type":"text","text":"my files"}]},
    {"role":"assistant","content":[
      {"type":"text","text":"Sure."},
      {"type":"thinking","thinking":"earlier","signature":"c2ln"},
      {"type":"tool_use","id":"c0","name":"file_list","input":{"path":"/"}},
      {"type":"tool_use","id":"c1","name":"file_read","input":{}}]},
    {"role":"user","content":[
      {"type":"tool_result","tool_use_id":"c0","content":"a.txt\nb.txt"},
      {"type":"tool_result","tool_use_id":"c1","content":"NOT_RUN: no.","is_error":true},
      {"type":"text","text":"go on"}]}])"));
  EXPECT_TRUE(base::Contains(r["body_text"].get<std::string>(), kThinkingRaw)) << "the stored block goes out byte for byte";
}

TEST_F(AssistantProvidersPeer, MessagesDialectBlocksStopsAndErrors) {
  auto& peer = *peer_;
  // Blocks before a server-side fallback: the text shown stays, the rest goes.
  json before = json::array({{{"text", {"Before "}}},
                             {{"thinking", {"x"}}, {"signature", {"s"}}},
                             {{"tool", "file_delete"}, {"id", "t_early"}, {"args", {"{}"}}},
                             {{"fallback", true}},
                             {{"redacted_thinking", "EqQB2m"}},
                             {{"text", {"after"}}},
                             {{"tool", "file_list"}, {"id", "t_late"}}});
  peer.Play(json::array({{{"turn", {{"blocks", before}, {"stop", "tool_use"}}}}}));
  Chatter c(peer, "anthropic");
  Request r;
  r.Model = "m";
  r.Messages = {Message{Role::kUser, {text("hi")}}};
  auto t = c.chat(r);
  ASSERT_TRUE(t) << t.error().message();
  ASSERT_EQ(t->Parts.size(), 4u);
  EXPECT_EQ(t->Parts[0], text("Before "));
  EXPECT_EQ(t->Parts[1].Raw, R"({"type":"redacted_thinking","data":"EqQB2m"})") << "kept exactly as received";
  EXPECT_EQ(t->Parts[2], text("after"));
  EXPECT_EQ(t->Parts[3], call("t_late", "file_list", "{}")) << "no input deltas: {}";
  EXPECT_EQ(t->Model, "peer-model");

  struct Case {
    json turn;
    Stop stop;
    std::string category;
  } cases[] = {
      {{{"blocks", json::array({{{"text", {"long"}}}})}, {"stop", "model_context_window_exceeded"}}, Stop::kMaxTokens, ""},
      {{{"blocks", json::array({{{"text", {"x"}}}})}, {"stop", "max_tokens"}}, Stop::kMaxTokens, ""},
      {{{"blocks", json::array({{{"text", {"x"}}}})}, {"stop", "stop_sequence"}}, Stop::kEnd, ""},
      {{{"blocks", json::array({{{"text", {"x"}}}})}, {"stop", "pause_turn"}}, Stop::kOther, ""},
      {{{"blocks", json::array()}, {"stop", "refusal"}, {"stop_details", {{"category", "cyber"}}}}, Stop::kRefusal, "cyber"},
      {{{"blocks", json::array({{{"text", {"cut"}}}})}, {"stop", "end_turn"}, {"no_end", true}}, Stop::kEnd, ""},
  };
  for (const auto& k : cases) {
    peer.Play(json::array({{{"turn", k.turn}}}));
    Chatter ck(peer, "anthropic");
    auto tk = ck.chat(r);
    ASSERT_TRUE(tk) << k.turn.dump() << ": " << tk.error().message();
    EXPECT_EQ(tk->Stop, k.stop) << k.turn.dump();
    EXPECT_EQ(tk->RefusalCategory, k.category) << k.turn.dump();
  }

  // An error inside the stream, the key in it blanked.
  peer.Play(json::array({{{"turn", {{"blocks", json::array({{{"text", {"a", "b"}}}})},
                                    {"error", "Overloaded for sk-provider-key-77"},
                                    {"error_at", 4}}}}}));
  Chatter ce(peer, "anthropic");
  auto te = ce.chat(r);
  ASSERT_FALSE(te);
  EXPECT_EQ(te.error().message(), "anthropic: Overloaded for ***");
  EXPECT_EQ(AsProviderError(te.error())->Status, 0);
  EXPECT_EQ(ce.pieces, std::vector<std::string>{"a"});

  // Model lists: sorted, empty ids left out; the version header sent.
  peer.Play(json::array({{{"models", {"m-b", "", "m-a"}}}}));
  auto models = c.p->Models(base::Background());
  ASSERT_TRUE(models) << models.error().message();
  EXPECT_EQ(*models, (std::vector<std::string>{"m-a", "m-b"}));
  auto sent = peer.Requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["path"], "/v1/models");
  EXPECT_EQ(sent[0]["query"], "limit=100");
  EXPECT_EQ(sent[0]["headers"]["x-api-key"], hashed(kProviderKey));
  EXPECT_NE(sent[0]["headers"].value("accept", ""), "text/event-stream");
}

TEST_F(AssistantProvidersPeer, MessagesDialectRetriesOnceWithoutThinking) {
  auto& peer = *peer_;
  json refused = {{"status", 400},
                  {"json",
                   {{"type", "error"},
                    {"error",
                     {{"type", "invalid_request_error"},
                      {"message", "messages.1.content.1: Invalid `signature` in `thinking` block"}}}}}};
  json ok = {{"turn", {{"blocks", json::array({{{"text", {"fine"}}}})}, {"stop", "end_turn"}}}};
  peer.Play(json::array({refused, ok}));
  Chatter c(peer, "anthropic");
  auto t = c.chat(historyRequest());
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->Parts.at(0), text("fine"));
  auto sent = peer.Requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(base::Contains(sent[0]["body_text"].get<std::string>(), R"("type":"thinking")"));
  EXPECT_FALSE(base::Contains(sent[1]["body_text"].get<std::string>(), R"("type":"thinking")"));
  EXPECT_EQ(sent[1]["body"]["messages"][1]["content"].size(), 3u);

  // A history whose opaque parts all come from another provider is not retried.
  peer.Play(json::array({refused, ok}));
  Request other = historyRequest();
  other.Messages[1].Parts.erase(other.Messages[1].Parts.begin() + 1);
  auto t2 = c.chat(other);
  ASSERT_FALSE(t2);
  EXPECT_EQ(AsProviderError(t2.error())->Status, 400);
  EXPECT_EQ(peer.Requests().size(), 1u);

  // Another 400 is not retried either.
  peer.Play(json::array({{{"status", 400}, {"json", {{"error", {{"message", "max_tokens: too large"}}}}}}, ok}));
  auto t3 = c.chat(historyRequest());
  ASSERT_FALSE(t3);
  EXPECT_EQ(t3.error().message(), "anthropic answered 400: max_tokens: too large");
  EXPECT_EQ(peer.Requests().size(), 1u);
}

TEST_F(AssistantProvidersPeer, ChatCompletionsDialect) {
  auto& peer = *peer_;
  std::vector<std::string> ten;
  for (int i = 0; i < 10; ++i) ten.push_back(i == 0 ? "{\"n\":" : (i == 9 ? "9}" : ""));
  peer.Play(json::array({{{"turn",
                           {{"model", "gpt-served"},
                            {"blocks", json::array({{{"text", {"Hi", " there"}}},
                                                    {{"tool", "file_list"}, {"id", "call_b"}, {"index", 1},
                                                     {"args", {"{\"path\":", "\"/\"}"}}},
                                                    {{"tool", "file_read"}, {"index", 0}, {"args", ten}}})},
                            {"stop", "tool_calls"},
                            {"usage", {{"input", 30}, {"output", 4}}}}}}}));
  Chatter c(peer, "openai", "");
  auto t = c.chat(historyRequest());
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(c.pieces, (std::vector<std::string>{"Hi", " there"}));
  EXPECT_EQ(t->Model, "gpt-served");
  EXPECT_EQ(t->Usage, (Usage{30, 4}));
  EXPECT_EQ(t->Stop, Stop::kToolUse);
  ASSERT_EQ(t->Parts.size(), 3u);
  EXPECT_EQ(t->Parts[0], text("Hi there"));
  EXPECT_EQ(t->Parts[1], call("call_0", "file_read", R"({"n":9})")) << "index 0 first; no id: call_ and its position";
  EXPECT_EQ(t->Parts[2], call("call_b", "file_list", R"({"path":"/"})"));

  auto sent = peer.Requests();
  ASSERT_EQ(sent.size(), 1u);
  const json& r = sent[0];
  EXPECT_EQ(r["path"], "/chat/completions");
  EXPECT_FALSE(r["headers"].contains("authorization")) << "no key, no Authorization";
  EXPECT_EQ(r["headers"]["accept"], "text/event-stream");
  const json& b = r["body"];
  EXPECT_EQ(b["stream"], true);
  EXPECT_EQ(b["stream_options"], json({{"include_usage", true}}));
  EXPECT_EQ(b["max_tokens"], 1234);
  EXPECT_FALSE(b.contains("max_completion_tokens"));
  EXPECT_EQ(b["tools"], json::parse(R"([
    {"type":"function","function":{"name":"file_list","description":"Lists a folder.","parameters":{"type":"object","properties":{"path":{"type":"string"}}}}},
    {"type":"function","function":{"name":"file_read"}}])"));
  EXPECT_EQ(b["messages"], json::parse(R"([
    {"role":"system","content":"You help with files."},
    {"role":"user","content":"List my files"},
    {"role":"assistant","content":"Sure.","tool_calls":[
      {"id":"c0","type":"function","function":{"name":"file_list","arguments":"{\"path\":\"/\"}"}},
      {"id":"c1","type":"function","function":{"name":"file_read","arguments":"not an object"}}]},
    {"role":"tool","content":"a.txt\nb.txt","tool_call_id":"c0"},
    {"role":"tool","content":"NOT_RUN: no.","tool_call_id":"c1"},
    {"role":"user","content":"go on"},
    {"role":"assistant","content":""}])"));
}

TEST_F(AssistantProvidersPeer, ChatCompletionsStopsErrorsAndModels) {
  auto& peer = *peer_;
  Request r;
  r.Model = "gpt";
  r.Messages = {Message{Role::kUser, {text("hi")}},
                Message{Role::kAssistant, {call("k1", "file_list", "")}},
                Message{Role::kUser, {result("k1", "file_list", "")}}};
  struct Case {
    json turn;
    Stop stop;
    std::string category;
    size_t parts;
  } cases[] = {
      {{{"blocks", json::array({{{"text", {"cut"}}}})}, {"stop", "length"}}, Stop::kMaxTokens, "", 1},
      {{{"blocks", json::array({{{"refusal", {"I can't ", "help"}}}})}, {"stop", "stop"}}, Stop::kRefusal, "content_filter", 0},
      {{{"blocks", json::array({{{"text", {"x"}}}})}, {"stop", "content_filter"}}, Stop::kRefusal, "content_filter", 1},
      {{{"blocks", json::array({{{"text", {"no done"}}}})}, {"stop", "stop"}, {"no_end", true}}, Stop::kEnd, "", 1},
      {{{"blocks", json::array({{{"text", {"?"}}}})}, {"stop", "function_call"}}, Stop::kOther, "", 1},
  };
  for (const auto& k : cases) {
    peer.Play(json::array({{{"turn", k.turn}}}));
    Chatter c(peer, "openai");
    auto t = c.chat(r);
    ASSERT_TRUE(t) << k.turn.dump() << ": " << t.error().message();
    EXPECT_EQ(t->Stop, k.stop) << k.turn.dump();
    EXPECT_EQ(t->RefusalCategory, k.category) << k.turn.dump();
    EXPECT_EQ(t->Parts.size(), k.parts) << k.turn.dump();
    auto sent = peer.Requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["headers"]["authorization"], hashed("Bearer " + std::string(kProviderKey)));
    // A call with blank arguments and an empty result are sent as such.
    EXPECT_EQ(sent[0]["body"]["messages"][1]["content"], nullptr);
    EXPECT_EQ(sent[0]["body"]["messages"][1]["tool_calls"][0]["function"]["arguments"], "{}");
    EXPECT_EQ(sent[0]["body"]["messages"][2], json({{"role", "tool"}, {"content", ""}, {"tool_call_id", "k1"}}));
  }

  peer.Play(json::array({{{"turn", {{"blocks", json::array({{{"text", {"a", "b", "c"}}}})},
                                    {"error", "The server had an error"},
                                    {"error_at", 2}}}}}));
  Chatter ce(peer, "openai");
  auto te = ce.chat(r);
  ASSERT_FALSE(te);
  EXPECT_EQ(te.error().message(), "openai: The server had an error");

  peer.Play(json::array({{{"body", "data: {not json\n\n"}, {"headers", {{"Content-Type", "text/event-stream"}}}}}));
  EXPECT_EQ(ce.chat(r).error().message(), "openai: a stream chunk is not JSON");

  // A compatible server under a path of its own: the models of /v1/models.
  peer.Play(json::array({{{"models", {"qwen", "", "llama"}}}}));
  Chatter cm(peer, "openai", kProviderKey, nullptr, "/v1");
  auto models = cm.p->Models(base::Background());
  ASSERT_TRUE(models) << models.error().message();
  EXPECT_EQ(*models, (std::vector<std::string>{"llama", "qwen"}));
  auto sent = peer.Requests();
  EXPECT_EQ(sent.at(0)["path"], "/v1/models");
  EXPECT_EQ(sent.at(0)["headers"]["authorization"], hashed("Bearer " + std::string(kProviderKey)));
}

TEST_F(AssistantProvidersPeer, NDJSONDialect) {
  auto& peer = *peer_;
  json first = {{"turn",
                 {{"model", "llama-served"},
                  {"blocks", json::array({{{"text", {"Hel", "lo"}}},
                                          {{"tool", "file_read"}, {"arguments", "{\"path\":\"/a\"}"}},
                                          {{"tool", "file_list"}, {"arguments", {{"path", "/"}}}}})},
                  {"stop", "stop"},
                  {"usage", {{"input", 12}, {"output", 3}}}}}};
  json second = {{"turn", {{"blocks", json::array({{{"tool", "file_stat"}, {"arguments", {{"path", "/b"}}}}})},
                           {"no_end", true}}}};
  peer.Play(json::array({first, second}));
  Chatter c(peer, "ollama");
  Request req = historyRequest();
  auto t = c.chat(req);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(c.pieces, (std::vector<std::string>{"Hel", "lo"}));
  EXPECT_EQ(t->Model, "llama-served");
  EXPECT_EQ(t->Usage, (Usage{12, 3}));
  EXPECT_EQ(t->Stop, Stop::kToolUse);
  ASSERT_EQ(t->Parts.size(), 3u);
  EXPECT_EQ(t->Parts[0], text("Hello"));
  EXPECT_EQ(t->Parts[1].Args, R"({"path":"/a"})") << "a JSON string holding an object becomes that object";
  EXPECT_EQ(t->Parts[2].Args, R"({"path":"/"})");

  req.MaxTokens = 0;
  auto t2 = c.chat(req);
  ASSERT_TRUE(t2) << t2.error().message();
  EXPECT_EQ(t2->Stop, Stop::kToolUse) << "no done line: what arrived";
  ASSERT_EQ(t2->Parts.size(), 1u);
  std::vector<std::string> ids = {t->Parts[1].CallID, t->Parts[2].CallID, t2->Parts[0].CallID};
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 3u);
  int64_t n = std::stoll(ids[0].substr(std::string("ollama_").size()));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ids[i], "ollama_" + std::to_string(n + i));

  auto sent = peer.Requests();
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& s : sent) {
    EXPECT_EQ(s["path"], "/api/chat");
    EXPECT_FALSE(s["headers"].contains("x-api-key"));
    EXPECT_FALSE(s["headers"].contains("authorization"));
  }
  EXPECT_EQ(sent[0]["body"]["options"], json({{"num_predict", 1234}}));
  EXPECT_FALSE(sent[1]["body"].contains("options"));
  EXPECT_EQ(sent[0]["body"]["stream"], true);
  EXPECT_EQ(sent[0]["body"]["tools"], json::parse(R"([
    {"type":"function","function":{"name":"file_list","description":"Lists a folder.","parameters":{"type":"object","properties":{"path":{"type":"string"}}}}},
    {"type":"function","function":{"name":"file_read"}}])"));
  EXPECT_EQ(sent[0]["body"]["messages"], json::parse(R"([
    {"role":"system","content":"You help with files."},
    {"role":"user","content":"List my files"},
    {"role":"assistant","content":"Sure.","tool_calls":[
      {"function":{"name":"file_list","arguments":{"path":"/"}}},
      {"function":{"name":"file_read","arguments":{}}}]},
    {"role":"tool","content":"a.txt\nb.txt","tool_name":"file_list"},
    {"role":"tool","content":"NOT_RUN: no.","tool_name":"file_read"},
    {"role":"user","content":"go on"},
    {"role":"assistant","content":""}])"));

  // Stops, errors and model names.
  Request r;
  r.Model = "llama";
  r.Messages = {Message{Role::kUser, {text("hi")}}};
  peer.Play(json::array({{{"turn", {{"blocks", json::array({{{"text", {"cut"}}}})}, {"stop", "length"}}}},
                         {{"turn", {{"blocks", json::array({{{"text", {"a"}}}})}, {"no_end", true}}}},
                         {{"turn", {{"blocks", json::array({{{"text", {"a"}}}})}, {"error", "model 'x' not found"}}}},
                         {{"body", "{\"message\":\n"}},
                         {{"models", {"qwen:7b", "", "llama3:8b"}}}}));
  auto outcome = [&]() -> std::string {
    auto t = c.chat(r);
    return t ? std::string(Name(t->Stop)) : t.error().message();
  };
  EXPECT_EQ(outcome(), "max_tokens");
  EXPECT_EQ(outcome(), "end");
  EXPECT_EQ(outcome(), "ollama: model 'x' not found");
  EXPECT_EQ(outcome(), "ollama: a stream line is not JSON");
  auto models = c.p->Models(base::Background());
  ASSERT_TRUE(models) << models.error().message();
  EXPECT_EQ(*models, (std::vector<std::string>{"llama3:8b", "qwen:7b"}));
  EXPECT_EQ(peer.Requests().back()["path"], "/api/tags");
}

TEST(AssistantProvidersTLS, HTTPSUnderThePeersOwnCA) {
  testproc::LlmPeer peer("providers_tls", true);
  if (!peer.skip().empty()) GTEST_SKIP() << peer.skip();
  json ok = {{"turn", {{"blocks", json::array({{{"text", {"over TLS"}}}})}, {"stop", "end_turn"}}}};
  peer.Play(json::array({ok}));
  Request r;
  r.Model = "m";
  r.Messages = {Message{Role::kUser, {text("hi")}}};

  // Without the CA: the certificate is refused, attempt after attempt as
  // the retry rule says, and nothing reaches the provider.
  Chatter plain(peer, "anthropic", kProviderKey, NewHTTPClient());
  auto bad = plain.chat(r);
  ASSERT_FALSE(bad);
  ASSERT_NE(AsProviderError(bad.error()), nullptr);
  EXPECT_EQ(AsProviderError(bad.error())->Status, 0);
  EXPECT_TRUE(base::Contains(base::ToLower(bad.error().message()), "certificate")) << bad.error().message();
  EXPECT_TRUE(peer.Requests().empty());
  // The peer tells each handshake our client broke off for its unknown CA
  // (the start script's probe of the port is another, plain close): wait
  // for the third, then see that no fourth came.
  auto refusals = [&] {
    std::string out = testproc::ReadText(peer.dir() / "peer.out");
    const std::string mark = "unknown ca";
    size_t n = 0;
    for (size_t at = out.find(mark); at != std::string::npos; at = out.find(mark, at + 1)) ++n;
    return n;
  };
  for (int i = 0; i < 600 && refusals() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(refusals(), 3u) << testproc::ReadText(peer.dir() / "peer.out");

  // With the CA named by the operator's setting.
  config::Sources src = config::ProcessSources();
  std::string ca = peer.ca();
  src.getenv = [ca](std::string_view name) { return name == "TAVMO_ASSISTANT_CA_FILE" ? ca : std::string(); };
  src.home = peer.dir().string();
  auto cfg = config::Load(config::FilePath{"", false}, src);
  ASSERT_TRUE(cfg) << cfg.error().message();
  ASSERT_EQ(cfg->Assistant.CAFile, ca);
  Chatter trusted(peer, "anthropic", kProviderKey, NewHTTPClient(cfg->Assistant.CAFile));
  auto good = trusted.chat(r);
  ASSERT_TRUE(good) << good.error().message();
  EXPECT_EQ(good->Parts.at(0), text("over TLS"));
  auto sent = peer.Requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["headers"]["x-api-key"], hashed(kProviderKey));
}

}  // namespace
}  // namespace tavmo::assistant

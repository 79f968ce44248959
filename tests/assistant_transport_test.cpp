// The assistant's provider transport against the project's test model
// provider (scripts/llm-peer-private.sh): retries and their waits,
// Retry-After in seconds and as a date, error answers in words with the key
// blanked, redirects refused, a frozen peer and a slow stream cut by the
// attempt's time limit, a stream broken mid-way and one whose request is
// cancelled, JSON documents; and no key in any error or log line.
//
// test-peer: llm
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/strings.h"
#include "content/assistant/stream.h"
#include "content/assistant/transport.h"
#include "lib/crypto/hash.h"
#include "lib/http/date.h"
#include "support/llm_peer.h"

namespace tavmo::assistant {
namespace {

using nlohmann::json;
constexpr std::string_view kKey = "sk-test-1234";

// A transport whose waits are recorded instead of slept, and whose log
// lines are kept.
struct Rig {
  base::CapturedLog captured;
  transport t;
  std::vector<base::Duration> waits;

  explicit Rig(std::string_view key = kKey, base::Duration limit = base::seconds(20))
      : t(NewHTTPClient(), key, 2, limit) {
    t.log = captured.TextLogger();
    t.sleep = [this](const base::Context&, base::Duration d) {
      waits.push_back(d);
      return base::Ok();
    };
  }

  base::Result<Answer> post(const testproc::LlmPeer& peer, const base::Context& ctx = base::Background()) {
    http::Headers h;
    h.Set("x-api-key", std::string(kKey));
    return t.doRequest(ctx, "anthropic", postJSON(peer.base() + "/raw/messages", h, std::string(R"({"model":"m"})")));
  }
};

json errorAnswer(int status, std::string message, json headers = json::object()) {
  return {{"status", status}, {"headers", headers}, {"json", {{"error", {{"message", message}}}}}};
}

std::string sha(std::string_view s) { return "sha256:" + crypto::Sha256Hex(s); }

struct AssistantTransportPeerName {
  static constexpr const char* kName = "transport";
};
class AssistantTransportPeer : public testproc::LlmPeerSuite<AssistantTransportPeerName> {};

TEST_F(AssistantTransportPeer, RetriesBusyAnswersWithGrowingWaits) {
  auto& peer = *peer_;
  peer.Play(json::array({errorAnswer(503, "overloaded one"), errorAnswer(503, "overloaded two"),
                         {{"json", {{"ok", true}}}}}));
  Rig rig;
  auto a = rig.post(peer);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->status(), 200);
  EXPECT_EQ(base::ReadAll(a->body()).value(), R"({"ok": true})");
  EXPECT_EQ(rig.waits, (std::vector<base::Duration>{base::milliseconds(500), base::seconds(1)}));
  auto sent = peer.Requests();
  ASSERT_EQ(sent.size(), 3u);
  for (const auto& r : sent) {
    EXPECT_EQ(r["path"], "/raw/messages");
    EXPECT_EQ(r["headers"]["x-api-key"], sha(kKey)) << "every attempt carries the key";
    EXPECT_EQ(r["headers"]["content-type"], "application/json");
    EXPECT_EQ(r["body"], json({{"model", "m"}}));
  }

  peer.Play(json::array({errorAnswer(503, "one"), errorAnswer(503, "two"), errorAnswer(503, "three")}));
  Rig rig2;
  auto b = rig2.post(peer);
  ASSERT_FALSE(b);
  const ProviderError* pe = AsProviderError(b.error());
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->Status, 503);
  EXPECT_EQ(b.error().message(), "anthropic answered 503: three");
  EXPECT_EQ(rig2.waits.size(), 2u);
  EXPECT_EQ(peer.Requests().size(), 3u);

  // Statuses that are not retried end at once.
  for (int status : {400, 401, 403, 404, 501}) {
    peer.Play(json::array({errorAnswer(status, "no"), {{"json", {{"ok", true}}}}}));
    Rig r;
    auto c = r.post(peer);
    ASSERT_FALSE(c) << status;
    EXPECT_EQ(AsProviderError(c.error())->Status, status);
    EXPECT_EQ(AsProviderError(c.error())->Unauthorized(), status == 401 || status == 403);
    EXPECT_TRUE(r.waits.empty());
    EXPECT_EQ(peer.Requests().size(), 1u) << status;
  }
  for (int status : {429, 500, 502, 504, 529}) {
    peer.Play(json::array({errorAnswer(status, "again"), {{"json", {{"ok", true}}}}}));
    Rig r;
    EXPECT_TRUE(r.post(peer)) << status;
    EXPECT_EQ(r.waits.size(), 1u) << status;
  }
}

TEST_F(AssistantTransportPeer, RetryAfterFromTheAnswer) {
  auto& peer = *peer_;
  auto later = [](base::Duration d) { return http::HTTPDate(base::Now() + d); };
  struct Case {
    std::string header;
    base::Duration least, most;
  } cases[] = {
      {"120", base::seconds(30), base::seconds(30)},
      {"0", base::seconds(0), base::seconds(0)},
      {later(base::seconds(10)), base::seconds(8), base::seconds(10)},
      {later(-base::seconds(100)), base::seconds(30), base::seconds(30)},
      {"whenever", base::milliseconds(500), base::milliseconds(500)},
  };
  for (const auto& c : cases) {
    peer.Play(json::array({errorAnswer(429, "slow down", {{"Retry-After", c.header}}), {{"json", json::object()}}}));
    Rig rig;
    ASSERT_TRUE(rig.post(peer)) << c.header;
    ASSERT_EQ(rig.waits.size(), 1u);
    EXPECT_GE(rig.waits[0], c.least) << c.header;
    EXPECT_LE(rig.waits[0], c.most) << c.header;
  }
}

TEST_F(AssistantTransportPeer, ErrorAnswersInWordsWithTheKeyBlanked) {
  auto& peer = *peer_;
  peer.Play(json::array({{{"status", 400}, {"body", R"({"error":{"message":"bad key sk-test-1234"}})"}}}));
  Rig rig;
  auto a = rig.post(peer);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), "anthropic answered 400: bad key ***");

  peer.Play(json::array({{{"status", 400}, {"body", R"({"error":{"message":"bad key abc"}})"}}}));
  Rig shortKey("abc");
  auto b = shortKey.post(peer);
  ASSERT_FALSE(b);
  EXPECT_EQ(AsProviderError(b.error())->Message, "bad key abc") << "a key under 4 characters is not blanked";

  std::string plain(400, 'p');
  plain.replace(350, 12, kKey);  // beyond the 300 bytes kept
  peer.Play(json::array({{{"status", 404}, {"body", plain}}}));
  Rig rig3;
  auto c = rig3.post(peer);
  ASSERT_FALSE(c);
  EXPECT_EQ(AsProviderError(c.error())->Message, std::string(300, 'p'));

  peer.Play(json::array({{{"status", 422}, {"body", ""}}}));
  Rig rig4;
  EXPECT_EQ(rig4.post(peer).error().message(), "anthropic answered 422: no message");

  // A redirect is answered, not followed, and never named.
  peer.Play(json::array({{{"status", 307}, {"headers", {{"Location", "https://elsewhere.test/v1?token=zzz"}}},
                          {"body", "moved to https://elsewhere.test/v1?token=zzz"}}}));
  Rig rig5;
  auto d = rig5.post(peer);
  ASSERT_FALSE(d);
  EXPECT_EQ(AsProviderError(d.error())->Status, 307);
  EXPECT_EQ(d.error().message().find("elsewhere.test"), std::string::npos) << d.error().message();
  EXPECT_EQ(d.error().message().find("token"), std::string::npos) << d.error().message();
  EXPECT_EQ(peer.Requests().size(), 1u);
}

TEST_F(AssistantTransportPeer, NoAnswerAndSlowAnswersAreRetriedAsProviderFailures) {
  auto& peer = *peer_;
  // Nothing listens: three attempts, each a failure with no status.
  Rig refused;
  http::Headers none;
  auto r = refused.t.doRequest(base::Background(), "ollama",
                               postJSON("http://127.0.0.1:9/api/chat", none, std::string("{}")));
  ASSERT_FALSE(r);
  ASSERT_NE(AsProviderError(r.error()), nullptr);
  EXPECT_EQ(AsProviderError(r.error())->Status, 0);
  EXPECT_TRUE(r.error().message().starts_with("ollama: ")) << r.error().message();
  EXPECT_EQ(refused.waits, (std::vector<base::Duration>{base::milliseconds(500), base::seconds(1)}));

  // A frozen peer: each attempt ends at its time limit and the next is made.
  peer.Play(json::array({{{"delay", 30}, {"json", json::object()}}, {{"json", {{"second", true}}}}}));
  Rig frozen(kKey, base::milliseconds(700));
  auto f = frozen.post(peer);
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(base::ReadAll(f->body()).value(), R"({"second": true})");
  EXPECT_EQ(frozen.waits.size(), 1u);

  // A stream slower than the limit breaks, as a provider failure.
  peer.Play(json::array({{{"sse", json::array({{{"data", "1"}}, {{"data", "2"}}, {{"data", "3"}}})}, {"piece_delay", 2}}}));
  Rig slow(kKey, base::seconds(1));
  auto s = slow.post(peer);
  ASSERT_TRUE(s) << s.error().message();
  std::vector<std::string> got;
  auto st = slow.t.streamError("anthropic", readSSE(s->body(), [&](std::string_view, std::string_view d) {
    got.emplace_back(d);
    return base::Ok();
  }));
  ASSERT_FALSE(st);
  EXPECT_EQ(got, std::vector<std::string>{"1"});
  EXPECT_EQ(st.error().message(), "anthropic: the stream broke: the answer did not end within 1s");
}

TEST_F(AssistantTransportPeer, BrokenAndCancelledStreams) {
  auto& peer = *peer_;
  json events = json::array({{{"event", "message_start"}, {"data", {{"type", "message_start"}}}},
                             {{"event", "content_block_delta"}, {"data", {{"type", "content_block_delta"}}}},
                             {{"event", "message_stop"}, {"data", {{"type", "message_stop"}}}}});
  peer.Play(json::array({{{"sse", events}, {"close_after", 2}}}));
  Rig rig;
  auto a = rig.post(peer);
  ASSERT_TRUE(a) << a.error().message();
  std::vector<std::string> names;
  auto st = rig.t.streamError("anthropic", readSSE(a->body(), [&](std::string_view e, std::string_view) {
    names.emplace_back(e);
    return base::Ok();
  }));
  ASSERT_FALSE(st);
  EXPECT_EQ(names, (std::vector<std::string>{"message_start", "content_block_delta"}));
  EXPECT_TRUE(st.error().message().starts_with("anthropic: the stream broke: ")) << st.error().message();
  EXPECT_EQ(AsProviderError(st.error())->Status, 0);

  // The request is cancelled while the peer holds the stream open.
  peer.Play(json::array({{{"sse", json::array({{{"data", "first"}}})}, {"hold", 60}}}));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  Rig rig2;
  auto b = rig2.post(peer, ctx);
  ASSERT_TRUE(b) << b.error().message();
  std::chrono::steady_clock::time_point cancelled;
  auto st2 = rig2.t.streamError("anthropic", readSSE(b->body(), [&](std::string_view, std::string_view d) {
    std::thread([&cancelled, cancel = cancel] {
      cancelled = std::chrono::steady_clock::now();
      cancel();
    }).detach();
    return base::Ok();
  }));
  auto returned = std::chrono::steady_clock::now();
  ASSERT_FALSE(st2);
  EXPECT_TRUE(base::Is(st2.error(), base::kErrCanceled)) << st2.error().message();
  EXPECT_EQ(AsProviderError(st2.error()), nullptr) << "the context's own error, not the provider's";
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(returned - cancelled).count();
  std::printf("a cancelled stream returned %lld ms after the cancel\n", static_cast<long long>(ms));
  EXPECT_LT(ms, 10000) << "it returned at the cancel, not at the end of the peer's hold";
}

TEST_F(AssistantTransportPeer, JSONDocuments) {
  auto& peer = *peer_;
  peer.Play(json::array({{{"json", {{"data", {{{"id", "b"}}, {{"id", "a"}}}}}}},
                         {{"body", "<html>not json</html>"}},
                         errorAnswer(401, "invalid x-api-key")}));
  Rig rig;
  http::Headers h;
  h.Set("x-api-key", std::string(kKey));
  json doc;
  ASSERT_TRUE(rig.t.getJSON(base::Background(), "anthropic", peer.base() + "/v1/models?limit=100", &h, doc));
  EXPECT_EQ(doc["data"][1]["id"], "a");
  auto sent = peer.Requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["method"], "GET");
  EXPECT_EQ(sent[0]["query"], "limit=100");
  EXPECT_EQ(sent[0]["headers"]["x-api-key"], sha(kKey));

  auto bad = rig.t.getJSON(base::Background(), "anthropic", peer.base() + "/v1/models", &h, doc);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("anthropic: the answer is not the provider's JSON: ")) << bad.error().message();
  auto refused = rig.t.getJSON(base::Background(), "anthropic", peer.base() + "/v1/models", nullptr, doc);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(AsProviderError(refused.error())->Unauthorized());
}

TEST_F(AssistantTransportPeer, TheKeyIsInNoErrorAndNoLogLine) {
  auto& peer = *peer_;
  Rig rig;
  std::vector<std::string> errors;
  auto keep = [&](const base::Status& st) {
    if (!st) errors.push_back(st.error().message());
  };
  // Retries whose answers name the key.
  peer.Play(json::array({errorAnswer(503, "busy for sk-test-1234"), errorAnswer(529, "sk-test-1234 overloaded"),
                         errorAnswer(429, "sk-test-1234 slow down")}));
  if (auto a = rig.post(peer); !a) keep(base::Fail(a.error()));
  // An error answer that quotes the key as plain text.
  peer.Play(json::array({{{"status", 401}, {"body", "key sk-test-1234 is not valid"}}}));
  if (auto a = rig.post(peer); !a) keep(base::Fail(a.error()));
  // A stream that reports the key and then breaks.
  peer.Play(json::array({{{"sse", json::array({{{"data", "sk-test-1234"}}, {{"data", "x"}}})}, {"close_after", 1}}}));
  if (auto a = rig.post(peer)) keep(rig.t.streamError("anthropic", readSSE(a->body(), [](std::string_view, std::string_view) {
    return base::Ok();
  })));
  // No answer at all, to an address that carries the key in its path.
  http::Headers h;
  h.Set("x-api-key", std::string(kKey));
  if (auto a = rig.t.doRequest(base::Background(), "anthropic",
                               postJSON("http://127.0.0.1:9/sk-test-1234", h, std::string("{}")));
      !a) {
    keep(base::Fail(a.error()));
  }
  ASSERT_EQ(errors.size(), 4u);
  for (const auto& e : errors) EXPECT_EQ(e.find(kKey), std::string::npos) << e;
  auto lines = rig.captured.Lines();
  EXPECT_GE(lines.size(), 4u) << "the retries were told";
  for (const auto& l : lines) EXPECT_EQ(l.find(kKey), std::string::npos) << l;
  EXPECT_NE(rig.captured.Text().find("***"), std::string::npos);
}

}  // namespace
}  // namespace tavmo::assistant

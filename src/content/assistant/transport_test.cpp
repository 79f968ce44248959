#include "content/assistant/transport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/http/date.h"

namespace tavmo::assistant {
namespace {

TEST(AssistantTransport, ErrorWordsOfTheThreeProviders) {
  struct Case {
    std::string body, words;
  } cases[] = {
      {R"({"type":"error","error":{"type":"invalid_request_error","message":"max_tokens: too large"}})",
       "max_tokens: too large"},
      {R"({"error":{"message":"Incorrect API key provided","type":"invalid_request_error","code":null}})",
       "Incorrect API key provided"},
      {R"({"error":"model 'llama9' not found"})", "model 'llama9' not found"},
      {R"({"message":"Bad gateway"})", "Bad gateway"},
      {R"({"error":"","message":"fallback"})", "fallback"},
      {R"({"error":{"message":""},"message":"outer"})", "outer"},
      {R"({"error":{"code":5}})", R"({"error":{"code":5}})"},
      {R"({"message":5})", R"({"message":5})"},  // not the shape: the text
      {"  upstream timed out\n", "upstream timed out"},
      {"", "no message"},
      {" \n ", "no message"},
      {std::string(400, 'e'), std::string(300, 'e')},
      // A cut never splits a character.
      {std::string(299, 'a') + "\xc3\xa9" + "tail", std::string(299, 'a')},
  };
  for (const auto& c : cases) EXPECT_EQ(errorWords(c.body), c.words) << c.body;
}

TEST(AssistantTransport, KeysAreBlankedWhenLongEnough) {
  auto client = NewHTTPClient();
  struct Case {
    std::string key, text, want;
  } cases[] = {
      {"sk-test-1234", "bad key sk-test-1234", "bad key ***"},
      {"  sk-test-1234\n", "sk-test-1234 and sk-test-1234", "*** and ***"},
      {"abc", "bad key abc", "bad key abc"},
      {"abcd", "xabcdx", "x***x"},
      {"", "nothing to blank", "nothing to blank"},
  };
  for (const auto& c : cases) {
    transport t(client, c.key, 2, base::Duration(0));
    EXPECT_EQ(t.redact(c.text), c.want) << c.key;
  }
}

TEST(AssistantTransport, RetryAfterWaits) {
  base::Time now = base::FromUnixSeconds(1'800'000'000);
  auto with = [](std::string v) {
    http::Headers h;
    h.Set("Retry-After", v);
    return h;
  };
  struct Case {
    std::string value;  // "-" for no header at all
    int attempt;
    base::Duration want;
  } cases[] = {
      {"120", 0, base::seconds(30)},
      {"0", 0, base::seconds(0)},
      {" 7 ", 0, base::seconds(7)},
      {"29", 1, base::seconds(29)},
      {"007", 0, base::seconds(7)},
      {"99999999999999999999", 0, base::seconds(30)},
      {"-3", 0, base::milliseconds(500)},
      {"soon", 0, base::milliseconds(500)},
      {"soon", 1, base::seconds(1)},
      {"-", 0, base::milliseconds(500)},
      {"-", 1, base::seconds(1)},
      {"-", 3, base::seconds(4)},
      {"-", 64, base::seconds(0)},
      {http::HTTPDate(now + base::seconds(10)), 0, base::seconds(10)},
      {http::HTTPDate(now - base::seconds(10)), 0, base::seconds(30)},
      {http::HTTPDate(now + base::seconds(90)), 0, base::seconds(30)},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 0, base::seconds(30)},  // the RFC 850 form, past
      {"Sun Nov  6 08:49:37 1994", 0, base::seconds(30)},        // the asctime form, past
  };
  for (const auto& c : cases) {
    http::Headers h = with(c.value);
    EXPECT_EQ(retryAfter(c.value == "-" ? nullptr : &h, c.attempt, now), c.want) << c.value << " #" << c.attempt;
  }
  EXPECT_EQ(retryAfter(nullptr, 40, now), base::Duration::max());
}

TEST(AssistantTransport, ErrorsHostsAndStreamFailures) {
  EXPECT_EQ((ProviderError{"openai", 0, "the stream broke: x"}).Text(), "openai: the stream broke: x");
  EXPECT_EQ((ProviderError{"anthropic", 429, "slow down"}).Text(), "anthropic answered 429: slow down");
  EXPECT_TRUE((ProviderError{"openai", 401, ""}).Unauthorized());
  EXPECT_TRUE((ProviderError{"openai", 403, ""}).Unauthorized());
  EXPECT_FALSE((ProviderError{"openai", 400, ""}).Unauthorized());
  base::Error wrapped = base::Wrap(ToError(ProviderError{"ollama", 500, "boom"}), "assistant: chat");
  ASSERT_NE(AsProviderError(wrapped), nullptr);
  EXPECT_EQ(AsProviderError(wrapped)->Message, "boom");

  struct Host {
    std::string address, host;
  } hosts[] = {
      {"https://API.Example.com/v1", "api.example.com"},
      {"http://127.0.0.1:11434", "127.0.0.1"},
      {"http://[::1]:8080/x", "::1"},
      {"https://user:pw@host.test", "host.test"},
      {"not a url at all %zz", ""},
      {"", ""},
  };
  for (const auto& h : hosts) EXPECT_EQ(hostOf(h.address), h.host) << h.address;

  transport t(NewHTTPClient(), "sk-secret-key", 2, base::Duration(0));
  EXPECT_TRUE(t.streamError("openai", base::Ok()));
  auto pe = t.streamError("openai", base::Fail(ToError(ProviderError{"openai", 0, "a stream chunk is not JSON"})));
  EXPECT_EQ(pe.error().message(), "openai: a stream chunk is not JSON");
  auto cancelled = t.streamError("openai", base::Fail(base::Wrap(base::kErrCanceled, "http client: read")));
  EXPECT_EQ(cancelled.error().message(), "http client: read: context canceled");
  EXPECT_EQ(AsProviderError(cancelled.error()), nullptr);
  auto broke = t.streamError("ollama", base::Fail("connection reset by sk-secret-key"));
  ASSERT_NE(AsProviderError(broke.error()), nullptr);
  EXPECT_EQ(broke.error().message(), "ollama: the stream broke: connection reset by ***");
}

TEST(AssistantTransport, ABuilderFailureIsReturnedBeforeAnythingIsSent) {
  transport t(NewHTTPClient(), "", 2, base::Duration(0));
  int waits = 0;
  t.sleep = [&](const base::Context&, base::Duration) {
    ++waits;
    return base::Ok();
  };
  http::Headers h;
  auto build = postJSON("http://127.0.0.1:9/never", h, base::Fail(base::Error("json: invalid UTF-8 in a string")));
  auto a = t.doRequest(base::Background(), "openai", build);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), "json: invalid UTF-8 in a string");
  EXPECT_EQ(waits, 0);

  auto good = postJSON("http://127.0.0.1:9/x", h, std::string(R"({"a":1})"));
  auto r1 = good();
  auto r2 = good();
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(r1->method, "POST");
  EXPECT_EQ(r1->headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(r2->content_length, 7);
}

}  // namespace
}  // namespace tavmo::assistant

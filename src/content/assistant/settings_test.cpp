#include "content/assistant/settings.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "content/assistant/wire.h"

namespace tavmo::assistant {
namespace {

Settings valid() {
  Settings s;
  s.Enabled = true;
  s.Provider = "openai";
  s.Model = "m";
  return s.Normalized();
}

TEST(AssistantSettings, NormalisingFillsDefaultsAndTidies) {
  Settings zero;
  Settings n = zero.Normalized();
  EXPECT_EQ(n.MaxToolRounds, 10);
  EXPECT_EQ(n.MaxOutputTokens, 8192);
  EXPECT_EQ(n.MaxRequestTokens, 400'000);
  EXPECT_EQ(n.TimeoutSeconds, 120);
  EXPECT_EQ(n.RequestsPerMinute, 20);
  EXPECT_EQ(n.RetentionDays, 30);
  EXPECT_EQ(n.Provider, "");
  EXPECT_TRUE(n.Validate()) << n.Validate().error().message();
  EXPECT_EQ(n.State(false), kStateOff);
  EXPECT_EQ(n.Timeout(), base::seconds(120));

  Settings messy;
  messy.Provider = "  AnThropic \n";
  messy.BaseURL = " https://models.internal.test/api// ";
  messy.Model = "  m1 ";
  messy.MaxToolRounds = -5;
  messy.RetentionDays = 5000;  // kept; Validate refuses it
  Settings t = messy.Normalized();
  EXPECT_EQ(t.Provider, "anthropic");
  EXPECT_EQ(t.BaseURL, "https://models.internal.test/api");
  EXPECT_EQ(t.Model, "m1");
  EXPECT_EQ(t.MaxToolRounds, 10);
  EXPECT_EQ(t.RetentionDays, 5000);
  EXPECT_EQ(t.Normalized(), t);
}

TEST(AssistantSettings, ValidationNamesTheFirstSettingAtFault) {
  struct Case {
    const char* name;
    void (*change)(Settings&);
    std::string want;  // "" for valid
  } cases[] = {
      {"valid", [](Settings&) {}, ""},
      {"rounds", [](Settings& s) { s.MaxToolRounds = 51; }, "max_tool_rounds must be between 1 and 50"},
      {"output", [](Settings& s) { s.MaxOutputTokens = 255; }, "max_output_tokens must be between 256 and 128000"},
      {"request", [](Settings& s) { s.MaxRequestTokens = 10'000'001; },
       "max_request_tokens must be between 2000 and 10000000"},
      {"timeout", [](Settings& s) { s.TimeoutSeconds = 9; }, "timeout_seconds must be between 10 and 900"},
      {"rate", [](Settings& s) { s.RequestsPerMinute = 601; }, "requests_per_minute must be between 1 and 600"},
      {"retention", [](Settings& s) { s.RetentionDays = 3651; }, "retention_days must be between 1 and 3650"},
      {"numbers before the provider",
       [](Settings& s) {
         s.Provider = "gemini";
         s.TimeoutSeconds = 1000;
       },
       "timeout_seconds must be between 10 and 900"},
      {"provider", [](Settings& s) { s.Provider = "gemini"; }, "provider is not valid"},
      {"empty provider", [](Settings& s) { s.Provider = ""; }, ""},
      {"request below output",
       [](Settings& s) {
         s.MaxRequestTokens = 5000;
         s.MaxOutputTokens = 8192;
       },
       "max_request_tokens must be between 8192 and 10000000"},
      {"ftp", [](Settings& s) { s.BaseURL = "ftp://x"; }, "base_url is not valid"},
      {"user part", [](Settings& s) { s.BaseURL = "https://me:pw@models.test"; }, "base_url is not valid"},
      {"no host", [](Settings& s) { s.BaseURL = "http://"; }, "base_url is not valid"},
      {"no scheme", [](Settings& s) { s.BaseURL = "models.test/v1"; }, "base_url is not valid"},
      {"query", [](Settings& s) { s.BaseURL = "https://models.test/v1?key=1"; }, "base_url is not valid"},
      {"fragment", [](Settings& s) { s.BaseURL = "https://models.test/v1#x"; }, "base_url is not valid"},
      {"any http host", [](Settings& s) { s.BaseURL = "http://10.0.0.7:8000/v1"; }, ""},
      {"base_url before the token pair",
       [](Settings& s) {
         s.BaseURL = "ftp://x";
         s.MaxRequestTokens = 5000;
       },
       "base_url is not valid"},
  };
  for (const auto& c : cases) {
    Settings s = valid();
    c.change(s);
    auto st = s.Validate();
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
      continue;
    }
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.want) << c.name;
    EXPECT_TRUE(base::Is(st.error(), kErrInvalidSetting)) << c.name;
    const Invalid* inv = base::As<Invalid>(st.error());
    ASSERT_NE(inv, nullptr);
    EXPECT_TRUE(c.want.starts_with(inv->Field)) << c.name;
  }
}

TEST(AssistantSettings, StatesKeysAndAddresses) {
  struct Case {
    const char* name;
    std::string provider, base, model;
    bool hasKey;
    bool needsKey;
    std::string_view state;
  } cases[] = {
      {"openai elsewhere needs no key", "openai", "http://10.1.2.3:8000/v1", "m", false, false, kStateOn},
      {"openai public needs one", "openai", "", "m", false, true, kStateNotConfigured},
      {"openai public with one", "openai", "", "m", true, true, kStateOn},
      {"openai public host by address", "openai", "https://API.openai.com/v1", "m", false, true, kStateNotConfigured},
      {"anthropic always needs one", "anthropic", "http://127.0.0.1:9", "m", false, true, kStateNotConfigured},
      {"ollama never", "ollama", "", "llama", false, false, kStateOn},
      {"no model", "ollama", "", "", false, false, kStateNotConfigured},
      {"unknown kind", "gemini", "", "m", true, false, kStateNotConfigured},
  };
  for (const auto& c : cases) {
    Settings s;
    s.Enabled = true;
    s.Provider = c.provider;
    s.BaseURL = c.base;
    s.Model = c.model;
    s = s.Normalized();
    EXPECT_EQ(s.NeedsKey(), c.needsKey) << c.name;
    EXPECT_EQ(s.State(c.hasKey), c.state) << c.name;
    s.Enabled = false;
    EXPECT_EQ(s.State(true), kStateOff) << c.name;
  }

  Settings s;
  s.Provider = "ollama";
  EXPECT_EQ(s.EffectiveBaseURL(), "http://localhost:11434");
  s.Provider = "anthropic";
  EXPECT_EQ(hostOf(s.EffectiveBaseURL()), hostOf(DefaultBaseURL("anthropic")));
  EXPECT_TRUE(s.EffectiveBaseURL().starts_with("https://"));
  s.Provider = "openai";
  EXPECT_TRUE(s.EffectiveBaseURL().starts_with("https://"));
  EXPECT_TRUE(s.EffectiveBaseURL().ends_with("/v1"));
  s.BaseURL = "http://mine.test";
  EXPECT_EQ(s.EffectiveBaseURL(), "http://mine.test");
  s.BaseURL = "";
  s.Provider = "nope";
  EXPECT_EQ(s.EffectiveBaseURL(), "");

  EXPECT_TRUE(IsPublicEndpoint("anthropic", DefaultBaseURL("anthropic") + "/"));
  EXPECT_FALSE(IsPublicEndpoint("anthropic", "http://127.0.0.1:8080"));
  EXPECT_FALSE(IsPublicEndpoint("ollama", DefaultBaseURL("ollama")));
  EXPECT_TRUE(HasServerFallback("claude-opus-5"));
  EXPECT_FALSE(HasServerFallback("claude-haiku-5-5"));
  EXPECT_EQ(SuggestedModels("anthropic").size(), 4u);
  EXPECT_TRUE(SuggestedModels("openai").empty());
}

TEST(AssistantSettings, NewBuildsTheNamedProvider) {
  for (std::string kind : {"anthropic", "openai", "ollama", " OLLAMA "}) {
    Settings s;
    s.Provider = kind;
    auto p = New(s, "key", nullptr);
    ASSERT_TRUE(p) << kind;
    EXPECT_EQ((*p)->Kind(), s.Normalized().Provider);
  }
  Settings bad;
  bad.Provider = "gemini";
  auto p = New(bad, "", nullptr);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "provider is not valid");
  EXPECT_TRUE(base::Is(p.error(), kErrInvalidSetting));
}

TEST(AssistantSettings, JSONKeys) {
  Settings s = valid();
  s.BaseURL = "http://x.test";
  nlohmann::json j = s;
  EXPECT_EQ(j.size(), 11u);
  EXPECT_EQ(j["max_request_tokens"], 400000);
  EXPECT_EQ(j["hide_button"], false);
  EXPECT_EQ(j["base_url"], "http://x.test");
  Settings back = nlohmann::json::parse(R"({"enabled":true,"provider":"ollama","model":"q","timeout_seconds":30})")
                      .get<Settings>();
  EXPECT_TRUE(back.Enabled);
  EXPECT_EQ(back.TimeoutSeconds, 30);
  EXPECT_EQ(back.MaxToolRounds, 0) << "absent keys stay zero until normalised";
}

TEST(AssistantWire, RawMembersAndBodies) {
  std::string ev = R"({"type":"content_block_start","index":0,"content_block": {"type":"redacted_thinking", "data":"E\"q}[" },"x":[1,{"a":"}"}]})";
  auto raw = rawMember(ev, "content_block");
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, R"({"type":"redacted_thinking", "data":"E\"q}[" })");
  EXPECT_EQ(rawMember(ev, "x").value(), R"([1,{"a":"}"}])");
  EXPECT_EQ(rawMember(ev, "index").value(), "0");
  EXPECT_FALSE(rawMember(ev, "missing"));

  jsonOut w;
  w.open().key("a").str("caf\xc3\xa9").key("b").openList().num(1).null().boolean(true).raw(R"({"k":[1]})").closeList();
  w.key("c").object(" {\"x\": 1} ").key("d").object("[1]").key("e").str("bad \xff byte").close();
  EXPECT_EQ(w.take(), "{\"a\":\"caf\xc3\xa9\",\"b\":[1,null,true,{\"k\":[1]}],\"c\":{\"x\": 1},\"d\":{},\"e\":\"bad \xef\xbf\xbd byte\"}");
}

}  // namespace
}  // namespace tavmo::assistant

#include "httpapi/handlers/assistant/config.h"

#include <map>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "content/assistant/provider_error.h"

namespace tavmo::handlers::assistant {
namespace {

constexpr std::string_view kBoxKey = "assistant config test key, 32 bytes";

// Settings rows in memory; a write may be made to fail.
class memoryRows final : public dbsetting::Store {
 public:
  base::Result<std::string> GetSetting(const base::Context&, std::string_view key) override {
    auto it = rows.find(std::string(key));
    if (it == rows.end()) return base::Fail(base::Error("no rows"));
    return it->second;
  }
  base::Status UpsertSetting(const base::Context&, std::string_view key, std::string_view value) override {
    if (failWrites) return base::Fail(base::Error("disk full"));
    rows[std::string(key)] = std::string(value);
    return base::Ok();
  }
  std::map<std::string, std::string> rows;
  bool failWrites = false;
};

struct configFixture {
  std::shared_ptr<memoryRows> rows = std::make_shared<memoryRows>();
  AssistantConfig cfg;
  explicit configFixture(bool box = true) {
    cfg.Store = rows;
    if (box) cfg.Box = secretbox::Box::New(kBoxKey).value();
  }
};

TEST(AssistantConfigTest, LoadRowsAsTheyCome) {
  secretbox::Box box = secretbox::Box::New(kBoxKey).value();
  std::string sealed = box.SealFor("sk-1", kSecretLabel).value();
  struct {
    const char* name;
    std::map<std::string, std::string> rows;
    bool enabled;
    int64_t rounds;
    bool hasKey;
  } cases[] = {
      {"nothing stored", {}, false, 10, false},
      {"only enabled: the limits at their defaults", {{"assistant.config", R"({"enabled":true})"}}, true, 10, false},
      {"a row that does not parse", {{"assistant.config", "{nope"}}, false, 10, false},
      {"a member of the wrong type", {{"assistant.config", R"({"enabled":"yes","max_tool_rounds":3})"}}, false, 10, false},
      {"a sealed key", {{"assistant.config", R"({"max_tool_rounds":7})"}, {"assistant.secret", sealed}}, false, 7, true},
      {"a key in the clear is not used", {{"assistant.secret", "sk-plain"}}, false, 10, false},
      {"a key sealed for another row", {{"assistant.secret", box.SealFor("sk-1", "settings:captcha.secret").value()}},
       false, 10, false},
      {"a key sealed without a label", {{"assistant.secret", box.Seal("sk-1").value()}}, false, 10, false},
      {"a cleared key", {{"assistant.secret", ""}}, false, 10, false},
  };
  for (const auto& c : cases) {
    configFixture f;
    f.rows->rows = c.rows;
    assistantLoaded l = f.cfg.Load(base::Background());
    EXPECT_EQ(l.Settings.Enabled, c.enabled) << c.name;
    EXPECT_EQ(l.Settings.MaxToolRounds, c.rounds) << c.name;
    EXPECT_EQ(l.Settings.RetentionDays, 30) << c.name;
    EXPECT_EQ(l.HasKey, c.hasKey) << c.name;
    EXPECT_EQ(l.Key, c.hasKey ? "sk-1" : "") << c.name;
  }
  // Another secret key: the stored key does not open and counts as none.
  configFixture other;
  other.cfg.Box = secretbox::Box::New("another key of the instance, 32 b").value();
  other.rows->rows = {{"assistant.secret", sealed}};
  EXPECT_FALSE(other.cfg.Load(base::Background()).HasKey);
  EXPECT_TRUE(other.cfg.Load(base::Background()).KeyRow);
}

TEST(AssistantConfigTest, SaveKeySealsAndNeedsABox) {
  configFixture f;
  ASSERT_TRUE(f.cfg.saveKey(base::Background(), "sk-secret-9"));
  const std::string& stored = f.rows->rows["assistant.secret"];
  EXPECT_TRUE(stored.starts_with("enc:v1:"));
  EXPECT_FALSE(base::Contains(stored, "sk-secret"));
  EXPECT_EQ(f.cfg.Load(base::Background()).Key, "sk-secret-9");
  ASSERT_TRUE(f.cfg.saveKey(base::Background(), ""));
  EXPECT_EQ(f.rows->rows["assistant.secret"], "");

  configFixture boxless(false);
  auto st = boxless.cfg.saveKey(base::Background(), "sk-1");
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), kErrNoSecretKey));
  EXPECT_FALSE(boxless.rows->rows.contains("assistant.secret"));
  EXPECT_TRUE(boxless.cfg.saveKey(base::Background(), ""));  // clearing needs no box

  f.rows->failWrites = true;
  EXPECT_FALSE(f.cfg.saveKey(base::Background(), "sk-2"));
  EXPECT_FALSE(f.cfg.saveSettings(base::Background(), llm::Settings{}));
}

TEST(AssistantConfigTest, ApplyNamesWhatChanged) {
  llm::Settings s = llm::Settings{}.Normalized();
  s.Provider = "openai";
  s.BaseURL = "http://h/v1";
  s.Model = "m";
  struct {
    const char* name;
    assistantPatch patch;
    std::vector<std::string> changed;
    std::string provider, base, model;
  } cases[] = {
      {"nothing", {}, {}, "openai", "http://h/v1", "m"},
      {"the same values", {.Enabled = false, .Provider = " OpenAI ", .BaseURL = "http://h/v1", .Model = " m "}, {},
       "openai", "http://h/v1", "m"},
      {"only a trailing slash", {.BaseURL = "http://h/v1/"}, {"base_url"}, "openai", "http://h/v1", "m"},
      {"several", {.Enabled = true, .Provider = "ANTHROPIC", .Model = "c", .MaxToolRounds = 3}, {"enabled", "provider", "model", "max_tool_rounds"},
       "anthropic", "http://h/v1", "c"},
      {"the key members are left alone", {.APIKey = "sk", .ClearAPIKey = true}, {}, "openai", "http://h/v1", "m"},
  };
  for (const auto& c : cases) {
    llm::Settings next = s;
    EXPECT_EQ(c.patch.apply(next), c.changed) << c.name;
    EXPECT_EQ(next.Provider, c.provider) << c.name;
    EXPECT_EQ(next.BaseURL, c.base) << c.name;
    EXPECT_EQ(next.Model, c.model) << c.name;
  }
}

TEST(AssistantConfigTest, ProviderWords) {
  using llm::ProviderError;
  struct {
    const char* name;
    base::Error err;
    std::string message, detail;
  } cases[] = {
      {"refused key", llm::ToError(ProviderError{"openai", 401, "bad key ***"}),
       "The AI provider refused the API key. An administrator has to check it (Admin, Settings, AI assistant).",
       "bad key ***"},
      {"forbidden", llm::ToError(ProviderError{"anthropic", 403, "no"}),
       "The AI provider refused the API key. An administrator has to check it (Admin, Settings, AI assistant).", "no"},
      {"no tools", llm::ToError(ProviderError{"ollama", 400, "llama Does Not Support Tools"}),
       "This model cannot use tools, and the assistant works only through tools. Choose a model that can.",
       "llama Does Not Support Tools"},
      {"other provider failure", llm::ToError(ProviderError{"openai", 500, "overloaded"}),
       "The AI provider could not answer: overloaded", "overloaded"},
      {"time ran out", base::Error(base::kErrDeadlineExceeded), "The AI provider did not answer in time.", ""},
      {"anything else", base::Error("connection refused"), "The AI provider could not answer: connection refused",
       "connection refused"},
  };
  for (const auto& c : cases) {
    auto [message, detail] = assistantProviderWords("en", c.err);
    EXPECT_EQ(message, c.message) << c.name;
    EXPECT_EQ(detail, c.detail) << c.name;
  }
  EXPECT_NE(assistantProviderWords("tr", cases[0].err).first, cases[0].message);
}

}  // namespace
}  // namespace tavmo::handlers::assistant

#include "apps/runtime/jobs.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "apps/runtime/runtime.h"

namespace tavmo::runtime {
namespace {

TEST(JobTexts, TablesAreStoredPlainWhenTheyAgreeAndReadBackByLanguage) {
  EXPECT_EQ(EncodeJobText({}), "");
  EXPECT_EQ(EncodeJobText({{"en", "Convert"}, {"tr", "Convert"}, {"de", ""}}), "Convert");
  const std::string both = EncodeJobText({{"tr", "Dönüştür"}, {"en", "Convert"}});
  EXPECT_EQ(both, R"(i18n:{"en":"Convert","tr":"Dönüştür"})");
  EXPECT_EQ(JobText(both, "tr-TR"), "Dönüştür");
  EXPECT_EQ(JobText(both, "de"), "Convert");
  // What does not parse as a table with an entry is shown as stored.
  for (std::string stored : {"i18n:{}", "i18n:[1]", "i18n:{\"en\":1}", "i18n:nope", "plain"}) {
    EXPECT_EQ(JobText(stored, "en"), stored);
  }
}

TEST(JobErrors, FailuresBecomeTheirTextAndTheListsCode) {
  auto call = [](std::string code, std::string msg = "") {
    return CallError{std::move(code), "action_run", std::move(msg), std::nullopt}.Err();
  };
  EXPECT_EQ(UserMessage(call("timeout", "deadline")), "the plugin ran out of time");
  EXPECT_EQ(UserMessage(call("plugin_oom")), "the plugin ran out of memory");
  EXPECT_EQ(UserMessage(call("plugin_trap")), "the plugin crashed");
  EXPECT_EQ(UserMessage(call("plugin_error", "output in:0 was not created by this job")),
            "output in:0 was not created by this job");
  EXPECT_EQ(UserMessage(base::Error("job has no inputs")), "job has no inputs");
  std::string cut = UserMessage(base::Error(std::string(499, 'x') + "ü" + std::string(100, 'y')));
  EXPECT_EQ(cut, std::string(499, 'x') + "…");

  struct row {
    const char *status, *text, *code, *engine;
  };
  const row rows[] = {
      {"cancelled", "whatever", "cancelled", ""},
      {"failed", "cancelled", "cancelled", ""},
      {"failed", "pdf: engine ffmpeg is not installed on this host", "engine_missing", "ffmpeg"},
      {"failed", "engine office is not configured on this host", "office_unconfigured", "office"},
      {"failed", "engine office is being prepared on this host", "office_preparing", "office"},
      {"failed", "", "", ""},
      {"failed", "plugin was removed", "app_removed", ""},
      {"failed", "the plugin crashed", "crashed", ""},
      {"failed", "action no longer exists", "action_removed", ""},
      {"failed", "the plugin ran out of time", "timeout", ""},
      {"failed", "the plugin ran out of memory", "out_of_memory", ""},
      {"failed", "the plugin ran out of time, twice", "app", ""},
  };
  for (const row& r : rows) {
    JobErrorCode c = ClassifyJobError(r.status, r.text);
    EXPECT_EQ(c.Code, r.code) << r.text;
    EXPECT_EQ(c.Engine, r.engine) << r.text;
  }
}

TEST(JobOutputs, NamesComeFromThePatternTheInputAndTheProposal) {
  struct row {
    const char *pattern, *input, *proposed, *want;
  };
  const row rows[] = {
      {"{stem}-signed{ext}", "docs/contract.pdf", "", "contract-signed.pdf"},
      // A proposal that is no name gives none; the job then names the
      // output without one.
      {"", "notes/README", ".", ""},
      {"", "notes/README", "", "README-out"},
      {"", "a/report.final.pdf", "", "report.final-out.pdf"},
      {"", "a/b.txt", "../../etc/passwd", "passwd"},
      {"{name}.{stem}", "x/a.txt", "", "a.txt.a"},
      // Replaced text is never scanned again.
      {"{stem}", "x/{ext}.md", "", "{ext}"},
  };
  for (const row& r : rows) EXPECT_EQ(OutputName(r.pattern, r.input, r.proposed), r.want) << r.pattern << " " << r.input;
}

TEST(JobLimits, TimeoutsAndReservedParameters) {
  auto limit = [](int64_t s) {
    pluginwire::Action a;
    a.Limits.TimeoutS = s;
    return JobTimeout(a);
  };
  EXPECT_EQ(limit(0), std::chrono::seconds(300));
  EXPECT_EQ(limit(-5), std::chrono::seconds(300));
  EXPECT_EQ(limit(7), std::chrono::seconds(7));
  EXPECT_EQ(limit(1000), std::chrono::seconds(900));

  nlohmann::json p = {{"__output", {{"mode", "folder"}}}, {"__root", "A://"}, {"share_id", 1},
                      {"page_token_hash", "h"}, {"keep", true}};
  EXPECT_EQ(WithoutReserved(p), nlohmann::json({{"keep", true}}));
  EXPECT_EQ(WithoutReserved(nlohmann::json::array({1})), nlohmann::json::object());
  auto id = NewJobID();
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size(), 32u);
  EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace tavmo::runtime

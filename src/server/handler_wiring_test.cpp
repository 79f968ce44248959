// Handler construction's ties between services: the overwrite guard the
// version switches ask for.
#include "server/handler_wiring.h"

#include <gtest/gtest.h>


namespace tavmo::server {
namespace {

TEST(OverwriteGuardFor, FollowsTheVersionSwitches) {
  int calls = 0;
  writehook::OverwriteGuard failing = [&calls](const base::Context&, int64_t,
                                               std::string_view) -> base::Result<writehook::Hold> {
    ++calls;
    return base::Fail(base::Errorf("snapshot store full"));
  };
  struct Case {
    const char* name;
    bool withVersions, onOverwrite, failOpen;
    bool guarded;
    bool writeGoesAhead;
    std::string startWarning;
  } cases[] = {
      {"no version service", false, true, true, false, true, ""},
      {"versions off", true, false, true, false, true, "pre-write overwrite guard is DISABLED at boot"},
      {"versions on", true, true, false, true, false, ""},
      {"fail open", true, true, true, true, true, "fail-open is ON at boot"},
  };
  for (const auto& c : cases) {
    config::Config cfg;
    cfg.VersionsOnOverwrite = c.onOverwrite;
    cfg.VersionsFailOpen = c.failOpen;
    base::CapturedLog log;
    calls = 0;
    auto guard = overwriteGuardFor(cfg, c.withVersions ? failing : nullptr, log.TextLogger());
    ASSERT_EQ(guard.has_value(), c.guarded) << c.name;
    if (c.startWarning.empty()) {
      EXPECT_EQ(log.Text(), "") << c.name;
    } else {
      EXPECT_NE(log.Text().find(c.startWarning), std::string::npos) << c.name << ": " << log.Text();
    }
    if (!guard) continue;
    auto st = (*guard)(base::Background(), 4, "docs/a.txt");
    EXPECT_EQ(calls, 1) << c.name;
    EXPECT_EQ(static_cast<bool>(st), c.writeGoesAhead) << c.name;
    if (c.failOpen) {
      std::string text = log.Text();
      EXPECT_NE(text.find("overwrite proceeding without a snapshot"), std::string::npos) << text;
      EXPECT_NE(text.find("docs/a.txt"), std::string::npos) << text;
      EXPECT_NE(text.find("snapshot store full"), std::string::npos) << text;
    }
  }
}

}  // namespace
}  // namespace tavmo::server

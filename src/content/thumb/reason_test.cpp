// The stored failure reasons read back whole-form only, and the app of a
// handler id.
#include "content/thumb/reason.h"

#include <gtest/gtest.h>

namespace tavmo::thumb {
namespace {

ReasonFields fields(std::string code, int64_t limit = 0, std::string app = "", std::string tool = "",
                    std::string detail = "", int64_t tries = 0) {
  ReasonFields f;
  f.Code = std::move(code);
  f.Limit = limit;
  f.App = std::move(app);
  f.Tool = std::move(tool);
  f.Detail = std::move(detail);
  f.Tries = tries;
  return f;
}

TEST(DecodeReason, EveryFormMatchesOnlyWhole) {
  struct Case {
    std::string reason;
    ReasonFields want;
  } cases[] = {
      {"svg_too_large:5", fields("svg_too_large", 5)},
      {"svg_timeout:10", fields("svg_timeout", 10)},
      {"oo_too_large:25", fields("oo_too_large", 25)},
      {"app_failed:viewer", fields("app_failed", 0, "viewer")},
      {"app_timeout:viewer:30", fields("app_timeout", 30, "viewer")},
      {"app_too_large:viewer:20", fields("app_too_large", 20, "viewer")},
      {"oo_password", fields("oo_password")},
      {"oo_corrupt:bad zip", fields("oo_corrupt", 0, "", "", "bad zip")},
      {"oo_corrupt:", fields("oo_corrupt")},
      {"oo_retry:3:timeout", fields("oo_retry", 0, "", "", "timeout", 3)},
      {"no_handler", fields("no_handler")},
      {"svg: no engine available", fields("no_engine")},
      {"rsvg-convert not in PATH", fields("no_engine")},
      {"no_tool:ffmpeg", fields("no_tool", 0, "", "ffmpeg")},
      {"no_tool:c:\\tools\\gs", fields("no_tool", 0, "", "c:\\tools\\gs")},
      {"archive_encrypted", fields("archive_encrypted")},
      {"archive_too_large", fields("archive_too_large")},
      // Near misses are plain failures carrying the whole text.
      {"", fields("failed")},
      {"boom", fields("failed", 0, "", "", "boom")},
      {"svg_too_large", fields("failed", 0, "", "", "svg_too_large")},
      {"svg_too_large:", fields("failed", 0, "", "", "svg_too_large:")},
      {"svg_too_large:5:6", fields("failed", 0, "", "", "svg_too_large:5:6")},
      {"svg_too_large:-5", fields("failed", 0, "", "", "svg_too_large:-5")},
      {"svg_too_large:5x", fields("failed", 0, "", "", "svg_too_large:5x")},
      {"svg_timeoutx:5", fields("failed", 0, "", "", "svg_timeoutx:5")},
      {"svg_too_large:99999999999999999999", fields("failed", 0, "", "", "svg_too_large:99999999999999999999")},
      {"app_failed:", fields("failed", 0, "", "", "app_failed:")},
      {"app_failed:a:b", fields("failed", 0, "", "", "app_failed:a:b")},
      {"app_timeout::30", fields("failed", 0, "", "", "app_timeout::30")},
      {"app_timeout:viewer", fields("failed", 0, "", "", "app_timeout:viewer")},
      {"oo_password:x", fields("failed", 0, "", "", "oo_password:x")},
      {"oo_corrupt:a:b", fields("failed", 0, "", "", "oo_corrupt:a:b")},
      {"oo_retry:0:timeout", fields("failed", 0, "", "", "oo_retry:0:timeout")},
      {"oo_retry:3", fields("failed", 0, "", "", "oo_retry:3")},
      {"no_tool:", fields("failed", 0, "", "", "no_tool:")},
      {"no_handler ", fields("failed", 0, "", "", "no_handler ")},
      {"SVG: no engine available", fields("failed", 0, "", "", "SVG: no engine available")},
  };
  for (const auto& c : cases) {
    ReasonFields got = DecodeReason(c.reason);
    EXPECT_EQ(got, c.want) << "'" << c.reason << "' gave " << got.Code << " limit " << got.Limit << " app "
                           << got.App << " tool " << got.Tool << " detail " << got.Detail << " tries " << got.Tries;
  }
}

TEST(DecodeReason, AppOfAHandler) {
  for (auto [handler, app] : {std::pair<const char*, const char*>{"app:viewer", "viewer"},
                              {"app:viewer/thumb", "viewer"},
                              {"app:", ""},
                              {"builtin", ""},
                              {"onlyoffice", ""},
                              {"xapp:viewer", ""}}) {
    EXPECT_EQ(AppOf(handler), app) << handler;
  }
}

}  // namespace
}  // namespace tavmo::thumb

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "httpapi/handlers/kit/surface_rules.h"
#include "kit/pluginwire/codec.h"
#include "lib/http/recorder.h"

namespace tavmo::handlers::kit {
namespace {

using json = nlohmann::json;

// The screen a test app draws: email shown and required when contact is
// yes, a PIN of six, and the app's own text for "code" when asked.
Surface contactScreen(bool own_code_text = false) {
  Surface s = pluginwire::FromJSON<Surface>(json::parse(R"({"nodes":[
      {"id":"f","type":"form","props":{"fields":[
        {"key":"contact","type":"select","options":[{"value":"yes"},{"value":"no"}]},
        {"key":"email","type":"string","show_when":{"key":"contact","equals":["yes"]},
         "required_when":{"key":"contact","equals":["yes"]}},
        {"key":"age","type":"int","min":18}]}},
      {"id":"code","type":"pin-input","props":{"length":6}}]})"),
                                            pluginwire::Mode::kLenient)
                  .value();
  if (own_code_text) s.Errors["code"] = {{"en", "Ask the desk for the code."}};
  return s;
}

struct gateRun {
  http::ResponseRecorder w;
  base::Result<bool> go{true};
  json data;
  int fetches = 0;
};

gateRun runGate(std::string_view event, json data, const base::Result<Surface>& drawn = contactScreen()) {
  gateRun run;
  run.data = std::move(data);
  auto rules = NewSurfaceRules();
  run.go = rules->Gate(run.w, "en", event, json::object(), run.data, [&]() -> base::Result<Surface> {
    ++run.fetches;
    return drawn;
  });
  return run;
}

TEST(SurfaceRulesGate, SubmittedAnswersAreCheckedAgainstTheDrawnForm) {
  struct Case {
    const char* name;
    const char* event;
    const char* data;
    int fetches;
    int status;  // 0: goes on
    const char* body_or_values;
  } cases[] = {
      {"required by an answer", "submit", R"({"values":{"contact":"yes"}})", 1, 422,
       R"({"error":"required","message":"Fill in the required fields.","fields":["email"]})"},
      {"hidden required field passes and its answer goes", "submit",
       R"({"values":{"contact":"no","email":"","other":1}})", 1, 0, R"({"contact":"no","other":1})"},
      {"action events are gated too", "action", R"({"values":{"contact":"no","email":"a@b.c"}})", 1, 0,
       R"({"contact":"no"})"},
      {"malformed answers", "submit", R"({"values":{"contact":"maybe","age":"12","code":"12345"}})", 1, 422,
       R"({"error":"invalid","message":"Some answers cannot be accepted. Correct the marked fields and try again.",
           "fields":["contact","age","code"],
           "invalid":{"contact":"Choose one of the offered options.","age":"Enter 18 or more.",
                      "code":"Enter all 6 characters of the code."},
           "reasons":[{"key":"contact","reason":"option"},{"key":"age","reason":"min","limit":18},
                      {"key":"code","reason":"pin","limit":6}]})"},
      {"empty values reach the app unchecked", "submit", R"({"values":{}})", 0, 0, R"({})"},
      {"values not an object", "submit", R"({"values":["contact"]})", 0, 0, R"(["contact"])"},
      {"other events are not gated", "change", R"({"values":{"contact":"yes"}})", 0, 0, R"({"contact":"yes"})"},
  };
  for (const Case& c : cases) {
    gateRun run = runGate(c.event, json::parse(c.data));
    ASSERT_TRUE(run.go.has_value()) << c.name;
    EXPECT_EQ(run.fetches, c.fetches) << c.name;
    if (c.status == 0) {
      EXPECT_TRUE(*run.go) << c.name;
      EXPECT_FALSE(run.w.wrote_header) << c.name;
      EXPECT_EQ(run.data["values"], json::parse(c.body_or_values)) << c.name;
    } else {
      EXPECT_FALSE(*run.go) << c.name;
      EXPECT_EQ(run.w.code, c.status) << c.name;
      EXPECT_EQ(json::parse(run.w.body), json::parse(c.body_or_values)) << c.name;
    }
  }
}

TEST(SurfaceRulesGate, ARenderFailureIsTheCallersToAnswer) {
  base::Result<Surface> failed = base::Fail(base::Error("busy").WithPayload(CallError{"busy", "later"}));
  gateRun run = runGate("submit", json::parse(R"({"values":{"contact":"yes"}})"), failed);
  ASSERT_FALSE(run.go.has_value());
  EXPECT_FALSE(run.w.wrote_header);
}

TEST(SurfaceRulesMark, ProblemsFillOnlyEmptyPlaces) {
  auto rules = NewSurfaceRules();
  Surface s = contactScreen(true);
  s.Errors["age"] = {{"en", ""}};
  const json data = json::parse(R"({"values":{"contact":"no","email":"bad","age":"x","code":"1"}})");
  rules->Mark("change", s, data, "tr");
  ASSERT_EQ(s.Errors.size(), 2u);
  EXPECT_EQ(s.Errors["code"], (Text{{"en", "Ask the desk for the code."}}));
  ASSERT_TRUE(s.Errors["age"].contains("tr"));
  EXPECT_FALSE(s.Errors["age"]["tr"].empty());
  EXPECT_FALSE(s.Errors.contains("email"));  // hidden

  Surface untouched = contactScreen();
  rules->Mark("submit", untouched, data, "en");
  rules->Mark("change", untouched, json::parse(R"({"values":{}})"), "en");
  EXPECT_TRUE(untouched.Errors.empty());
}

}  // namespace
}  // namespace tavmo::handlers::kit

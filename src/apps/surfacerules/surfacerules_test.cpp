#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "apps/surfacerules/surfacerules.h"

namespace tavmo::surfacerules {
namespace {

using json = nlohmann::json;

// A form node holding the fields given as JSON.
Node formOf(const char* fields_json, std::string id = "f") {
  Node n;
  n.ID = std::move(id);
  n.Type = "form";
  n.Props = json{{"fields", json::parse(fields_json)}};
  return n;
}

std::vector<std::string> keysOf(const std::vector<Field>& fields) {
  std::vector<std::string> out;
  for (const Field& f : fields) out.push_back(f.Key);
  return out;
}

std::vector<std::string> problemsOf(const std::vector<FieldProblem>& ps) {
  std::vector<std::string> out;
  for (const FieldProblem& p : ps) out.push_back(p.Key + ":" + p.Code + (p.Limit ? ":" + std::to_string(p.Limit) : ""));
  return out;
}

TEST(SurfaceRules, FormFieldsAreReadDepthFirstAndKeyed) {
  Node outer = formOf(R"([{"key":"a","type":"string"},{"key":"","type":"string"},{"type":"int"}])");
  Node row;
  row.Type = "row";
  row.Children.push_back(formOf(R"([{"key":"b","type":"int"}])"));
  outer.Children.push_back(formOf(R"([{"key":"c","type":"bool"}])"));
  Node broken = formOf(R"([{"key":"x"}, 5])");
  Node notList;
  notList.Type = "form";
  notList.Props = json{{"fields", "x"}};
  Node text;
  text.Type = "text";
  text.Props = json{{"fields", json::parse(R"([{"key":"t"}])")}};
  EXPECT_EQ(keysOf(SurfaceFormFields({outer, row, broken, notList, text})), (std::vector<std::string>{"a", "c", "b"}));
}

TEST(SurfaceRules, AnswersAsStringsAndConditions) {
  EXPECT_TRUE(SurfaceValueStrings(json()).empty());
  EXPECT_EQ(SurfaceValueStrings(json::parse(R"(["a","b"])")), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(SurfaceValueStrings(json::parse(R"([1,true,"x",null])")),
            (std::vector<std::string>{"1", "true", "x", "null"}));
  EXPECT_EQ(SurfaceValueStrings(json(2.5)), (std::vector<std::string>{"2.5"}));
  EXPECT_EQ(SurfaceValueStrings(json(false)), (std::vector<std::string>{"false"}));

  auto cond = [](std::string key, std::vector<std::string> eq) { return std::optional<Condition>(Condition{key, eq}); };
  struct Case {
    const char* name;
    std::optional<Condition> c;
    const char* answers;
    bool want;
  } cases[] = {
      {"no condition", std::nullopt, R"({})", true},
      {"empty key", cond("", {"x"}), R"({})", true},
      {"given, any value", cond("a", {}), R"({"a":"v"})", true},
      {"blank is not given", cond("a", {}), R"({"a":"  "})", false},
      {"empty list is not given", cond("a", {}), R"({"a":[]})", false},
      {"false is given", cond("a", {}), R"({"a":false})", true},
      {"zero is given", cond("a", {}), R"({"a":0})", true},
      {"missing", cond("a", {"y"}), R"({"b":"y"})", false},
      {"equal", cond("a", {"x", "y"}), R"({"a":"y"})", true},
      {"exact comparison", cond("a", {"y"}), R"({"a":"Y"})", false},
      {"one of a list", cond("a", {"y"}), R"({"a":["x","y"]})", true},
      {"boolean as text", cond("a", {"true"}), R"({"a":true})", true},
      {"number as text", cond("a", {"2"}), R"({"a":2})", true},
      {"answers not an object", cond("a", {}), R"(["a"])", false},
  };
  for (const Case& c : cases) EXPECT_EQ(SurfaceConditionMet(c.c, json::parse(c.answers)), c.want) << c.name;
}

TEST(SurfaceRules, VisibilityIsAFixpointAndHiddenAnswersGo) {
  // C is shown when B is x, B when A is y.
  const char* chain = R"([{"key":"A"},{"key":"B","show_when":{"key":"A","equals":["y"]}},
                          {"key":"C","show_when":{"key":"B","equals":["x"]}}])";
  // contact -> email (shown when yes), and a field shown by any answer.
  const char* contact = R"([{"key":"contact","type":"select","options":[{"value":"yes"},{"value":"no"}]},
                            {"key":"email","show_when":{"key":"contact","equals":["yes"]}},
                            {"key":"note","show_when":{"key":"email","equals":[]}}])";
  struct Case {
    const char* name;
    const char* fields;
    const char* answers;
    std::vector<std::string> visible;
    const char* stripped;
  } cases[] = {
      {"chain broken at the top", chain, R"({"A":"n","B":"x","C":"c"})", {"A"}, R"({"A":"n"})"},
      {"chain whole", chain, R"({"A":"y","B":"x","C":"c"})", {"A", "B", "C"}, R"({"A":"y","B":"x","C":"c"})"},
      {"chain broken in the middle", chain, R"({"A":"y","B":"z","C":"c"})", {"A", "B"}, R"({"A":"y","B":"z"})"},
      {"no answers", chain, R"({})", {"A"}, R"({})"},
      {"unknown keys stay", chain, R"({"A":"n","B":"x","other":1})", {"A"}, R"({"A":"n","other":1})"},
      {"shown by any answer", contact, R"({"contact":"yes","email":"a@b.c"})", {"contact", "email", "note"},
       R"({"contact":"yes","email":"a@b.c"})"},
      {"hidden controller hides its dependant", contact, R"({"contact":"no","email":"a@b.c","note":"n"})",
       {"contact"}, R"({"contact":"no"})"},
  };
  for (const Case& c : cases) {
    const std::vector<Field> fields = SurfaceFormFields({formOf(c.fields)});
    const json answers = json::parse(c.answers);
    EXPECT_EQ(keysOf(VisibleSurfaceFields(fields, answers)), c.visible) << c.name;
    EXPECT_EQ(StripHiddenSurfaceValues(fields, answers), json::parse(c.stripped)) << c.name;
    std::vector<std::string> hidden;
    for (const Field& f : fields) {
      if (std::find(c.visible.begin(), c.visible.end(), f.Key) == c.visible.end()) hidden.push_back(f.Key);
    }
    EXPECT_EQ(HiddenSurfaceKeys(fields, answers), hidden) << c.name;
  }
  EXPECT_TRUE(VisibleSurfaceFields({}, json::object()).empty());
  EXPECT_EQ(StripHiddenSurfaceValues(SurfaceFormFields({formOf(chain)}), json("x")), json("x"));
}

TEST(SurfaceRules, ALongChainSettlesWithinItsPasses) {
  // Field i is shown when field i-1 is "on"; the first answer is "off", so
  // one more field hides in each pass until only the first is left.
  json fields = json::array({{{"key", "f0"}}});
  json answers = {{"f0", "off"}};
  for (int i = 1; i < 200; ++i) {
    fields.push_back({{"key", "f" + std::to_string(i)},
                      {"show_when", {{"key", "f" + std::to_string(i - 1)}, {"equals", {"on"}}}}});
    answers["f" + std::to_string(i)] = "on";
  }
  Node form;
  form.Type = "form";
  form.Props = json{{"fields", fields}};
  const std::vector<Field> fs = SurfaceFormFields({form});
  EXPECT_EQ(keysOf(VisibleSurfaceFields(fs, answers)), (std::vector<std::string>{"f0"}));
  EXPECT_EQ(StripHiddenSurfaceValues(fs, answers), json({{"f0", "off"}}));
  answers["f0"] = "on";
  EXPECT_EQ(VisibleSurfaceFields(fs, answers).size(), 200u);
}

TEST(SurfaceRules, RequiredFieldsCountOnlyWhenVisible) {
  const char* form = R"([{"key":"contact"},
      {"key":"email","show_when":{"key":"contact","equals":["yes"]},"required_when":{"key":"contact","equals":["yes"]}},
      {"key":"name","required":true},
      {"key":"phone","required_when":{"key":"contact","equals":[]}},
      {"key":"hidden","required":true,"show_when":{"key":"contact","equals":["maybe"]}}])";
  struct Case {
    const char* answers;
    std::vector<std::string> missing;
  } cases[] = {
      {R"({"contact":"yes","name":"Ann","phone":"1"})", {"email"}},
      {R"({"contact":"no","email":"","name":"Ann","phone":"1"})", {}},
      {R"({"name":"  "})", {"name"}},
      {R"({"contact":"no","name":"Ann"})", {"phone"}},
      {R"({"contact":"yes","email":[],"name":"Ann","phone":0})", {"email"}},
      {R"({"contact":"no","name":"Ann","phone":"1","hidden":""})", {}},
      {R"({"contact":"maybe","name":"Ann","phone":"1"})", {"hidden"}},
  };
  const std::vector<Field> fields = SurfaceFormFields({formOf(form)});
  for (const Case& c : cases) {
    EXPECT_EQ(keysOf(MissingRequiredSurfaceFields(fields, json::parse(c.answers))), c.missing) << c.answers;
  }
}

TEST(SurfaceRules, AnswersAreJudgedByFieldPinAndPdfFill) {
  Node form = formOf(R"([{"key":"n","type":"int","min":1,"max":9},
      {"key":"s","type":"select","options":[{"value":"a"},{"value":"b"}]},
      {"key":"m","type":"select","multi":true,"options":[{"value":"a"},{"value":"b"}]},
      {"key":"b","type":"bool"},{"key":"t","type":"string"},
      {"key":"h","type":"int","show_when":{"key":"s","equals":["b"]}}])");
  auto pin = [](const json& length) {
    Node n;
    n.ID = "code";
    n.Type = "pin-input";
    n.Props = length.is_null() ? json::object() : json{{"length", length}};
    return n;
  };
  Node pdf;
  pdf.ID = "doc";
  pdf.Type = "pdf-fields";
  pdf.Props = json::parse(R"({"mode":"fill","fields":[{"id":"ok","type":"checkbox"}]})");
  Node pdfView = pdf;
  pdfView.ID = "view";
  pdfView.Props["mode"] = "view";

  struct Case {
    const char* name;
    std::vector<Node> extra;
    const char* answers;
    std::vector<std::string> problems;
  } cases[] = {
      {"all good", {}, R"({"n":"3","s":"a","m":["a","b"],"b":true,"t":"x"})", {}},
      {"unanswered passes", {}, R"({"n":"","s":"","m":[]})", {}},
      {"field problems in field order", {}, R"({"t":[1],"b":"yes","n":"10","s":"c","m":["a","c"]})",
       {"n:max:9", "s:option", "m:option", "b:bool", "t:text"}},
      {"a list to a single select", {}, R"({"s":["a"]})", {"s:option"}},
      {"below min", {}, R"({"n":0})", {"n:min:1"}},
      {"hidden field is not judged", {}, R"({"s":"a","h":"x"})", {}},
      {"shown field is judged", {}, R"({"s":"b","h":"x"})", {"h:int"}},
      {"pin default six", {pin(json())}, R"({"code":"12345"})", {"code:pin:6"}},
      {"pin length not a number", {pin("seven")}, R"({"code":"123456"})", {}},
      {"pin length clamped to eight", {pin(12)}, R"({"code":"123456789012"})", {"code:pin:8"}},
      {"pin of eight under twelve", {pin(12)}, R"({"code":"12345678"})", {}},
      {"pin with a space", {pin(6)}, R"({"code":"123 56"})", {"code:pin:6"}},
      {"pin outside the basic plane", {pin(6)}, "{\"code\":\"\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\"}", {}},
      {"pin of six astral characters is twelve units", {pin(6)},
       "{\"code\":\"\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\"}",
       {"code:pin:6"}},
      {"field problems before node problems", {pin(4)}, R"({"code":"1","b":"no"})", {"b:bool", "code:pin:4"}},
      {"pdf fill judged", {pdf}, R"({"doc":{"fields":[{"id":"ok","value":"true"}]}})", {"doc.ok:bool"}},
      {"pdf view not judged", {pdfView}, R"({"view":"anything"})", {}},
      {"pdf fill not answered", {pdf}, R"({})", {}},
  };
  for (const Case& c : cases) {
    std::vector<Node> nodes{form};
    nodes.insert(nodes.end(), c.extra.begin(), c.extra.end());
    const json answers = json::parse(c.answers);
    auto [judged, problems] = JudgeSurfaceValues(nodes, SurfaceFormFields(nodes), answers);
    EXPECT_EQ(problemsOf(problems), c.problems) << c.name;
    if (!answers.contains("doc")) {
      EXPECT_EQ(judged, answers) << c.name;
    }
  }

  // A fill's normalised value replaces the answer.
  std::vector<Node> nodes{form, pdf};
  auto [judged, problems] =
      JudgeSurfaceValues(nodes, SurfaceFormFields(nodes), json::parse(R"({"doc":{"fields":[{"id":"ok","value":true},{"id":"zz","value":"x"}]},"t":"x"})"));
  EXPECT_TRUE(problems.empty());
  EXPECT_EQ(judged["t"], "x");
  EXPECT_EQ(judged["doc"], json::parse(R"({"fields":[{"id":"ok","value":true}]})"));
}

}  // namespace
}  // namespace tavmo::surfacerules

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "apps/appsurface/appsurface.h"

namespace tavmo::appsurface {
namespace {

using json = nlohmann::json;

pluginwire::Field field(std::string type, std::vector<std::string> options = {}, bool multi = false) {
  pluginwire::Field f;
  f.Key = "k";
  f.Type = std::move(type);
  for (auto& o : options) f.Options.push_back(pluginwire::FieldOption{o, o, {}});
  f.Multi = multi;
  return f;
}

std::string codeOf(const std::optional<FieldProblem>& p) { return p ? p->Code + (p->Limit ? ":" + std::to_string(p->Limit) : "") : ""; }

json kept(const std::string& text) {
  auto v = ParseKeepingNumbers(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json();
}

TEST(FieldChecks, ValuesAgainstTheirFields) {
  pluginwire::Field ranged = field("int");
  ranged.Min = 2;
  ranged.Max = 10;
  pluginwire::Field abc = field("select", {"a", "b", "C"});
  pluginwire::Field multi = field("select", {"a", "b"}, true);
  struct Case {
    json value;
    pluginwire::Field f;
    std::string want;
  } cases[] = {
      // Whole numbers: texts trimmed, literals not, floats without a
      // fraction up to 2^53.
      {"12", field("int"), ""},
      {" 12 ", field("int"), ""},
      {"+12", field("int"), ""},
      {"12.0", field("int"), "int"},
      {"twelve", field("int"), "int"},
      {12.0, field("int"), ""},
      {kept("12.0"), field("int"), "int"},
      {kept("12"), field("int"), ""},
      {NumberText(" 12"), field("int"), "int"},
      {1e16, field("int"), "int"},
      {9007199254740992.0, field("int"), ""},
      {12.5, field("int"), "int"},
      {true, field("int"), "int"},
      {json::array({1}), field("int"), "int"},
      {"1", ranged, "min:2"},
      {"11", ranged, "max:10"},
      {"10", ranged, ""},
      // Unanswered values pass whatever the type.
      {json(), ranged, ""},
      {"   ", ranged, ""},
      {json::array(), multi, ""},
      // Choices: exact, one unless multi; any scalar without options.
      {"a", abc, ""},
      {"c", abc, "option"},
      {" a", abc, "option"},
      {json::array({"a"}), abc, "option"},
      {json::array({"a", "b"}), multi, ""},
      {json::array({"a", "x"}), multi, "option"},
      {json::array({json::array({"a"})}), multi, "option"},
      {json::object({{"a", 1}}), abc, "option"},
      {7, field("select"), ""},
      {false, field("select"), ""},
      {kept("1.50"), field("select", {"1.50"}), ""},
      {1.5, field("select", {"1.5"}), ""},
      // Yes/no.
      {true, field("bool"), ""},
      {" false ", field("bool"), ""},
      {"yes", field("bool"), "bool"},
      {1, field("bool"), "bool"},
      // Anything else wants a scalar.
      {"x", field("string"), ""},
      {3, field("string"), ""},
      {json::object({{"a", 1}}), field("string"), "text"},
      {json::array({"a"}), field("string"), "text"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(codeOf(CheckFieldValue(c.value, c.f)), c.want) << c.value.dump() << " as " << c.f.Type;
  }
}

TEST(FieldChecks, SettingsAreTheirStoredText) {
  pluginwire::Field required = field("string");
  required.Required = true;
  pluginwire::Field shown = required;
  shown.ShowWhen = pluginwire::Condition{"mode", {"a"}};
  pluginwire::Field requiredWhen = required;
  requiredWhen.RequiredWhen = pluginwire::Condition{"mode", {"b"}};
  pluginwire::Field multi = field("select", {"a", "b"}, true);
  pluginwire::Field num = field("int");
  num.Max = 5;
  struct Case {
    std::string raw;
    pluginwire::Field f;
    std::string want;
  } cases[] = {
      {"", required, "required"},
      {"  ", required, "required"},
      {"", shown, ""},
      {"", requiredWhen, ""},
      {"", field("string"), ""},
      {"a, b", multi, ""},
      {"a,,b,", multi, ""},
      {"a, c", multi, "option"},
      {",,", multi, ""},
      {"a,b", field("select", {"a", "b"}), "option"},
      {" 5", num, ""},
      {"6", num, "max:5"},
      {"on", field("bool"), "bool"},
  };
  for (const Case& c : cases) EXPECT_EQ(codeOf(CheckSetting(c.raw, c.f)), c.want) << "\"" << c.raw << "\"";
  EXPECT_EQ(CheckSetting("", required)->Key, "k");
}

TEST(FieldChecks, NumbersAndTextsOfValues) {
  EXPECT_EQ(ShortestGeneral(30), "30");
  EXPECT_EQ(ShortestGeneral(0.5), "0.5");
  EXPECT_EQ(ShortestGeneral(1000000), "1e+06");
  EXPECT_EQ(ShortestGeneral(999999), "999999");
  EXPECT_EQ(ShortestGeneral(0.00001), "1e-05");
  EXPECT_EQ(ShortestGeneral(0.0001), "0.0001");
  EXPECT_EQ(ShortestGeneral(1234567.5), "1.2345675e+06");
  EXPECT_EQ(ShortestGeneral(-2.5e-7), "-2.5e-07");
  EXPECT_EQ(ShortestDecimal(0.1f), "0.1");
  EXPECT_EQ(ShortestDecimal(static_cast<double>(0.1f)), "0.10000000149011612");
  EXPECT_EQ(ShortestDecimal(1e21), "1000000000000000000000");

  struct Case {
    json value;
    std::string want;
  } cases[] = {
      {json(), "null"},
      {true, "true"},
      {-42, "-42"},
      {uint64_t{18446744073709551615u}, "18446744073709551615"},
      {1e16, "10000000000000000"},
      {0.1, "0.1"},
      {kept("1.50"), "1.50"},
      {kept("-0.0e3"), "-0.0e3"},
      {"  text ", "  text "},
      {json::array({1, "a", kept("2.0")}), "[1,\"a\",2.0]"},
      {json::object({{"b", 1.0}, {"a", json()}}), "{\"a\":null,\"b\":1}"},
      {json(std::string("\xff")), "\xff"},
      {json::array({std::string("\xff")}), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ValueString(c.value), c.want);

  for (const json& v : {json(), json(""), json(" \t"), json::array()}) EXPECT_FALSE(Answered(v)) << v.dump();
  for (const json& v : {json(false), json(0), json("x"), json::array({json()}), json::object()})
    EXPECT_TRUE(Answered(v)) << v.dump();

  EXPECT_FALSE(ParseKeepingNumbers("{\"a\": 1,}").has_value());
  json tree = kept("{\"a\":[1.0,{\"b\":2e0}],\"c\":\"1.0\"}");
  EXPECT_EQ(AsNumberText(tree["a"][0]), "1.0");
  EXPECT_EQ(AsNumberText(tree["a"][1]["b"]), "2e0");
  EXPECT_EQ(tree["c"], "1.0");
  EXPECT_EQ(AsNumberText(json(1.0)), std::nullopt);
}

TEST(FieldChecks, PinCodes) {
  struct LengthCase {
    json length;
    int64_t want;
  } lengths[] = {{json(), 6}, {3, 4}, {12, 8}, {"abc", 6}, {" 5 ", 5}, {7.9, 7}, {kept("4.5"), 4},
                 {-3, 4},     {1e12, 6}, {json::array({5}), 6}};
  for (const auto& c : lengths) EXPECT_EQ(PinLength(c.length), c.want) << c.length.dump();

  struct PinCase {
    int64_t length;
    json value;
    std::string want;
  } pins[] = {
      {6, "123456", ""},
      {6, json(), ""},
      {6, "", ""},
      {6, "12345", "pin:6"},
      {6, "123 56", "pin:6"},
      {6, "12345\t", "pin:6"},
      {6, 123456, "pin:6"},
      {2, "\xF0\x9F\x98\x80", ""},       // one emoji: a surrogate pair
      {1, "\xF0\x9F\x98\x80", "pin:1"},
      {4, "\xC3\xA7\xC3\xB6\xC3\xBC\xC4\x9F", ""},  // çöüğ
  };
  for (const auto& c : pins) EXPECT_EQ(codeOf(CheckPin("code", c.length, c.value)), c.want) << c.value.dump();
  EXPECT_EQ(CheckPin("code", 6, "1")->Key, "code");
}

TEST(FieldChecks, SentencesInTheCallersLanguage) {
  EXPECT_EQ((FieldProblem{"n", "min", 3}).Say("en"), "Enter 3 or more.");
  EXPECT_EQ((FieldProblem{"n", "min", 3}).Say("tr"), "3 ya da daha büyük bir sayı girin.");
  EXPECT_EQ((FieldProblem{"n", "max", 9}).Say("en"), "Enter 9 or less.");
  EXPECT_EQ((FieldProblem{"p", "pin", 6}).Say("en"), "Enter all 6 characters of the code.");
  EXPECT_EQ((FieldProblem{"t", "too_short", 1}).Say("en"), "Enter at least 1 character.");
  EXPECT_EQ((FieldProblem{"t", "too_short", 2}).Say("en"), "Enter at least 2 characters.");
  EXPECT_EQ((FieldProblem{"t", "too_long", 1}).Say("en"), "Enter at most 1 character.");
  EXPECT_EQ((FieldProblem{"t", "too_long", 40}).Say("tr"), "En çok 40 karakter girin.");
  EXPECT_EQ((FieldProblem{"k", "required", 0}).Say("tr"), "Bu alan zorunludur.");
  EXPECT_EQ((FieldProblem{"k", "date", 0}).Say("pt-BR"), "Enter a date as YYYY-MM-DD.");
  for (const char* code : {"required", "int", "min", "max", "option", "bool", "text", "pin", "too_short", "too_long",
                           "date", "email", "number", "shape", "invalid", "required_fields"}) {
    for (const char* lang : {"en", "tr"}) {
      std::string said = FieldProblem{"k", code, 5}.Say(lang);
      EXPECT_EQ(said.find("server.field"), std::string::npos) << code << " " << lang;
      EXPECT_EQ(said.find('{'), std::string::npos) << code << " " << lang << ": " << said;
    }
    EXPECT_NE((FieldProblem{"k", code, 5}.Say("en")), (FieldProblem{"k", code, 5}.Say("tr"))) << code;
  }
  nlohmann::ordered_json j = FieldProblem{"n", "min", 3};
  EXPECT_EQ(j.dump(), R"({"key":"n","reason":"min","limit":3})");
  j = FieldProblem{"n", "int", 0};
  EXPECT_EQ(j.dump(), R"({"key":"n","reason":"int"})");
}

TEST(PdfFill, RulesReadFromValues) {
  struct Case {
    json rule;
    std::optional<PdfRule> want;
  } cases[] = {
      {json::object({{"kind", "any"}}), std::nullopt},
      {json::object(), std::nullopt},
      {"email", std::nullopt},
      {json::object({{"kind", "email"}}), PdfRule{"email", 0, 0}},
      {json::object({{"kind", "EMAIL"}, {"min", 2.9}}), PdfRule{"any", 2, 0}},
      {json::object({{"kind", "number"}, {"min", "3"}, {"max", -1}}), PdfRule{"number", 3, 0}},
      {json::object({{"max", 0.5}}), std::nullopt},
      {json::object({{"max", kept("12.7")}}), PdfRule{"any", 0, 12}},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizePdfRule(c.rule), c.want) << c.rule.dump();
}

TEST(PdfFill, SubmittedBoxesAreJudged) {
  json props = json::parse(R"({
    "signer": "ann",
    "fields": [
      {"id": "sig", "type": "signature", "assignee": "ann", "label": "Sign here"},
      {"id": "other", "type": "initials", "assignee": "bob"},
      {"id": "when", "type": "date"},
      {"id": "ok", "type": "checkbox"},
      {"id": "mail", "type": "text", "rule": {"kind": "email"}},
      {"id": "qty", "type": "text", "rule": {"kind": "number", "max": 4}},
      {"id": "name", "type": "text", "rule": {"min": 2}},
      {"id": 7, "type": "text"},
      {"id": "when", "type": "text"},
      {"id": "", "type": "text"},
      {"id": "odd", "type": "stamp"},
      "not a box"
    ]})");
  struct Case {
    std::string name;
    json value;
    std::vector<std::string> kept;  // ids accepted, in order
    std::vector<std::string> problems;
  } cases[] = {
      {"nothing", json(), {}, {}},
      {"not an object", json::array(), {}, {"f:shape"}},
      {"fields not a list", json::object({{"fields", "x"}}), {}, {"f:shape"}},
      {"no fields", json::object(), {}, {}},
      {"signature and date",
       json::parse(R"({"fields":[{"id":"sig","value":"data:..."},{"id":"when","value":" 2024-02-29 "}]})"),
       {"sig", "when"},
       {}},
      {"30 February", json::parse(R"({"fields":[{"id":"when","value":"2023-02-30"}]})"), {}, {"f.when:date"}},
      {"not a leap year", json::parse(R"({"fields":[{"id":"when","value":"1900-02-29"}]})"), {}, {"f.when:date"}},
      {"short date", json::parse(R"({"fields":[{"id":"when","value":"2024-2-01"}]})"), {}, {"f.when:date"}},
      {"another signer's box", json::parse(R"({"fields":[{"id":"other","value":"x"}]})"), {}, {}},
      {"unknown box", json::parse(R"({"fields":[{"id":"nope","value":"x"},{"id":"odd","value":"x"}]})"), {}, {}},
      {"numeric id is read as text on the box only",
       json::parse(R"({"fields":[{"id":"7","value":"x"},{"id":7,"value":"y"}]})"),
       {"7"},
       {}},
      {"checkbox", json::parse(R"({"fields":[{"id":"ok","value":true}]})"), {"ok"}, {}},
      {"checkbox false", json::parse(R"({"fields":[{"id":"ok","value":false}]})"), {}, {}},
      {"checkbox as text", json::parse(R"({"fields":[{"id":"ok","value":"true"}]})"), {}, {"f.ok:bool"}},
      {"text not a text", json::parse(R"({"fields":[{"id":"name","value":12}]})"), {}, {"f.name:text"}},
      {"blank dropped", json::parse(R"({"fields":[{"id":"name","value":"  "}]})"), {}, {}},
      {"rules", json::parse(R"({"fields":[{"id":"mail","value":"a@b"},{"id":"qty","value":"12345"},
                                           {"id":"name","value":" x "}]})"),
       {},
       {"f.mail:email", "f.qty:too_long:4", "f.name:too_short:2"}},
      {"rules met", json::parse(R"({"fields":[{"id":"mail","value":"a@b.co"},{"id":"qty","value":"-1,5"}]})"),
       {"mail", "qty"},
       {}},
      {"number shape", json::parse(R"({"fields":[{"id":"qty","value":"1.5."}]})"), {}, {"f.qty:number"}},
      {"first accepted wins; a refused one is judged again",
       json::parse(R"({"fields":[{"id":"name","value":"x"},{"id":"name","value":"Ann"},{"id":"name","value":"Bob"}]})"),
       {"name"},
       {"f.name:too_short:2"}},
  };
  for (const Case& c : cases) {
    auto [cleaned, problems] = JudgePdfFill("f", props, c.value);
    std::vector<std::string> got, said;
    if (cleaned.is_object() && cleaned.contains("fields") && cleaned["fields"].is_array()) {
      for (const json& e : cleaned["fields"]) got.push_back(e["id"]);
    }
    for (const FieldProblem& p : problems) said.push_back(p.Key + ":" + p.Code + (p.Limit ? ":" + std::to_string(p.Limit) : ""));
    EXPECT_EQ(got, c.kept) << c.name;
    EXPECT_EQ(said, c.problems) << c.name;
    if (!c.problems.empty() && c.problems[0] == "f:shape") {
      EXPECT_EQ(cleaned, c.value) << c.name;
    }
  }
  // What an accepted entry carries: the value as it came, the box's label
  // and rule, a font when given.
  auto [cleaned, problems] = JudgePdfFill(
      "f", props,
      json::parse(R"({"fields":[{"id":"sig","value":" v ","font":"Caveat","extra":1},{"id":"qty","value":"3","font":""}]})"));
  EXPECT_TRUE(problems.empty());
  EXPECT_EQ(cleaned, json::parse(R"({"fields":[{"id":"sig","value":" v ","label":"Sign here","font":"Caveat"},
                                               {"id":"qty","value":"3","rule":{"kind":"number","max":4}}]})"));
}

pluginwire::Node node(std::string type, std::vector<pluginwire::Node> children = {}) {
  pluginwire::Node n;
  n.Type = std::move(type);
  n.Children = std::move(children);
  return n;
}

// The ids of a tree in document order.
void walk(const std::vector<pluginwire::Node>& nodes, std::vector<std::string>& out) {
  for (const auto& n : nodes) {
    out.push_back(n.ID);
    walk(n.Children, out);
  }
}

TEST(Sanitize, TreesArePrunedDepthFirst) {
  // A chain of 10 levels: depth 7 stays, without its children.
  pluginwire::Node chain = node("text");
  chain.ID = "d9";
  for (int d = 8; d >= 0; --d) {
    pluginwire::Node up = node("row", {chain});
    up.ID = "d" + std::to_string(d);
    chain = up;
  }
  pluginwire::Surface s;
  s.Nodes = {chain};
  SanitizeSurface(&s);
  std::vector<std::string> ids;
  walk(s.Nodes, ids);
  EXPECT_EQ(ids, (std::vector<std::string>{"d0", "d1", "d2", "d3", "d4", "d5", "d6", "d7"}));

  // 600 drawn nodes in 6 groups of 99 children: the first 500 depth first.
  pluginwire::Surface big;
  int n = 0;
  std::vector<std::string> order;
  for (int g = 0; g < 6; ++g) {
    pluginwire::Node group = node("list");
    group.ID = std::to_string(n++);
    order.push_back(group.ID);
    for (int c = 0; c < 99; ++c) {
      pluginwire::Node leaf = node("text");
      leaf.ID = std::to_string(n++);
      order.push_back(leaf.ID);
      group.Children.push_back(leaf);
    }
    big.Nodes.push_back(group);
  }
  ASSERT_EQ(n, 600);
  SanitizeSurface(&big);
  ids.clear();
  walk(big.Nodes, ids);
  order.resize(500);
  EXPECT_EQ(ids, order);
  // The budget ends with the fifth group's last child.
  EXPECT_EQ(big.Nodes.size(), 5u);

  // A node the host does not draw goes with its children and costs
  // nothing.
  pluginwire::Surface mixed;
  pluginwire::Node a = node("text"), script = node("script", {node("text")}), b = node("divider");
  a.ID = "a";
  b.ID = "b";
  mixed.Nodes = {a, script, b};
  SanitizeSurface(&mixed);
  ids.clear();
  walk(mixed.Nodes, ids);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b"}));

  pluginwire::Surface empty;
  empty.Nodes = {node("iframe")};
  SanitizeSurface(&empty);
  EXPECT_TRUE(empty.Nodes.empty());
  SanitizeSurface(nullptr);
}

TEST(Sanitize, PropertiesActionsSizeAndOpen) {
  pluginwire::Surface s;
  for (int i = 0; i < 9; ++i) s.Actions.push_back(pluginwire::SurfaceAction{"a" + std::to_string(i), {}, false, false, false});
  s.Size = "XL";
  s.Open = pluginwire::OpenRequest{"  ", "conv", ""};
  pluginwire::Node preview = node("preview");
  preview.Props = json::parse(R"J({"src":{"url":"https://evil.example/x","ref":"f1"},"signers":[
      {"name":"a","color":" #0af "},{"name":"b","color":"red"},{"name":"c","color":"rgb(1, 2, 3)"},
      {"name":"d","color":"url(javascript:x)"},{"name":"e","color":"hsla(1,2%,3%/0.5)"},{"name":"f","color":7},
      {"name":"g","color":"#abcdef123"}]})J");
  pluginwire::Node pin = node("pin-input");
  pin.Props = json::parse(R"({"length": 12})");
  pluginwire::Node pin2 = node("pin-input");
  pin2.Props = json();
  pluginwire::Node pdf = node("pdf-fields");
  pdf.Props = json::parse(R"({"fields":[
      {"id":"a","type":"text","rule":{"kind":"email","min":2.9,"x":1}},
      {"id":"b","type":"text","rule":{"kind":"any"}},
      {"id":"c","type":"date","rule":{"kind":"number"}},
      {"id":"d","type":"text"}]})");
  s.Nodes = {preview, pin, pin2, pdf};
  SanitizeSurface(&s);

  EXPECT_EQ(s.Actions.size(), 8u);
  EXPECT_EQ(s.Actions.back().ID, "a7");
  EXPECT_EQ(s.Size, "");
  EXPECT_FALSE(s.Open.has_value());
  EXPECT_EQ(s.Nodes[0].Props["src"], json::parse(R"({"ref":"f1"})"));
  std::vector<std::string> coloured;
  for (const json& sg : s.Nodes[0].Props["signers"]) {
    if (sg.contains("color")) coloured.push_back(sg["name"]);
  }
  EXPECT_EQ(coloured, (std::vector<std::string>{"a", "c", "e", "f"}));
  EXPECT_EQ(s.Nodes[1].Props["length"], 8);
  EXPECT_EQ(s.Nodes[2].Props, json::parse(R"({"length":6})"));
  EXPECT_EQ(s.Nodes[3].Props["fields"], json::parse(R"([
      {"id":"a","type":"text","rule":{"kind":"email","min":2}},
      {"id":"b","type":"text"},
      {"id":"c","type":"date"},
      {"id":"d","type":"text"}])"));

  for (const char* size : {"sm", "md", "lg", "xl", ""}) {
    pluginwire::Surface k;
    k.Size = size;
    k.Open = pluginwire::OpenRequest{"/a.txt", "", ""};
    SanitizeSurface(&k);
    EXPECT_EQ(k.Size, size);
    EXPECT_TRUE(k.Open.has_value());
  }
}

}  // namespace
}  // namespace tavmo::appsurface

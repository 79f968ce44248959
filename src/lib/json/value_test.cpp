#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/json/value.h"

namespace tavmo::json {
namespace {

struct Held {
  Value Meta = Value::Object();
  std::optional<Value> Default;
};

TEST(Value, CopiesAreDeepAndAMovedFromValueIsNull) {
  Held a;
  a.Meta["k"] = 1;
  Held b = a;
  b.Meta["k"] = 2;
  (*b.Meta)["more"] = nlohmann::json::array({1, 2});
  EXPECT_EQ(*a.Meta, (nlohmann::json{{"k", 1}}));
  EXPECT_EQ(*b.Meta, (nlohmann::json{{"k", 2}, {"more", {1, 2}}}));
  a = b;
  EXPECT_EQ(a.Meta, b.Meta);
  b.Meta["k"] = 3;
  EXPECT_EQ(a.Meta["k"], 2);

  Held c = std::move(a);
  EXPECT_EQ(c.Meta["k"], 2);
  EXPECT_TRUE(a.Meta->is_null());  // NOLINT(bugprone-use-after-move): still a value
  a.Meta = {{"again", true}};
  EXPECT_EQ(*a.Meta, (nlohmann::json{{"again", true}}));

  std::vector<Held> many(3, c);
  many.push_back(b);  // moves the three on growing
  EXPECT_EQ(many[0].Meta["k"], 2);
  EXPECT_EQ(many[3].Meta["k"], 3);
}

TEST(Value, TakesWhatAPlainJSONValueTakes) {
  Value v;
  EXPECT_TRUE(v->is_null());
  const std::vector<std::pair<Value, std::string>> cases = {
      {Value(nlohmann::json{{"a", 1}}), R"({"a":1})"},
      {Value(21), "21"},
      {Value("text"), R"("text")"},
      {Value(false), "false"},
      {Value(nullptr), "null"},
      {Value::Object(), "{}"},
      {Value(nlohmann::ordered_json{{"z", 1}, {"a", 2}}), R"({"a":2,"z":1})"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(value->dump(), text);

  v = {{"a", 1}, {"b", "x"}};
  EXPECT_EQ(v->dump(), R"({"a":1,"b":"x"})");
  v = {{"only", 1}};
  EXPECT_EQ(v->dump(), R"({"only":1})");
  v = nlohmann::json::array();
  EXPECT_TRUE(v->is_array());
  v = 5;
  EXPECT_EQ(v, 5);
  EXPECT_FALSE(v == 6);

  Held h;
  EXPECT_FALSE(h.Default);
  h.Default = 22;
  EXPECT_EQ(h.Default, 22);
  h.Default = "background";
  EXPECT_EQ(**h.Default, "background");
  // An optional JSON value is taken as an optional: none stays none.
  std::optional<nlohmann::json> none;
  h.Default = none;
  EXPECT_FALSE(h.Default);
  h.Default = std::optional<nlohmann::json>(3);
  EXPECT_EQ(h.Default, 3);

  const Held frozen = [] {
    Held x;
    x.Meta["k"] = "v";
    return x;
  }();
  EXPECT_EQ(frozen.Meta["k"], "v");
  EXPECT_EQ(frozen.Meta->value("absent", "none"), "none");
}

}  // namespace
}  // namespace tavmo::json

// The answer writers: the coded envelope, its fixed members and escapes,
// in the caller's language.
#include "httpapi/handlers/kit/answers.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "edge/srvtext/srvtext.h"
#include "httpapi/handlers/kit/json_text.h"
#include "lib/http/recorder.h"
#include "lib/http/request.h"
#include "signin/auth/user.h"

namespace tavmo::handlers::kit {
namespace {

TEST(AnswersTest, EnvelopeMembersAndEscapes) {
  auto r = http::NewRequest("GET", "/x");
  http::ResponseRecorder w;
  WriteError(w, r, 403, "read_only");
  EXPECT_EQ(w.code, 403);
  EXPECT_EQ(w.Result().Get("Content-Type"), "application/json");
  EXPECT_EQ(w.body, "{\"error\":\"read_only\",\"message\":\"This storage is read-only.\"}\n");

  // A dangling key is dropped; error/message/params cannot be overridden.
  http::ResponseRecorder f;
  WriteError(f, r, 409, "read_only", {{"limit", "50"}},
             {"code", "READ_ONLY", "error", "mine", "params", "x", "dangling"});
  auto j = nlohmann::json::parse(f.body);
  EXPECT_EQ(j["code"], "READ_ONLY");
  EXPECT_EQ(j["error"], "read_only");
  EXPECT_EQ(j["params"], (nlohmann::json{{"limit", "50"}}));
  EXPECT_FALSE(j.contains("dangling"));

  http::ResponseRecorder u;
  WriteError(u, r, 400, "no_such_code_here");
  EXPECT_EQ(nlohmann::json::parse(u.body)["message"], "");

  EXPECT_EQ(EncodeJSON(nlohmann::json{{"a", "<b>&"}}), "{\"a\":\"\\u003cb\\u003e\\u0026\"}");
}

TEST(AnswersTest, EnvelopeInUsersLanguage) {
  auto r = http::NewRequest("GET", "/x");
  model::User u;
  u.ID = 1;
  u.Locale = "tr";
  r.SetContext(auth::WithUser(r.Context(), u));
  http::ResponseRecorder w;
  WriteError(w, r, 403, "read_only");
  EXPECT_EQ(nlohmann::json::parse(w.body)["message"], srvtext::Text("tr", "server.error.read_only"));
  EXPECT_NE(srvtext::Text("tr", "server.error.read_only"), srvtext::Text("en", "server.error.read_only"));
}

TEST(AnswersTest, ReadJSONObject) {
  struct Case {
    std::string body;
    size_t limit;
    bool object;
  };
  const Case cases[] = {
      {R"({"a": 1})", 64, true},
      {"{}", 64, true},
      {"[1, 2]", 64, false},          // JSON, not an object
      {"\"text\"", 64, false},       // a string
      {R"({"a": 1)", 64, false},      // cut short
      {R"({"a": 1} x)", 64, false},   // trailing bytes
      {R"({"a": "0123456789"})", 8, false},  // over the limit
      {"", 64, false},
  };
  for (const auto& c : cases) {
    auto r = http::NewRequest("POST", "/x", c.body);
    auto doc = ReadJSONObject(r, c.limit);
    EXPECT_EQ(doc.has_value(), c.object) << c.body;
    if (doc && c.body == R"({"a": 1})") {
      EXPECT_EQ((*doc)["a"], 1);
    }
    // The read without the tree takes exactly the same bodies.
    auto again = http::NewRequest("POST", "/x", c.body);
    EXPECT_EQ(ReadRawObject(again, c.limit).has_value(), c.object) << c.body;
  }
  for (std::string bad : {"{\"a\":\"\xff\"}", R"({"a":"\udfff"})", R"({"n":1e999})"}) {
    auto r = http::NewRequest("POST", "/x", bad);
    EXPECT_FALSE(ReadJSONObject(r, 64)) << bad;
    auto again = http::NewRequest("POST", "/x", bad);
    EXPECT_FALSE(ReadRawObject(again, 64)) << bad;
  }
}

// The forms for units that build no JSON answer byte for byte what the
// tree forms answer: the refusal of a member a change does not read and
// the envelope with plain fields.
TEST(AnswersTest, PlainFormsAnswerAsTheTreeForms) {
  const std::initializer_list<std::string_view> changes = {"name", "quota"};
  for (std::string body : {R"({"name":"a","zeta":1,"beta":2})", R"({"quota":1})", R"({"b":1,"a":2,"name":3})", "{}"}) {
    http::ResponseRecorder tree, raw;
    const bool t = RefuseUnchanged(tree, nlohmann::json::parse(body), changes);
    const bool p = RefuseUnchanged(raw, *json::ParseRaw(body), changes);
    EXPECT_EQ(t, p) << body;
    EXPECT_EQ(tree.code, raw.code) << body;
    EXPECT_EQ(tree.body, raw.body) << body;
  }

  auto r = http::NewRequest("GET", "/x");
  http::ResponseRecorder tree, plain;
  WriteError(tree, r, 409, "read_only", {{"limit", "50"}},
             {"field", "name", "count", 3, "ids", nlohmann::json::array({1, 2}), "error", "mine", "big", uint64_t{1} << 63});
  WriteErrorFields(plain, r, 409, "read_only", {{"limit", "50"}},
                   {{"field", "name"}, {"count", 3}, {"ids", std::vector<int64_t>{1, 2}}, {"error", "mine"},
                    {"big", uint64_t{1} << 63}});
  EXPECT_EQ(plain.code, 409);
  EXPECT_EQ(tree.body, plain.body);
  http::ResponseRecorder treeAnswer, plainAnswer;
  WriteJSON(treeAnswer, 412, nlohmann::ordered_json{{"error", "changed <here>"}, {"at", -1}, {"name", "\xff\xfe"},
                                                    {"ok", false}, {"size", uint64_t{18446744073709551615u}}});
  WritePlainJSON(plainAnswer, 412, {{"error", "changed <here>"}, {"at", -1}, {"name", "\xff\xfe"}, {"ok", false},
                                    {"size", uint64_t{18446744073709551615u}}});
  EXPECT_EQ(plainAnswer.code, 412);
  EXPECT_EQ(plainAnswer.Result().Get("Content-Type"), "application/json");
  EXPECT_EQ(treeAnswer.body, plainAnswer.body);

  http::ResponseRecorder said, bare;
  WriteErrorSaid(said, r, 403, "read_only", "read_only");
  WriteError(bare, r, 403, "read_only");
  EXPECT_EQ(said.body, bare.body);
}

}  // namespace
}  // namespace tavmo::handlers::kit

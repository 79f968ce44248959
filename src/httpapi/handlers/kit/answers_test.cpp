// The answer writers: the coded envelope, its fixed members and escapes,
// in the caller's language.
#include "httpapi/handlers/kit/answers.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "edge/srvtext/srvtext.h"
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
  }
}

}  // namespace
}  // namespace tavmo::handlers::kit

// The header of a successful answer, over the in-memory recorder.
#include "httpapi/handlers/kit/ok_header.h"

#include <gtest/gtest.h>

#include "lib/http/recorder.h"

namespace tavmo::handlers::kit {
namespace {

TEST(OkHeader, SetOnlyOnASuccessAndComputedOnce) {
  struct Case {
    const char* what;
    int status;  // 0: the body is written without a status
    bool header;
  };
  const Case cases[] = {
      {"200", 200, true},     {"206", 206, true},      {"body first", 0, true}, {"304", 304, false},
      {"404", 404, false},    {"403", 403, false},     {"500", 500, false},
  };
  for (const Case& c : cases) {
    http::ResponseRecorder rec;
    int asked = 0;
    okHeader w(rec, "x-tavmo-version", [&]() -> std::optional<std::string> {
      ++asked;
      return "12:345";
    });
    if (c.status != 0) w.WriteHeader(c.status);
    ASSERT_TRUE(w.Write("abc"));
    ASSERT_TRUE(w.Write("def"));
    w.WriteHeader(200);  // a second status changes nothing
    EXPECT_EQ(rec.code, c.status == 0 ? 200 : c.status) << c.what;
    EXPECT_EQ(rec.body, "abcdef") << c.what;
    EXPECT_EQ(rec.Result().Get("X-Tavmo-Version"), c.header ? "12:345" : "") << c.what;
    EXPECT_EQ(asked, c.header ? 1 : 0) << c.what;
  }
}

TEST(OkHeader, NoValueNoHeaderAndWrappersNest) {
  http::ResponseRecorder rec;
  okHeader inner(rec, "X-Tavmo-Text-Dialect", [] { return std::optional<std::string>(); });
  okHeader outer(inner, "X-Tavmo-Version", [] { return std::optional<std::string>("1:2"); });
  outer.Header().Set("Content-Type", "text/csv");
  ASSERT_TRUE(outer.Write("a;b\r\n"));
  EXPECT_FALSE(rec.Result().Has("X-Tavmo-Text-Dialect"));
  EXPECT_EQ(rec.Result().Get("X-Tavmo-Version"), "1:2");
  EXPECT_EQ(rec.Result().Get("Content-Type"), "text/csv");
  // Flush reaches the recorder through the chain.
  ASSERT_TRUE(http::Flush(outer));
  EXPECT_TRUE(rec.flushed);
  EXPECT_EQ(outer.Unwrap(), &inner);
  EXPECT_EQ(http::FindWriter<http::ResponseRecorder>(outer), &rec);
}

}  // namespace
}  // namespace tavmo::handlers::kit

#include "httpapi/routes/request_log.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "base/strings.h"
#include "edge/httpx/httpx.h"
#include "lib/http/recorder.h"

// External and not inlined, so the logged stack shows it by name.
[[gnu::noinline]] void RequestLogTestThrowingHandler() { throw std::runtime_error("boom"); }

namespace tavmo::routes {
namespace {

struct Logged {
  std::vector<std::string> lines;
  http::ResponseRecorder rec;
};

Logged RunChain(http::Handler h, http::Request r, std::string base_path = "") {
  base::CapturedLog cap;
  auto logger = cap.TextLogger();
  auto chain = LoggerAt(base_path, logger)(Recoverer(std::move(h), logger));
  Logged out;
  out.rec = http::Serve(chain, std::move(r));
  for (auto& l : cap.Lines())
    if (!base::Contains(l, "http start")) out.lines.push_back(l);
  return out;
}

TEST(RequestLog, LineAttributes) {
  auto ok = RunChain([](http::ResponseWriter& w, http::Request&) { (void)w.Write("x"); },
                http::NewRequest("GET", "/api/files/manager?q=download"));
  ASSERT_EQ(ok.lines.size(), 1u);
  const std::string& l = ok.lines[0];
  EXPECT_TRUE(base::Contains(l, "msg=http")) << l;
  EXPECT_TRUE(base::Contains(l, "method=GET path=/api/files/manager status=200 ip=192.0.2.1 dur_us=")) << l;
  EXPECT_TRUE(base::Contains(l, "action=download")) << l;
  EXPECT_FALSE(base::Contains(l, "user_id")) << l;

  auto who = RunChain(
      [](http::ResponseWriter& w, http::Request& r) {
        auto* rl = httpx::RequestLogFrom(r.Context());
        rl->NoteUser(5);
        rl->NoteToken(6);
        rl->NoteTenant("acme");
        w.WriteHeader(201);
      },
      http::NewRequest("POST", "/api/x"));
  ASSERT_EQ(who.lines.size(), 1u);
  EXPECT_TRUE(base::Contains(who.lines[0], "status=201")) << who.lines[0];
  EXPECT_TRUE(base::Contains(who.lines[0], "user_id=5 token_id=6 tenant=acme")) << who.lines[0];
}

TEST(RequestLog, ManagerActions) {
  struct Case {
    std::string target, base, want;
  } cases[] = {
      {"/api/files/manager?action=upload&q=download", "", "upload"},
      {"/api/files/manager?action=bogus", "", "other"},
      {"/api/files/manager", "", ""},
      {"/api/files/other?action=upload", "", ""},
      {"/tavmo/api/files/manager?q=index", "/tavmo", "index"},
      {"/else/api/files/manager?q=index", "/tavmo", ""},
  };
  for (const auto& c : cases) {
    auto out = RunChain([](http::ResponseWriter&, http::Request&) {}, http::NewRequest("GET", c.target), c.base);
    ASSERT_EQ(out.lines.size(), 1u);
    std::string path = c.target.substr(0, c.target.find('?'));
    EXPECT_TRUE(base::Contains(out.lines[0], "path=" + path)) << out.lines[0];
    if (c.want.empty()) {
      EXPECT_FALSE(base::Contains(out.lines[0], "action=")) << c.target;
    } else {
      EXPECT_TRUE(base::Contains(out.lines[0], "action=" + c.want)) << out.lines[0];
    }
  }
}

TEST(RequestLog, CapabilityTokensAreRedacted) {
  struct Case {
    std::string base, path, logged;
  } cases[] = {
      {"", "/s/SECRETTOKEN", "/s/[redacted]"},
      {"", "/s/SECRETTOKEN/f/a.txt", "/s/[redacted]/f/a.txt"},
      {"", "/api/public/s/SECRETTOKEN/entries", "/api/public/s/[redacted]/entries"},
      {"", "/d/SECRETTOKEN", "/d/[redacted]"},
      {"", "/u/SECRETTICKET", "/u/[redacted]"},
      {"", "/x/SECRETTOKEN", "/x/[redacted]"},
      {"", "/z/SECRETTICKET", "/z/[redacted]"},
      {"/tavmo", "/tavmo/s/SECRETTOKEN", "/tavmo/s/[redacted]"},
      {"", "/api/files/SECRETNOT", "/api/files/SECRETNOT"},
      {"", "/api/files/share/SECRETTOKEN", "/api/files/share/[redacted]"},
      {"", "/api/public/d/SECRETTOKEN/a.txt", "/api/public/d/[redacted]/a.txt"},
      // Outside the base path the whole path is judged.
      {"/tavmo", "/s/SECRETTOKEN", "/s/[redacted]"},
      {"/tavmo", "/api/files/share/SECRETTOKEN", "/api/files/share/[redacted]"},
      // Variants the router may clean into a link path.
      {"", "//s/SECRETTOKEN", "/s/[redacted]"},
      {"", "/a/../d/SECRETTOKEN", "/d/[redacted]"},
      {"", "/x/./SECRETTOKEN", "/x/[redacted]"},
      {"", "/s/SECRETONE/../../d/SECRETTWO", "/d/[redacted]"},
      {"", "/s/SECRETTOKEN/../../api/files", "/s/[redacted]/../../api/files"},
      {"", "/api/files/", "/api/files/"},
  };
  for (const auto& c : cases) {
    auto out = RunChain([](http::ResponseWriter&, http::Request&) {}, http::NewRequest("GET", c.path), c.base);
    ASSERT_EQ(out.lines.size(), 1u);
    EXPECT_TRUE(base::Contains(out.lines[0], "path=" + c.logged)) << out.lines[0];
    if (c.logged != c.path) {
      EXPECT_FALSE(base::Contains(out.lines[0], "SECRET")) << out.lines[0];
    }
  }
}

TEST(Recoverer, PanicsBecomeJSON500OrACutConnection) {
  auto out = RunChain([](http::ResponseWriter&, http::Request&) { RequestLogTestThrowingHandler(); },
                 http::NewRequest("GET", "/x"));
  EXPECT_EQ(out.rec.code, 500);
  EXPECT_EQ(out.rec.body, "{\"error\":\"internal server error\"}\n");
  EXPECT_EQ(out.rec.Result().Get("Content-Type"), "application/json");
  ASSERT_EQ(out.lines.size(), 2u);
  EXPECT_TRUE(base::Contains(out.lines[0], "level=ERROR msg=panic rec=boom stack=")) << out.lines[0];
  // The stack is the one at the throw, not the catch block's.
  EXPECT_TRUE(base::Contains(out.lines[0], "RequestLogTestThrowingHandler")) << out.lines[0];
  EXPECT_TRUE(base::Contains(out.lines[1], "msg=http method=GET path=/x status=500")) << out.lines[1];

  // After the answer began no second status is written.
  auto late = RunChain(
      [](http::ResponseWriter& w, http::Request&) {
        w.WriteHeader(200);
        (void)w.Write("partial");
        throw std::runtime_error("late");
      },
      http::NewRequest("GET", "/y"));
  EXPECT_EQ(late.rec.code, 200);
  EXPECT_EQ(late.rec.body, "partial");
  ASSERT_EQ(late.lines.size(), 2u);
  EXPECT_TRUE(base::Contains(late.lines[1], "status=200")) << late.lines[1];
}

TEST(StatusWriter, ServerErrorAfterClientLeftIs499) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  http::Request r = http::NewRequest("GET", "/z");
  r.SetContext(ctx);
  cancel();
  auto out = RunChain([](http::ResponseWriter& w, http::Request&) { w.WriteHeader(503); }, r);
  EXPECT_EQ(out.rec.code, 499);
  EXPECT_TRUE(base::Contains(out.lines[0], "status=499")) << out.lines[0];
  auto fine = RunChain([](http::ResponseWriter& w, http::Request&) { w.WriteHeader(404); }, r);
  EXPECT_EQ(fine.rec.code, 404);
}

}  // namespace
}  // namespace tavmo::routes

#include "httpapi/routes/answer_guards.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "catalogue/db/store_unimplemented.h"
#include "base/strings.h"
#include "lib/http/answers.h"
#include "lib/http/recorder.h"
#include "lib/http/request.h"
#include "catalogue/model/accounts.h"

namespace tavmo::routes {
namespace {

http::Request Req(std::string method, std::string target, std::vector<std::pair<std::string, std::string>> headers = {}) {
  http::Request r = http::NewRequest(method, target);
  r.host = "files.example";
  for (const auto& [k, v] : headers) r.header.Add(k, v);
  return r;
}

TEST(APINoStoreTest, OnlyAPIPaths) {
  auto h = APINoStore([](http::ResponseWriter& w, http::Request& r) {
    if (r.url.path == "/api/own") w.Header().Set("Cache-Control", "private, max-age=60");
    w.WriteHeader(200);
  });
  struct Case {
    std::string path, want;
  };
  for (const auto& tc : std::vector<Case>{{"/api/x", "no-store"},
                                          {"/api/", "no-store"},
                                          {"/api/own", "private, max-age=60"},
                                          {"/api", ""},
                                          {"/apix/y", ""},
                                          {"/healthz", ""},
                                          {"/admin/app.js", ""}}) {
    EXPECT_EQ(http::Serve(h, Req("GET", tc.path)).Result().Get("Cache-Control"), tc.want) << tc.path;
  }
}

// ---- no CORS for framed origins ----

class CorsNeverTest : public ::testing::Test {
 protected:
  CorsNeverTest() {
    cfg_.ExternalServices.OnlyOffice.FrameOrigin = "https://Office.example:443/";
    cfg_.AppUIOrigin = "https://apps.example";
  }
  // A CORS-like inner handler; how it ends its answer is chosen per call.
  http::Handler Inner(std::string how) {
    return [how](http::ResponseWriter& w, http::Request&) {
      w.Header().Set("Access-Control-Allow-Origin", "https://office.example");
      w.Header().Set("Access-Control-Allow-Credentials", "true");
      w.Header().Set("Vary", "Origin");
      if (how == "status") w.WriteHeader(204);
      if (how == "body") (void)w.Write("hello");
      if (how == "flush") (void)http::Flush(w);
      if (how == "late") {
        w.WriteHeader(200);
        w.Header().Set("Access-Control-Max-Age", "1");
      }
    };
  }
  config::Config cfg_;
};

TEST_F(CorsNeverTest, StripsGrantsForFramedOrigins) {
  auto mw = corsNever(untrustedOrigins(cfg_));
  for (const char* how : {"status", "body", "flush", "nothing"}) {
    for (const char* origin : {"https://office.example", "HTTPS://OFFICE.EXAMPLE:443", "https://apps.example"}) {
      SCOPED_TRACE(std::string(how) + " " + origin);
      auto rec = http::Serve(mw(Inner(how)), Req("OPTIONS", "/api/x", {{"Origin", origin}}));
      EXPECT_FALSE(rec.Result().Has("Access-Control-Allow-Origin"));
      EXPECT_FALSE(rec.Result().Has("Access-Control-Allow-Credentials"));
      EXPECT_EQ(rec.Result().Get("Vary"), "Origin");
    }
  }
  // Other origins keep their grants.
  for (const char* origin : {"https://partner.example", "https://office.example:8443", ""}) {
    auto rec = http::Serve(mw(Inner("status")), Req("GET", "/api/x", {{"Origin", origin}}));
    EXPECT_EQ(rec.Result().Get("Access-Control-Allow-Origin"), "https://office.example") << origin;
  }
}

TEST_F(CorsNeverTest, WrapsOnlyWhenNeeded) {
  // Without usable origins nothing is wrapped: the inner writer is the one
  // the handler sees.
  for (const auto& origins : std::vector<std::vector<std::string>>{{}, {"not an origin", "ftp://x"}}) {
    http::ResponseWriter* seen = nullptr;
    auto h = corsNever(origins)([&](http::ResponseWriter& w, http::Request&) { seen = &w; });
    http::ResponseRecorder rec;
    auto r = Req("GET", "/", {{"Origin", "https://office.example"}});
    h(rec, r);
    EXPECT_EQ(seen, &rec);
  }
  EXPECT_TRUE(untrustedOrigins(config::Config{}).empty());
  EXPECT_EQ(untrustedOrigins(cfg_), (std::vector<std::string>{"https://Office.example:443/", "https://apps.example"}));

  // The wrapper peels off to the real writer.
  http::ResponseRecorder rec;
  noCORSWriter w(rec);
  EXPECT_EQ(w.Unwrap(), &rec);
  EXPECT_EQ(http::FindWriter<http::ResponseRecorder>(w), &rec);
}

// ---- origin guard wiring ----

TEST(OriginGuardWiringTest, SettingsFromConfiguration) {
  config::Config cfg;
  cfg.CORS.AllowedOrigins = {"https://partner.example", "https://office.example"};
  cfg.ExternalServices.OnlyOffice.FrameOrigin = "https://office.example";
  cfg.PublicURL = "https://files.example";
  auto inner = [](http::ResponseWriter& w, http::Request&) { w.WriteHeader(204); };
  auto post = [](std::string path, std::string origin) {
    return Req("POST", path, {{"Sec-Fetch-Site", "cross-site"}, {"Origin", origin}});
  };

  auto derived = originGuard(cfg, nullptr)(inner);
  struct Case {
    std::string path, origin;
    int code;
  };
  for (const auto& tc : std::vector<Case>{
           {"/api/files", "https://partner.example", 204},
           {"/api/files", "https://evil.example", 403},
           {"/api/files", "https://office.example", 403},  // framed origins are never trusted
           {"/api/files", "https://files.example", 403},   // a derived public address is not Self
           {"/s3/bucket/key", "https://evil.example", 204},
           {"/api/oauth/token", "https://evil.example", 204},
           {"/api/public/s/tok", "https://evil.example", 204},
           {"/api/files/onlyoffice/callback", "https://evil.example", 204},
           {"/drop", "https://evil.example", 403},
       }) {
    auto rec = http::Serve(derived, post(tc.path, tc.origin));
    EXPECT_EQ(rec.code, tc.code) << tc.path << " " << tc.origin;
    if (rec.code == 403) {
      EXPECT_EQ(nlohmann::json::parse(rec.body)["error"], "cross_origin_refused");
    }
  }
  cfg.PublicURLSet = true;
  EXPECT_EQ(http::Serve(originGuard(cfg, nullptr)(inner), post("/api/files", "https://files.example")).code, 204);
  EXPECT_EQ(kOriginGuardExempt.size(), 11u);
}

// ---- demo mode ----

TEST(DemoGuardTest, Blocks) {
  struct Case {
    std::string method, path;
    bool blocked;
  };
  for (const auto& tc : std::vector<Case>{
           {"POST", "/api/admin/users", true},
           {"POST", "/api/admin", true},
           {"GET", "/api/admin/users", false},
           {"HEAD", "/api/admin/users", false},
           {"OPTIONS", "/api/admin/users", false},
           {"POST", "/api/administrators", false},
           {"PATCH", "/api/auth/profile", true},
           {"POST", "/api/auth/login", false},
           {"DELETE", "/api/auth/totp/recovery", true},
           {"PUT", "/api/auth/password", true},
           {"POST", "/api/ai/admin/tools", true},
           {"POST", "/metrics", true},
           {"get", "/api/admin/users", true},
           {"post", "/api/files", false},
       }) {
    EXPECT_EQ(demoGuardBlocks(tc.method, tc.path), tc.blocked) << tc.method << " " << tc.path;
  }
}

TEST(DemoGuardTest, Answers) {
  int calls = 0;
  http::Handler inner = [&](http::ResponseWriter& w, http::Request&) {
    ++calls;
    w.WriteHeader(200);
  };
  auto on = DemoGuard(true)(inner);
  auto rec = http::Serve(on, Req("POST", "/api/admin/users"));
  EXPECT_EQ(rec.code, 403);
  EXPECT_EQ(rec.Result().Get("Content-Type"), "application/json");
  EXPECT_EQ(rec.body,
            "{\"demo\":\"read-only\",\"error\":\"this is a public demo: the admin surface is read-only here, and the "
            "shared demo account cannot be changed - run your own tavmo to try this\"}\n");
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(http::Serve(on, Req("GET", "/api/admin/users")).code, 200);
  EXPECT_EQ(http::Serve(DemoGuard(false)(inner), Req("POST", "/api/admin/users")).code, 200);
  EXPECT_EQ(calls, 2);
}

// ---- maintenance lockout ----

class TenantStore final : public db::UnimplementedStore {
 public:
  base::Result<model::Provider> GetProvider(const base::Context&, int64_t id) override {
    if (id == 3) return base::Fail("database is locked");
    model::Provider p;
    p.ID = id;
    p.IsSupertenant = id == 1;
    return p;
  }
};

inline const base::ValueKey<model::User> kTestUser{"test.user"};

TEST(MaintenanceLockoutTest, OnlyThePlatformTenantPasses) {
  TenantStore store;
  auto user_from = [](const base::Context& ctx) { return base::Value(ctx, kTestUser); };
  http::Handler inner = [](http::ResponseWriter& w, http::Request&) { w.WriteHeader(200); };
  auto h = MaintenanceLockout(&store, user_from)(inner);
  auto with_user = [](std::optional<int64_t> tenant) {
    auto r = Req("GET", "/api/files");
    model::User u;
    u.ID = 5;
    u.ProviderID = tenant;
    r.SetContext(base::WithValue(r.Context(), kTestUser, u));
    return r;
  };

  auto refused = http::Serve(h, with_user(2));
  EXPECT_EQ(refused.code, 401);
  EXPECT_EQ(refused.Result().Get("Content-Type"), "application/json");
  EXPECT_EQ(refused.body, "{\"error\":\"unauthorized\",\"reason\":\"maintenance\"}\n");

  EXPECT_EQ(http::Serve(h, with_user(1)).code, 200);             // the platform's own tenant
  EXPECT_EQ(http::Serve(h, with_user(std::nullopt)).code, 200);  // no tenant
  EXPECT_EQ(http::Serve(h, with_user(3)).code, 200);             // lookup failed
  EXPECT_EQ(http::Serve(h, Req("GET", "/api/files")).code, 200);  // anonymous
  EXPECT_EQ(http::Serve(MaintenanceLockout(nullptr, user_from)(inner), with_user(2)).code, 200);
}

using J = nlohmann::ordered_json;

TEST(ErrorSentences, MessageForEachKindOfAnswer) {
  struct Case {
    J body;
    int status;
    std::string lang, want;
  } cases[] = {
      // The handler's own sentence stands.
      {J{{"error", "quota_exceeded"}, {"message", "Your space is full."}}, 413, "en", "Your space is full."},
      // A message that is only the code is replaced by the code's text.
      {J{{"error", "read_only"}, {"message", "read_only"}}, 403, "en", "This storage is read-only."},
      {J{{"error", "read_only"}, {"message", "READ_ONLY"}}, 403, "tr", ""},
      // A taken name is said with the name.
      {J{{"error", "name_taken"}, {"code", "NAME_TAKEN"}, {"name", "photo1.jpg"}}, 409, "en",
       "A file or folder named photo1.jpg already exists here."},
      {J{{"error", "name_taken"}, {"code", "NAME_TAKEN"}, {"name", "photo1.jpg"}}, 409, "tr",
       "Burada photo1.jpg adlı bir dosya ya da klasör zaten var."},
      // A code in upper case, and the fixed English refusals.
      {J{{"code", "E2E_ENCRYPTED_NOPE"}, {"error", "this went wrong"}}, 409, "en", "This went wrong."},
      {J{{"code", "E2E_ENCRYPTED_NOPE"}, {"error", "whatever"}}, 409, "en", "This clashes with what is there now. Refresh and try again."},
      {J{{"error", "bad json"}}, 400, "en", "The request could not be read: its body is not valid JSON, or a field has the wrong type."},
      {J{{"error", "directory not found: Photos"}}, 404, "en", "There is no folder named Photos here."},
      {J{{"error", "unknown adapter: Old"}}, 404, "tr", ""},
      {J{{"error", "action not implemented: zap"}}, 501, "en", "This is not available on this server yet (zap)."},
      {J{{"error", "insufficient permission: files.delete"}}, 403, "en", "You do not have permission to do this."},
      // A placeholder without a value does not go out: the status speaks.
      {J{{"error", "unknown_storage"}}, 404, "en", "This was not found. It may have been moved or deleted."},
      // English free text reads as a sentence in English; other languages get
      // the status's sentence.
      {J{{"error", "cannot demote the last admin"}}, 409, "en", "Cannot demote the last admin."},
      {J{{"error", "cannot demote the last admin"}}, 409, "tr", "Bu, şu anda orada olanla çakışıyor. Yenileyip yeniden deneyin."},
      {J{{"error", "some_code_nobody_knows"}}, 418, "en", "The server could not do this (error 418)."},
      {J::object(), 500, "en", "Something went wrong on the server. Try again; if it keeps happening, the server's log says what."},
      // An expired link's description, answered with 410.
      {J{{"kind", "file"}, {"expired", true}, {"unlocked", false}}, 410, "en", "This link has expired."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump() + " " + c.lang);
    std::string got = ErrorSentence(c.body, c.status, c.lang);
    if (!c.want.empty()) {
      EXPECT_EQ(got, c.want);
    }
    // Whatever the answer, the message is no code.
    EXPECT_FALSE(got.empty());
    EXPECT_FALSE(CodeShaped(got)) << got;
    for (const char* k : {"error", "code"}) {
      if (c.body.contains(k)) {
        EXPECT_FALSE(base::EqualFold(c.body[k].get<std::string>(), got));
      }
    }
    if (c.lang == "tr" && c.want.empty()) {
      EXPECT_NE(got, ErrorSentence(c.body, c.status, "en"));
    }
  }
}

TEST(ErrorSentences, CodeShapes) {
  for (std::string_view s : {"name_taken", "NAME_TAKEN", "pin_wrong", "server.error.x", "E2E"}) EXPECT_TRUE(CodeShaped(s)) << s;
  for (std::string_view s : {"", "Wrong PIN.", "bad json", "A file named a.txt exists."}) EXPECT_FALSE(CodeShaped(s)) << s;
}

http::ResponseRecorder serve(http::Handler h, std::string path, std::string lang = "") {
  auto req = http::NewRequest("POST", path);
  if (!lang.empty()) req.header.Set("Accept-Language", lang);
  return http::Serve(ErrorSentences(std::move(h)), std::move(req));
}

TEST(ErrorSentences, MiddlewareFillsOnlyJSONErrorsUnderTheAPI) {
  auto refusal = [](http::ResponseWriter& w, http::Request&) {
    w.Header().Set("Content-Type", "application/json");
    w.Header().Set("Content-Length", "33");
    w.WriteHeader(409);
    (void)w.Write(R"({"error":"name_taken",)");
    (void)w.Write(R"("name":"a.txt"})");
  };
  auto w = serve(refusal, "/api/files/manager", "tr-TR,tr;q=0.9");
  EXPECT_EQ(w.code, 409);
  auto body = nlohmann::json::parse(w.body);
  EXPECT_EQ(body["error"], "name_taken");
  EXPECT_EQ(body["message"], "Burada a.txt adlı bir dosya ya da klasör zaten var.");
  EXPECT_EQ(w.Result().Get("Content-Length"), std::to_string(w.body.size()));

  w = serve(refusal, "/dav/x");
  EXPECT_EQ(w.body, R"({"error":"name_taken","name":"a.txt"})");

  auto text = [](http::ResponseWriter& w, http::Request&) { http::Error(w, "plain refusal", 403); };
  w = serve(text, "/api/x");
  EXPECT_EQ(w.code, 403);
  EXPECT_EQ(w.body, "plain refusal\n");

  // JSON answers that are no refusal go out as they were: a success with an
  // "error" member, an error answer that describes something, a body that
  // is not JSON, and a status without a body.
  struct Kept {
    int status;
    std::string body;
  };
  for (const auto& c : std::vector<Kept>{{200, R"({"error":"not an error"})"},
                                         {404, R"({"kind":"folder","items":[]})"},
                                         {500, "{not json"},
                                         {404, ""}}) {
    auto as = [&c](http::ResponseWriter& w, http::Request&) {
      w.Header().Set("Content-Type", "application/json");
      w.WriteHeader(c.status);
      if (!c.body.empty()) (void)w.Write(c.body);
    };
    w = serve(as, "/api/x");
    EXPECT_EQ(w.code, c.status) << c.body;
    EXPECT_EQ(w.body, c.body) << c.status;
  }
}

}  // namespace
}  // namespace tavmo::routes

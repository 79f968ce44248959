#include "httpapi/originguard/originguard.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/strings.h"
#include "catalogue/db/not_found.h"
#include "catalogue/db/store_unimplemented.h"
#include "lib/crypto/hash.h"
#include "catalogue/model/accounts.h"
#include "catalogue/model/apps.h"
#include "edge/srvtext/srvtext.h"
#include "lib/http/recorder.h"
#include "lib/http/request.h"

namespace tavmo::originguard {
namespace {

using namespace std::chrono_literals;

Config TestConfig() {
  Config c;
  c.Trusted = {" HTTPS://Partner.example ", "https://*.trusted.example", "*", "", "https://app-ui.example"};
  c.Untrusted = {"https://app-ui.example:443/", "not an origin"};
  c.Self = "https://files.example";
  c.Exempt = {"/s", "/api/public/", " ", "/"};
  c.SessionCookie = "tavmo_session";
  return c;
}

http::Request Req(std::string method, std::string target, std::vector<std::pair<std::string, std::string>> headers,
                  std::string host = "files.example") {
  http::Request r = http::NewRequest(method, target);
  r.host = std::move(host);
  for (const auto& [k, v] : headers) r.header.Add(k, v);
  return r;
}

TEST(OriginGuardTest, Judge) {
  auto g = Guard::New(TestConfig());
  const std::string evil = "https://evil.example";
  struct Case {
    std::string name;
    http::Request req;
    std::string reason;  // "" passes
  };
  std::vector<Case> cases = {
      // Safe methods pass; the comparison is exact, so "get" is judged.
      {"get", Req("GET", "/api/x", {{"Sec-Fetch-Site", "cross-site"}, {"Origin", evil}}), ""},
      {"options", Req("OPTIONS", "/api/x", {{"Sec-Fetch-Site", "cross-site"}, {"Origin", evil}}), ""},
      {"lower-case get", Req("get", "/api/x", {{"Sec-Fetch-Site", "cross-site"}, {"Origin", evil}}), "cross-site"},
      // Fetch metadata.
      {"same-origin", Req("POST", "/api/x", {{"Sec-Fetch-Site", "same-origin"}, {"Origin", evil}}), ""},
      {"none", Req("POST", "/api/x", {{"Sec-Fetch-Site", " None "}}), ""},
      {"cross-site", Req("POST", "/api/x", {{"Sec-Fetch-Site", "cross-site"}, {"Origin", evil}}), "cross-site"},
      {"cross-site no origin", Req("POST", "/api/x", {{"Sec-Fetch-Site", "cross-site"}}), "cross-site"},
      {"unknown site value", Req("POST", "/api/x", {{"Sec-Fetch-Site", "odd"}, {"Origin", evil}}), "cross-site"},
      {"same-site sibling", Req("POST", "/api/x", {{"Sec-Fetch-Site", "same-site"}, {"Origin", "https://www.files.example"}}),
       "same-site"},
      {"trusted exact", Req("PUT", "/api/x", {{"Sec-Fetch-Site", "cross-site"}, {"Origin", "https://partner.example"}}), ""},
      {"trusted canonical",
       Req("PUT", "/api/x", {{"Sec-Fetch-Site", "cross-site"}, {"Origin", "https://partner.example:443"}}), ""},
      {"trusted wildcard", Req("PUT", "/api/x", {{"Sec-Fetch-Site", "cross-site"}, {"Origin", "https://a.b.trusted.example"}}),
       ""},
      {"wildcard needs its dot", Req("PUT", "/api/x", {{"Sec-Fetch-Site", "cross-site"}, {"Origin", "https://trusted.example"}}),
       "cross-site"},
      {"wildcard suffix", Req("PUT", "/api/x", {{"Sec-Fetch-Site", "cross-site"}, {"Origin", "https://x.trusted.example.evil"}}),
       "cross-site"},
      {"untrusted wins", Req("POST", "/api/x", {{"Sec-Fetch-Site", "cross-site"}, {"Origin", "https://app-ui.example"}}),
       "cross-site"},
      {"self", Req("POST", "/api/x", {{"Sec-Fetch-Site", "same-site"}, {"Origin", "https://FILES.example:443"}}), ""},
      // Without fetch metadata: Origin, then Referer.
      {"null origin", Req("POST", "/api/x", {{"Origin", "null"}}), "null-origin"},
      {"own host default port", Req("POST", "/api/x", {{"Origin", "https://files.example:443"}}, "Files.Example"), ""},
      {"own host http", Req("POST", "/api/x", {{"Origin", "http://files.example"}}, "files.example:80"), ""},
      {"own host other port", Req("POST", "/api/x", {{"Origin", "https://files.example:8443"}}), "foreign-origin"},
      {"foreign origin", Req("POST", "/api/x", {{"Origin", evil}}), "foreign-origin"},
      {"trusted origin", Req("POST", "/api/x", {{"Origin", "https://partner.example"}}), ""},
      {"foreign referer", Req("POST", "/api/x", {{"Referer", "https://evil.example/page?q=1"}}), "foreign-origin"},
      {"own referer", Req("POST", "/api/x", {{"Referer", "https://files.example/admin/"}}), ""},
      {"referer without host", Req("POST", "/api/x", {{"Referer", "/relative/page"}}), ""},
      {"no headers", Req("DELETE", "/api/x", {}), ""},
      // Exempt prefixes cover themselves and what lies below them.
      {"exempt itself", Req("POST", "/s", {{"Sec-Fetch-Site", "cross-site"}}), ""},
      {"exempt below", Req("POST", "/s/abc", {{"Sec-Fetch-Site", "cross-site"}}), ""},
      {"exempt trailing slash", Req("POST", "/api/public/s/x", {{"Sec-Fetch-Site", "cross-site"}}), ""},
      {"not exempt", Req("POST", "/settings", {{"Sec-Fetch-Site", "cross-site"}}), "cross-site"},
      {"not exempt either", Req("POST", "/api/publicx", {{"Sec-Fetch-Site", "cross-site"}}), "cross-site"},
      // Explicit credentials pass without judgement. An invalid token passes
      // here too: the sign-in guard must then answer 401 and never fall
      // back to the session cookie, or a forged token header would bypass
      // this guard.
      {"bearer", Req("POST", "/api/x", {{"Sec-Fetch-Site", "cross-site"}, {"Authorization", "Bearer tok"}}), ""},
      {"bearer blank", Req("POST", "/api/x", {{"Sec-Fetch-Site", "cross-site"}, {"Authorization", "Bearer    "}}),
       "cross-site"},
      {"bearer wrong case", Req("POST", "/api/x", {{"Sec-Fetch-Site", "cross-site"}, {"Authorization", "bearer tok"}}),
       "cross-site"},
      {"basic", Req("POST", "/api/x", {{"Sec-Fetch-Site", "cross-site"}, {"Authorization", "Basic dTpw"}}), "cross-site"},
      {"api token", Req("POST", "/api/x", {{"Sec-Fetch-Site", "cross-site"}, {"X-Tavmo-Token", "invalid"},
                                           {"Cookie", "tavmo_session=abc"}}),
       ""},
      {"api token blank", Req("POST", "/api/x", {{"Sec-Fetch-Site", "cross-site"}, {"X-Tavmo-Token", "  "}}), "cross-site"},
      // WebSocket upgrades are judged although they use GET.
      {"websocket", Req("GET", "/api/ws", {{"Upgrade", " WebSocket "}, {"Sec-Fetch-Site", "cross-site"}, {"Origin", evil}}),
       "cross-site"},
      {"websocket among other upgrades",
       Req("GET", "/api/ws", {{"Upgrade", "h2c, websocket"}, {"Sec-Fetch-Site", "cross-site"}, {"Origin", evil}}),
       "cross-site"},
      {"websocket ticket", Req("GET", "/api/ws?ticket=abc", {{"Upgrade", "websocket"}, {"Sec-Fetch-Site", "cross-site"}}), ""},
      {"websocket empty ticket",
       Req("GET", "/api/ws?ticket=&ticket=abc", {{"Upgrade", "websocket"}, {"Sec-Fetch-Site", "cross-site"}}), "cross-site"},
      {"ticket without upgrade", Req("POST", "/api/x?ticket=abc", {{"Sec-Fetch-Site", "cross-site"}}), "cross-site"},
  };
  for (const auto& tc : cases) {
    Verdict v = g->Judge(tc.req);
    EXPECT_EQ(v.refused, !tc.reason.empty()) << tc.name;
    EXPECT_EQ(v.reason, tc.reason) << tc.name;
    if (!v.refused) {
      EXPECT_TRUE(v.site.empty() && v.origin.empty()) << tc.name;
    }
  }

  Verdict v = g->Judge(Req("POST", "/x", {{"Sec-Fetch-Site", " Cross-Site"}, {"Referer", "HTTPS://Evil.example:8443/p"}}));
  EXPECT_EQ(v.site, "cross-site");
  EXPECT_EQ(v.origin, "https://Evil.example:8443");
}

TEST(OriginGuardTest, WildcardCorsSettingTrustsNobody) {
  Config c;
  c.Trusted = {"*"};
  auto g = Guard::New(c);
  EXPECT_EQ(g->Judge(Req("POST", "/api/x", {{"Sec-Fetch-Site", "cross-site"}, {"Origin", "https://any.example"}})).reason,
            "cross-site");
  // Without a configured public address nothing but the host itself counts.
  EXPECT_EQ(g->Judge(Req("POST", "/api/x", {{"Origin", "https://files.example"}}, "other.example")).reason,
            "foreign-origin");
}

TEST(OriginGuardTest, Canonical) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  for (const auto& tc : std::vector<Case>{
           {" HTTPS://Example.COM:443/path?q#f ", "https://example.com"},
           {"http://example.com:80", "http://example.com"},
           {"http://example.com:443", "http://example.com:443"},
           {"https://example.com:8443", "https://example.com:8443"},
           {"https://[::1]:443", "https://[::1]"},
           {"ftp://example.com", std::nullopt},
           {"null", std::nullopt},
           {"", std::nullopt},
           {"https://", std::nullopt},
           {"example.com", std::nullopt},
       }) {
    EXPECT_EQ(Canonical(tc.in), tc.out) << tc.in;
  }
}

// ---- refusal answers and recording ----

// Sessions of the cookies "user<N>", keyed by their SHA-256 as the
// catalogue keeps them.
class FakeStore final : public db::UnimplementedStore {
 public:
  FakeStore() {
    for (int64_t u = 1; u <= 1100; ++u) sessions[crypto::Sha256Hex("user" + std::to_string(u))] = u;
  }
  base::Result<model::Session> GetSessionByToken(const base::Context&, std::string_view token) override {
    lookups++;
    if (auto it = sessions.find(std::string(token)); it != sessions.end()) {
      model::Session s;
      s.UserID = it->second;
      return s;
    }
    return base::Fail(db::ErrNotFound);
  }
  std::map<std::string, int64_t> sessions;
  base::Result<void> InsertAuditEntry(const base::Context&, const model::AuditEntry& e) override {
    if (fail_insert) return base::Fail("database is locked");
    rows.push_back(e);
    return base::Ok();
  }
  std::vector<model::AuditEntry> rows;
  int lookups = 0;
  bool fail_insert = false;
};

class RecordTest : public ::testing::Test {
 protected:
  RecordTest() {
    previous_ = base::DefaultLogger();
    base::SetDefaultLogger(log_.TextLogger());
    store_ = std::make_shared<FakeStore>();
    Config c = TestConfig();
    c.Store = store_.get();
    c.Now = [this] { return now_; };
    mw_ = NewMiddleware(c);
    handler_ = mw_([this](http::ResponseWriter& w, http::Request&) {
      inner_calls_++;
      w.WriteHeader(204);
    });
  }
  ~RecordTest() override { base::SetDefaultLogger(previous_); }

  http::ResponseRecorder Refused(std::string cookie, std::string path = "/api/files/x") {
    auto r = Req("POST", path, {{"Sec-Fetch-Site", "cross-site"}, {"Origin", "https://evil.example"}});
    r.remote_addr = "203.0.113.5:4444";
    if (!cookie.empty()) r.header.Add("Cookie", "other=1; tavmo_session=" + cookie + "; tavmo_session=user999");
    return http::Serve(handler_, r);
  }

  size_t Count(std::string_view level) const {
    size_t n = 0;
    for (const auto& l : log_.Lines()) {
      n += base::Contains(l, std::string("level=") + std::string(level)) &&
           base::Contains(l, "refused a request sent from another origin");
    }
    return n;
  }

  base::CapturedLog log_;
  base::Logger previous_;
  std::shared_ptr<FakeStore> store_;
  base::Time now_ = base::FromUnixSeconds(1700000000);
  http::Middleware mw_;
  http::Handler handler_;
  int inner_calls_ = 0;
};

TEST_F(RecordTest, RefusalAnswer) {
  auto rec = Refused("");
  EXPECT_EQ(rec.code, 403);
  EXPECT_EQ(rec.Result().Get("Content-Type"), "application/json");
  EXPECT_EQ(rec.Result().Get("Cache-Control"), "no-store");
  ASSERT_TRUE(rec.body.ends_with("}\n"));
  auto j = nlohmann::json::parse(rec.body);
  EXPECT_EQ(j.size(), 2u);
  EXPECT_EQ(j["error"], "cross_origin_refused");
  EXPECT_EQ(j["message"],
            "This change was sent from another site, not from tavmo itself, so it was refused to protect your "
            "session. If that site embeds tavmo on purpose, an administrator can allow it with "
            "`TAVMO_CORS_ALLOWED_ORIGINS`.");
  EXPECT_EQ(inner_calls_, 0);

  auto ok = http::Serve(handler_, Req("POST", "/api/files/x", {{"Sec-Fetch-Site", "same-origin"}}));
  EXPECT_EQ(ok.code, 204);
  EXPECT_EQ(inner_calls_, 1);

  // The text follows the caller's language: the first entry with a pack.
  auto tr = Req("POST", "/x", {{"Origin", "null"}, {"Accept-Language", "xx-YY, tr-TR;q=0.9, en;q=0.8"}});
  auto tr_rec = http::Serve(handler_, tr);
  EXPECT_EQ(nlohmann::json::parse(tr_rec.body)["message"], srvtext::Text("tr", "server.origin.refused"));
  EXPECT_NE(srvtext::Text("tr", "server.origin.refused"), srvtext::Text("en", "server.origin.refused"));
}

TEST_F(RecordTest, AuditRowsAndLinesAreThinnedPerUserAndReason) {
  Refused("user7");
  Refused("user7");
  EXPECT_EQ(Count("WARN"), 1u);
  EXPECT_EQ(Count("DEBUG"), 1u);
  ASSERT_EQ(store_->rows.size(), 1u);
  const auto& row = store_->rows[0];
  EXPECT_EQ(row.UserID, std::optional<int64_t>(7));
  EXPECT_EQ(row.Action, "auth.cross_origin_refused");
  EXPECT_EQ(row.IP, "203.0.113.5");
  EXPECT_EQ(nlohmann::json::parse(row.Metadata.text),
            (nlohmann::json{{"method", "POST"}, {"path", "/api/files/x"}, {"origin", "https://evil.example"},
                            {"sec_fetch_site", "cross-site"}, {"reason", "cross-site"}}));

  // Another user, and an anonymous caller, have their own keys.
  Refused("user8");
  Refused("");
  Refused("nosuchsession");  // a failed lookup counts as anonymous
  EXPECT_EQ(store_->rows.size(), 2u);
  EXPECT_EQ(Count("WARN"), 3u);
  EXPECT_EQ(Count("DEBUG"), 2u);

  now_ += 59s;
  Refused("user7");
  EXPECT_EQ(store_->rows.size(), 2u);
  now_ += 1s;
  Refused("user7");
  EXPECT_EQ(store_->rows.size(), 3u);
  EXPECT_EQ(Count("WARN"), 4u);

  // A failed audit write is logged; the refusal still stands.
  store_->fail_insert = true;
  auto rec = Refused("user9");
  EXPECT_EQ(rec.code, 403);
  EXPECT_TRUE(base::Contains(log_.Text(), "could not write the audit row for a refused cross-origin request"));
  EXPECT_TRUE(base::Contains(log_.Text(), "database is locked"));
}

TEST_F(RecordTest, FullLimiterIsEmptiedAtOnce) {
  for (int u = 1; u <= 1024; ++u) Refused("user" + std::to_string(u));
  EXPECT_EQ(store_->rows.size(), 1024u);
  Refused("user1");  // still remembered
  EXPECT_EQ(store_->rows.size(), 1024u);
  Refused("user1025");  // the map is full: emptied, then this key stored
  EXPECT_EQ(store_->rows.size(), 1025u);
  Refused("user1");  // forgotten with the rest
  EXPECT_EQ(store_->rows.size(), 1026u);
  Refused("user1025");
  EXPECT_EQ(store_->rows.size(), 1026u);
}

TEST(OriginGuardStoreTest, WithoutStoreOrCookieNameRefusalsStayAnonymous) {
  auto store = std::make_shared<FakeStore>();
  Config c;
  c.Store = store.get();  // but no cookie name
  auto h = NewMiddleware(c)([](http::ResponseWriter&, http::Request&) {});
  auto r = Req("POST", "/x", {{"Origin", "null"}, {"Cookie", "tavmo_session=user1"}});
  EXPECT_EQ(http::Serve(h, r).code, 403);
  EXPECT_EQ(store->lookups, 0);
  EXPECT_TRUE(store->rows.empty());
}

}  // namespace
}  // namespace tavmo::originguard

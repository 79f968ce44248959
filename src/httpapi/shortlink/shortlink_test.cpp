#include "httpapi/shortlink/shortlink.h"

#include <gtest/gtest.h>

#include "lib/http/recorder.h"
#include "lib/http/request.h"

namespace tavmo::shortlink {
namespace {

Base base(int64_t id, std::string host, std::string prefix, bool enabled = true) {
  return Base{id, std::move(host), std::move(prefix), 0, enabled, "links", "go"};
}

TEST(ShortLink, MatchingPathsToVisits) {
  std::vector<Base> dedicated = {base(1, "go.example", "")};
  std::vector<Base> own = {base(2, "", "go/team"), base(3, "", "go")};
  struct {
    const std::vector<Base>* bases;
    const char* path;
    int64_t id;  // 0: no match
    const char* code;
    bool preview;
  } cases[] = {
      {&dedicated, "/abc", 1, "abc", false},
      {&dedicated, "/abc/", 0, "", false},
      {&dedicated, "/a/b", 0, "", false},
      {&dedicated, "/", 0, "", false},
      {&dedicated, "/a%2Fb", 1, "a%2Fb", false},
      {&own, "/go/x1+", 3, "x1", true},
      {&own, "/go/x1%2b", 3, "x1", true},
      {&own, "/go/x1%2B", 3, "x1", true},
      {&own, "/go/+", 0, "", false},
      {&own, "/GO/x1", 0, "", false},
      {&own, "/go", 0, "", false},
      {&own, "/gox/abc", 0, "", false},
      {&own, "/go/team/abc", 2, "abc", false},
      {&own, "/go/abc", 3, "abc", false},
      {&own, "/go/team", 3, "team", false},
  };
  for (const auto& c : cases) {
    auto v = match(*c.bases, c.path);
    if (c.id == 0) {
      EXPECT_FALSE(v) << c.path;
      continue;
    }
    ASSERT_TRUE(v) << c.path;
    EXPECT_EQ(v->base.ID, c.id) << c.path;
    EXPECT_EQ(v->Code, c.code) << c.path;
    EXPECT_EQ(v->Preview, c.preview) << c.path;
  }
}

TEST(ShortLink, TableSnapshotAndMiddlewares) {
  Snapshot empty;
  EXPECT_TRUE(empty.Load()->dedicated.empty());

  auto snap = std::make_shared<Snapshot>();
  snap->Store(std::make_shared<const Routes>(
      NewRoutes({base(1, "go.example", ""), base(2, "", "l"), base(3, "off.example", "", false)})));
  EXPECT_TRUE(snap->Load()->Serves("GO.example."));
  EXPECT_FALSE(snap->Load()->Serves("off.example"));

  std::vector<std::string> visits;
  VisitHandler visit = [&](http::ResponseWriter& w, http::Request&, const Visit& v) {
    visits.push_back(std::to_string(v.base.ID) + ":" + v.Code);
    w.WriteHeader(204);
  };
  http::Handler next = [](http::ResponseWriter& w, http::Request&) { w.WriteHeader(299); };
  http::Handler host = HostSplit(snap, visit)(next);
  http::Handler own = OwnAddress(snap, visit)(next);

  struct {
    http::Handler* h;
    const char* method;
    const char* host;
    const char* target;
    int status;
    const char* allow;
  } cases[] = {
      {&host, "GET", "Go.Example.:8080", "/abc", 204, ""},
      {&host, "HEAD", "go.example", "/abc", 204, ""},
      {&host, "POST", "go.example", "/abc", 405, "GET, HEAD"},
      {&host, "GET", "go.example", "/healthz", 299, ""},
      {&host, "POST", "go.example", "/healthz", 299, ""},
      {&host, "GET", "go.example", "/api/files/list", 404, ""},
      {&host, "GET", "files.example", "/abc", 299, ""},
      {&own, "GET", "files.example", "/l/xyz", 204, ""},
      {&own, "POST", "files.example", "/l/xyz", 299, ""},
      {&own, "GET", "files.example", "/m/xyz", 299, ""},
  };
  for (const auto& c : cases) {
    auto r = http::NewRequest(c.method, c.target);
    r.host = c.host;
    http::ResponseRecorder rec;
    (*c.h)(rec, r);
    EXPECT_EQ(rec.code, c.status) << c.method << " " << c.host << c.target;
    EXPECT_EQ(rec.Result().Get("Allow"), c.allow) << c.method << " " << c.host << c.target;
    if (c.status == 404) {
      EXPECT_EQ(rec.body, "404 page not found\n");
    } else if (c.status == 405) {
      EXPECT_EQ(rec.body, "Method Not Allowed\n");
    }
  }
  EXPECT_EQ(visits, (std::vector<std::string>{"1:abc", "1:abc", "2:xyz"}));
}

TEST(ShortLink, MissLimiterLocksAndAlarms) {
  base::Time now = base::FromUnixSeconds(600 * 100000);
  std::vector<int> alarms;
  MissLimiter m;
  m.Now = [&] { return now; };
  m.Alarm = [&](int n) { alarms.push_back(n); };
  for (int i = 1; i < 20; i++) ASSERT_FALSE(m.Miss("a")) << i;
  EXPECT_FALSE(m.Locked("a"));
  EXPECT_TRUE(m.Miss("a"));
  EXPECT_TRUE(m.Locked("a"));
  EXPECT_FALSE(m.Locked("b"));
  now += std::chrono::minutes(31);
  EXPECT_FALSE(m.Locked("a"));
  // The burst span was forgotten at the lock: 19 more misses leave it open.
  for (int i = 0; i < 19; i++) ASSERT_FALSE(m.Miss("a")) << i;

  // 100 misses over the day lock for a day, beyond the burst's 30 minutes.
  MissLimiter d;
  base::Time t = base::FromUnixSeconds(86400 * 1000);
  d.Now = [&] { return t; };
  for (int i = 1; i <= 100; i++) {
    (void)d.Miss("c");
    t += std::chrono::minutes(3);  // six a span: the burst never locks
  }
  EXPECT_TRUE(d.Locked("c"));
  t += std::chrono::hours(23);
  EXPECT_TRUE(d.Locked("c"));
  t += std::chrono::hours(2);
  EXPECT_FALSE(d.Locked("c"));

  // The 2001st miss of the hour raises the alarm once; empty keys count.
  for (int i = 0; i < 2000 - 39; i++) (void)m.Miss("");
  EXPECT_TRUE(alarms.empty());
  (void)m.Miss("");
  (void)m.Miss("");
  EXPECT_EQ(alarms, std::vector<int>{2001});
  EXPECT_FALSE(m.Locked(""));
}

TEST(ShortLink, RateDedupeCountableAndClientKeys) {
  base::Time now = base::FromUnixSeconds(60 * 1000000);
  RateLimiter r;
  r.Limit = 3;
  r.Window = std::chrono::seconds(60);
  r.Now = [&] { return now; };
  for (int i = 0; i < 3; i++) EXPECT_TRUE(r.Allow("k"));
  EXPECT_FALSE(r.Allow("k"));
  EXPECT_TRUE(r.Allow(""));
  now += std::chrono::seconds(120);
  EXPECT_TRUE(r.Allow("k"));

  Dedupe d;
  base::Time t = base::FromUnixSeconds(60 * 1000000 + 5);
  d.Now = [&] { return t; };
  EXPECT_TRUE(d.First(7, "c"));
  EXPECT_FALSE(d.First(7, "c"));
  EXPECT_TRUE(d.First(8, "c"));
  EXPECT_TRUE(d.First(7, "d"));
  t += std::chrono::minutes(1);
  EXPECT_FALSE(d.First(7, "c"));
  t += std::chrono::minutes(2);
  EXPECT_TRUE(d.First(7, "c"));

  struct {
    const char* method;
    const char* header;
    const char* value;
    bool countable;
  } visits[] = {
      {"GET", "User-Agent", "Mozilla/5.0 (X11; Linux x86_64) Firefox/121.0", true},
      {"HEAD", "User-Agent", "Mozilla/5.0 Firefox/121.0", false},
      {"GET", "User-Agent", "   ", false},
      {"GET", "User-Agent", "Slackbot-LinkExpanding 1.0 (+https://api.SLACK.com/robots)", false},
      {"GET", "User-Agent", "Mozilla/5.0 (compatible; Discordbot/2.0)", false},
      {"GET", "Sec-Purpose", "prefetch;prerender", false},
      {"GET", "X-Moz", "Prefetch", false},
  };
  for (const auto& v : visits) {
    auto req = http::NewRequest(v.method, "/x");
    if (std::string_view(v.header) != "User-Agent") req.header.Set("User-Agent", "Mozilla/5.0 Firefox/121.0");
    req.header.Set(v.header, v.value);
    EXPECT_EQ(Countable(req), v.countable) << v.header << ": " << v.value;
  }

  EXPECT_EQ(ClientKey("2001:db8:1:2::1"), ClientKey("2001:db8:1:2:ffff::9"));
  EXPECT_EQ(ClientKey("2001:db8:1:2::1"), "2001:db8:1:2::/64");
  EXPECT_EQ(ClientKey("::ffff:198.51.100.4"), "198.51.100.4");
  EXPECT_EQ(ClientKey("no address"), "no address");
}

}  // namespace
}  // namespace tavmo::shortlink

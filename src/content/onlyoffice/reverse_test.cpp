// Reverse-path checks: the probe registry and the probe answers on their
// own, and whole checks against the test document server in its modes.
#include "content/onlyoffice/reverse.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

#include "content/onlyoffice/fakeds_test.h"

namespace tavmo::onlyoffice {
namespace {

using namespace dstest;

TEST(ReverseProbes, RegistryAndAnswers) {
  auto svc = Service::New(nullptr, {}, "http://ds", "live-secret", "http://tavmo", {});
  auto& reg = svc->probeRegistry();
  std::string a = reg.issue(false, "live-secret");
  ASSERT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
  EXPECT_NE(reg.issue(false, "x"), a);
  EXPECT_FALSE(reg.arrive(""));
  EXPECT_FALSE(reg.arrive("0123456789abcdef0123456789abcdef"));

  // The link: keys in order, node 0, the fetch signature of node 0.
  std::string link = probeURL("http://tavmo", a, "live-secret");
  auto u = base::ParseURL(link);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->path, std::string(kFetchPath));
  EXPECT_TRUE(u->raw_query.starts_with("exp=")) << link;
  auto q = u->Query();
  EXPECT_EQ(q.Get("n"), "0");
  EXPECT_EQ(q.Get("t"), a);
  int64_t exp = std::stoll(q.Get("exp"));
  EXPECT_NEAR(static_cast<double>(exp - base::UnixSeconds(base::Now())), 120.0, 2.0);
  EXPECT_EQ(q.Get("sig"), fetchSignatureIn(0, exp, 0, "live-secret"));

  struct Case {
    const char* name;
    bool draft;
    std::string probe_secret, link_secret, live_secret;
    int status;
    std::string reason;
  } cases[] = {
      {"live probe, live secret", false, "", "live-secret", "live-secret", 200, ""},
      {"live probe, another secret", false, "", "other", "live-secret", 401,
       "signature refused: onlyoffice: bad signature"},
      {"live probe, editing off", false, "", "live-secret", "", 503, "onlyoffice is not configured in tavmo"},
      {"draft probe, live secret differs", true, "draft-secret", "draft-secret", "live-secret", 200, ""},
      {"draft probe, editing off", true, "draft-secret", "draft-secret", "", 200, ""},
      {"draft probe, signed with the live secret", true, "draft-secret", "live-secret", "live-secret", 401,
       "signature refused: onlyoffice: bad signature"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Service::New(nullptr, {}, "http://ds", c.live_secret, "http://tavmo", {});
    std::string tok = s->probeRegistry().issue(c.draft, c.probe_secret);
    int64_t e = base::UnixSeconds(base::Now() + kProbeLife);
    auto [status, body] = s->ServeFetchProbe(base::Background(), tok, e, fetchSignatureIn(0, e, 0, c.link_secret));
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(body, c.status == 200 ? "tavmo reachability probe\n" : "");
    auto st = s->probeRegistry().get(tok);
    EXPECT_TRUE(st.arrived);
    EXPECT_EQ(st.status, c.status);
    EXPECT_EQ(st.reason, c.reason);
  }

  // An unknown token and a probe past its life answer 404 and record
  // nothing; the next issue sweeps the old one.
  EXPECT_EQ(svc->ServeFetchProbe(base::Background(), "feedfacefeedfacefeedfacefeedface", exp, "x").first, 404);
  {
    std::lock_guard lock(reg.mu);
    reg.probes[a].issued = base::Now() - base::seconds(121);
  }
  EXPECT_EQ(svc->ServeFetchProbe(base::Background(), a, exp, q.Get("sig")).first, 404);
  EXPECT_FALSE(reg.get(a).arrived);
  reg.settle("unknown", 200, "");
  EXPECT_FALSE(reg.get("unknown").arrived);
  (void)reg.issue(false, "s");
  std::lock_guard lock(reg.mu);
  EXPECT_FALSE(reg.probes.contains(a));
}

TEST(ReverseProbes, EarlyEnds) {
  auto svc = Service::New(nullptr, {}, "", "s", "", {});
  struct Case {
    Target t;
    std::string detail;
  } cases[] = {
      {{"", "", "s", "http://tavmo", false}, "the document server URL is not configured"},
      {{"///", "", "s", "http://tavmo", false}, "the document server URL is not configured"},
      {{"http://ds", "", "s", "", false}, "tavmo has no public URL to be reached at"},
  };
  for (const auto& c : cases) {
    ReverseResult r = svc->CheckReversePath(base::Background(), &c.t);
    EXPECT_FALSE(r.Checked);
    EXPECT_FALSE(r.OK);
    EXPECT_EQ(r.Detail, c.detail);
    nlohmann::json want = {{"checked", false}, {"detail", c.detail}, {"ok", false}};
    EXPECT_EQ(nlohmann::json(r), want);
  }
  // Nothing listens there.
  Target closed{"http://127.0.0.1:1", "", "s", "http://tavmo", false};
  ReverseResult r = svc->CheckReversePath(base::Background(), &closed);
  EXPECT_FALSE(r.Checked);
  EXPECT_TRUE(r.Detail.starts_with("the document server did not answer the conversion request: ")) << r.Detail;
  EXPECT_TRUE(r.URL.starts_with("http://tavmo/api/files/onlyoffice/fetch?exp=")) << r.URL;
}

TEST(ReverseWithFake, TheRouteWorks) {
  for (bool jwt : {true, false}) {
    SCOPED_TRACE(jwt ? "JWT on" : "JWT off");
    START_FAKE(ds, jwt ? fakeEnv() : std::string("JWT=off"));
    auto svc = Service::New(nullptr, {}, ds.base(), kFakeSecret, "", {});
    DocEndpoints here(svc);
    ReverseResult r = svc->VerifyReversePath(base::Background());
    EXPECT_TRUE(r.Checked);
    EXPECT_TRUE(r.OK);
    ASSERT_TRUE(r.URL.starts_with(here.base() + "/api/files/onlyoffice/fetch?")) << r.URL;
    nlohmann::json want = {{"checked", true},
                           {"ok", true},
                           {"url", r.URL},
                           {"jwt_enforced", jwt},
                           {"detail", "the document server fetched " + r.URL +
                                          " through the signed document address - the route back to tavmo works"}};
    EXPECT_EQ(nlohmann::json(r), want);
    auto p = conversionPosts(ds, 2);
    ASSERT_EQ(p.size(), 2u);
    if (jwt) {
      EXPECT_EQ(p[0]["claims"]["async"], false);
      EXPECT_EQ(p[0]["claims"]["title"], "tavmo-probe.txt");
      EXPECT_TRUE(p[1]["claims"].is_null()) << "the second probe must go unsigned";
      EXPECT_EQ(p[1]["answer"]["error"], -8);
      EXPECT_EQ(here.Probes(), 1);
    } else {
      EXPECT_EQ(here.Probes(), 2) << "the unsigned probe should have been fetched";
    }
  }
}

TEST(ReverseWithFake, WhatGoesWrongIsTold) {
  START_FAKE(ds, fakeEnv());
  auto svc = Service::New(nullptr, {}, ds.base(), kFakeSecret, "", {});
  DocEndpoints here(svc);

  // Another secret than the document server's: no second probe.
  Target wrong = svc->LiveTarget(base::Background());
  wrong.Secret = "not-the-shared-secret";
  wrong.Draft = true;
  ReverseResult r = svc->CheckReversePath(base::Background(), &wrong);
  EXPECT_FALSE(r.Checked);
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Code, -8);
  EXPECT_EQ(r.JWTEnforced, true);
  EXPECT_EQ(r.Detail,
            "the document server rejected the request's signature, so it never tried to download anything - check "
            "that the JWT secret matches the one in the document server's configuration");
  EXPECT_EQ(conversionPosts(ds, 1).size(), 1u);
  EXPECT_EQ(here.Probes(), 0);

  // The document server reaches this server, which refuses the link: the
  // form's values are not a draft, so the live secret decides.
  Target live = svc->LiveTarget(base::Background());
  svc->JWTSecret = "the-live-secret-changed";
  r = svc->CheckReversePath(base::Background(), &live);
  EXPECT_TRUE(r.Checked);
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Advice, "tavmo_refused");
  EXPECT_EQ(r.Detail, "the document server reached tavmo at " + r.URL +
                          ", and tavmo refused the request (HTTP 401): signature refused: onlyoffice: bad signature");

  // As a draft with the same values the probe is taken; an internal
  // address of blanks is none, and one in force is where requests go.
  live.Draft = true;
  live.InternalURL = "  ";
  EXPECT_TRUE(svc->CheckReversePath(base::Background(), &live).OK);
  live.DocumentServerURL = "http://127.0.0.1:1";
  live.InternalURL = ds.base() + "/ ";
  EXPECT_TRUE(svc->CheckReversePath(base::Background(), &live).OK);
}

TEST(ReverseWithFake, DownloadFailuresAndAMissingEndpoint) {
  struct Case {
    std::string env;
    bool checked;
    int code;
    std::string advice;
    std::optional<bool> jwt;
    std::string tail;
  } cases[] = {
      {fakeEnv("CONVERT_ERROR=-4"), true, -4, "route", true, "It enforces JWT, and by default"},
      {"JWT=off CONVERT_ERROR=-4", true, -4, "jwt_off", false, "It also accepted a request without a token"},
      {fakeEnv("CONVERT_ERROR=-5"), true, -5, "", true, ""},
      {fakeEnv("CONVERT_HTTP=404"), false, 0, "", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env);
    START_FAKE(ds, c.env);
    auto svc = Service::New(nullptr, {}, ds.base(), kFakeSecret, "", {});
    DocEndpoints here(svc);
    ReverseResult r = svc->VerifyReversePath(base::Background());
    EXPECT_EQ(r.Checked, c.checked);
    EXPECT_FALSE(r.OK);
    EXPECT_EQ(r.Code, c.code);
    EXPECT_EQ(r.Advice, c.advice);
    if (c.checked) {
      EXPECT_EQ(r.JWTEnforced, c.jwt);
    }
    if (c.code == -4) {
      EXPECT_TRUE(r.Detail.starts_with("the document server could not download " + r.URL + " (its error -4). " +
                                       c.tail))
          << r.Detail;
    } else if (c.code == -5) {
      EXPECT_EQ(r.Detail, "the document server answered error -5 and no request reached tavmo at " + r.URL);
    } else {
      EXPECT_EQ(r.Detail, "the document server did not answer the conversion endpoint (" + ds.base() +
                              "/ConvertService.ashx returned HTTP 404), so its route back to tavmo could not be "
                              "measured");
    }
    EXPECT_EQ(here.Probes(), 0);
  }
}

}  // namespace
}  // namespace tavmo::onlyoffice

#include "signin/confine/confine.h"

#include <gtest/gtest.h>

#include "signin/auth/token.h"
#include "base/io.h"
#include "signin/confine/strict_json.h"
#include "lib/http/recorder.h"

namespace tavmo::confine {
namespace {

const Root kTeam{"docs", "team"};

http::Request ConfineReq(std::string_view method, std::string_view target, std::string body = {},
                         std::string scopes = "read,root:docs://team") {
  http::Request r = http::NewRequest(method, target, std::move(body));
  if (!scopes.empty()) {
    model::APIToken t;
    t.ID = 7;
    t.Scopes = std::move(scopes);
    r.SetContext(auth::WithToken(r.Context(), std::make_shared<const model::APIToken>(t)));
  }
  return r;
}

// Serves r through the middleware; the handler behind it records what it saw.
struct ConfineSeen {
  bool called = false;
  std::string query, body, length;
  std::optional<Root> root;
};
http::ResponseRecorder ConfineServe(http::Request r, ConfineSeen& seen) {
  http::Handler h = Middleware([&seen](http::ResponseWriter& w, http::Request& req) {
    seen.called = true;
    seen.query = req.url.raw_query;
    seen.root = CallerRoot(req.Context());
    seen.length = req.header.Get("Content-Length");
    auto all = base::ReadAll(req.Body());
    seen.body = all ? *all : "<read error>";
    w.WriteHeader(204);
  });
  return http::Serve(h, std::move(r));
}

TEST(ConfineRoots, ParseAndContain) {
  EXPECT_EQ(parseRoot(" docs://team/./x/ "), (Root{"docs", "team/x"}));
  EXPECT_EQ(parseRoot("docs://"), (Root{"docs", ""}));
  EXPECT_FALSE(parseRoot("docs"));
  EXPECT_FALSE(parseRoot("://team"));

  struct Case {
    std::string storage, rel;
    bool in;
  } cases[] = {
      {"docs", "team", true},           {"docs", "team/a/b", true},      {"docs", "/team/", true},
      {"docs", "teamx", false},         {"docs", "", false},             {"Docs", "team/a", false},
      {"docs", "team/../other", false}, {"docs", "team/..\\..\\x", false}, {"docs", "team/a\\b", true},
      {"other", "team", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Within(kTeam, c.storage, c.rel), c.in) << c.storage << "://" << c.rel;
  EXPECT_TRUE(Within(Root{"docs", ""}, "docs", "anything/at/all"));
  EXPECT_FALSE(Within(Root{"", "", true}, "docs", "team"));
}

TEST(ConfineRoots, EnforceAndHolds) {
  struct Case {
    std::string ref;
    std::optional<std::string> want;
  } cases[] = {
      {"team/a", "docs://team/a"},     {"", "docs://team"},          {"docs://team/b", "docs://team/b"},
      {"a", std::nullopt},             {"docs://", "docs://team"},   {"Docs://team/a", std::nullopt},
      {"team/..\\..\\x", std::nullopt}, {"other://team", std::nullopt}, {"/team//c/.", "docs://team/c"},
  };
  for (const auto& c : cases) {
    auto got = EnforcePath(kTeam, c.ref);
    if (c.want) {
      ASSERT_TRUE(got) << c.ref;
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got) << c.ref;
      EXPECT_EQ(got.error().message(), "path outside confined root");
    }
  }
  EXPECT_FALSE(holds(kTeam, "docs://"));
  EXPECT_TRUE(holds(Root{"docs", ""}, "docs://"));
  EXPECT_TRUE(holds(kTeam, "team/x"));
}

TEST(ConfineRoots, TokenAndHeaderRoots) {
  struct Case {
    std::string scopes, header;
    bool confined;
    std::optional<Root> root;
    bool refused;
  } cases[] = {
      {"", "docs://team", true, Root{"docs", "team"}, false},             // session confines itself
      {"", "", false, std::nullopt, false},
      {"read,root:docs://team", "docs://team/x", true, Root{"docs", "team/x"}, false},
      {"read,root:docs://team", "docs://", true, kTeam, true},
      {"read,root:docs://team", "docs://other", true, kTeam, true},
      {"read,root:docs://team", "media://team", true, kTeam, true},
      {"read,root:docs://team", "docs://team/..\\..\\x", true, kTeam, true},
      {"read,root:docs://team", "team/x", true, kTeam, false},            // no "://": ignored
      {"read, root:docs://a ,root:docs://b", "", true, Root{"", "", true}, false},
      {"read,root:nonsense", "", true, Root{"", "", true}, false},
  };
  for (const auto& c : cases) {
    http::Request r = ConfineReq("GET", "/api/files", "", c.scopes);
    if (!c.header.empty()) r.header.Set("X-Tavmo-Root", c.header);
    RequestRoot rr = FromRequest(r);
    EXPECT_EQ(rr.confined, c.confined) << c.scopes << " | " << c.header;
    if (c.root) {
      EXPECT_EQ(rr.root, *c.root) << c.scopes << " | " << c.header;
    }
    EXPECT_EQ(!rr.err, c.refused) << c.scopes << " | " << c.header;
  }
  // A token with two roots is confined to nothing, never to either one.
  http::Request two = ConfineReq("GET", "/api/files?path=docs://a", "", "read,root:docs://a,root:docs://b");
  ConfineSeen seen;
  EXPECT_EQ(ConfineServe(two, seen).code, 403);
  EXPECT_FALSE(seen.called);
  EXPECT_TRUE(RootFromToken(two.Context())->Nothing);
}

TEST(ConfineMiddleware, QueryPath) {
  struct Case {
    std::string target;
    int code;
    std::string query;
  } cases[] = {
      {"/api/files?q=list&path=team/a", 204, "path=docs%3A%2F%2Fteam%2Fa&q=list"},
      {"/api/files?path=", 204, "path=docs%3A%2F%2Fteam"},
      {"/api/files?path=a", 403, ""},
      {"/api/files?path=docs://other", 403, ""},
      {"/api/files?path=team/..%5C..%5Cx", 403, ""},
      {"/api/files?q=list", 204, "q=list"},
  };
  for (const auto& c : cases) {
    ConfineSeen seen;
    auto rec = ConfineServe(ConfineReq("GET", c.target), seen);
    EXPECT_EQ(rec.code, c.code) << c.target;
    if (c.code == 403) {
      EXPECT_EQ(rec.body, R"({"error":"path outside confined root"})");
      EXPECT_EQ(rec.Result().Get("Content-Type"), "application/json");
      EXPECT_FALSE(seen.called);
    } else {
      EXPECT_EQ(seen.query, c.query) << c.target;
      ASSERT_TRUE(seen.root);
      EXPECT_EQ(*seen.root, kTeam);
    }
  }
  // Unconfined requests pass untouched.
  ConfineSeen seen;
  EXPECT_EQ(ConfineServe(ConfineReq("GET", "/api/files?path=a", "", ""), seen).code, 204);
  EXPECT_EQ(seen.query, "path=a");
  EXPECT_FALSE(seen.root);
}

// The middleware outside (the audit) reads the path values that routes
// below a confined request set.
TEST(ConfineMiddleware, PathValuesReachTheCaller) {
  http::Handler h = Middleware([](http::ResponseWriter& w, http::Request& req) {
    req.SetPathValue("id", "42");
    w.WriteHeader(204);
  });
  for (std::string scopes : {"read,root:docs://team", ""}) {
    http::Request r = ConfineReq("DELETE", "/api/files/share/42", "", scopes);
    http::ResponseRecorder rec;
    h(rec, r);
    EXPECT_EQ(rec.code, 204) << scopes;
    EXPECT_EQ(r.PathValue("id"), "42") << scopes;
  }
}

TEST(ConfineMiddleware, JSONBodies) {
  struct Case {
    std::string body;
    int code;
    std::string want;  // body the handler reads, or the refusal
  } cases[] = {
      {R"({"PATH":"team/b","n":1.50,"z":{"y":1,"x":[true,null]}})", 204,
       R"({"PATH":"docs://team/b","n":1.50,"z":{"x":[true,null],"y":1}})"},
      {R"({"paths":["","team/c",3]})", 204, R"({"paths":["docs://team","docs://team/c",3]})"},
      {R"({"dest":"docs://team/in"})", 204, R"({"dest":"docs://team/in"})"},
      {R"({"dest":"docs://elsewhere"})", 403, R"({"error":"path outside confined root"})"},
      {R"({"items":[{"Path":"team/x"},"skip"],"files":[{"source":"team/y"}]})", 204,
       R"({"files":[{"source":"team/y"}],"items":[{"Path":"docs://team/x"},"skip"]})"},
      {R"({"files":[{"SOURCE":"docs://"}]})", 403, R"({"error":"path outside confined root"})"},
      {R"({"sources":["team/a","docs://other"]})", 403, R"({"error":"path outside confined root"})"},
      {"{\"\xC5\xBFource\":[\"elsewhere\"]}", 403, R"({"error":"path outside confined root"})"},
      {R"({"unknown":"docs://other","target":5})", 204, R"({"target":5,"unknown":"docs://other"})"},
      {R"({"path":"team/a","path":"docs://other"})", 400, R"({"error":"bad json"})"},
      {R"({"path":"team/a")", 400, R"({"error":"bad json"})"},
      {"\xEF\xBB\xBF {\"path\":\"x\"}", 403, R"({"error":"path outside confined root"})"},
      {" \n[{\"path\":\"x\"}]", 204, " \n[{\"path\":\"x\"}]"},
      {"plain text", 204, "plain text"},
      {"   ", 204, "   "},
  };
  for (const auto& c : cases) {
    ConfineSeen seen;
    auto rec = ConfineServe(ConfineReq("POST", "/api/files/move", c.body), seen);
    EXPECT_EQ(rec.code, c.code) << c.body;
    if (c.code == 204) {
      EXPECT_EQ(seen.body, c.want) << c.body;
    } else {
      EXPECT_EQ(rec.body, c.want) << c.body;
      EXPECT_FALSE(seen.called);
    }
  }
  ConfineSeen seen;
  ConfineServe(ConfineReq("POST", "/api/files/move", R"({"path":"team/a"})"), seen);
  EXPECT_EQ(seen.length, std::to_string(seen.body.size()));
}

TEST(ConfineMiddleware, SizeCapAndRawRoutes) {
  ConfineSeen seen;
  std::string big = "{\"a\":\"" + std::string(9 << 20, 'x') + "\"}";
  auto rec = ConfineServe(ConfineReq("POST", "/api/files/move", big), seen);
  EXPECT_EQ(rec.code, 413);
  EXPECT_EQ(rec.body, R"({"error":"request body too large"})");
  EXPECT_FALSE(seen.called);
  // Leading white space counts towards the cap.
  EXPECT_EQ(ConfineServe(ConfineReq("POST", "/api/x", std::string(kMaxBody + 1, ' ') + "{}"), seen).code, 413);

  struct Case {
    std::string method, target;
    bool raw;
  } cases[] = {
      {"PUT", "/api/files/upload/abc", true},
      {"PUT", "/api/files/upload/abc/def", false},
      {"POST", "/api/files/upload/abc", false},
      {"PUT", "/api/files/plugins/ui/app/ed/save", true},
      {"PUT", "/api/files/e2e/vault/pack", true},
  };
  for (const auto& c : cases) {
    ConfineSeen s;
    std::string body = R"({"path":"docs://elsewhere"})";
    auto got = ConfineServe(ConfineReq(c.method, c.target, body), s);
    EXPECT_EQ(got.code, c.raw ? 204 : 403) << c.method << " " << c.target;
    if (c.raw) {
      EXPECT_EQ(s.body, body);
    }
  }
}

TEST(ConfineMiddleware, HandlersCheckResolvedPaths) {
  http::Request r = ConfineReq("GET", "/api/files");
  EXPECT_FALSE(CheckCaller(r.Context(), "docs", "other"));
  EXPECT_TRUE(CheckCaller(r.Context(), "docs", "team/x"));
  EXPECT_TRUE(CheckCaller(base::Background(), "docs", "other"));
}

TEST(ConfineJSON, StrictReader) {
  for (std::string bad : {"{\"a\":01}", "{\"a\":1.}", "{\"a\":\"\x01\"}", "{\"a\":tru}", "{'a':1}", "{\"a\":1,}",
                          "{\"a\":\"\\x\"}"}) {
    EXPECT_FALSE(ReadJSONValue(bad)) << bad;
  }
  std::string deep(kJSONMaxDepth + 1, '[');
  EXPECT_FALSE(ReadJSONValue(deep));
  auto v = ReadJSONValue(R"({"s":"\u00e9\ud83d\ude00\ud800x\u2028<&>","n":-0.0e+5})");
  ASSERT_TRUE(v);
  EXPECT_EQ(WriteJSON(*v), "{\"n\":-0.0e+5,\"s\":\"\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBDx\\u2028<&>\"}");
}

}  // namespace
}  // namespace tavmo::confine

#include "lib/http/router.h"

#include <gtest/gtest.h>

#include "lib/http/recorder.h"

namespace tavmo::http {
namespace {

Handler Say(std::string text) {
  return [text](ResponseWriter& w, Request& r) {
    std::string body = text;
    for (const auto& [k, v] : r.PathValues()) body += " " + k + "=" + v;
    (void)w.Write(body);
  };
}

ResponseRecorder Call(const Router& rt, std::string_view method, std::string_view target) {
  return Serve(rt.AsHandler(), NewRequest(method, target));
}

TEST(Router, PrecedenceParamsAndBacktracking) {
  Router rt;
  rt.Get("/users/me", Say("me"));
  rt.Get("/users/{id:[0-9]+}", Say("num"));
  rt.Get("/users/{name}", Say("name"));
  rt.Get("/users/{id}/groups/{gid}", Say("groups"));
  rt.Get("/files/*", Say("rest"));
  rt.Post("/a/static", Say("post-static"));
  rt.Get("/a/{x}", Say("get-param"));
  rt.Get("/{chunk:[A-Za-z0-9_]+-[A-Za-z0-9_-]+\\.(js|css)}", Say("chunk"));
  rt.Get("/", Say("root"));

  struct Case {
    std::string method, target, body;
    int code;
  } cases[] = {
      {"GET", "/users/me", "me", 200},
      {"GET", "/users/42", "num id=42", 200},
      {"GET", "/users/bob", "name name=bob", 200},
      {"GET", "/users/7/groups/9", "groups id=7 gid=9", 200},
      {"GET", "/files/a/b/c.txt", "rest *=a/b/c.txt", 200},
      {"GET", "/files/", "rest *=", 200},
      {"GET", "/files", "404 page not found\n", 404},
      // The literal route lacks GET: the parameter route answers.
      {"GET", "/a/static", "get-param x=static", 200},
      {"POST", "/a/static", "post-static", 200},
      {"GET", "/main-AB12.js", "chunk chunk=main-AB12.js", 200},
      {"GET", "/", "root", 200},
      {"GET", "/users/", "404 page not found\n", 404},
      {"GET", "/nope", "404 page not found\n", 404},
      // Escaped slash stays inside its segment.
      {"GET", "/users/a%2Fb", "name name=a/b", 200},
  };
  for (const auto& c : cases) {
    auto rec = Call(rt, c.method, c.target);
    EXPECT_EQ(rec.code, c.code) << c.method << " " << c.target;
    EXPECT_EQ(rec.body, c.body) << c.method << " " << c.target;
  }
  auto nf = Call(rt, "GET", "/nope");
  EXPECT_EQ(nf.Result().Get("Content-Type"), "text/plain; charset=utf-8");
}

TEST(Router, MethodNotAllowedListsEveryMethod) {
  Router rt;
  rt.Get("/healthz", Say("ok"));
  rt.Get("/_print/", Say("print"));
  rt.Head("/_print/", Say("print head"));
  rt.Put("/u/{ticket}", Say("up"));
  rt.Post("/u/{ticket}", Say("up"));

  auto del = Call(rt, "DELETE", "/healthz");
  EXPECT_EQ(del.code, 405);
  EXPECT_EQ(del.Result().Values("Allow"), (std::vector<std::string>{"GET", "HEAD"}));
  EXPECT_EQ(del.body, "");
  // HEAD on a GET route is that route (the answer writer leaves the body
  // out); a HEAD route of its own comes first.
  auto head = Call(rt, "HEAD", "/healthz");
  EXPECT_EQ(head.code, 200);
  EXPECT_EQ(head.body, "ok");
  EXPECT_EQ(Call(rt, "HEAD", "/_print/").body, "print head");

  auto post = Call(rt, "POST", "/_print/");
  EXPECT_EQ(post.Result().Values("Allow"), (std::vector<std::string>{"GET", "HEAD"}));
  EXPECT_EQ(Call(rt, "GET", "/u/t1").Result().Values("Allow"), (std::vector<std::string>{"POST", "PUT"}));
  // Without a GET route HEAD is refused like any other method.
  auto none = Call(rt, "HEAD", "/u/t1");
  EXPECT_EQ(none.code, 405);
  EXPECT_EQ(none.Result().Values("Allow"), (std::vector<std::string>{"POST", "PUT"}));

  // A method the router does not know: 405 without Allow.
  auto odd = Call(rt, "BREW", "/healthz");
  EXPECT_EQ(odd.code, 405);
  EXPECT_FALSE(odd.Result().Has("Allow"));
}

TEST(Router, GroupsSubRoutersMountsAndGlobalMiddleware) {
  std::vector<std::string> trail;
  auto tag = [&trail](std::string name) -> Middleware {
    return [&trail, name](Handler next) -> Handler {
      return [&trail, name, next](ResponseWriter& w, Request& r) {
        trail.push_back(name);
        next(w, r);
      };
    };
  };
  Router rt;
  rt.Use(tag("global"));
  rt.Group([&](Router& g) {
    g.Use(tag("group"));
    g.Get("/api/me", Say("me"));
  });
  rt.Route("/api/public/s/{token}", [&](Router& s) {
    s.Use(tag("share"));
    s.Get("/", Say("share"));
    s.Post("/pin", Say("pin"));
  });
  rt.Mount("/dav", Say("dav"));
  rt.With(tag("inline")).Get("/x", Say("x"));
  rt.Get("/plain", Say("plain"));

  struct Case {
    std::string method, target, body;
    std::vector<std::string> trail;
  } cases[] = {
      {"GET", "/api/me", "me", {"global", "group"}},
      {"GET", "/plain", "plain", {"global"}},
      {"GET", "/x", "x", {"global", "inline"}},
      {"GET", "/api/public/s/tok", "share token=tok", {"global", "share"}},
      {"GET", "/api/public/s/tok/", "share token=tok", {"global", "share"}},
      {"POST", "/api/public/s/tok/pin", "pin token=tok", {"global", "share"}},
      // Unknown below a sub-router: its own middleware still runs.
      {"GET", "/api/public/s/tok/zzz", "404 page not found\n", {"global", "share"}},
      {"PROPFIND", "/dav/a/b", "dav *=a/b", {"global"}},
      {"GET", "/dav", "dav", {"global"}},
      {"GET", "/missing", "404 page not found\n", {"global"}},
  };
  for (const auto& c : cases) {
    trail.clear();
    auto rec = Call(rt, c.method, c.target);
    EXPECT_EQ(rec.body, c.body) << c.target;
    EXPECT_EQ(trail, c.trail) << c.target;
  }
  // Group middleware does not leak to later routes; 405 passes global.
  trail.clear();
  EXPECT_EQ(Call(rt, "DELETE", "/api/me").code, 405);
  EXPECT_EQ(trail, std::vector<std::string>{"global"});

  std::vector<std::string> walked;
  ASSERT_TRUE(rt.Walk([&](std::string_view m, std::string_view p) {
    walked.push_back(std::string(m) + " " + std::string(p));
    return base::Ok();
  }));
  EXPECT_EQ(walked, (std::vector<std::string>{"GET /api/me", "GET /api/public/s/{token}/",
                                              "POST /api/public/s/{token}/pin", "* /dav/*", "GET /x",
                                              "GET /plain"}));
}

TEST(Router, LookupDescendsIntoMountedRouters) {
  Router rt;
  rt.Get("/healthz", Say("ok"));
  rt.Route("/api/admin", [](Router& a) {
    a.Get("/users/{id}", Say("user"));
    a.Put("/roles/{id}", Say("put"));
    a.Route("/app-plugins", [](Router& p) { p.Put("/{id}/extras/*", Say("extra")); });
  });
  rt.Mount("/dav", Say("dav"));
  struct Case {
    std::string method, path;
    int status;
    size_t params;
  } cases[] = {
      {"GET", "/healthz", 200, 0},
      {"GET", "/api/admin/users/7", 200, 1},
      {"HEAD", "/api/admin/users/7", 200, 1},
      {"HEAD", "/api/admin/roles/5", 405, 0},
      {"PUT", "/api/admin/app-plugins/9/extras/a/b", 200, 2},
      {"GET", "/api/admin/roles/5", 405, 0},
      {"GET", "/api/admin/nope", 404, 0},
      {"PROPFIND", "/dav/x", 200, 1},  // the rest, as "*"
      {"BREW", "/healthz", 405, 0},
  };
  for (const auto& c : cases) {
    auto m = rt.Lookup(c.method, c.path);
    EXPECT_EQ(m.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(m.params, c.params) << c.method << " " << c.path;
  }
}

TEST(Router, MountAtRoot) {
  Router app;
  app.Get("/page", Say("page"));
  app.Get("/", Say("home"));
  Router rt;
  rt.Mount("/", app);
  EXPECT_EQ(Call(rt, "GET", "/page").body, "page");
  EXPECT_EQ(Call(rt, "GET", "/").body, "home");
  EXPECT_EQ(Call(rt, "GET", "/nope").code, 404);
  EXPECT_EQ(Call(rt, "POST", "/page").code, 405);
}

}  // namespace
}  // namespace tavmo::http

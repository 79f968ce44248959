// Every route of the full server reaches a handler. The route tables name
// their handlers by action ("Users.List") and handler construction fills
// the actions by name; an action nobody fills (a feature not built yet, or
// a mistyped name) answers 501 at run time. This test builds the server as
// `tavmo serve` does, with every optional route group on, and lists every
// route whose action is unfilled.
//
// The actions that are not built yet are the list kNotBuiltYet below (in
// src/server/route_actions_test.cpp), one line per action with the feature
// it waits for. A change that builds a feature removes its lines from the
// list in the same change: the test fails on an unfilled action the list
// lacks, and on a listed action that is filled now. The list is printed in
// the test's output.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/log.h"
#include "base/testdir.h"
#include "edge/config/config.h"
#include "httpapi/routes/guards.h"
#include "httpapi/routes/handler_set.h"
#include "httpapi/routes/route_testkit.h"
#include "httpapi/routes/router.h"
#include "lib/http/recorder.h"
#include "lib/http/request.h"
#include "lib/http/router.h"
#include "server/server.h"

namespace tavmo::server {
namespace {

struct NotBuilt {
  const char* action;
  const char* waitsFor;  // the feature whose handlers will fill it
};

// The actions no handler fills yet, one line per action with the feature
// it waits for ({"Users.List", "accounts"}); remove a line in the change
// that builds its handler. Every route has its handler now.
const std::vector<NotBuilt> kNotBuiltYet = {};

constexpr std::string_view kAppUIHost = "apps.route-actions.test";

// The environment of the server under test: a data folder of its own, the
// SQLite catalogue, a secret key, and every switch that adds routes.
base::Result<config::Config> fullConfig(const std::filesystem::path& dir) {
  std::map<std::string, std::string, std::less<>> env = {
      {"TAVMO_DATA_DIR", (dir / "data").string()},
      {"TAVMO_CACHE_DIR", (dir / "cache").string()},
      // A port of the kernel's choosing: a server on the default port, or
      // another run of this test, must not make it fail.
      {"TAVMO_LISTEN", "127.0.0.1:0"},
      {"TAVMO_DB_DRIVER", "sqlite"},
      {"TAVMO_DB_DSN", (dir / "data" / "tavmo.db").string()},
      {"TAVMO_SECRET_KEY", "route-actions-test-secret-key-0123456789"},
      {"TAVMO_S3", "true"},
      {"TAVMO_S3_DOMAIN", "s3.route-actions.test"},
      {"TAVMO_DAV", "true"},
      {"TAVMO_CLOUD", "true"},
      {"TAVMO_APP_UI_ORIGIN", "https://" + std::string(kAppUIHost)},
  };
  config::Sources src;
  src.getenv = [env](std::string_view name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  };
  src.home = dir.string();
  src.read_file = [](const std::string&) -> base::Result<std::string> {
    return base::Fail(base::Error(config::kErrNoFile));
  };
  src.log = base::DefaultLogger();
  return config::Load(config::FilePath{}, src);
}

// Guards that let every request through, so that a request reaches the
// handler of its route.
class PassingGuards final : public routes::Guards {
  static http::Middleware pass() {
    return [](http::Handler next) { return next; };
  }

 public:
  http::Middleware SignIn(bool) override { return pass(); }
  http::Middleware APIToken(bool) override { return pass(); }
  http::Middleware AnnotateToken() override { return pass(); }
  http::Middleware AnnotateUser() override { return pass(); }
  http::Middleware RequireVerb(std::string_view) override { return pass(); }
  http::Middleware RequireScope(std::string_view) override { return pass(); }
  http::Middleware RequirePermission(std::string_view) override { return pass(); }
  http::Middleware RequirePersonalCaller() override { return pass(); }
  http::Middleware RequireAdmin() override { return pass(); }
  http::Middleware RequireAdminToken() override { return pass(); }
  http::Middleware RequireAdminPermission(std::string_view) override { return pass(); }
  http::Middleware RequirePanel() override { return pass(); }
  http::Middleware Confine() override { return pass(); }
  http::Middleware TenantResolver() override { return pass(); }
  http::Middleware Audit() override { return pass(); }
};

// The routes of each unfilled action ("GET /api/admin/users"). The route
// table is built again from the server's configuration and the names of
// its handlers, with guards that pass and filled actions answering 204, so
// that every route served answers with its action when it is unfilled.
std::map<std::string, std::vector<std::string>> unfilledRoutes(const Server& srv) {
  routes::Deps probe;
  probe.Cfg = srv.Config();
  probe.RouteGuards = std::make_shared<PassingGuards>();
  for (const auto& action : srv.Handlers().Actions()) {
    probe.Handlers.Set(action, [](http::ResponseWriter& w, http::Request&) { w.WriteHeader(204); });
  }
  http::Router tree = routes::BuildRouterTree(probe);
  http::Handler served = tree.AsHandler();
  std::map<std::string, std::vector<std::string>> out;
  auto walked = tree.Walk([&](std::string_view method, std::string_view pattern) {
    std::string m = method == "*" ? "GET" : std::string(method);
    auto req = http::NewRequest(m, routes::SampleTarget(pattern));
    // The app UI pages answer on the app UI host only.
    if (pattern.starts_with("/_appui/")) req.host = kAppUIHost;
    auto rec = http::Serve(served, std::move(req));
    if (rec.code != 501) return base::Ok();
    auto body = nlohmann::json::parse(rec.body, nullptr, false);
    if (body.is_discarded() || !body.contains("params")) return base::Ok();
    out[body["params"].value("action", "")].push_back(std::string(method) + " " + std::string(pattern));
    return base::Ok();
  });
  EXPECT_TRUE(walked) << walked.error().message();
  return out;
}

// The server's lines (start-up, and the request lines of the routes
// served) are kept apart from the list the test prints.
class RouteActions : public testing::Test {
 protected:
  void SetUp() override {
    saved = base::DefaultLogger();
    base::SetDefaultLogger(log.TextLogger());
  }
  void TearDown() override { base::SetDefaultLogger(saved); }

  base::CapturedLog log;
  base::Logger saved;
};

TEST_F(RouteActions, EveryUnfilledActionIsOnTheNotBuiltYetList) {
  auto dir = base::MakeTestDir("route-actions");
  ASSERT_FALSE(dir.empty());
  auto cfg = fullConfig(dir);
  ASSERT_TRUE(cfg) << cfg.error().message();
  auto srv = New(base::Background(), *cfg);
  ASSERT_TRUE(srv) << srv.error().message() << "\n" << log.Text();

  std::vector<std::string> unfilled = (*srv)->Handlers().Unfilled();
  ASSERT_FALSE((*srv)->Handlers().Actions().empty());
  auto where = unfilledRoutes(**srv);

  std::map<std::string, std::string, std::less<>> listed;
  for (const auto& e : kNotBuiltYet) {
    EXPECT_TRUE(listed.emplace(e.action, e.waitsFor).second) << "listed twice: " << e.action;
  }
  std::cout << "Actions not built yet (" << unfilled.size() << "), from kNotBuiltYet in " << __FILE__ << ":\n";
  std::string unlisted;
  for (const auto& action : unfilled) {
    auto it = listed.find(action);
    std::cout << "  " << action << "  (" << (it == listed.end() ? "NOT LISTED" : it->second) << ")";
    for (const auto& route : where[action]) std::cout << "\n      " << route;
    std::cout << "\n";
    if (it != listed.end()) continue;
    unlisted += "\n    {\"" + action + "\", \"...\"},  //";
    for (const auto& route : where[action]) unlisted += " " + route + ";";
  }
  EXPECT_TRUE(unlisted.empty()) << "no handler fills these actions: a mistyped action name, or a feature not built "
                                   "yet whose line belongs on kNotBuiltYet, with the feature it waits for:"
                                << unlisted;
  std::set<std::string, std::less<>> open(unfilled.begin(), unfilled.end());
  for (const auto& [action, feature] : listed) {
    EXPECT_TRUE(open.contains(action)) << action << " is on kNotBuiltYet (" << feature
                                       << ") but a handler fills it, or no route asks for it: remove its line";
  }
  // Every unfilled action answers on some route of the table.
  for (const auto& action : unfilled) EXPECT_FALSE(where[action].empty()) << "no route found for " << action;

  srv->reset();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace tavmo::server

// The handler set's record of what the route tables asked for.
#include "httpapi/routes/handler_set.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/http/recorder.h"
#include "lib/http/request.h"

namespace tavmo::routes {
namespace {

using Names = std::vector<std::string>;

TEST(HandlerSet, ListsTheAskedActionsNoHandlerFills) {
  HandlerSet set;
  int served = 0;
  set.Set("Users.List", [&served](http::ResponseWriter& w, http::Request&) {
    ++served;
    w.WriteHeader(204);
  });
  set.Set("Users.Get", [](http::ResponseWriter& w, http::Request&) { w.WriteHeader(204); });
  EXPECT_EQ(set.Unfilled(), Names{}) << "nothing asked yet";

  http::Handler list = set.Get("Users.List");
  http::Handler missing = set.Get("Users.Lsit");
  (void)set.Get("Groups.List");
  (void)set.Get("Users.Lsit");
  EXPECT_EQ(set.Unfilled(), (Names{"Groups.List", "Users.Lsit"}));
  EXPECT_EQ(set.Actions(), (Names{"Users.Get", "Users.List"}));

  EXPECT_EQ(http::Serve(list, http::NewRequest("GET", "/")).code, 204);
  EXPECT_EQ(served, 1);
  auto rec = http::Serve(missing, http::NewRequest("GET", "/"));
  EXPECT_EQ(rec.code, 501);
  EXPECT_NE(rec.body.find("\"action\":\"Users.Lsit\""), std::string::npos) << rec.body;

  // A handler set later stops the action counting as unfilled; a copy
  // keeps the record of what was asked.
  set.Set("Groups.List", [](http::ResponseWriter& w, http::Request&) { w.WriteHeader(204); });
  EXPECT_EQ(set.Unfilled(), Names{"Users.Lsit"});
  HandlerSet copy = set;
  EXPECT_EQ(copy.Unfilled(), Names{"Users.Lsit"});
}

}  // namespace
}  // namespace tavmo::routes

#include "httpapi/handlers/kit/token_rules.h"

#include <gtest/gtest.h>

#include "signin/auth/token.h"

namespace tavmo::handlers::kit {
namespace {

std::optional<TokenCeiling> ceilingFor(const std::string& scopes, bool expires) {
  auto t = std::make_shared<model::APIToken>();
  t->ID = 7;
  t->Scopes = scopes;
  if (expires) t->ExpiresAt = base::Now() + base::hours(1);
  http::Request r = http::NewRequest("POST", "/api/auth/ssh-keys");
  r.SetContext(auth::WithToken(r.Context(), t));
  return CeilingOf(r);
}

TEST(TokenCeiling, CoversTheAccountOnlyWhenNothingIsWithheld) {
  model::User user;
  user.Role = "user";
  model::User viewer;
  viewer.Role = "viewer";
  struct {
    const char* scopes;
    bool expires;
    bool coversUser, coversViewer;
  } cases[] = {
      {"read,write,delete", false, true, true},
      {" read , write ,delete,comments:read", false, true, true},
      {"read,write", false, false, true},
      {"read", false, false, true},
      {"read,write,delete", true, false, false},
      {"read,write,delete,root:docs://team", false, false, false},
      {"", false, false, false},
  };
  for (const auto& c : cases) {
    auto ceiling = ceilingFor(c.scopes, c.expires);
    ASSERT_TRUE(ceiling) << c.scopes;
    EXPECT_EQ(ceiling->coversAccount(user), c.coversUser) << c.scopes;
    EXPECT_EQ(ceiling->coversAccount(viewer), c.coversViewer) << c.scopes;
  }
  auto rooted = ceilingFor("read,root:nope,root:docs://team,root:media://x", false);
  ASSERT_TRUE(rooted && rooted->root);
  EXPECT_EQ(rooted->root->String(), "docs://team");
  EXPECT_FALSE(rooted->verbs.contains("comments:read"));
  EXPECT_FALSE(CeilingOf(http::NewRequest("GET", "/")));
}

TEST(TokenCeiling, NamesWhatANewTokenWouldHoldBeyondIt) {
  auto plain = ceilingFor("read,write", false);
  auto rooted = ceilingFor("read,write,root:docs://team,comments:rw", false);
  ASSERT_TRUE(plain && rooted);
  struct {
    const TokenCeiling* ceiling;
    const char* scopes;
    const char* reason;
  } cases[] = {
      {&*plain, "read", ""},
      {&*plain, "read,write,comments:read", ""},
      {&*plain, "read,delete", "it does not hold the `delete` scope"},
      {&*plain, "read,comments:rw", "it holds `comments` at `read`, not `rw`"},
      {&*rooted, "read", "it is confined to docs://team, so what it creates must be confined there too"},
      {&*rooted, "read,root:docs://team/sub,comments:rw", ""},
      {&*rooted, "read,root:docs://other", "it is confined to docs://team"},
      {&*rooted, "read,root:media://team", "it is confined to docs://team"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.ceiling->allowsToken(c.scopes), c.reason) << c.scopes;
  EXPECT_EQ(plain->allowsLevels({{"comments", "rw"}}), "it holds `comments` at `read`, not `rw`");
  EXPECT_EQ(plain->allowsLevels({{"comments", "read"}}), "");
  EXPECT_EQ(rooted->allowsLevels({{"comments", "rw"}}), "");
}

}  // namespace
}  // namespace tavmo::handlers::kit

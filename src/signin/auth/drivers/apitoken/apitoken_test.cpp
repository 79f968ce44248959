#include "signin/auth/drivers/apitoken/apitoken.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "catalogue/db/sqlstore/store_fixture.h"
#include "catalogue/db/store.h"
#include "lib/http/request.h"

namespace tavmo::auth::apitoken {
namespace {

TEST(APITokenScopes, ParseIssued) {
  struct Case {
    std::string in;
    std::string joined;  // JoinScopes of the result, or the error text
    bool ok = true;
  } cases[] = {
      {" write , read,read,,admin", "read,write,admin"},
      {"comments:rw", "at least one scope is required (read, write, delete, mcp or admin)", false},
      {"root:docs://team", "at least one scope is required (read, write, delete, mcp or admin)", false},
      {"read,comments:rw", "read,comments:rw"},
      {"read,comments:read", "read"},
      {"read,comments:read,comments:rw", "permission \"comments\" is named at two levels; name it once", false},
      {"read,comments:rw,comments:write", "read,comments:rw"},
      {"read,comments:RW", "read,comments:rw"},
      {"admin, root:docs://team/./a ,read", "read,admin,root:docs://team/./a"},
      {"read,root:docs://a,root:docs://b", "a token may name only one root: scope", false},
      {"Read,bogus",
       "unknown scope \"Read\" (valid: read, write, delete, mcp, admin, root:<storage>://<path>, comments:read, "
       "comments:rw)",
       false},
      {"read,root:nowhere", "", false},
      {"read,comments:none", "", false},
  };
  for (const auto& c : cases) {
    auto got = ParseIssued(c.in);
    ASSERT_EQ(got.has_value(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(JoinScopes(got->Verbs, got->Roots, got->Perms), c.joined) << c.in;
    } else if (!c.joined.empty()) {
      EXPECT_EQ(got.error().message(), c.joined) << c.in;
    }
  }
  auto unknown = ParseIssued("read,Write");
  ASSERT_FALSE(unknown);
  ASSERT_NE(base::As<UnknownScopeError>(unknown.error()), nullptr);
  EXPECT_EQ(base::As<UnknownScopeError>(unknown.error())->Scope, "Write");
  auto conflict = ParseIssued("read,comments:read,comments:rw");
  ASSERT_NE(base::As<ConflictingLevelsError>(conflict.error()), nullptr);
  EXPECT_TRUE(base::Is(ParseIssued("").error(), ErrNoScope));
  EXPECT_NE(HashWatchKey("tvw_k"), HashToken("tvw_k"));
}

class APITokenDriverTest : public db::sqlstore::StoreTest {
 protected:
  std::string Issue(int64_t user, std::optional<base::Time> expires, std::string source = "") {
    std::string text = "secret-" + std::to_string(++serial);
    model::APIToken t;
    t.UserID = user;
    t.TokenHash = HashToken(text);
    t.Scopes = "read";
    t.ExpiresAt = expires;
    t.Source = std::move(source);
    EXPECT_TRUE(store->CreateAPIToken(ctx, t));
    return text;
  }
  int serial = 0;
};

TEST_F(APITokenDriverTest, Authenticates) {
  auto user = store->CreateUser(ctx, "u@x.test", "", "user", "en", "UTC");
  ASSERT_TRUE(user);
  Driver d(store);
  ASSERT_TRUE(d.Init(ctx, Settings::object()));
  EXPECT_EQ(Driver(nullptr).Init(ctx, Settings::object()).error().message(), "apitoken: nil store");

  std::string good = Issue(user->ID, base::Now() + std::chrono::hours(1));
  std::string expired = Issue(user->ID, base::Now() - std::chrono::seconds(5));
  std::string watch = Issue(user->ID, std::nullopt, "watch");
  struct Case {
    std::string token, bearer;
    bool ok;
  } cases[] = {
      {good, "", true}, {"", good, true}, {good, "nonsense", true}, {"nonsense", good, false},
      {expired, "", false}, {watch, "", false}, {"", "", false},
  };
  for (const auto& c : cases) {
    http::Request r = http::NewRequest("GET", "/api/files");
    if (!c.token.empty()) r.header.Set("X-Tavmo-Token", c.token);
    if (!c.bearer.empty()) r.header.Set("Authorization", "Bearer " + c.bearer);
    auto got = d.AuthenticateToken(r);
    EXPECT_EQ(got.has_value(), c.ok) << c.token << " | " << c.bearer;
    if (got) {
      EXPECT_EQ(got->User.ID, user->ID);
      EXPECT_EQ(got->Token.TokenHash, HashToken(good));
    } else {
      EXPECT_TRUE(base::Is(got.error(), ErrUnauthorized));
    }
  }
  Register();
  auto made = auth::Get("api-token");
  ASSERT_TRUE(made);
  EXPECT_EQ((*made)->Name(), "api-token");
}

}  // namespace
}  // namespace tavmo::auth::apitoken

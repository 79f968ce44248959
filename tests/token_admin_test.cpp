// API token administration and self-service through the real executable:
// a token is shown once and stored as its SHA-256, scopes come back in
// their normal form, a deleted token signs nothing in, people mint their
// own only under their role and their calling token, and an admin-scoped
// token acts as an administrator only while its owner is one.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/team_server.h"

namespace {

namespace testproc = tavmo::testproc;
using nlohmann::json;
using testproc::Answer;

json tokJSON(const Answer& a) { return json::parse(a.body, nullptr, false); }

class TokenAdmin : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(team.Start(why)) << why;
  }
  Answer as(const std::string& token, const std::string& method, const std::string& path, const std::string& body = "") {
    return testproc::Send(team.server->port(), method, path,
                          "X-Tavmo-Token: " + token + "\r\nContent-Type: application/json\r\n", body);
  }
  // A token minted by the administrator; its text.
  std::string mint(const json& body) {
    Answer a = team.Call("POST", "/api/admin/ai-tokens", body.dump());
    EXPECT_EQ(a.status, 201) << a.body;
    return tokJSON(a).value("token", "");
  }
  // An account of role; its id.
  std::string account(const std::string& email, const std::string& role) {
    EXPECT_EQ(team.SQL("INSERT INTO users (email, role) VALUES (?, ?)", {email, role}), "");
    return team.SQL("SELECT id FROM users WHERE email=?", {email});
  }
  testproc::TeamServer team{"tokadmin"};
};

TEST_F(TokenAdmin, MintedOnceStoredAsItsDigestAndRevoked) {
  Answer made = team.Call("POST", "/api/admin/ai-tokens", R"({"label":" ci ","scopes":" admin , read,read"})");
  ASSERT_EQ(made.status, 201) << made.body << team.server->Log();
  json m = tokJSON(made);
  const std::string token = m["token"];
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(m["row"]["scopes"], "read,admin");
  EXPECT_EQ(m["row"]["label"], "ci");
  EXPECT_EQ(m["row"]["kind"], "app");
  EXPECT_EQ(m["row"]["permissions"], json({{"comments", "read"}}));
  EXPECT_FALSE(m["row"].contains("token_hash"));
  const std::string id = std::to_string(m["row"]["id"].get<int64_t>());
  EXPECT_EQ(team.SQL("SELECT token_hash FROM api_tokens WHERE id=?", {id}), tavmo::crypto::Sha256Hex(token));

  struct Case {
    std::string scopes;
    std::string error;
  } refused[] = {
      {"read,Write", "scope_unknown"},
      {"", "scopes_required"},
      {"comments:rw", "scopes_required"},
      {"read,comments:read,comments:rw", "permission \"comments\" is named at two levels; name it once"},
  };
  for (const auto& c : refused) {
    Answer a = team.Call("POST", "/api/admin/ai-tokens", json{{"scopes", c.scopes}}.dump());
    EXPECT_EQ(a.status, 400) << c.scopes;
    EXPECT_EQ(tokJSON(a)["error"], c.error) << a.body;
  }
  Answer unknown = team.Call("POST", "/api/admin/ai-tokens", R"({"scopes":"read,Write"})");
  EXPECT_NE(tokJSON(unknown)["message"].get<std::string>().find("“Write”"), std::string::npos) << unknown.body;
  EXPECT_EQ(tokJSON(team.Call("POST", "/api/admin/ai-tokens", R"({"scopes":"comments:write,read"})"))["row"]["scopes"],
            "read,comments:rw");
  Answer names = team.Call("POST", "/api/admin/ai-tokens",
                           R"({"scopes":"read","usernames":["agent-1"," agent-1 ","ci.bot"],"kind":"user"})");
  EXPECT_EQ(tokJSON(names)["row"]["usernames"], "agent-1,ci.bot");
  EXPECT_EQ(team.Call("POST", "/api/admin/ai-tokens", R"({"scopes":"read","kind":"APP"})").status, 400);

  // Listed without its text or its hash.
  Answer list = team.Call("GET", "/api/admin/ai-tokens");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.body.find(token), std::string::npos);
  EXPECT_EQ(list.body.find(tavmo::crypto::Sha256Hex(token)), std::string::npos);
  EXPECT_EQ(list.body.find("token_hash"), std::string::npos);

  // Levels change, verbs do not; a wrong level is refused.
  Answer levels = team.Call("PATCH", "/api/admin/ai-tokens/" + id, R"({"permissions":{"comments":"rw"},"label":"x"})");
  EXPECT_EQ(levels.status, 200) << levels.body;
  EXPECT_EQ(team.SQL("SELECT scopes || '|' || label FROM api_tokens WHERE id=?", {id}), "read,admin,comments:rw|x");
  Answer none = team.Call("PATCH", "/api/admin/ai-tokens/" + id, R"({"permissions":{"comments":"none"}})");
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(tokJSON(none)["error"], "permission \"comments\" has no level \"none\" (valid: read, rw)");
  EXPECT_EQ(team.Call("PATCH", "/api/admin/ai-tokens/" + id, R"({"kind":""})").status, 400);

  // The token signs in until it is deleted.
  EXPECT_EQ(as(token, "GET", "/api/auth/me").status, 200);
  EXPECT_EQ(team.Call("DELETE", "/api/admin/ai-tokens/" + id).status, 200);
  EXPECT_EQ(as(token, "GET", "/api/auth/me").status, 401);
  EXPECT_EQ(team.Call("DELETE", "/api/admin/ai-tokens/" + id).status, 404);
}

TEST_F(TokenAdmin, PeopleMintTheirOwnUnderTheirCeiling) {
  const std::string viewer = account("viewer@x.test", "viewer");
  const std::string viewerToken = mint({{"user_id", std::stoll(viewer)}, {"scopes", "read"}, {"kind", "user"}});
  Answer wide = as(viewerToken, "POST", "/api/tokens", R"({"scopes":"read,write"})");
  EXPECT_EQ(wide.status, 403) << wide.body;
  EXPECT_EQ(tokJSON(wide)["error"], "viewer accounts can only mint read-only tokens");

  // The administrator's own token of kind user, read and write, 3 days.
  const std::string mine =
      mint({{"scopes", "read,write"}, {"kind", "user"}, {"expires_in_days", 3}, {"label", "mine"}});
  const std::string mineExpiry = team.SQL("SELECT expires_at FROM api_tokens WHERE label='mine'");
  Answer admin = as(mine, "POST", "/api/tokens", R"({"scopes":"read,admin"})");
  EXPECT_EQ(admin.status, 403);
  EXPECT_EQ(tokJSON(admin)["error"], "admin scope is not allowed for self-service tokens");
  Answer wider = as(mine, "POST", "/api/tokens", R"({"scopes":"read,write,delete"})");
  EXPECT_EQ(wider.status, 403) << wider.body;
  EXPECT_EQ(tokJSON(wider)["reason"], "token_ceiling");
  EXPECT_EQ(tokJSON(wider)["error"],
            "this token cannot create a credential wider than itself: it does not hold the `delete` scope. Sign in "
            "in a browser to create it, or use a token that holds it");
  Answer narrow = as(mine, "POST", "/api/tokens", R"({"scopes":"read","expires_in_days":30,"label":"child"})");
  ASSERT_EQ(narrow.status, 201) << narrow.body;
  json child = tokJSON(narrow);
  EXPECT_EQ(child["row"]["kind"], "user");
  EXPECT_EQ(team.SQL("SELECT expires_at FROM api_tokens WHERE label='child'"), mineExpiry);
  const std::string childID = std::to_string(child["row"]["id"].get<int64_t>());
  Answer raise = as(mine, "PATCH", "/api/tokens/" + childID, R"({"permissions":{"comments":"rw"}})");
  EXPECT_EQ(raise.status, 403) << raise.body;
  EXPECT_EQ(tokJSON(raise)["reason"], "token_ceiling");

  // Only one's own tokens; an app token never reaches these routes.
  Answer list = as(mine, "GET", "/api/tokens");
  EXPECT_EQ(tokJSON(list)["tokens"].size(), 3u) << list.body;  // the test's own, mine and child
  EXPECT_EQ(list.body.find(child["token"].get<std::string>()), std::string::npos);
  const std::string viewerID = team.SQL("SELECT id FROM api_tokens WHERE user_id=?", {viewer});
  EXPECT_EQ(as(mine, "DELETE", "/api/tokens/" + viewerID).status, 404);
  EXPECT_EQ(team.Call("GET", "/api/tokens").status, 403);  // the test's own token is an app token
  EXPECT_EQ(as(mine, "DELETE", "/api/tokens/" + childID).status, 200);
  EXPECT_EQ(as(child["token"], "GET", "/api/auth/me").status, 401);
}

TEST_F(TokenAdmin, AnAdminScopeLastsOnlyWhileTheOwnerIsAnAdministrator) {
  const std::string second = account("second@x.test", "admin");
  const std::string token = mint({{"user_id", std::stoll(second)}, {"scopes", "read,admin"}});
  EXPECT_EQ(as(token, "GET", "/api/admin/ai-tokens").status, 200);
  ASSERT_EQ(team.SQL("UPDATE users SET role='user' WHERE id=?", {second}), "");
  Answer demoted = as(token, "GET", "/api/admin/ai-tokens");
  EXPECT_EQ(demoted.status, 403) << demoted.body;
}

// Whoever mints it, a token carries no more than its owner's role allows,
// and the administration token guard judges the owner's role as it is now.
TEST_F(TokenAdmin, NoTokenAboveItsOwnersRole) {
  const std::string viewer = account("looker@x.test", "viewer");
  const std::string tokens = team.SQL("SELECT count(*) FROM api_tokens");
  struct Case {
    std::string scopes, error;
  } refused[] = {
      {"read,admin,mcp", "a token with the admin scope can only belong to an administrator"},
      {"read,write", "a viewer's token can only read; it cannot have the write scope"},
      {"read,delete", "a viewer's token can only read; it cannot have the delete scope"},
  };
  for (const Case& c : refused) {
    Answer a = team.Call("POST", "/api/admin/ai-tokens",
                         json{{"user_id", std::stoll(viewer)}, {"scopes", c.scopes}, {"kind", "app"}}.dump());
    EXPECT_EQ(a.status, 403) << c.scopes << ": " << a.body;
    EXPECT_EQ(tokJSON(a)["error"], c.error) << a.body;
  }
  EXPECT_EQ(team.SQL("SELECT count(*) FROM api_tokens"), tokens);
  EXPECT_FALSE(mint({{"user_id", std::stoll(viewer)}, {"scopes", "read,mcp"}}).empty());

  const std::string second = account("deputy@x.test", "admin");
  const std::string token = mint({{"user_id", std::stoll(second)}, {"scopes", "read,admin,mcp"}});
  Answer before = as(token, "GET", "/api/ai/admin/users");
  EXPECT_NE(before.status, 403) << before.body;
  ASSERT_EQ(team.SQL("UPDATE users SET role='viewer' WHERE id=?", {second}), "");
  Answer after = as(token, "GET", "/api/ai/admin/users");
  EXPECT_EQ(after.status, 403) << after.body;
  EXPECT_NE(after.body.find("the token's owner is no longer an administrator"), std::string::npos) << after.body;
}

}  // namespace

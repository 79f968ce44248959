// How a socket shows in presence: names, avatars and keys from the
// presence headers, cleaned or refused, and the short form of token labels.
#include "httpapi/handlers/kit/presence.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "lib/http/request.h"
#include "signin/auth/token.h"

namespace tavmo::handlers::kit {
namespace {

TEST(PresenceIdentity, HeaderValuesAreCleanedOrRefused) {
  struct Case {
    std::string in, name, avatar, key;
  };
  const std::string sixty(60, 'n');
  const Case cases[] = {
      {"  Ben   at\tthe\n desk ", "Ben at the desk", "", ""},
      {sixty, std::string(48, 'n'), "", ""},
      {std::string(47, 'a') + "\u00e9\u00e9", std::string(47, 'a') + "\u00e9", "", ""},  // code points, not bytes
      {"=?UTF-8?B?QmVuIMOgIGxhIG1haXNvbg==?=", "Ben \u00e0 la maison", "", ""},
      {"=?ISO-8859-1?Q?J=F6rg_M?= =?ISO-8859-1?Q?=FCller?=", "J\u00f6rg M\u00fcller", "", ""},
      {"=?UTF-8?B?not base64!?=", "=?UTF-8?B?not base64!?=", "", ""},  // kept raw
      {"a\x01\x7f" "b", "ab", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizePresenceName(c.in), c.name) << c.in;

  const std::pair<std::string, std::string> avatars[] = {
      {" https://cdn.example/a.png ", "https://cdn.example/a.png"},
      {"/avatars/5", "/avatars/5"},
      {"data:image/png;base64,AAAA", "data:image/png;base64,AAAA"},
      {"javascript:alert(1)", ""},
      {"ftp://x/a.png", ""},
      {"https://x/" + std::string(2048, 'a'), ""},
      {"data:image/png;base64," + std::string(49152, 'A'), ""},
  };
  for (const auto& [in, want] : avatars) EXPECT_EQ(sanitizePresenceAvatar(in), want) << in.substr(0, 40);

  const std::pair<std::string, std::string> keys[] = {
      {"desk-2", "desk-2"}, {" a.b:c_d ", "a.b:c_d"}, {"a/b", ""}, {std::string(64, 'k'), std::string(64, 'k')},
      {std::string(65, 'k'), ""}, {"", ""}, {"caf\u00e9", ""},
  };
  for (const auto& [in, want] : keys) EXPECT_EQ(sanitizePresenceKey(in), want) << in;

  const std::pair<std::string, std::string> labels[] = {
      {"Laptop \u2014 browser", "Laptop"},
      {"Build agent - nightly", "Build agent"},
      {"CI\u2013runner", "CI"},
      {"- leading dash", "- leading dash"},
      {std::string(40, 'x'), std::string(32, 'x')},
      {"  spaced   out  ", "spaced out"},
  };
  for (const auto& [in, want] : labels) EXPECT_EQ(wsClientLabel(in), want) << in;
}

http::Request presenceRequest(std::shared_ptr<const model::APIToken> tok, std::string acting,
                              std::vector<std::pair<std::string, std::string>> headers) {
  http::Request r;
  base::Context ctx = base::Background();
  if (tok) ctx = auth::WithToken(ctx, tok);
  if (!acting.empty()) ctx = auth::WithTokenUser(ctx, acting);
  r.SetContext(ctx);
  for (auto& [k, v] : headers) r.header.Set(k, v);
  return r;
}

TEST(PresenceIdentity, SessionsShareOneEntryAndTokensGetTheirOwn) {
  model::User ann;
  ann.ID = 1;
  ann.DisplayName = "Ann";
  ann.AvatarURL = "/avatars/1";
  auto labelled = std::make_shared<model::APIToken>();
  labelled->ID = 7;
  labelled->Label = "Build agent - nightly";
  auto listing = std::make_shared<model::APIToken>();
  listing->ID = 9;
  listing->Usernames = "anna,ben";
  struct Case {
    const char* what;
    http::Request r;
    PresenceIdentity want;
  };
  Case cases[] = {
      {"browser session", presenceRequest(nullptr, "", {}), {"Ann", "/avatars/1", ""}},
      {"token without usernames", presenceRequest(labelled, "", {{"X-Tavmo-Presence-Name", "ignored"}}),
       {"Ann (Build agent)", "/avatars/1", "tok-7-Build agent - nightly"}},
      {"acting as ben", presenceRequest(listing, "ben", {}), {"ben", "", "tok-9-ben"}},
      {"named client", presenceRequest(listing, "ben", {{"X-Tavmo-Presence-Name", "Ben at the desk"},
                                                        {"X-Tavmo-Presence-Avatar", "https://x/b.png"},
                                                        {"X-Tavmo-Presence-Key", "desk-2"}}),
       {"Ben at the desk (ben)", "https://x/b.png", "desk-2"}},
      {"refused key falls back", presenceRequest(listing, "", {{"X-Tavmo-Presence-Key", "a/b"}}),
       {"anna", "", "tok-9-anna"}},
  };
  for (auto& c : cases) {
    PresenceIdentity got = presenceOf(c.r, ann);
    EXPECT_EQ(got.Name, c.want.Name) << c.what;
    EXPECT_EQ(got.Avatar, c.want.Avatar) << c.what;
    EXPECT_EQ(got.Key, c.want.Key) << c.what;
  }
  EXPECT_EQ(wsDisplayName(model::User{}), "user");
}

}  // namespace
}  // namespace tavmo::handlers::kit

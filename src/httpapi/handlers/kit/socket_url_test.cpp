#include "httpapi/handlers/kit/socket_url.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/http/request.h"

namespace tavmo::handlers::kit {
namespace {

TEST(SocketURL, FollowsTheRequestUnlessAPublicAddressIsSet) {
  struct Case {
    const char* what;
    std::string publicURL;
    bool tls;
    std::string proto;
    std::string want;
  };
  const Case cases[] = {
      {"plain request", "", false, "", "ws://files.example:8080/api/ws"},
      {"over TLS", "", true, "", "wss://files.example:8080/api/ws"},
      {"behind a proxy sending HTTPS", "", false, "HTTPS", "wss://files.example:8080/api/ws"},
      {"behind a proxy sending http", "", false, "http", "ws://files.example:8080/api/ws"},
      {"a public address", "https://drive.example/base", false, "", "wss://drive.example/base/api/ws"},
  };
  for (const auto& c : cases) {
    SocketAddress at{tenanturl::Resolver(nullptr, c.publicURL, false), !c.publicURL.empty()};
    http::Request r;
    r.host = "files.example:8080";
    r.tls = c.tls;
    if (!c.proto.empty()) r.header.Set("X-Forwarded-Proto", c.proto);
    EXPECT_EQ(at.URL(r, "/api/ws"), c.want) << c.what;
  }
}

}  // namespace
}  // namespace tavmo::handlers::kit

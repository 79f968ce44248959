#include "protocols/s3/endpoint.h"

#include <gtest/gtest.h>

namespace tavmo::s3 {
namespace {

TEST(S3Endpoint, PathStyleOrItsOwnHost) {
  struct {
    const char* url;
    const char* domain;
    const char* want;
  } cases[] = {
      {"https://files.example.com/", "", "https://files.example.com/s3"},
      {"http://localhost:5212", "", "http://localhost:5212/s3"},
      {"HTTP://files.example.com", "s3.example.com/", "http://s3.example.com"},
      {"https://files.example.com", "s3.example.com", "https://s3.example.com"},
      {"http://files.example.com", "https://s3.example.com//", "https://s3.example.com"},
  };
  for (const auto& c : cases) EXPECT_EQ(EndpointURL(c.url, c.domain), c.want) << c.url << " " << c.domain;
}

}  // namespace
}  // namespace tavmo::s3

#include <gtest/gtest.h>

#include <string>

#include "content/appstore/error.h"
#include "content/appstore/origin.h"

namespace tavmo::appstore {
namespace {

TEST(AppStoreOrigin, Normalize) {
  const std::string https = "a store is reached over https (plain http only for this machine, in development)";
  struct Case {
    std::string in;
    bool loopback;
    std::string want;     // the origin, when it normalises
    std::string message;  // the store_invalid message otherwise
  } cases[] = {
      {" HTTPS://Store.Example:443/ ", false, "https://store.example", ""},
      {"https://store.example:8443", false, "https://store.example:8443", ""},
      {"https://[2001:DB8::1]:443", false, "https://[2001:db8::1]", ""},
      {"http://localhost:8080", true, "http://localhost:8080", ""},
      {"http://127.0.0.1:80/", true, "http://127.0.0.1", ""},
      {"http://127.1.2.3:9000", true, "http://127.1.2.3:9000", ""},
      {"http://[::1]:8080", true, "http://[::1]:8080", ""},
      {"http://localhost:8080", false, "", https},
      {"http://10.0.0.1", true, "", https},
      {"http://store.example", true, "", https},
      {"https://x/path", false, "", "a store is named by its origin alone (scheme and host), not \"https://x/path\""},
      {"https://x/?a=1", false, "", "a store is named by its origin alone (scheme and host), not \"https://x/?a=1\""},
      {"https://x?", false, "", "a store is named by its origin alone (scheme and host), not \"https://x?\""},
      {"https://x#top", false, "", "a store is named by its origin alone (scheme and host), not \"https://x#top\""},
      {"https://x#", false, "", "a store is named by its origin alone (scheme and host), not \"https://x#\""},
      // A password is never repeated back.
      {"https://ann:s3cret@x", false, "",
       "a store is named by its origin alone (scheme and host), not \"https://ann:xxxxx@x\""},
      {"https://ann@x", false, "", "a store is named by its origin alone (scheme and host), not \"https://ann@x\""},
      {"FTP://x", false, "", "unsupported scheme \"FTP\""},
      {"store.example", false, "", "\"store.example\" is not a store address"},
      {"", false, "", "\"\" is not a store address"},
      {"https://", false, "", "\"https://\" is not a store address"},
  };
  for (const Case& c : cases) {
    auto got = NormalizeOrigin(c.in, c.loopback);
    if (c.message.empty()) {
      ASSERT_TRUE(got) << c.in << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.in;
      continue;
    }
    ASSERT_FALSE(got) << c.in << " gave " << *got;
    const Error* e = AsStoreError(got.error());
    ASSERT_NE(e, nullptr) << c.in;
    EXPECT_EQ(e->Code, kStoreInvalid) << c.in;
    EXPECT_EQ(e->Message, c.message) << c.in;
    EXPECT_EQ(got.error().message(), "store_invalid: " + c.message) << c.in;
  }
}

TEST(AppStoreOrigin, InstanceOrigin) {
  const std::string alone = "a tavmo is named by its origin alone (scheme, host, port), not ";
  struct Case {
    std::string in;
    bool path;
    std::string want;     // the origin, when it is one
    std::string message;  // the intent_invalid message otherwise
  } cases[] = {
      {" HTTPS://Files.Example:443/ ", false, "https://files.example", ""},
      {"http://files.example:8080", false, "http://files.example:8080", ""},
      {"http://files.example:80", false, "http://files.example", ""},
      {"http://[::1]:8080/", false, "http://[::1]:8080", ""},
      {"https://files.example/tavmo/", true, "https://files.example", ""},
      {"https://files.example/tavmo/", false, "", alone + "\"https://files.example/tavmo/\""},
      {"https://files.example/?a=1", true, "", alone + "\"https://files.example/?a=1\""},
      {"https://files.example#top", true, "", alone + "\"https://files.example#top\""},
      {"https://ann:s3cret@files.example", true, "", alone + "\"https://ann:xxxxx@files.example\""},
      {"ftp://files.example", true, "", "a tavmo address is http or https, not \"ftp://files.example\""},
      {"files.example", true, "", "\"files.example\" is not a tavmo address"},
      {"mailto:ann@files.example", true, "", "\"mailto:ann@files.example\" is not a tavmo address"},
      {"", true, "", "\"\" is not a tavmo address"},
  };
  for (const Case& c : cases) {
    auto got = instanceOrigin(c.in, c.path);
    if (c.message.empty()) {
      ASSERT_TRUE(got) << c.in << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.in;
      continue;
    }
    ASSERT_FALSE(got) << c.in << " gave " << *got;
    const Error* e = AsStoreError(got.error());
    ASSERT_NE(e, nullptr) << c.in;
    EXPECT_EQ(e->Code, kIntentInvalid) << c.in;
    EXPECT_EQ(e->Message, c.message) << c.in;
  }
}

}  // namespace
}  // namespace tavmo::appstore

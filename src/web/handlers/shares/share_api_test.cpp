#include "web/handlers/shares/share_handler.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tavmo::handlers {
namespace {

TEST(ShareAPI, DownloadCommandsQuoteForTheirShells) {
  auto folder = downloadCommandFor("https://f.test/s/abc", "12 34", "Team docs", true);
  ASSERT_TRUE(folder);
  EXPECT_EQ((*folder)["curl"], "curl -fSL -o 'Team docs.zip' 'https://f.test/s/abc?pin=12+34&zip=wait'");
  EXPECT_EQ((*folder)["powershell"],
            "Invoke-WebRequest -UseBasicParsing -Uri 'https://f.test/s/abc?pin=12+34&zip=wait' -OutFile 'Team docs.zip'");
  auto quoted = downloadCommandFor("https://f.test/s/abc?x=1", "", "it's.txt", false);
  ASSERT_TRUE(quoted);
  EXPECT_EQ((*quoted)["curl"], "curl -fSL -o 'it'\\''s.txt' 'https://f.test/s/abc?x=1'");
  EXPECT_EQ((*quoted)["powershell"],
            "Invoke-WebRequest -UseBasicParsing -Uri 'https://f.test/s/abc?x=1' -OutFile 'it''s.txt'");
  auto nameless = downloadCommandFor("https://f.test/s/abc", "", " ", false);
  ASSERT_TRUE(nameless);
  EXPECT_EQ((*nameless)["curl"], "curl -fSL -OJ 'https://f.test/s/abc'");
  EXPECT_FALSE(downloadCommandFor("  ", "1234", "a", false));
}

TEST(ShareAPI, PresignedAddressesAreFollowedOnlyOverHTTPS) {
  EXPECT_TRUE(redirectableDownload("https://bucket.test/a?X-Sig=1"));
  EXPECT_FALSE(redirectableDownload("http://bucket.test/a"));
  EXPECT_FALSE(redirectableDownload("https://user:pw@bucket.test/a"));
  EXPECT_FALSE(redirectableDownload("https:///a"));
}

}  // namespace
}  // namespace tavmo::handlers

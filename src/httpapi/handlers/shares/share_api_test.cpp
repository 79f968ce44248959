#include "httpapi/handlers/shares/share_handler.h"

#include "httpapi/handlers/shares/drop.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tavmo::handlers::shares {
namespace {

TEST(ShareAPI, DownloadCommandsQuoteForTheirShells) {
  auto folder = DownloadCommandFor("https://f.test/s/abc", "12 34", "Team docs", true);
  ASSERT_TRUE(folder);
  EXPECT_EQ((*folder)["curl"], "curl -fSL -o 'Team docs.zip' 'https://f.test/s/abc?pin=12+34&zip=wait'");
  EXPECT_EQ((*folder)["powershell"],
            "Invoke-WebRequest -UseBasicParsing -Uri 'https://f.test/s/abc?pin=12+34&zip=wait' -OutFile 'Team docs.zip'");
  auto quoted = DownloadCommandFor("https://f.test/s/abc?x=1", "", "it's.txt", false);
  ASSERT_TRUE(quoted);
  EXPECT_EQ((*quoted)["curl"], "curl -fSL -o 'it'\\''s.txt' 'https://f.test/s/abc?x=1'");
  EXPECT_EQ((*quoted)["powershell"],
            "Invoke-WebRequest -UseBasicParsing -Uri 'https://f.test/s/abc?x=1' -OutFile 'it''s.txt'");
  auto nameless = DownloadCommandFor("https://f.test/s/abc", "", " ", false);
  ASSERT_TRUE(nameless);
  EXPECT_EQ((*nameless)["curl"], "curl -fSL -OJ 'https://f.test/s/abc'");
  EXPECT_FALSE(DownloadCommandFor("  ", "1234", "a", false));
}

TEST(ShareAPI, PresignedAddressesAreFollowedOnlyOverHTTPS) {
  EXPECT_TRUE(redirectableDownload("https://bucket.test/a?X-Sig=1"));
  EXPECT_FALSE(redirectableDownload("http://bucket.test/a"));
  EXPECT_FALSE(redirectableDownload("https://user:pw@bucket.test/a"));
  EXPECT_FALSE(redirectableDownload("https:///a"));
}

TEST(ShareAPI, FolderSubPathsNeverLeaveTheSharedFolder) {
  struct {
    const char* in;
    const char* out;  // nullptr: refused
  } cases[] = {
      {"", ""},           {"/", ""},         {"a/b/", "a/b"},     {"a//./b", "a/b"},  {"a/../b", "b"},
      {"../x", nullptr},  {"a/../../b", nullptr}, {"..", nullptr}, {".thumbs", nullptr}, {"a/.tavmo-trash/x", nullptr},
  };
  for (const auto& c : cases) {
    auto got = cleanShareRel(c.in);
    if (c.out == nullptr) {
      EXPECT_FALSE(got) << c.in << " gave " << got.value_or("");
    } else {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, c.out) << c.in;
    }
  }
  EXPECT_EQ(escapePathSegments("a b/c#d/ä"), "a%20b/c%23d/%C3%A4");
  EXPECT_EQ(escapePathSegments(""), "");
}

TEST(DropSettings, DefaultsExtensionsAndUploaderNames) {
  for (const auto& text : std::vector<std::optional<std::string>>{std::nullopt, "  ", "{not json"}) {
    DropSettings s = ParseDropSettings(text);
    EXPECT_EQ(s.max_files, 20);
    EXPECT_EQ(s.max_file_size_mb, 500);
    EXPECT_FALSE(s.allowed_ext);
    EXPECT_TRUE(s.ask_name);
  }
  DropSettings zero = ParseDropSettings(R"({"max_files":0})");
  EXPECT_EQ(zero.max_files, 20);
  EXPECT_FALSE(zero.ask_name);
  DropSettings ext = ParseDropSettings(R"({"allowed_ext":[".PDF"," Jpg ","", " . "],"max_file_size_mb":2,"ask_name":true})");
  ASSERT_TRUE(ext.allowed_ext);
  EXPECT_EQ(*ext.allowed_ext, (std::vector<std::string>{"pdf", "jpg"}));
  EXPECT_EQ(ext.max_file_size_mb, 2);
  EXPECT_TRUE(extAllowed("a.pdf", *ext.allowed_ext));
  EXPECT_TRUE(extAllowed("B.JPG", *ext.allowed_ext));
  EXPECT_FALSE(extAllowed("README", *ext.allowed_ext));
  EXPECT_FALSE(extAllowed("x.pdf.exe", *ext.allowed_ext));

  struct {
    const char* in;
    const char* out;
  } names[] = {
      {"  -_ Ana Lía _- ", "Ana Lía"}, {"!!!", ""}, {"a/b\\c", "abc"}, {"Zoë-2_x", "Zoë-2_x"},
      {"0123456789012345678901234567890123456789XYZ", "0123456789012345678901234567890123456789"},
  };
  for (const auto& n : names) EXPECT_EQ(sanitizeSubName(n.in), n.out) << n.in;
}

}  // namespace
}  // namespace tavmo::handlers::shares

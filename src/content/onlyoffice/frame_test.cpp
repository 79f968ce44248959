#include "content/onlyoffice/frame.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/strings.h"
#include "base/testdir.h"

namespace tavmo::onlyoffice {
namespace {

TEST(EditorFrame, SourceOfAnAddress) {
  const std::pair<std::string, std::string> valid[] = {
      {"https://ds.example", "https://ds.example/"},
      {"  HTTPS://DS.Example:8443//  ", "https://ds.example:8443/"},
      {"http://ds.example/ds/", "http://ds.example/ds/"},
      {"http://DS.example/Office/Docs///", "http://ds.example/Office/Docs/"},  // the path keeps its case
      {"http://127.0.0.1:9980", "http://127.0.0.1:9980/"},
      {"http://[::1]:9980/x", "http://[::1]:9980/x/"},
  };
  for (const auto& [in, want] : valid) {
    auto got = FrameSource(in);
    ASSERT_TRUE(got) << in;
    EXPECT_EQ(*got, want) << in;
  }
  std::vector<std::string> refused = {
      "", "   ", "ftp://ds.example", "ds.example", "/relative", "mailto:ds@example", "http:///nohost",
      "https://user@ds.example", "https://user:pw@ds.example", "https://ds.example/?a=1", "https://ds.example/?",
      "https://ds.example/#top", "https://ds.example/#",
  };
  // Every character that could end a source or a directive, anywhere.
  for (char c : std::string_view("'\";, *\t\r\n\x01\x1f\x7f")) {
    refused.push_back(std::string("https://ds.example/a") + c + "b");
    refused.push_back(std::string("https://ds.ex") + c + "ample/");
  }
  for (const auto& in : refused) EXPECT_FALSE(FrameSource(in)) << base::Quote(in) << " gave " << *FrameSource(in);
  EXPECT_FALSE(FramePage("https://ds.example/ 'unsafe-eval'"));
}

TEST(EditorFrame, PagePolicyAndHash) {
  auto parts = FramePage("HTTP://DS.example:8080/ds/");
  ASSERT_TRUE(parts);
  const std::string s = "http://ds.example:8080/ds/";
  const std::string& hash = frameScriptHash();
  const std::vector<std::string> want = {
      "default-src 'none'",
      "script-src " + hash + " " + s,
      "style-src 'unsafe-inline' " + s,
      "img-src " + s + " data: blob:",
      "font-src " + s + " data:",
      "media-src " + s + " blob:",
      "connect-src " + s,
      "frame-src " + s,
      "child-src " + s,
      "worker-src 'none'",
      "object-src 'none'",
      "manifest-src 'none'",
      "form-action " + s,
      "base-uri 'none'",
      "frame-ancestors *",
  };
  EXPECT_EQ(base::Split(parts->Policy, "; "), want);

  const std::string& page = parts->Page;
  auto lines = base::Split(page, "\n");
  ASSERT_GE(lines.size(), 13u);
  EXPECT_EQ(lines[0], "<!doctype html>");
  EXPECT_EQ(lines[1], "<html lang=\"en\" data-api=\"http://ds.example:8080/ds/web-apps/apps/api/documents/api.js\">");
  EXPECT_EQ(lines[4], "<title>Document editor</title>");
  EXPECT_EQ(lines[8], "<div id=\"tavmo-oo-editor\"></div>");
  EXPECT_EQ(lines.back(), "");  // every piece ends in a line feed
  EXPECT_EQ(lines[lines.size() - 2], "</html>");

  // The hash names exactly the bytes between the script tags, as openssl
  // computes it.
  size_t open = page.find("<script>"), close = page.find("</script>");
  ASSERT_NE(open, std::string::npos);
  ASSERT_NE(close, std::string::npos);
  std::string script = page.substr(open + 8, close - open - 8);
  EXPECT_EQ(script, frameScript());
  EXPECT_NE(script.find("\"tavmo-oo\""), std::string::npos);
  auto dir = base::MakeTestDir("frame-hash");
  ASSERT_FALSE(dir.empty());
  auto file = dir / "script.js";
  std::ofstream(file, std::ios::binary) << script;
  if (!std::filesystem::exists("/usr/bin/openssl")) GTEST_SKIP() << "/usr/bin/openssl is not installed";
  std::string digest = base::CommandOutput("/usr/bin/openssl dgst -sha256 -binary " + file.string() + " | base64");
  EXPECT_EQ("'sha256-" + std::string(base::TrimSpace(digest)) + "'", hash);
  std::filesystem::remove_all(dir);
}

TEST(EditorFrame, ScriptAddressIsEscapedForTheAttribute) {
  auto parts = FramePage("https://ds.example/a&b<c>/");
  ASSERT_TRUE(parts);
  EXPECT_NE(parts->Page.find("data-api=\"https://ds.example/a&amp;b%3Cc%3E/web-apps/apps/api/documents/api.js\""),
            std::string::npos)
      << parts->Page.substr(0, 200);
}

}  // namespace
}  // namespace tavmo::onlyoffice

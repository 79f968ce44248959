#include "httpapi/handlers/uploads/uploads.h"

#include <gtest/gtest.h>

#include <regex>

namespace tavmo::handlers::uploads {
namespace {

TEST(UploadNames, StoredNamesFoldersLinksAndSetupFiles) {
  struct {
    const char* in;
    const char* rest;
  } names[] = {
      {"Screen Shot.png", "Screen Shot.png"}, {"..\\evil\\x.png", "x.png"}, {"a/b/c.txt", "c.txt"},
      {"  ", "upload"},                      {".", "upload"},            {"q\"uote\r.txt", "q_uote_.txt"},
  };
  for (const auto& n : names) {
    std::string got = uploadFilename(n.in);
    EXPECT_TRUE(std::regex_match(got, std::regex("[0-9a-f]{6}-.*"))) << got;
    EXPECT_EQ(got.substr(7), n.rest) << n.in;
  }
  EXPECT_NE(uploadFilename("a.png"), uploadFilename("a.png"));

  struct {
    const char* in;
    const char* out;
  } folders[] = {
      {"docs://../Shots/ 2024 /", "Shots/2024"}, {"/a//b/../", "a/b"}, {"a/./b/../c", "a/b/c"},
      {" / . / .. ", ""},                        {"x\\y", "x/y"},
  };
  for (const auto& f : folders) EXPECT_EQ(cleanUploadFolder(f.in), f.out) << f.in;

  struct {
    const char* in;
    const char* out;
  } setups[] = {{"Team Shots!", "Team-Shots"}, {"!!!", "tavmo-uploader"}, {"Été_2024", "Été-2024"}};
  for (const auto& s : setups) EXPECT_EQ(setupFileName(s.in), s.out) << s.in;

  EXPECT_EQ(inlineURL("https://f.test/s/abc"), "https://f.test/s/abc?inline=1");
  EXPECT_EQ(inlineURL("https://f.test/s/abc?x=1"), "https://f.test/s/abc?x=1&inline=1");
  EXPECT_EQ(inlineURL(""), "");
  EXPECT_EQ(privateFileURL("https://f.test/", "team", "/shots/a b.png"),
            "https://f.test/drive/explore?select=team%3A%2F%2Fshots%2Fa+b.png#team/shots");
}

}  // namespace
}  // namespace tavmo::handlers::uploads

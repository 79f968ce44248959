#include "kit/filekind/filekind.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace tavmo::filekind {
namespace {

// The rules as the patterns they are written as elsewhere; every text of a
// small alphabet up to a length past each limit must be judged alike.
TEST(FileKind, ShapesMatchTheirPatterns) {
  const std::regex kind("^[a-z0-9][a-z0-9_+-]{0,31}$"), app("^[a-z0-9][a-z0-9_-]{0,31}$"),
      view("^[a-z0-9][a-z0-9_.-]{0,63}$");
  const std::string alphabet = "aZ9_+-./:\xc3";
  std::vector<std::string> texts = {""};
  for (size_t i = 0; i < texts.size() && texts.size() < 200000; ++i)
    if (texts[i].size() < 4)
      for (char c : alphabet) texts.push_back(texts[i] + c);
  for (size_t n : {31, 32, 33, 63, 64, 65})
    for (std::string head : {"a", "-", "Z"}) texts.push_back(head + std::string(n - 1, 'b'));
  for (const auto& t : texts) {
    EXPECT_EQ(ValidKind(t), std::regex_match(t, kind)) << t;
    EXPECT_EQ(ValidAppID(t), std::regex_match(t, app)) << t;
    EXPECT_EQ(ValidViewID(t), std::regex_match(t, view)) << t;
  }
}

TEST(FileKind, OpenIDs) {
  struct Case {
    std::string id;
    bool want;
  } cases[] = {
      {"builtin", true},
      {"onlyoffice", true},
      {"app:draw/editor", true},
      {"app:draw/v1.2_x-y", true},
      {"app:Draw/editor", false},
      {"app:draw/", false},
      {"app:/editor", false},
      {"app:draw", false},
      {"app:draw/a/b", false},
      {"app:draw/" + std::string(64, 'v'), true},
      {"app:draw/" + std::string(65, 'v'), false},
      {"app:" + std::string(33, 'a') + "/v", false},
      {"Builtin", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidOpenID(c.id), c.want) << c.id;
  EXPECT_TRUE(DocumentServerIsChoice("csv"));
  EXPECT_FALSE(DocumentServerIsChoice("docx"));
  ASSERT_EQ(DocumentServerChoiceKinds().size(), 1u);
}

}  // namespace
}  // namespace tavmo::filekind

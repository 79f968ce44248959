#include "httpapi/handlers/opsapi/opsapi.h"

#include <gtest/gtest.h>

namespace tavmo::handlers::opsapi {
namespace {

TEST(OpsAPIPieces, NamesFoldersAndLandings) {
  struct name {
    std::string in, want;
  } names[] = {{".", "name must not be . or .."},
               {"..", "name must not be . or .."},
               {"a/b", "name must be a single path segment"},
               {"a\\b", "name must be a single path segment"},
               {std::string("a\0b", 3), "name must be a single path segment"},
               {std::string(255, 'n'), ""},
               {std::string(256, 'n'), "name is longer than 255 bytes"},
               {"..a", ""}};
  for (const auto& c : names) EXPECT_EQ(badTransferName(c.in), c.want) << c.in.size();

  EXPECT_EQ(commonSourceDir({"a/b/c.txt", "a/b/d/e.txt"}), "a/b");
  EXPECT_EQ(commonSourceDir({"x.txt", "a/y.txt"}), "");
  EXPECT_EQ(commonSourceDir({"/a/b/"}), "a");
  EXPECT_EQ(commonSourceDir({"a/b/c", "a/bc/d"}), "a");

  EXPECT_EQ(bareRel("docs://a/b/"), "a/b");
  EXPECT_EQ(bareRel("docs://"), "docs:");
  EXPECT_EQ(bareRel("/a/b"), "a/b");

  EXPECT_EQ(opLandsAt("projects/", "docs/report.txt"), "projects/report.txt");
  EXPECT_EQ(opLandsAt("/", "report.txt"), "report.txt");
  EXPECT_EQ(opLandsAt("other://in/", "a/b"), "in/b");
  EXPECT_EQ(opLandsAt("b.txt", "a.txt"), "b.txt");
}

}  // namespace
}  // namespace tavmo::handlers::opsapi

#include "files/callerfs/callerfs.h"

#include <gtest/gtest.h>

#include <vector>

namespace tavmo::callerfs {
namespace {

TEST(CallerfsPaths, SplitCleanJoin) {
  struct Case {
    const char* in;
    const char* storage;
    const char* rel;
  };
  for (const auto& c : std::vector<Case>{{"", "", ""},
                                         {"/", "", ""},
                                         {".", "", ""},
                                         {"/Files", "Files", ""},
                                         {"Files/", "Files", ""},
                                         {"/Files//a/./b/", "Files", "a/b"},
                                         {"/Files/a/../../..", "", ""},
                                         {"/Files/../Other/x", "Other", "x"}}) {
    auto [storage, rel] = SplitPath(c.in);
    EXPECT_EQ(storage, c.storage) << c.in;
    EXPECT_EQ(rel, c.rel) << c.in;
  }
  EXPECT_EQ(JoinRel("", "a"), "a");
  EXPECT_EQ(JoinRel("a/b", "c"), "a/b/c");
  EXPECT_EQ(LastSegment("a/b/c.txt"), "c.txt");
  EXPECT_EQ(LastSegment("c.txt"), "c.txt");
  EXPECT_EQ(MimeOf("a/b/report.PDF"), "application/pdf");
  EXPECT_EQ(MimeOf("a/b/noext"), "application/octet-stream");
  EXPECT_EQ(MimeOf("a.b/noext"), "application/octet-stream");
}

}  // namespace
}  // namespace tavmo::callerfs

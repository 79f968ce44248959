// The runner's pure pieces: the package key, the status line, the kept
// tail of a child's standard error and its clipping. The runner over real
// children is tested in tests/officeengine_runner_test.cpp.
#include "content/officeengine/runner.h"

#include <gtest/gtest.h>

#include "content/officeengine/tail.h"

namespace tavmo::officeengine {
namespace {

Package keyedPackage() {
  Package p;
  p.App = "office";
  p.Version = "1";
  p.EngineSHA256 = "AB12";
  p.UISHA256 = "cd34";
  p.EditorDir = "Web";
  p.HostVersion = "1.0.0";
  return p;
}

TEST(RunnerParts, PackageKeyFollowsTheBytesNotTheApp) {
  Package p = keyedPackage();
  std::string k = p.key();
  EXPECT_EQ(k.size(), 32u);
  EXPECT_EQ(k.find_first_not_of("0123456789abcdef"), std::string::npos);
  Package renamed = p;
  renamed.App = "another";
  renamed.Version = "9";
  renamed.Engine = "/elsewhere/engine.zip";
  EXPECT_EQ(renamed.key(), k);
  Package cased = p;
  cased.EngineSHA256 = "ab12";
  cased.EditorDir = "web";
  EXPECT_EQ(cased.key(), k);
  for (auto change : {+[](Package& q) { q.EngineSHA256 += "0"; }, +[](Package& q) { q.UISHA256 += "0"; },
                      +[](Package& q) { q.EditorDir += "/x"; }, +[](Package& q) { q.HostVersion = "1.0.1"; }}) {
    Package q = p;
    change(q);
    EXPECT_NE(q.key(), k);
  }
  // The parts are kept apart: moving a character across a boundary changes the key.
  Package shifted = p;
  shifted.EngineSHA256 = "AB1";
  shifted.UISHA256 = "2cd34";
  EXPECT_NE(shifted.key(), k);
  EXPECT_FALSE(p == renamed);
  EXPECT_TRUE(p == keyedPackage());
}

TEST(RunnerParts, StatusLineLeavesOutEmptyTexts) {
  Status s;
  s.State = "failed";
  s.App = "office";
  s.Error = "preparing took longer than 30m0s";
  s.Since = base::FromUnixSeconds(1700000000);
  EXPECT_EQ(Encode(s), R"({"state":"failed","app":"office","error":"preparing took longer than 30m0s",)"
                       R"("since":"2023-11-14T22:13:20Z"})");
  Status absent;
  absent.State = "absent";
  absent.Since = base::FromUnixSeconds(0);
  EXPECT_EQ(Encode(absent), R"({"state":"absent","since":"1970-01-01T00:00:00Z"})");
}

TEST(RunnerParts, TailKeepsTheLastBytesAndClipTailTheLast400) {
  tail t(8);
  EXPECT_EQ(t.String(), "");
  ASSERT_TRUE(t.Write("abc"));
  EXPECT_EQ(t.String(), "abc");
  ASSERT_TRUE(t.Write("defghij"));
  EXPECT_EQ(t.String(), "cdefghij");
  ASSERT_TRUE(t.Write("0123456789"));
  EXPECT_EQ(t.String(), "23456789");
  ASSERT_TRUE(t.Write(""));
  EXPECT_EQ(t.String(), "23456789");

  EXPECT_EQ(clipTail(std::string(400, 'x')), std::string(400, 'x'));
  std::string longer = "head" + std::string(400, 'y');
  EXPECT_EQ(clipTail(longer), "\u2026" + std::string(400, 'y'));
}

}  // namespace
}  // namespace tavmo::officeengine

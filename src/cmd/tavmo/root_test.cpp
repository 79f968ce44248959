#include "cmd/tavmo/root.h"

#include <sstream>

#include <gtest/gtest.h>

namespace tavmo::cmd {
namespace {

struct Outcome {
  int code;
  std::string out, err;
};

Outcome Exec(std::vector<std::string> args) {
  std::ostringstream out, err;
  int code = Execute(args, out, err);
  return {code, out.str(), err.str()};
}

TEST(Root, VersionFlagPrintsVersionText) {
  Outcome r = Exec({"--version"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "tavmo version " + VersionText() + "\n");
  EXPECT_EQ(VersionText().rfind("0.", 0), 0u);
}

TEST(Root, BareRootPrintsHelp) {
  Outcome r = Exec({});
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("tavmo - self-hosted file manager"), std::string::npos);
  EXPECT_NE(r.out.find("--config"), std::string::npos);
  EXPECT_TRUE(r.err.empty());
}

TEST(Root, UnknownCommandAndFlagFailWithUsage) {
  for (auto args : {std::vector<std::string>{"frobnicate"}, std::vector<std::string>{"--bogus"}}) {
    Outcome r = Exec(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err.rfind("Error: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("Usage: tavmo"), std::string::npos);
    EXPECT_NE(r.err.find("\ntavmo: "), std::string::npos);
    EXPECT_TRUE(r.out.empty());
  }
}

}  // namespace
}  // namespace tavmo::cmd

#include "content/watchproto/watchproto.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

using namespace tavmo;
using watchproto::Report;

Report report() {
  Report r;
  r.Protocol = 1;
  r.Agent.ID = "agent-1";
  r.Agent.Version = "1.0";
  return r;
}

TEST(WatchProto, CleanFolder) {
  struct okCase {
    std::string in, out;
  };
  for (const auto& c : std::vector<okCase>{{"/", "/"}, {"//", "/"}, {"/a", "/a"}, {"/a/", "/a"}, {"//a", "/a"},
                                           {"/a//b/", "/a/b"}, {"/Ünï/çödé", "/Ünï/çödé"}}) {
    auto got = watchproto::CleanFolder(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.out) << c.in;
  }
  struct badCase {
    std::string in, text;
  };
  for (const auto& c : std::vector<badCase>{
           {"", "an empty folder path"},
           {"/" + std::string(4096, 'x'), "a folder path longer than 4096 bytes"},
           {"/a\xff", "a folder path that is not UTF-8"},
           {"a/b", "\"a/b\" does not start with /"},
           {"/a\tb\\c", "\"/a\\tb\\\\c\" carries a control character"},
           {"/a\\b\tc", "\"/a\\\\b\\tc\" carries a backslash; separate folders with /"},
           {"/a/./", "\"/a/./\" has a \".\" segment"},
           {"/a/../b", "\"/a/../b\" has a \"..\" segment"}}) {
    auto got = watchproto::CleanFolder(c.in);
    ASSERT_FALSE(got) << c.in;
    EXPECT_TRUE(base::Is(got.error(), watchproto::ErrInvalidReport));
    EXPECT_EQ(got.error().message(), "watchproto: invalid report: " + c.text);
  }
}

TEST(WatchProto, Validate) {
  Report wrong = report();
  wrong.Protocol = 2;
  EXPECT_EQ(wrong.Validate().error().message(), "watchproto: invalid report: protocol 2 (this side speaks 1 to 1)");

  Report many = report();
  many.Folders.assign(600, "/f");
  many.Subtrees.assign(401, "/s");
  EXPECT_EQ(many.Validate().error().message(), "watchproto: invalid report: 1001 folders in one report, at most 1000");
  many.Subtrees.resize(400);
  ASSERT_TRUE(many.Validate());
  EXPECT_EQ(many.Folders, std::vector<std::string>{"/f"});

  for (auto field : {&watchproto::Agent::ID, &watchproto::Agent::Host, &watchproto::Agent::Root}) {
    Report r = report();
    r.Agent.*field = std::string(201, 'h');
    EXPECT_EQ(r.Validate().error().message(),
              "watchproto: invalid report: an agent field longer than 200 bytes or not UTF-8");
    r.Agent.*field = "\xc3";
    EXPECT_FALSE(r.Validate());
  }

  Report clean = report();
  clean.Folders = {"/b", "/a", "/a/", "//a", "/b"};
  clean.Subtrees = {"/x//", "/"};
  ASSERT_TRUE(clean.Validate());
  EXPECT_EQ(clean.Folders, (std::vector<std::string>{"/b", "/a"}));
  EXPECT_EQ(clean.Subtrees, (std::vector<std::string>{"/x", "/"}));
  Report bad = report();
  bad.Folders = {"/ok"};
  bad.Subtrees = {"/a/./"};
  EXPECT_TRUE(base::Is(bad.Validate().error(), watchproto::ErrInvalidReport));
}

TEST(WatchProto, JSON) {
  auto j = nlohmann::json::parse(
      R"({"protocol":1,"agent":{"id":"a","version":"2","host":"h"},"seq":18446744073709551615,"folders":["/x"],"resync":true})");
  Report r = j.get<Report>();
  EXPECT_EQ(r.Seq, UINT64_MAX);
  EXPECT_EQ(r.Agent.Host, "h");
  EXPECT_TRUE(r.Resync);
  EXPECT_TRUE(r.Subtrees.empty());
  EXPECT_EQ(nlohmann::json(r).dump(),
            R"({"agent":{"host":"h","id":"a","version":"2"},"folders":["/x"],"protocol":1,"resync":true,"seq":18446744073709551615})");
  watchproto::Answer a{true, 7, 3, 1, false, "media", "0123456789abcdef"};
  EXPECT_EQ(nlohmann::json(a).dump(),
            R"({"accepted":true,"ignored":1,"instance":"0123456789abcdef","queued":3,"seq":7,"storage":"media"})");
  EXPECT_THROW(nlohmann::json::parse(R"({"protocol":"one"})").get<Report>(), nlohmann::json::type_error);
}

}  // namespace

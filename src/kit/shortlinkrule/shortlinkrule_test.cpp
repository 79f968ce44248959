#include "kit/shortlinkrule/shortlinkrule.h"

#include <gtest/gtest.h>

#include <string>

namespace tavmo::shortlinkrule {
namespace {

TEST(ShortLinkRule, HostAndPrefixRules) {
  struct {
    const char* in;
    const char* out;  // nullptr: refused
  } hosts[] = {
      {"  Go.Example. ", "go.example"},
      {"bücher.example", "xn--bcher-kva.example"},
      {"192.0.2.1", nullptr},
      {"[2001:db8::1]", nullptr},
      {"localhost", nullptr},
      {"go.example:8080", nullptr},
      {"", nullptr},
      {"a b.example", nullptr},
      {"-bad.example", nullptr},
      {"under_score.example", nullptr},
      {" Bücher.example. ", "xn--bcher-kva.example"},
      {"1.2.3.4", nullptr},
      {"::1", nullptr},
  };
  for (const auto& h : hosts) {
    auto got = CheckHost(h.in);
    if (h.out == nullptr) {
      ASSERT_FALSE(got) << h.in;
      EXPECT_TRUE(base::Is(got.error(), kErrHostInvalid)) << h.in;
    } else {
      ASSERT_TRUE(got) << h.in << ": " << got.error().message();
      EXPECT_EQ(*got, h.out);
    }
  }
  EXPECT_FALSE(CheckHost(std::string(250, 'a') + ".example"));

  auto reserved = [](std::string_view s) { return s == "api"; };
  struct {
    const char* in;
    bool own;
    const char* out;
    const base::Sentinel* err;
  } prefixes[] = {
      {"/Go/Team/", true, "go/team", nullptr},
      {"a/b/c/d", true, nullptr, &kErrPrefixInvalid},
      {"-go", true, nullptr, &kErrPrefixInvalid},
      {"a//b", false, nullptr, &kErrPrefixInvalid},
      {"api/x", true, nullptr, &kErrPrefixReserved},
      {"api/x", false, "api/x", nullptr},
      {"", true, nullptr, &kErrPrefixRequired},
      {" / ", false, "", nullptr},
  };
  for (const auto& p : prefixes) {
    auto got = CheckPrefix(p.in, p.own, reserved);
    if (p.err != nullptr) {
      ASSERT_FALSE(got) << p.in;
      EXPECT_TRUE(base::Is(got.error(), *p.err)) << p.in << ": " << got.error().message();
    } else {
      ASSERT_TRUE(got) << p.in;
      EXPECT_EQ(*got, p.out);
    }
  }
  EXPECT_TRUE(CheckPrefix(std::string(32, 'a'), true, nullptr));
  EXPECT_FALSE(CheckPrefix(std::string(33, 'a'), true, nullptr));
  EXPECT_TRUE(CheckPrefix("api", true, nullptr));
}

}  // namespace
}  // namespace tavmo::shortlinkrule

#include <gtest/gtest.h>

#include <string>

#include "base/error.h"
#include "content/appstore/canonical.h"

namespace tavmo::appstore {
namespace {

TEST(AppStoreCanonical, FormsOfDocuments) {
  struct Case {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"members sorted, no blanks, escapes resolved", R"( { "b" : 1 , "a" : [ true , null , "\u00e9" ] } )",
       "{\"a\":[true,null,\"\xC3\xA9\"],\"b\":1}"},
      {"keys by their bytes: B before a, z before \xC3\xA9", R"({"a":1,"\u00e9":2,"B":3,"z":4})",
       "{\"B\":3,\"a\":1,\"z\":4,\"\xC3\xA9\":2}"},
      {"nested objects sorted too", R"([{"y":{"d":1,"c":2},"x":[]}])", R"([{"x":[],"y":{"c":2,"d":1}}])"},
      {"numbers as written", "[1.0,1e5,1E+05,-0,0.5e-3]", "[1.0,1e5,1E+05,-0,0.5e-3]"},
      {"a lone string", "\"x\"", "\"x\""},
      {"a lone number with blanks after", "42 \n\t", "42"},
      {"short escapes", R"("\b\t\n\f\r\"\\")", R"("\b\t\n\f\r\"\\")"},
      {"other control bytes in lower-case hex", R"("\u001F\u0000")", R"("\u001f\u0000")"},
      {"solidus and DEL raw", R"("\/\u007f/")", "\"/\x7F/\""},
      {"a lone surrogate as U+FFFD", R"("\ud800")", "\"\xEF\xBF\xBD\""},
      {"a surrogate pair as its character", R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""},
      {"raw UTF-8 kept", "\"\xE2\x82\xAC\"", "\"\xE2\x82\xAC\""},
      {"empty containers", "{\"a\":{},\"b\":[]}", "{\"a\":{},\"b\":[]}"},
  };
  for (const Case& c : cases) {
    auto got = Canonical(c.in);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(AppStoreCanonical, Refusals) {
  struct Case {
    std::string in, message;
  } cases[] = {
      {R"({"a":1,"a":1})", "not canonical JSON material: duplicated key \"a\""},
      // The same key by two spellings.
      {R"({"x":{"\u0061":1,"a":2}})", "not canonical JSON material: duplicated key \"a\""},
      {"\"\xFF\"", "not canonical JSON material: invalid UTF-8"},
      {"[1] \xC3", "not canonical JSON material: invalid UTF-8"},
      {"1 2", "not canonical JSON material: data after the value"},
      {"{} x", "not canonical JSON material: data after the value"},
      {"", "not canonical JSON material: json: unexpected end at offset 0"},
      {"[1,]", "not canonical JSON material: json: unexpected character at offset 3"},
      {"{\"a\"}", "not canonical JSON material: json: expected ':' at offset 4"},
      {"[01]", "not canonical JSON material: json: expected ',' or ']' at offset 2"},
      {"NaN", "not canonical JSON material: json: unexpected character at offset 0"},
  };
  for (const Case& c : cases) {
    auto got = Canonical(c.in);
    ASSERT_FALSE(got) << c.in;
    EXPECT_EQ(got.error().message(), c.message) << c.in;
    EXPECT_TRUE(base::Is(got.error(), kErrNotCanonical)) << c.in;
  }
}

TEST(AppStoreCanonical, DigestsOfTheCanonicalForm) {
  // SHA-256 of the ASCII text {"a":1}.
  EXPECT_EQ(PayloadSHA256("{ \"a\" : 1 }").value(), "015abd7f5cc57a2dd94b7590f04ad8084273905ee33ec5cebeae62276a97f862");
  EXPECT_EQ(PayloadSHA256("{\"a\":1}").value(), PayloadSHA256("\n{\"a\":\n1}").value());
  EXPECT_NE(PayloadSHA256("1.0").value(), PayloadSHA256("1").value());
  EXPECT_TRUE(base::Is(PayloadSHA256("{\"a\":1,\"a\":2}").error(), kErrNotCanonical));
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace tavmo::appstore

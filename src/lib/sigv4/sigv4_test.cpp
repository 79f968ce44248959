// The published example requests of the S3 API, signed here, give the
// published signatures.
#include "lib/sigv4/sigv4.h"

#include <gtest/gtest.h>

namespace tavmo::sigv4 {
namespace {

const Credentials kExample{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", ""};
const Scope kScope{"us-east-1", "s3"};
const base::Time kNow = base::FromUnixSeconds(1369353600);  // 2013-05-24T00:00:00Z

std::string header(const Signed& s, std::string_view name) {
  for (const auto& [k, v] : s.Headers) {
    if (k == name) return v;
  }
  return "";
}

std::string auth(std::string_view names, std::string_view sig) {
  return "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, SignedHeaders=" +
         std::string(names) + ", Signature=" + std::string(sig);
}

TEST(SigV4Sign, PublishedExamples) {
  struct Case {
    Request r;
    std::string names, sig, url;
  };
  const Case cases[] = {
      {{"GET", "https", "examplebucket.s3.amazonaws.com", "/test.txt", {}, {{"Range", "bytes=0-9"}}, ""},
       "host;range;x-amz-content-sha256;x-amz-date",
       "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41",
       "https://examplebucket.s3.amazonaws.com/test.txt"},
      {{"PUT", "https", "examplebucket.s3.amazonaws.com", "/" + EscapePath("test$file.text"), {},
        {{"Date", "Fri, 24 May 2013 00:00:00 GMT"}, {"x-amz-storage-class", "REDUCED_REDUNDANCY"}},
        "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072"},
       "date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class",
       "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd",
       "https://examplebucket.s3.amazonaws.com/test%24file.text"},
      {{"GET", "https", "examplebucket.s3.amazonaws.com", "/", {{"lifecycle", ""}}, {}, ""},
       "host;x-amz-content-sha256;x-amz-date",
       "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543",
       "https://examplebucket.s3.amazonaws.com/?lifecycle="},
      {{"GET", "https", "examplebucket.s3.amazonaws.com", "/", {{"prefix", "J"}, {"max-keys", "2"}}, {}, ""},
       "host;x-amz-content-sha256;x-amz-date",
       "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7",
       "https://examplebucket.s3.amazonaws.com/?max-keys=2&prefix=J"},
  };
  for (const auto& c : cases) {
    Signed s = Sign(c.r, kExample, kScope, kNow);
    EXPECT_EQ(header(s, "Authorization"), auth(c.names, c.sig)) << c.r.Method << " " << c.r.Path;
    EXPECT_EQ(s.URL, c.url);
    EXPECT_EQ(header(s, "x-amz-date"), "20130524T000000Z");
  }
  Signed token = Sign(cases[0].r, Credentials{"AKIAIOSFODNN7EXAMPLE", "secret", "tok en"}, kScope, kNow);
  EXPECT_EQ(header(token, "x-amz-security-token"), "tok en");
  EXPECT_NE(header(token, "Authorization").find("x-amz-security-token"), std::string::npos);
}

TEST(SigV4Sign, PublishedPresignedExample) {
  Request r{"GET", "https", "examplebucket.s3.amazonaws.com", "/test.txt", {}, {}, ""};
  EXPECT_EQ(Presign(r, kExample, kScope, base::seconds(86400), kNow),
            "https://examplebucket.s3.amazonaws.com/test.txt?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential="
            "AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2Faws4_request&X-Amz-Date=20130524T000000Z&"
            "X-Amz-Expires=86400&X-Amz-SignedHeaders=host&X-Amz-Signature="
            "aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");
  // Validity is held to 1 s .. 7 days.
  EXPECT_NE(Presign(r, kExample, kScope, base::hours(24 * 30), kNow).find("X-Amz-Expires=604800&"), std::string::npos);
}

TEST(SigV4Sign, Encoding) {
  EXPECT_EQ(URIEncode("a b+c/~é"), "a%20b%2Bc%2F~%C3%A9");
  EXPECT_EQ(EscapePath("/dir/a b+c.txt"), "/dir/a%20b%2Bc.txt");
  EXPECT_EQ(EscapePath("x//y/"), "x//y/");
  EXPECT_EQ(CanonicalQuery({{"b", "2"}, {"a", "x y"}, {"a", "1"}}), "a=1&a=x%20y&b=2");
}

}  // namespace
}  // namespace tavmo::sigv4

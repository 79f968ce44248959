// Signature V4 against the published example requests of the S3 API
// (header-signed, presigned and a signed aws-chunked upload), the time
// window, the refusals of malformed signatures, and the chunked decoder's
// bounds, chain and trailers.
#include "protocols/s3/sigv4.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/io.h"
#include "protocols/s3/chunked.h"

namespace tavmo::s3 {
namespace {

constexpr const char* kExampleID = "AKIAIOSFODNN7EXAMPLE";
constexpr const char* kExampleSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
const base::Time kExampleNow = base::FromUnixSeconds(1369353600);  // 2013-05-24T00:00:00Z

SecretLookup exampleKey() {
  return [](std::string_view id) -> base::Result<crypto::Secret> {
    if (id != kExampleID) return base::Fail("unknown key");
    return crypto::Secret::Take(kExampleSecret);
  };
}

http::Request signedRequest(std::string method, std::string target, std::string host,
                            std::vector<std::pair<std::string, std::string>> headers, std::string body = "") {
  http::Request r = http::NewRequest(method, target, std::move(body));
  r.host = std::move(host);
  for (auto& [k, v] : headers) r.header.Add(k, v);
  return r;
}

std::string exampleAuth(const std::string& signed_headers, const std::string& sig) {
  return std::string("AWS4-HMAC-SHA256 Credential=") + kExampleID + "/20130524/us-east-1/s3/aws4_request,SignedHeaders=" +
         signed_headers + ",Signature=" + sig;
}

base::Status verifyAt(const http::Request& r, base::Time now) {
  auto parsed = Parse(r);
  if (!parsed) return base::Fail(parsed.error());
  return Verify(r, *parsed, exampleKey(), now);
}

TEST(SigV4, PublishedHeaderExamplesVerify) {
  const std::string empty(kEmptySHA256);
  std::vector<http::Request> requests;
  requests.push_back(signedRequest(
      "GET", "/test.txt", "examplebucket.s3.amazonaws.com",
      {{"Authorization", exampleAuth("host;range;x-amz-content-sha256;x-amz-date",
                                     "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41")},
       {"Range", "bytes=0-9"},
       {"X-Amz-Content-Sha256", empty},
       {"X-Amz-Date", "20130524T000000Z"}}));
  requests.push_back(signedRequest(
      "PUT", "/test%24file.text", "examplebucket.s3.amazonaws.com",
      {{"Authorization", exampleAuth("date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class",
                                     "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd")},
       {"Date", "Fri, 24 May 2013 00:00:00 GMT"},
       {"X-Amz-Date", "20130524T000000Z"},
       {"X-Amz-Storage-Class", "REDUCED_REDUNDANCY"},
       {"X-Amz-Content-Sha256", "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072"}},
      "Welcome to Amazon S3."));
  requests.push_back(signedRequest(
      "GET", "/?lifecycle", "examplebucket.s3.amazonaws.com",
      {{"Authorization", exampleAuth("host;x-amz-content-sha256;x-amz-date",
                                     "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543")},
       {"X-Amz-Date", "20130524T000000Z"},
       {"X-Amz-Content-Sha256", empty}}));
  requests.push_back(signedRequest(
      "GET", "/?max-keys=2&prefix=J", "examplebucket.s3.amazonaws.com",
      {{"Authorization", exampleAuth("host;x-amz-content-sha256;x-amz-date",
                                     "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7")},
       {"X-Amz-Date", "20130524T000000Z"},
       {"X-Amz-Content-Sha256", empty}}));
  for (const auto& r : requests) EXPECT_TRUE(verifyAt(r, kExampleNow)) << r.method << " " << r.request_uri;

  // One changed header, an upper-case signature, an unknown key: mismatches.
  http::Request changed = requests[0];
  changed.header.Set("Range", "bytes=0-10");
  EXPECT_TRUE(base::Is(verifyAt(changed, kExampleNow).error(), ErrSignatureMismatch));
  http::Request upper = requests[2];
  upper.header.Set("Authorization", exampleAuth("host;x-amz-content-sha256;x-amz-date",
                                                "FEA454CA298B7DA1C68078A5D1BDBFBBE0D65C699E0F91AC7A200A0136783543"));
  EXPECT_TRUE(base::Is(verifyAt(upper, kExampleNow).error(), ErrSignatureMismatch));
  auto parsed = Parse(requests[2]);
  ASSERT_TRUE(parsed);
  auto none = [](std::string_view) -> base::Result<crypto::Secret> { return base::Fail("no such key"); };
  // An unknown key answers as the lookup says, not as a wrong signature.
  auto unknown = Verify(requests[2], *parsed, none, kExampleNow);
  ASSERT_FALSE(unknown);
  EXPECT_FALSE(base::Is(unknown.error(), ErrSignatureMismatch));
  EXPECT_EQ(unknown.error().message(), "no such key");
  // The time is judged first: an expired request with an unknown key is expired.
  EXPECT_TRUE(base::Is(Verify(requests[2], *parsed, none, kExampleNow + base::seconds(901)).error(), ErrExpired));
}

TEST(SigV4, TimeWindows) {
  http::Request r = signedRequest(
      "GET", "/?lifecycle", "examplebucket.s3.amazonaws.com",
      {{"Authorization", exampleAuth("host;x-amz-content-sha256;x-amz-date",
                                     "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543")},
       {"X-Amz-Date", "20130524T000000Z"},
       {"X-Amz-Content-Sha256", std::string(kEmptySHA256)}});
  for (int secs : {-900, 900}) EXPECT_TRUE(verifyAt(r, kExampleNow + base::seconds(secs))) << secs;
  for (int secs : {-901, 901}) {
    EXPECT_TRUE(base::Is(verifyAt(r, kExampleNow + base::seconds(secs)).error(), ErrExpired)) << secs;
  }

  http::Request pre = signedRequest(
      "GET",
      "/test.txt?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%"
      "2Faws4_request&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&X-Amz-SignedHeaders=host&X-Amz-Signature="
      "aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404",
      "examplebucket.s3.amazonaws.com", {});
  EXPECT_TRUE(verifyAt(pre, kExampleNow));
  EXPECT_TRUE(verifyAt(pre, kExampleNow + base::seconds(86400)));
  EXPECT_TRUE(base::Is(verifyAt(pre, kExampleNow + base::seconds(86401)).error(), ErrPresignExpired));
  EXPECT_TRUE(verifyAt(pre, kExampleNow - base::seconds(900)));
  EXPECT_TRUE(base::Is(verifyAt(pre, kExampleNow - base::seconds(960)).error(), ErrExpired));
}

TEST(SigV4, MalformedSignaturesAreRefused) {
  const std::string okCred = "AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request";
  auto header = [](std::string auth, std::string date = "20130524T000000Z") {
    return signedRequest("GET", "/b/k", "h", {{"Authorization", auth}, {"X-Amz-Date", date}});
  };
  auto presigned = [&](std::string expires, std::string signed_headers = "host") {
    return signedRequest("GET",
                         "/b/k?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=" + okCred +
                             "&X-Amz-Date=20130524T000000Z&X-Amz-Expires=" + expires +
                             "&X-Amz-SignedHeaders=" + signed_headers + "&X-Amz-Signature=ab",
                         "h", {});
  };
  struct Case {
    const char* name;
    http::Request r;
  } cases[] = {
      {"four-part credential",
       header("AWS4-HMAC-SHA256 Credential=AKIA/20130524/us-east-1/aws4_request,SignedHeaders=host,Signature=ab")},
      {"scope not ended by aws4_request",
       header("AWS4-HMAC-SHA256 Credential=AKIA/20130524/us-east-1/s3/aws4,SignedHeaders=host,Signature=ab")},
      {"no signature", header("AWS4-HMAC-SHA256 Credential=" + okCred + ",SignedHeaders=host")},
      {"part without =", header("AWS4-HMAC-SHA256 Credential=" + okCred + ",SignedHeaders=host,Signature")},
      {"host not signed", header("AWS4-HMAC-SHA256 Credential=" + okCred + ",SignedHeaders=x-amz-date,Signature=ab")},
      {"scope of another day",
       header("AWS4-HMAC-SHA256 Credential=" + okCred + ",SignedHeaders=host,Signature=ab", "20130525T000000Z")},
      {"unreadable time", header("AWS4-HMAC-SHA256 Credential=" + okCred + ",SignedHeaders=host,Signature=ab", "soon")},
      {"presigned for more than seven days", presigned("604801")},
      {"presigned for no time", presigned("0")},
      {"presigned without host", presigned("60", "x-amz-date")},
  };
  for (const auto& c : cases) {
    auto p = Parse(c.r);
    ASSERT_FALSE(p) << c.name;
    EXPECT_TRUE(base::Is(p.error(), ErrMalformedAuth)) << c.name << ": " << p.error().message();
  }
  EXPECT_TRUE(Parse(presigned("604800")));
  // Version 2 signatures, in the header and in a presigned query, are
  // told apart from malformed ones.
  for (const http::Request& v2 :
       {header("AWS AKIAIOSFODNN7EXAMPLE:frJIUN8DYpKDtOLCwo//yllqDzg="),
        signedRequest("GET", "/b/k?AWSAccessKeyId=AKIAIOSFODNN7EXAMPLE&Expires=1369353600&Signature=vjbyPxybd%2F",
                      "h", {})}) {
    auto p = Parse(v2);
    ASSERT_FALSE(p) << v2.url.path;
    EXPECT_TRUE(base::Is(p.error(), ErrSignatureV2)) << p.error().message();
  }
  EXPECT_TRUE(base::Is(Parse(signedRequest("GET", "/", "h", {})).error(), ErrNotSigned));

  // A signed content-length needs a known length.
  http::Request unknown = header("AWS4-HMAC-SHA256 Credential=" + okCred + ",SignedHeaders=content-length;host,Signature=ab");
  unknown.content_length = -1;
  auto p = Parse(unknown);
  ASSERT_TRUE(p);
  EXPECT_TRUE(base::Is(Verify(unknown, *p, exampleKey(), kExampleNow).error(), ErrMalformedAuth));
}

TEST(SigV4, RequestTimesInEveryLayout) {
  for (const char* s : {"20130524T000000Z", "Fri, 24 May 2013 00:00:00 GMT", "Fri, 24 May 2013 02:00:00 +0200",
                        "Friday, 24-May-13 00:00:00 GMT", "Fri May 24 00:00:00 2013"}) {
    auto t = ParseRequestTime(s);
    ASSERT_TRUE(t) << s;
    EXPECT_EQ(*t, kExampleNow) << s;
  }
  EXPECT_FALSE(ParseRequestTime("2013-05-24"));
  EXPECT_EQ(URIEncode("a b/c~d+é"), "a%20b%2Fc~d%2B%C3%A9");
}

// ---- the aws-chunked body ----------------------------------------------------------

// The published signed upload of 66560 bytes in chunks of 64 KiB and 1 KiB.
struct exampleStream {
  http::Request request;
  std::string body;
};

exampleStream chunkedExample() {
  auto chunk = [](size_t n, const char* sig) {
    char size[16];
    std::snprintf(size, sizeof size, "%zx", n);
    return std::string(size) + ";chunk-signature=" + sig + "\r\n" + std::string(n, 'a') + "\r\n";
  };
  exampleStream e;
  e.body = chunk(65536, "ad80c730a21e5b8d04586a2213dd63b9a0e99e0e2307b0ade35a65485a288648") +
           chunk(1024, "0055627c9e194cb4542bae2aa5492e3c1575bbb81b612b7d234b86a503ef5497") +
           chunk(0, "b6c6ea8a5354eaf15b3cb7646744f4275b71ea724fed81ceb9323e279d449df9");
  e.request = signedRequest(
      "PUT", "/examplebucket/chunkObject.txt", "s3.amazonaws.com",
      {{"Authorization",
        exampleAuth("content-encoding;content-length;host;x-amz-content-sha256;x-amz-date;x-amz-decoded-content-length;"
                    "x-amz-storage-class",
                    "4f232c4386841ef735655705268965c44a0e4690baa4adea153f7db9fa80a0a9")},
       {"X-Amz-Date", "20130524T000000Z"},
       {"X-Amz-Storage-Class", "REDUCED_REDUNDANCY"},
       {"X-Amz-Content-Sha256", std::string(kStreamingSigned)},
       {"Content-Encoding", "aws-chunked"},
       {"X-Amz-Decoded-Content-Length", "66560"}},
      e.body);
  return e;
}

// Reads r to its end in 4 KiB steps: the bytes, then the error if one came.
std::pair<std::string, std::optional<base::Error>> drain(base::Reader& r) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = r.Read(buf, sizeof buf);
    if (!n) return {out, n.error()};
    if (*n == 0) return {out, std::nullopt};
    out.append(buf, *n);
  }
}

TEST(ChunkedBody, PublishedSignedUpload) {
  exampleStream e = chunkedExample();
  ASSERT_EQ(e.body.size(), 66824u);
  ASSERT_TRUE(verifyAt(e.request, kExampleNow));
  Request parsed = Parse(e.request).value();
  {
    base::StringReader body(e.body);
    ChunkedReader cr(body, parsed, kExampleSecret, true);
    ExactBody exact(cr, 66560);
    auto [got, err] = drain(exact);
    EXPECT_FALSE(err) << err->message();
    EXPECT_EQ(got, std::string(66560, 'a'));
    EXPECT_TRUE(exact.Finish());
    ASSERT_TRUE(cr.Trailers());
    EXPECT_TRUE(cr.Trailers()->empty());
  }
  // One byte changed in the second chunk: the first chunk is delivered,
  // then the chain breaks.
  {
    std::string tampered = e.body;
    tampered[tampered.size() - 200] = 'b';
    base::StringReader body(tampered);
    ChunkedReader cr(body, parsed, kExampleSecret, true);
    auto [got, err] = drain(cr);
    EXPECT_EQ(got.size(), 65536u);
    ASSERT_TRUE(err);
    EXPECT_TRUE(base::Is(*err, ErrChunkSignature));
    // Reading on gives the error again, never the refused chunk's bytes.
    char more[16];
    EXPECT_FALSE(cr.Read(more, sizeof more));
  }
  // Declared lengths one short and one long of what the chunks carry.
  for (int64_t declared : {66559, 66561}) {
    base::StringReader body(e.body);
    ChunkedReader cr(body, parsed, kExampleSecret, true);
    ExactBody exact(cr, declared);
    auto [got, err] = drain(exact);
    bool bad = (err && base::Is(*err, ErrDecodedLength)) || !exact.Finish();
    EXPECT_TRUE(bad) << declared;
    EXPECT_TRUE(exact.Bad()) << declared;
  }
}

TEST(ChunkedBody, BoundsAndTrailers) {
  Request unsignedReq;
  auto decode = [&](const std::string& stream) {
    base::StringReader body(stream);
    ChunkedReader cr(body, unsignedReq, "", false);
    auto [got, err] = drain(cr);
    return std::make_tuple(got, err, cr.Trailers());
  };
  auto [got, err, trailers] = decode("5\r\nhello\r\n0\r\n\r\nx-amz-checksum-crc32:NhCmhg==\r\nX-Amz-Trailer-Signature: ab\r\n\r\n");
  EXPECT_FALSE(err);
  EXPECT_EQ(got, "hello");
  ASSERT_TRUE(trailers);
  EXPECT_EQ((*trailers)["x-amz-checksum-crc32"], "NhCmhg==");
  EXPECT_EQ((*trailers)["x-amz-trailer-signature"], "ab");

  struct Bad {
    const char* name;
    std::string stream;
  } bad[] = {
      {"size past 16 MiB", "1000001\r\n"},
      {"not hex", "zz\r\n"},
      {"another extension", "5;foo=bar\r\nhello\r\n0\r\n\r\n"},
      {"short chunk", "5\r\nhel"},
      {"no line end after data", "5\r\nhelloXX0\r\n\r\n"},
      {"header line past 4096 bytes", std::string(5000, '0') + "\r\n"},
      {"no final chunk", "5\r\nhello\r\n"},
  };
  for (const auto& b : bad) {
    auto [g, e, t] = decode(b.stream);
    ASSERT_TRUE(e) << b.name;
    EXPECT_TRUE(base::Is(*e, ErrMalformedChunked)) << b.name << ": " << e->message();
  }
  // The largest chunk there may be.
  std::string largest = "1000000\r\n" + std::string(16 << 20, 'x') + "\r\n0\r\n\r\n";
  auto [big, bigErr, bigTrailers] = decode(largest);
  EXPECT_FALSE(bigErr);
  EXPECT_EQ(big.size(), size_t{16} << 20);

  // A signed stream needs a signature on every chunk.
  Request signedReq = Parse(chunkedExample().request).value();
  base::StringReader plain("5\r\nhello\r\n0\r\n\r\n");
  ChunkedReader cr(plain, signedReq, kExampleSecret, true);
  EXPECT_TRUE(base::Is(drain(cr).second.value(), ErrMalformedChunked));

  EXPECT_NE(DecodedLength("").error().message().find("is required for a chunked body"), std::string::npos);
  EXPECT_TRUE(base::Is(DecodedLength("-1").error(), ErrMalformedChunked));
  EXPECT_EQ(DecodedLength(" 42 ").value(), 42);
}

}  // namespace
}  // namespace tavmo::s3

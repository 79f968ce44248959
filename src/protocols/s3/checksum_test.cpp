// Upload checksums (headers, trailers, their answers), the checked body
// that fails the read delivering the last byte, the ETag cache's bound,
// modification times, and the key name rules.
#include "protocols/s3/checksum.h"

#include <gtest/gtest.h>

#include "base/io.h"
#include "base/strings.h"
#include "lib/crypto/crc.h"
#include "lib/crypto/hash.h"
#include "protocols/s3/answers.h"
#include "protocols/s3/keys.h"

namespace tavmo::s3 {
namespace {

const std::string kBody = "hello, checksums";

std::string b64(const std::string& raw) { return base::Base64Encode(raw); }

base::Status check(std::vector<std::pair<std::string, std::string>> headers,
                   std::optional<std::map<std::string, std::string>> trailers = std::nullopt) {
  http::Headers h;
  for (auto& [k, v] : headers) h.Add(k, v);
  ChecksumSet s = ChecksumSet::FromHeaders(h);
  s.Add(kBody.substr(0, 5));
  s.Add(kBody.substr(5));
  return s.Verify(trailers);
}

TEST(Checksums, HeadersTrailersAndTheirCodes) {
  const std::string md5 = b64(crypto::Md5(kBody));
  const std::string crc = b64(crypto::CrcBytes(crypto::Crc32(kBody)));
  const std::string crcc = b64(crypto::CrcBytes(crypto::Crc32c(kBody)));
  const std::string sha1 = b64(crypto::Sha1(kBody));
  const std::string sha = b64(crypto::Sha256(kBody));
  const std::string shaHex = crypto::Sha256Hex(kBody);
  EXPECT_TRUE(check({}));
  EXPECT_TRUE(check({{"Content-MD5", md5},
                     {"X-Amz-Checksum-Crc32", crc},
                     {"x-amz-checksum-crc32c", crcc},
                     {"X-Amz-Checksum-Sha1", sha1},
                     {"X-Amz-Checksum-Sha256", sha},
                     {"X-Amz-Content-Sha256", base::ToUpper(shaHex)}}));

  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string code;
  } cases[] = {
      {"wrong md5", {{"Content-MD5", b64(crypto::Md5("other"))}}, "BadDigest"},
      {"wrong payload digest", {{"X-Amz-Content-Sha256", crypto::Sha256Hex("other")}}, "BadDigest"},
      {"wrong sha256 beside a right md5", {{"Content-MD5", md5}, {"X-Amz-Checksum-Sha256", b64(crypto::Sha256("x"))}},
       "XAmzContentChecksumMismatch"},
      {"base64 in another letter case", {{"X-Amz-Checksum-Crc32c", base::ToLower(crcc)}}, "XAmzContentChecksumMismatch"},
      {"announced trailer never sent", {{"X-Amz-Trailer", "x-amz-checksum-crc32"}}, "MalformedTrailerError"},
  };
  for (const auto& c : cases) {
    auto st = check(c.headers);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(ChecksumCode(st.error()), c.code) << c.name << ": " << st.error().message();
  }
  auto wrong = check({{"Content-MD5", "AAAAAAAAAAAAAAAAAAAAAA=="}});
  EXPECT_EQ(wrong.error().message(), "the Content-MD5 you specified did not match what we received (" + md5 + ")");
  EXPECT_TRUE(base::Is(wrong.error(), ErrChecksum));

  // Trailers: matched by lower-case name; unknown algorithms and names
  // without the prefix ask for nothing.
  EXPECT_TRUE(check({{"X-Amz-Trailer", "X-Amz-Checksum-Crc32"}}, std::map<std::string, std::string>{{"x-amz-checksum-crc32", crc}}));
  EXPECT_FALSE(check({{"X-Amz-Trailer", "x-amz-checksum-crc32"}},
                     std::map<std::string, std::string>{{"x-amz-checksum-crc32", crcc}}));
  EXPECT_FALSE(check({{"X-Amz-Trailer", "x-amz-checksum-sha1"}}, std::map<std::string, std::string>{}));
  EXPECT_TRUE(check({{"X-Amz-Trailer", "x-amz-checksum-crc64nvme, crc32"}}, std::map<std::string, std::string>{}));
  // A header and a trailer of one algorithm are two checks.
  EXPECT_FALSE(check({{"X-Amz-Checksum-Crc32", crc}, {"X-Amz-Trailer", "x-amz-checksum-crc32"}},
                     std::map<std::string, std::string>{{"x-amz-checksum-crc32", "AAAAAA=="}}));
}

// A writer's view: every byte the body handed over, and the read that failed.
struct drained {
  std::string got;
  std::optional<base::Error> err;
};
drained drainChecked(CheckedBody& b) {
  drained d;
  char buf[7];
  for (;;) {
    auto n = b.Read(buf, sizeof buf);
    if (!n) {
      d.err = n.error();
      return d;
    }
    if (*n == 0) return d;
    d.got.append(buf, *n);
  }
}

TEST(CheckedBody, TheLastByteComesOnlyWhenEverythingVerified) {
  http::Headers right, wrongMD5;
  right.Set("Content-MD5", b64(crypto::Md5(kBody)));
  wrongMD5.Set("Content-MD5", b64(crypto::Md5("other")));
  // The ETag is the body's MD5 whether or not the client sent one to check.
  for (const http::Headers& h : {right, http::Headers{}}) {
    base::StringReader in(kBody);
    CheckedBody b(in, static_cast<int64_t>(kBody.size()), ChecksumSet::FromHeaders(h), nullptr, nullptr);
    drained d = drainChecked(b);
    EXPECT_FALSE(d.err);
    EXPECT_EQ(d.got, kBody);
    EXPECT_EQ(b.MD5Hex(), crypto::Md5Hex(kBody));
  }
  {
    base::StringReader in(kBody);
    CheckedBody b(in, static_cast<int64_t>(kBody.size()), ChecksumSet::FromHeaders(wrongMD5), nullptr, nullptr);
    drained d = drainChecked(b);
    ASSERT_TRUE(d.err);
    EXPECT_LT(d.got.size(), kBody.size());
    EXPECT_EQ(ChecksumCode(*d.err), "BadDigest");
    EXPECT_TRUE(b.Failure());
  }
  {
    // The end check runs before the last byte too, and a short body fails.
    base::StringReader in(kBody);
    CheckedBody b(in, static_cast<int64_t>(kBody.size()), ChecksumSet{},
                  [] { return base::Status(base::Fail("stream ran long")); }, nullptr);
    EXPECT_EQ(drainChecked(b).err->message(), "stream ran long");
    base::StringReader shortIn("abc");
    CheckedBody s(shortIn, 10, ChecksumSet{}, nullptr, nullptr);
    EXPECT_TRUE(base::Is(*drainChecked(s).err, base::kErrUnexpectedEOF));
  }
}

TEST(ETagCache, KeyedByStateAndDroppedWholeWhenFull) {
  ETagCache c;
  base::Time t = base::FromUnixSeconds(1700000000);
  c.Put(ETagCache::Key(1, "a.txt", 3, t), "abc");
  EXPECT_EQ(c.Get(ETagCache::Key(1, "a.txt", 3, t)).value_or(""), "abc");
  EXPECT_FALSE(c.Get(ETagCache::Key(1, "a.txt", 3, t + base::seconds(1))));
  EXPECT_FALSE(c.Get(ETagCache::Key(1, "a.txt", 4, t)));
  EXPECT_FALSE(c.Get(ETagCache::Key(2, "a.txt", 3, t)));
  for (int i = 0; i < 8192; i++) c.Put(ETagCache::Key(1, std::to_string(i), 1, t), "x");
  EXPECT_EQ(c.Size(), 8193u);
  c.Put(ETagCache::Key(9, "new", 1, t), "y");
  EXPECT_EQ(c.Size(), 1u);
}

TEST(AmzMtime, AcceptedOnlyWithinItsRange) {
  auto parse = [](const char* v) {
    http::Headers h;
    h.Set("X-Amz-Meta-Mtime", v);
    return ParseAmzMtime(h);
  };
  for (const char* v : {"0", "-5", "NaN", "Inf", "1e10", "4102444800.5", "soon", ""}) EXPECT_FALSE(parse(v)) << v;
  EXPECT_EQ(parse("4102444800").value(), base::FromUnixSeconds(4102444800));
  EXPECT_EQ(parse(" 1700000000.5 ").value(), base::FromUnixNanos(1700000000500000000));
  http::Headers h;
  h.Set("X-Amz-Metadata-Directive", "replace");
  EXPECT_TRUE(ReplaceRequested(h));
}

TEST(KeyNames, EveryKeyNewKeysAndPrefixes) {
  struct Case {
    std::string key;
    std::string code;  // "" when accepted
    std::string reason;
  } cases[] = {
      {"photos/2024/a.jpg", "", ""},
      {"photos/", "", ""},
      {std::string(1024, 'k'), "", ""},
      {std::string(1025, 'k'), "KeyTooLongError", "your key is too long"},
      {"a//b", "InvalidArgument", "the object key is not valid here: a name cannot be empty"},
      {"a/../b", "InvalidArgument", "the object key is not valid here: a name cannot be . or .. or only dots and spaces"},
      {std::string("a\0b", 3), "InvalidArgument", "the object key is not valid here: a name cannot contain a NUL character"},
      {"tab\there", "", ""},  // readable: only new names refuse it
  };
  for (const auto& c : cases) {
    auto st = KeyError(c.key);
    if (c.code.empty()) {
      EXPECT_TRUE(st) << c.key;
      continue;
    }
    ASSERT_FALSE(st) << c.key;
    EXPECT_EQ(KeyErrorCode(st.error()).Code, c.code);
    EXPECT_EQ(KeyErrorCode(st.error()).Message, c.reason);
  }
  // A new key whose folder holds a tab is refused unless that folder exists.
  auto none = [](std::string_view) { return false; };
  auto tabbed = [](std::string_view p) { return p == "tab\tfolder"; };
  EXPECT_FALSE(NewKeyError("tab\tfolder/x.txt", none));
  EXPECT_FALSE(NewKeyError("tab\tfolder/x.txt", nullptr));
  EXPECT_TRUE(NewKeyError("tab\tfolder/x.txt", tabbed));
  EXPECT_FALSE(NewKeyError("ok/new\tname.txt", tabbed));
  EXPECT_TRUE(NewKeyError("ok/name.txt/", none));
  EXPECT_TRUE(PrefixError("photos/20"));
  EXPECT_FALSE(PrefixError("a//b"));
  EXPECT_TRUE(base::Is(PrefixError(std::string(1025, 'p')).error(), ErrKeyTooLong));
}

TEST(Answers, TimesAndKeyEscapes) {
  EXPECT_EQ(AmzTime(base::FromUnixNanos(1714564800123456789)), "2024-05-01T12:00:00.123Z");
  EXPECT_EQ(URLEncodeKey("a b+c/é.txt"), "a%20b%2Bc/%C3%A9.txt");
  EXPECT_EQ(URLEncodeKey("new\nline%/x~y"), "new%0Aline%25/x~y");
  EXPECT_EQ(EscapeKeyPath("a b+c/x@y:z"), "a%20b+c/x@y:z");
}

}  // namespace
}  // namespace tavmo::s3

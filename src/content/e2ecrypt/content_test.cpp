#include <gtest/gtest.h>

#include <string>

#include "base/io.h"
#include "content/e2ecrypt/content.h"
#include "content/e2ecrypt/errors.h"
#include "lib/crypto/aead.h"

namespace tavmo::e2ecrypt {
namespace {

const std::string kFmk(32, 'F'), kPrev(32, 'P');

std::string Plain(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>(i * 7 + i / 251);
  return s;
}

std::string Streamed(std::string_view plain, int log2 = 20, std::string_view fmk = kFmk) {
  StreamStart s = StreamFileHeader(fmk, log2).value();
  base::StringReader in{std::string(plain)};
  base::StringWriter out;
  EXPECT_TRUE(out.Write(s.Header));
  EXPECT_TRUE(EncryptStream(out, in, s.DEK.view(), s.Prefix, log2, static_cast<int64_t>(plain.size())));
  return out.Take();
}

base::Result<std::string> Decrypted(std::string_view enc, std::string_view prev = {}) {
  base::StringReader in{std::string(enc)};
  base::StringWriter out;
  TRY(DecryptFileStream(out, in, kFmk, prev));
  return out.Take();
}

TEST(Content, SizesOfBothForms) {
  EXPECT_EQ(EncryptContent(kFmk, "")->size(), 113u);
  EXPECT_TRUE(EncryptContent(kFmk, "")->starts_with("tavmoe2e\x01"));
  std::string empty = Streamed("");
  EXPECT_EQ(empty.size(), 97u + 16u);
  EXPECT_EQ(Decrypted(empty).value(), "");
  for (size_t n : {size_t{3} << 20, (size_t{3} << 20) + 1}) {
    std::string p = Plain(n);
    std::string e = Streamed(p);
    EXPECT_EQ(static_cast<int64_t>(e.size()), 97 + StreamBodySize(static_cast<int64_t>(n), 20)) << n;
    EXPECT_EQ(Decrypted(e).value(), p);
    EXPECT_EQ(DecryptContent(kFmk, e).value(), p);
  }
  EXPECT_EQ(StreamBodySize(3 << 20, 20), 3 * ((1 << 20) + 16));
  EXPECT_EQ(StreamBodySize((3 << 20) + 1, 20), 3 * ((1 << 20) + 16) + 17);
  std::string blob = EncryptContent(kFmk, "hello").value();
  EXPECT_EQ(DecryptContent(kFmk, blob).value(), "hello");
  EXPECT_EQ(Decrypted(blob).value(), "hello");
  EXPECT_EQ(EncryptContent(kFmk, std::string_view("x", 1)).value().size(), 114u);
}

// A chunk sealed under the file key of enc's header (the folder key is
// known here), as a writer that wanted to could seal it.
std::string SealChunk(std::string_view enc, std::string_view plain, uint32_t index, bool last) {
  auto gcm = crypto::AesGcm::New(kFmk).value();
  auto dek = gcm.OpenWithNonce(enc.substr(9, 12), enc.substr(21, 48)).value();
  auto fk = crypto::AesGcm::New(dek).value();
  return fk.SealWithNonce(ChunkNonce(enc.substr(69, 7), index, last), plain).value();
}

TEST(Content, TamperedStreamsAreRefused) {
  std::string p = Plain(3 * 1024 + 100);  // four chunks of 1 KiB
  std::string e = Streamed(p, 10);
  const size_t c = 1024 + 16, h = 97;
  ASSERT_EQ(e.size(), h + 3 * c + 116);
  auto chunk = [&](int i) { return e.substr(h + i * c, i == 3 ? std::string::npos : c); };
  std::string swapped = e.substr(0, h) + chunk(1) + chunk(0) + chunk(2) + chunk(3);
  std::string cutAfter1 = e.substr(0, h + 2 * c);
  std::string dropLast = e.substr(0, h + 3 * c);
  std::string lastOnly16 = e.substr(0, h + 3 * c + 16);
  std::string flipped = e;
  flipped[h + c + 5] ^= 1;
  std::string longer = e + "x";
  std::string repeated = e + chunk(3);
  // A sealed empty chunk appended after the last one, and a body whose
  // full chunks are all sealed as not last, ending in a sealed empty last
  // chunk (no writer makes that).
  std::string full = Streamed(Plain(2048), 10);
  std::string extended = full + SealChunk(full, "", 2, true);
  std::string emptyLast = full.substr(0, 97) + SealChunk(full, Plain(2048).substr(0, 1024), 0, false) +
                          SealChunk(full, Plain(2048).substr(1024), 1, false) + SealChunk(full, "", 2, true);
  std::string headerOnly = e.substr(0, h);
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {{"swap", swapped},          {"cut after chunk 1", cutAfter1}, {"drop last", dropLast},
               {"last cut to its tag", lastOnly16}, {"flip", flipped},     {"one more byte", longer},
               {"last chunk repeated", repeated},   {"empty chunk appended", extended}, {"no chunk", headerOnly},
               {"empty last chunk", emptyLast}};
  for (const auto& t : cases) {
    auto r = Decrypted(t.bytes);
    ASSERT_FALSE(r) << t.name;
    EXPECT_TRUE(base::Is(r.error(), kErrDamaged)) << t.name << ": " << r.error().message();
    EXPECT_NE(r.error().message().find("content failed authentication"), std::string::npos) << t.name;
  }
  EXPECT_EQ(Decrypted(emptyLast).error().message(),
            "the body ends in an empty chunk no writer produces: content failed authentication (damaged, tampered "
            "with, or from another folder)");
  EXPECT_TRUE(base::Is(Decrypted(headerOnly).error(), kErrTruncated));
  EXPECT_EQ(Decrypted(full).value(), Plain(2048));
}

TEST(Content, WritersRefuseASourceOfAnotherSize) {
  for (int64_t said : {int64_t{9}, int64_t{11}}) {
    base::StringReader in{std::string(10, 'x')};
    base::StringWriter out;
    auto st = EncryptFile(out, in, said, kFmk);
    ASSERT_FALSE(st) << said;
    EXPECT_TRUE(base::Is(st.error(), kErrSizeChanged));
    StreamStart s = StreamFileHeader(kFmk, 10).value();
    base::StringReader in2{std::string(10, 'x')};
    EXPECT_TRUE(base::Is(EncryptStream(out, in2, s.DEK.view(), s.Prefix, 10, said).error(), kErrSizeChanged));
  }
  base::StringWriter out;
  base::StringReader in{""};
  EXPECT_EQ(EncryptFile(out, in, -1, kFmk).error().message(), "e2e: a negative size");
  EXPECT_EQ(StreamFileHeader(kFmk, 9).error().message(), "e2e: unsupported chunk size 2^9");
  EXPECT_EQ(EncryptContent(std::string(31, 'k'), "x").error().message(), "e2e: a folder key is 32 bytes");
}

TEST(Content, PreviousKeysVersionsAndIgnoredBytes) {
  std::string v1 = EncryptContent(kPrev, "old").value();
  std::string v2 = Streamed("old stream", 10, kPrev);
  EXPECT_EQ(Decrypted(v1, kPrev).value(), "old");
  EXPECT_EQ(Decrypted(v2, kPrev).value(), "old stream");
  EXPECT_TRUE(base::Is(Decrypted(v2).error(), kErrDamaged));
  EXPECT_EQ(Decrypted(v2).error().message(),
            "the file key does not unwrap: content failed authentication (damaged, tampered with, or from another "
            "folder)");
  // Re-wrapping moves the file key; the body stays.
  auto rewrapped = RewrapFileKey(v2, kFmk, kPrev).value();
  ASSERT_TRUE(rewrapped);
  std::string moved = *rewrapped + v2.substr(97);
  EXPECT_EQ(Decrypted(moved).value(), "old stream");
  EXPECT_FALSE(RewrapFileKey(moved, kFmk, kPrev).value());
  EXPECT_TRUE(base::Is(RewrapFileKey(v2, std::string(32, 'x'), std::string(32, 'y')).error(), kErrDamaged));

  std::string v3 = v1;
  v3[8] = 3;
  auto un = Decrypted(v3);
  ASSERT_FALSE(un);
  ASSERT_NE(base::As<UnsupportedError>(un.error()), nullptr);
  EXPECT_EQ(un.error().message(), "this folder needs a newer tavmo: unsupported feature(s) encrypted-file version 3");
  EXPECT_EQ(DecryptContent(kFmk, EncryptContent(kFmk, "abc").value().replace(8, 1, "\x03")).error().message(),
            "unsupported encrypted-file version 3");
  std::string blob = EncryptContent(kFmk, "zeros ignored").value();
  blob.replace(81, 16, std::string(16, '\x55'));
  EXPECT_EQ(DecryptContent(kFmk, blob).value(), "zeros ignored");
  std::string st = Streamed("zeros ignored", 10);
  st.replace(77, 20, std::string(20, '\x55'));
  EXPECT_EQ(Decrypted(st).value(), "zeros ignored");
  EXPECT_TRUE(base::Is(DecryptContent(kFmk, "tavmoe2e\x01short").error(), kErrDamaged));
}

// A version 1 body is read to at most the one-shot limit and 17 bytes.
TEST(Content, VersionOneIsReadToItsCapOnly) {
  struct Endless final : base::Reader {
    std::string head;
    uint64_t given = 0;
    base::Result<size_t> Read(char* buf, size_t n) override {
      size_t k = 0;
      for (; k < n && given < head.size(); k++) buf[k] = head[given++];
      std::fill(buf + k, buf + n, 'z');
      given += n - k;
      return n;
    }
  } src;
  src.head = EncryptContent(kFmk, "x").value().substr(0, 97);
  base::DiscardWriter out;
  auto st = DecryptFileStream(out, src, kFmk);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), kErrDamaged));
  EXPECT_TRUE(st.error().message().starts_with("a version 1 file larger than the one-shot limit"));
  // What was asked of the source: the header, the cap, and at most the
  // read buffer's look-ahead.
  EXPECT_LE(src.given, 97u + kOneShotLimit + 17 + 65536);
}

}  // namespace
}  // namespace tavmo::e2ecrypt

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "lib/crypto/aead.h"
#include "lib/crypto/bcrypt.h"
#include "lib/crypto/crc.h"
#include "lib/crypto/hash.h"
#include "lib/crypto/hmac.h"
#include "lib/crypto/kdf.h"
#include "lib/crypto/keygen.h"
#include "lib/crypto/p256.h"
#include "lib/crypto/random.h"
#include "lib/crypto/secret.h"

namespace tavmo::crypto {
namespace {

std::string Hex(std::string_view s) { return base::HexEncode(s); }
std::string Unhex(std::string_view s) { return base::HexDecode(s).value(); }
base::Status Drop(const base::Result<std::string>& r) {
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

TEST(Digest, PublishedVectors) {
  // FIPS 180-2 examples and RFC 1321's test suite.
  struct Case {
    std::string input, sha256, md5;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", "900150983cd24fb0d6963f7d28e17f72"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1", ""},
      {"message digest", "", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890", "",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) {
    if (!c.sha256.empty()) {
      EXPECT_EQ(Sha256Hex(c.input), c.sha256) << c.input;
    }
    if (!c.md5.empty()) {
      EXPECT_EQ(Md5Hex(c.input), c.md5) << c.input;
    }
  }
  EXPECT_EQ(Hex(Sha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(Digest, StreamingMatchesAndSumCanRepeat) {
  // One million 'a' (FIPS 180-2), written in uneven pieces.
  Hasher h = Hasher::Sha256();
  std::string chunk(997, 'a');
  size_t left = 1000000;
  while (left > 0) {
    size_t n = std::min(left, chunk.size());
    ASSERT_TRUE(h.Write(std::string_view(chunk).substr(0, n)));
    left -= n;
  }
  EXPECT_EQ(Hex(h.Sum()), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  EXPECT_EQ(Hex(h.Sum()), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");

  Hasher m = Hasher::Md5();
  ASSERT_TRUE(m.Write("a"));
  EXPECT_EQ(Hex(m.Sum()), "0cc175b9c0f1b6a831c399e269772661");
  ASSERT_TRUE(m.Write("bc"));
  EXPECT_EQ(Hex(m.Sum()), "900150983cd24fb0d6963f7d28e17f72");
  m.Reset();
  EXPECT_EQ(Hex(m.Sum()), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(m.Size(), kMd5Size);
}

TEST(Crc, CheckValuesAndPieces) {
  // The catalogue check values of both polynomials over "123456789", and
  // the iSCSI test vector of 32 zero bytes (RFC 3720 B.4).
  EXPECT_EQ(Crc32("123456789"), 0xCBF43926u);
  EXPECT_EQ(Crc32c("123456789"), 0xE3069283u);
  EXPECT_EQ(Crc32c(std::string(32, '\0')), 0x8A9136AAu);
  std::string text = "a longer text that crosses the eight-byte steps of both paths, twice over";
  for (size_t cut : {size_t{0}, size_t{3}, size_t{9}, text.size()}) {
    EXPECT_EQ(Crc32c(text.substr(cut), Crc32c(text.substr(0, cut))), Crc32c(text)) << cut;
    EXPECT_EQ(Crc32(text.substr(cut), Crc32(text.substr(0, cut))), Crc32(text)) << cut;
  }
  EXPECT_EQ(Hex(CrcBytes(0x0A0B0C0D)), "0a0b0c0d");
}

TEST(Hmac, Rfc4231) {
  EXPECT_EQ(Hex(HmacSha256(std::string(20, '\x0b'), "Hi There")),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(Hex(HmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(Hex(HmacSha256(std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First")),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

// The keyed form gives the one-shot's answer for keys shorter than, equal
// to and longer than SHA-256's block, again and again (its pads are not
// used up by a sum), and from threads at once.
TEST(Hmac, KeyedEqualsOneShot) {
  const std::string keys[] = {"", "k", std::string(32, '\x11'), std::string(64, '\x22'), std::string(65, '\x33'),
                              std::string(131, '\xaa')};
  const std::string data[] = {"", "Hi There", std::string(1000, 'd'), std::string("a\0b", 3)};
  for (const std::string& key : keys) {
    KeyedHmacSha256 keyed(key);
    for (int again = 0; again < 2; ++again) {
      for (const std::string& d : data) EXPECT_EQ(Hex(keyed.Sum(d)), Hex(HmacSha256(key, d))) << key.size() << "/" << d.size();
    }
  }
  KeyedHmacSha256 jefe("Jefe");
  EXPECT_EQ(Hex(jefe.Sum("what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        std::string d = std::to_string(t * 1000 + i);
        if (jefe.Sum(d) != HmacSha256("Jefe", d)) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(ConstantTimeEqual, ComparesWholeValues) {
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "ab"));
  EXPECT_FALSE(ConstantTimeEqual(std::string("a\0b", 3), std::string("a\0c", 3)));
}

TEST(Random, SizesAndTokens) {
  auto b = RandomBytes(64);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->size(), 64u);
  EXPECT_NE(*b, std::string(64, '\0'));
  std::set<std::string> seen;
  for (int i = 0; i < 50; i++) {
    auto t = RandomToken();
    ASSERT_TRUE(t);
    EXPECT_EQ(t->size(), 43u);
    EXPECT_EQ(t->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    seen.insert(*t);
  }
  EXPECT_EQ(seen.size(), 50u);

  // Version 4, variant 10, canonical form.
  auto u = NewUUID();
  ASSERT_TRUE(u);
  ASSERT_EQ(u->size(), 36u);
  for (size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ((*u)[i], '-') << *u;
  EXPECT_EQ((*u)[14], '4') << *u;
  EXPECT_NE(std::string("89ab").find((*u)[19]), std::string::npos) << *u;
  EXPECT_EQ(u->find_first_not_of("0123456789abcdef-"), std::string::npos) << *u;
  EXPECT_NE(*NewUUID(), *u);
}

TEST(AesGcm, NistVectors) {
  // McGrew-Viega GCM test cases 13, 14 and 16 (AES-256).
  auto zero = AesGcm::New(std::string(32, '\0'));
  ASSERT_TRUE(zero);
  std::string nonce(12, '\0');
  EXPECT_EQ(Hex(zero->SealWithNonce(nonce, "").value()), "530f8afbc74536b9a963b4f1c4cb738b");
  EXPECT_EQ(Hex(zero->SealWithNonce(nonce, std::string(16, '\0')).value()),
            "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");

  auto box = AesGcm::New(Unhex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308"));
  ASSERT_TRUE(box);
  std::string iv = Unhex("cafebabefacedbaddecaf888");
  std::string pt = Unhex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de6"
      "57ba637b39");
  std::string aad = Unhex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  std::string want =
      "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0a"
      "bcc9f662"
      "76fc6ece0f4e1768cddf8853bb2d551b";
  EXPECT_EQ(Hex(box->SealWithNonce(iv, pt, aad).value()), want);
  EXPECT_EQ(box->OpenWithNonce(iv, Unhex(want), aad).value(), pt);
}

TEST(AesGcm, Aes128ForSixteenByteKeys) {
  // McGrew-Viega GCM test cases 1 and 2 (AES-128).
  auto zero = AesGcm::New(std::string(16, '\0'));
  ASSERT_TRUE(zero);
  std::string nonce(12, '\0');
  EXPECT_EQ(Hex(zero->SealWithNonce(nonce, "").value()), "58e2fccefa7e3061367f1d57a4e7455a");
  EXPECT_EQ(Hex(zero->SealWithNonce(nonce, std::string(16, '\0')).value()),
            "0388dace60b6a392f328c2b971b2fe78ab6e47d42cec13bdf53a67b21257bddf");
  for (size_t n : {0, 15, 17, 24, 31, 33}) EXPECT_FALSE(AesGcm::New(std::string(n, 'k'))) << n;
}

TEST(AesGcm, SealOpenAndRefusals) {
  auto box = AesGcm::New(std::string(32, 'k'));
  ASSERT_TRUE(box);
  auto a = box->Seal("hello", "row:1");
  auto b = box->Seal("hello", "row:1");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), kGcmNonceSize + 5 + kGcmTagSize);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(box->Open(*a, "row:1").value(), "hello");

  auto other = AesGcm::New(std::string(32, 'K')).value();
  std::string flipped = *a;
  flipped[kGcmNonceSize] ^= 1;
  struct Case {
    const char* name;
    base::Result<std::string> got;
  } cases[] = {
      {"wrong aad", box->Open(*a, "row:2")},
      {"missing aad", box->Open(*a)},
      {"wrong key", other.Open(*a, "row:1")},
      {"altered", box->Open(flipped, "row:1")},
      {"short", box->Open(a->substr(0, 27), "row:1")},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got) << c.name;
    EXPECT_TRUE(base::Is(c.got.error(), kErrAuthFailed)) << c.name;
  }
  EXPECT_FALSE(AesGcm::New("short key"));
  EXPECT_FALSE(box->SealWithNonce("bad", "x"));
}

TEST(Kdf, Rfc5869Hkdf) {
  EXPECT_EQ(Hex(HkdfSha256(std::string(22, '\x0b'), Unhex("000102030405060708090a0b0c"),
                           Unhex("f0f1f2f3f4f5f6f7f8f9"), 42)
                    .value()),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  EXPECT_EQ(Hex(HkdfSha256(std::string(22, '\x0b'), "", "", 42).value()),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
  EXPECT_FALSE(HkdfSha256("k", "", "", 255 * 32 + 1));
}

std::string B64u(std::string_view s) { return base::Base64RawURLDecode(s).value(); }

// The key pairs of RFC 8291's worked example: both sides' points follow
// from their scalars and agree on the example's shared secret.
TEST(P256, KnownScalarsPointsAndAgreement) {
  auto as = P256Key::FromScalar(B64u("yfWPiYE-n46HLnH0KqZOF1fJJU3MYrct3AELtAQ-oRw"));
  auto ua = P256Key::FromScalar(B64u("q1dXpw3UpT5VOmu_cf_v6ih07Aems3njxI-JWgLcM94"));
  ASSERT_TRUE(as && ua);
  EXPECT_EQ(base::Base64RawURLEncode(as->PublicPoint()),
            "BP4z9KsN6nGRTbVYI_c7VJSPQTBtkgcy27mlmlMoZIIgDll6e3vCYLocInmYWAmS6TlzAC8wEqKK6PBru3jl7A8");
  EXPECT_EQ(base::Base64RawURLEncode(ua->PublicPoint()),
            "BCVxsr7N_eNgVRqvHtD0zTZsEc6-VV-JvLexhqUzORcxaOzi6-AYWXvTBHm4bjyPjs7Vd8pZGH6SRpkNtoIAiw4");
  std::string want = B64u("kyrL1jIIOHEzg3sM2ZWRHDRB62YACZhhSlknJ672kSs");
  EXPECT_EQ(as->SharedSecret(ua->PublicPoint()).value().view(), want);
  EXPECT_EQ(ua->SharedSecret(as->PublicPoint()).value().view(), want);

  // A point off the curve, a compressed point and a short one are refused.
  std::string off = ua->PublicPoint();
  off[64] ^= 1;
  std::string compressed = std::string(1, '\x02') + ua->PublicPoint().substr(1, 32);
  for (const std::string& bad : {off, compressed, ua->PublicPoint().substr(0, 64)}) {
    EXPECT_FALSE(as->SharedSecret(bad)) << Hex(bad);
  }
  // The curve's point with x = 0 is a peer like any other; the same point
  // with x written as the field's prime (equal to 0 once reduced) is not.
  std::string y = Unhex("66485c780e2f83d72433bd5d84a06bb6541c2af31dae871728bf856a174f93f4");
  std::string zeroX = std::string(1, '\x04') + std::string(32, '\0') + y;
  std::string primeX =
      std::string(1, '\x04') + Unhex("ffffffff00000001000000000000000000000000ffffffffffffffffffffffff") + y;
  EXPECT_TRUE(as->SharedSecret(zeroX)) << Hex(zeroX);
  EXPECT_FALSE(as->SharedSecret(primeX)) << Hex(primeX);
  // Scalars outside 1 .. n-1 and of the wrong length are refused.
  std::string order = Unhex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
  for (const std::string& bad : {std::string(32, '\0'), order, std::string(32, '\xff'), std::string(31, '\x01')}) {
    EXPECT_FALSE(P256Key::FromScalar(bad)) << Hex(bad);
  }
}

std::string pkcs8Of(EVP_PKEY* k) {
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(k);
  unsigned char* der = nullptr;
  int n = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  PKCS8_PRIV_KEY_INFO_free(info);
  EVP_PKEY_free(k);
  return out;
}

TEST(P256, PKCS8RoundTripAndOtherKeysRefused) {
  auto k = P256Key::Generate();
  ASSERT_TRUE(k);
  ASSERT_EQ(k->PublicPoint().size(), kP256PointSize);
  EXPECT_EQ(k->PublicPoint()[0], '\x04');
  auto der = k->PKCS8();
  ASSERT_TRUE(der);
  auto back = P256Key::FromPKCS8(der->view());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->PublicPoint(), k->PublicPoint());
  EXPECT_EQ(back->PKCS8().value(), der->view());
  // The read-back key agrees with the original on a shared secret.
  auto peer = P256Key::Generate().value();
  EXPECT_EQ(back->SharedSecret(peer.PublicPoint()).value(), k->SharedSecret(peer.PublicPoint()).value());

  auto p384 = P256Key::FromPKCS8(pkcs8Of(EVP_EC_gen("P-384")));
  ASSERT_FALSE(p384);
  EXPECT_TRUE(base::Is(p384.error(), kErrNotP256));
  auto ed = P256Key::FromPKCS8(pkcs8Of(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")));
  ASSERT_FALSE(ed);
  EXPECT_TRUE(base::Is(ed.error(), kErrNotEC));
  EXPECT_FALSE(P256Key::FromPKCS8("not der"));
  EXPECT_FALSE(P256Key::FromPKCS8(std::string(der->view()) + "x"));
}

TEST(Kdf, Pbkdf2KnownVectors) {
  // RFC 6070 (SHA-1) and the matching published SHA-256 values.
  struct Case {
    int iterations;
    std::string sha1, sha256;
  } cases[] = {
      {1, "0c60c80f961f0e71f3a9b524af6012062fe037a6", "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b"},
      {2, "ea6c014dc72d6f8ccd1ed92ace1d41f0d8de8957", "ae4d0c95af6b46d32d0adff928f06dd02a303f8ef3c251dfd6e2d85a95474c43"},
      {4096, "4b007901b765489abead49d926f721d065a429c1",
       "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Hex(Pbkdf2Sha1("password", "salt", c.iterations, 20).value()), c.sha1);
    EXPECT_EQ(Hex(Pbkdf2Sha256("password", "salt", c.iterations, 32).value()), c.sha256);
  }
  EXPECT_EQ(Hex(Pbkdf2Sha1(std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096, 16).value()),
            "56fa6aa75548099dcc37d7f03425e0c3");
  EXPECT_FALSE(Pbkdf2Sha256("p", "s", 0, 32));
}

TEST(Bcrypt, PublishedVectorAndRoundTrip) {
  // Openwall crypt_blowfish test vector.
  EXPECT_TRUE(BcryptVerify("$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U"));
  // For ASCII passwords the $2b$ and $2y$ forms give the same digest.
  EXPECT_TRUE(BcryptVerify("$2b$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U"));
  EXPECT_TRUE(BcryptVerify("$2y$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U"));
  auto miss = BcryptVerify("$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*V");
  ASSERT_FALSE(miss);
  EXPECT_TRUE(base::Is(miss.error(), kErrPasswordMismatch));

  auto h = BcryptHash("correct horse", kBcryptMinCost);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->substr(0, 7), "$2b$04$");
  EXPECT_EQ(h->size(), kBcryptHashSize);
  EXPECT_EQ(BcryptCost(*h).value(), 4);
  EXPECT_TRUE(BcryptVerify(*h, "correct horse"));
  EXPECT_FALSE(BcryptVerify(*h, "correct horsE"));
  EXPECT_NE(BcryptHash("correct horse", kBcryptMinCost).value(), *h);  // fresh salt
  // A 72-byte password is accepted and every byte counts.
  std::string p72(72, 'p');
  auto h72 = BcryptHash(p72, kBcryptMinCost).value();
  EXPECT_TRUE(BcryptVerify(h72, p72));
  p72[71] = 'q';
  EXPECT_FALSE(BcryptVerify(h72, p72));
}

TEST(Bcrypt, Refusals) {
  std::string good = BcryptHash("pw", kBcryptMinCost).value();
  struct Case {
    const char* name;
    base::Status got;
    const base::Sentinel& want;
  } cases[] = {
      {"73 bytes hash", Drop(BcryptHash(std::string(73, 'a'), 4)),
       kErrPasswordTooLong},
      {"73 bytes verify", BcryptVerify(good, std::string(73, 'a')), kErrPasswordTooLong},
      {"nul", BcryptVerify(good, std::string("p\0w", 3)), kErrPasswordNUL},
      {"md5crypt", BcryptVerify("$1$saltsalt$qjXMvbEw8oaL.CzflDugX/", "pw"), kErrNotBcryptHash},
      {"2x prefix", BcryptVerify("$2x" + good.substr(3), "pw"), kErrNotBcryptHash},
      {"truncated", BcryptVerify(good.substr(0, 59), "pw"), kErrNotBcryptHash},
      {"bad char", BcryptVerify(good.substr(0, 59) + "!", "pw"), kErrNotBcryptHash},
      {"cost 03", BcryptVerify("$2b$03$" + good.substr(7), "pw"), kErrNotBcryptHash},
      {"empty", BcryptVerify("", "pw"), kErrNotBcryptHash},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got) << c.name;
    EXPECT_TRUE(base::Is(c.got.error(), c.want)) << c.name << ": " << c.got.error().message();
  }
  EXPECT_FALSE(BcryptHash("pw", 3));
  EXPECT_FALSE(BcryptHash("pw", 32));
  EXPECT_TRUE(IsBcryptHash("$2y$" + good.substr(4)));
  BcryptVerifyDummy("anything");  // must not crash; its answer is discarded
}

TEST(Secret, MoveOnlyAndOwnsCopy) {
  std::string src = "hunter2";
  Secret s = Secret::Take(std::move(src));
  EXPECT_TRUE(src.empty());
  EXPECT_EQ(s.view(), "hunter2");
  Secret moved = std::move(s);
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(moved.view(), "hunter2");
  Secret c = moved.Clone();
  moved = Secret("other");
  EXPECT_EQ(c.view(), "hunter2");
  EXPECT_EQ(moved.view(), "other");
  EXPECT_EQ(Secret().view(), "");
}

}  // namespace
}  // namespace tavmo::crypto

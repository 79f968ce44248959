// AES-SIV, AES-CMAC, HKDF and PBKDF2 against published vectors, AES-SIV
// against a second implementation made from CMAC and CTR (RFC 5297's own
// construction), and RSA-OAEP-256 round trips.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/strings.h"
#include "lib/crypto/kdf.h"
#include "lib/crypto/rsa.h"
#include "lib/crypto/siv.h"

namespace tavmo::crypto {
namespace {

std::string SivUnhex(std::string_view s) { return base::HexDecode(s).value(); }
std::string SivHex(std::string_view s) { return base::HexEncode(s); }

// The "KEY = value" blocks of a vector file, one map per block.
std::vector<std::map<std::string, std::string>> VectorBlocks(const std::string& name) {
  std::ifstream in(std::string(TAVMO_VECTORS_DIR) + "/" + name);
  EXPECT_TRUE(in.good()) << name;
  std::vector<std::map<std::string, std::string>> out;
  std::map<std::string, std::string> cur;
  std::string line;
  auto flush = [&] {
    if (!cur.empty()) out.push_back(std::move(cur));
    cur.clear();
  };
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    if (base::TrimSpace(line.substr(0, eq)) == "COUNT") flush();
    cur[std::string(base::TrimSpace(line.substr(0, eq)))] = std::string(base::TrimSpace(line.substr(eq + 1)));
  }
  flush();
  return out;
}

// RFC 5297's S2V and CTR, built from AES-CMAC and AES-CTR.
std::string Dbl(std::string b) {
  unsigned char carry = 0;
  for (int i = 15; i >= 0; i--) {
    unsigned char c = static_cast<unsigned char>(b[i]);
    b[i] = static_cast<char>((c << 1) | carry);
    carry = c >> 7;
  }
  if (carry) b[15] = static_cast<char>(b[15] ^ 0x87);
  return b;
}

std::string Xor(std::string a, std::string_view b) {
  for (size_t i = 0; i < b.size(); i++) a[i] = static_cast<char>(a[i] ^ b[i]);
  return a;
}

std::string OracleSeal(std::string_view key, const std::vector<std::string_view>& ad, std::string_view pt) {
  std::string_view k1 = key.substr(0, key.size() / 2), k2 = key.substr(key.size() / 2);
  std::string d = AesCmac(k1, std::string(16, '\0')).value();
  for (std::string_view a : ad) d = Xor(Dbl(d), AesCmac(k1, a).value());
  std::string t;
  if (pt.size() >= 16) {
    t = std::string(pt);
    std::string tail = Xor(std::string(t.substr(t.size() - 16)), d);
    t.replace(t.size() - 16, 16, tail);
  } else {
    std::string padded(pt);
    padded.push_back('\x80');
    padded.resize(16, '\0');
    t = Xor(Dbl(d), padded);
  }
  std::string iv = AesCmac(k1, t).value();
  std::string q = iv;
  q[8] = static_cast<char>(q[8] & 0x7f);
  q[12] = static_cast<char>(q[12] & 0x7f);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const EVP_CIPHER* ctr = k2.size() == 16 ? EVP_aes_128_ctr() : EVP_aes_256_ctr();
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, ctr, nullptr, reinterpret_cast<const unsigned char*>(k2.data()),
                               reinterpret_cast<const unsigned char*>(q.data())),
            1);
  std::string ct(pt.size(), '\0');
  int len = 0;
  if (!pt.empty()) {
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(ct.data()), &len,
                      reinterpret_cast<const unsigned char*>(pt.data()), static_cast<int>(pt.size()));
  }
  EVP_CIPHER_CTX_free(ctx);
  return iv + ct;
}

TEST(AesSiv, PublishedVectors) {
  struct Case {
    std::string key;
    std::vector<std::string> ad;
    std::string pt, want;
  };
  std::vector<Case> cases = {
      // RFC 5297 A.1 (deterministic) and A.2 (nonce-based: the nonce is the
      // last associated-data component).
      {"fffefdfcfbfaf9f8f7f6f5f4f3f2f1f0f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
       {"101112131415161718191a1b1c1d1e1f2021222324252627"}, "112233445566778899aabbccddee",
       "85632d07c6e8f37f950acd320a2ecc9340c02b9690c4dc04daef7f6afe5c"},
      {"7f7e7d7c7b7a79787776757473727170404142434445464748494a4b4c4d4e4f",
       {"00112233445566778899aabbccddeeffdeaddadadeaddadaffeeddccbbaa99887766554433221100", "102030405060708090a0",
        "09f911029d74e35bd84156c5635688c0"},
       "7468697320697320736f6d6520706c61696e7465787420746f20656e6372797074207573696e67205349562d414553",
       "7bdb6e3b432667eb06f4d14bff2fbd0fcb900f2fddbe404326601965c889bf17dba77ceb094fa663b7a3f748ba8af829ea64ad544a272e9c"
       "485b62a3fd5c0d"},
  };
  for (const auto& b : VectorBlocks("aes-siv-openssl.txt")) {
    if (b.at("Key").size() != 64 && b.at("Key").size() != 128) continue;  // AES-192 is not offered
    Case c{b.at("Key"), {b.at("AAD")}, b.at("Plaintext"), b.at("Tag") + b.at("Ciphertext")};
    for (const char* more : {"AAD2", "AAD3"}) {
      if (b.count(more)) c.ad.push_back(b.at(more));
    }
    cases.push_back(c);
  }
  ASSERT_GE(cases.size(), 5u);
  for (const auto& c : cases) {
    std::string key = SivUnhex(c.key), pt = SivUnhex(c.pt);
    std::vector<std::string> adBytes;
    for (const auto& a : c.ad) adBytes.push_back(SivUnhex(a));
    std::vector<std::string_view> ad(adBytes.begin(), adBytes.end());
    auto siv = AesSiv::New(key).value();
    std::string sealed = siv.Seal(ad, pt).value();
    EXPECT_EQ(SivHex(sealed), c.want) << c.key;
    EXPECT_EQ(SivHex(OracleSeal(key, ad, pt)), c.want) << c.key;
    EXPECT_EQ(siv.Open(ad, sealed).value(), pt);
    // A flipped bit anywhere, or other associated data, fails.
    for (size_t i : {size_t{0}, size_t{15}, sealed.size() - 1}) {
      std::string bad = sealed;
      bad[i] = static_cast<char>(bad[i] ^ 1);
      EXPECT_TRUE(base::Is(siv.Open(ad, bad).error(), kErrSivAuthFailed)) << i;
    }
    std::vector<std::string_view> fewer(ad.begin(), ad.end() - 1);
    EXPECT_TRUE(base::Is(siv.Open(fewer, sealed).error(), kErrSivAuthFailed));
  }
}

TEST(AesSiv, AgreesWithTheConstructionOnRandomInputs) {
  std::mt19937_64 rng(5297);
  auto bytes = [&](size_t n) {
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
  };
  for (int i = 0; i < 300; i++) {
    std::string key = bytes(i % 2 ? 64 : 32);
    std::vector<std::string> adBytes;
    for (size_t n = rng() % 3; n > 0; n--) adBytes.push_back(bytes(rng() % 40));
    std::vector<std::string_view> ad(adBytes.begin(), adBytes.end());
    // Lengths around the 16-byte edge of S2V's last step, and longer.
    std::string pt = bytes(i < 100 ? static_cast<size_t>(i % 34) : rng() % 300);
    auto siv = AesSiv::New(key).value();
    auto sealed = siv.Seal(ad, pt);
    ASSERT_TRUE(sealed) << sealed.error().message() << " length " << pt.size();
    ASSERT_EQ(SivHex(*sealed), SivHex(OracleSeal(key, ad, pt))) << "case " << i;
    ASSERT_EQ(siv.Open(ad, *sealed).value(), pt);
  }
  EXPECT_EQ(AesSiv::New(std::string(48, 'k')).error().message(), "aes-siv: key must be 32 or 64 bytes");
  EXPECT_TRUE(base::Is(AesSiv::New(std::string(64, 'k')).value().Open({}, "short").error(), kErrSivAuthFailed));
}

TEST(AesCmac, PublishedVectors) {
  auto blocks = VectorBlocks("cmac-nist-800-38b-aes256.txt");
  ASSERT_GE(blocks.size(), 4u);
  for (const auto& b : blocks) {
    EXPECT_EQ(SivHex(AesCmac(SivUnhex(b.at("KEY")), SivUnhex(b.at("MESSAGE"))).value()), b.at("OUTPUT"));
  }
}

TEST(Hkdf, PublishedVectors) {
  auto blocks = VectorBlocks("hkdf-rfc-5869-sha256.txt");
  ASSERT_GE(blocks.size(), 3u);
  for (const auto& b : blocks) {
    size_t len = std::stoul(b.at("L"));
    EXPECT_EQ(SivHex(HkdfSha256(SivUnhex(b.at("IKM")), SivUnhex(b.at("salt")), SivUnhex(b.at("info")), len).value()),
              b.at("OKM"));
  }
}

TEST(Pbkdf2, PublishedVectorsAndOpenSSLAgree) {
  // RFC 7914 section 11.
  struct Case {
    std::string password, salt;
    int iter;
    size_t len;
    std::string want;
  } cases[] = {
      {"passwd", "salt", 1, 64,
       "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc49ca9cccf179b645991664b39d77ef317c71b845b1e30b"
       "d509112041d3a19783"},
      {"Password", "NaCl", 80000, 64,
       "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56a1d425a1225833549adb841b51c9b3176a272bdebba1d0"
       "78478f62b397f33c8d"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SivHex(Pbkdf2Sha256(c.password, c.salt, c.iter, c.len).value()), c.want);
    EXPECT_EQ(SivHex(Pbkdf2Sha256OpenSSL(c.password, c.salt, c.iter, c.len).value()), c.want);
  }
  // Passwords longer than a block are hashed first; odd lengths and salts.
  for (size_t pw : {0u, 1u, 63u, 64u, 65u, 200u}) {
    std::string p(pw, 'p'), s(pw % 7 * 5, 's');
    for (size_t len : {1u, 32u, 33u, 100u}) {
      EXPECT_EQ(Pbkdf2Sha256(p, s, 3, len).value(), Pbkdf2Sha256OpenSSL(p, s, 3, len).value()) << pw << " " << len;
    }
  }
  EXPECT_FALSE(Pbkdf2Sha256("p", "s", 0, 32));
}

TEST(Pbkdf2, StopsWhenItsContextEnds) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  auto r = Pbkdf2Sha256(ctx, "password", "salt", 100000000, 32);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::kErrCanceled));
}

TEST(RsaOaep, RoundTripAndKeyTypes) {
  auto pair = GenerateRsaKeyPair(2048).value();
  auto pub = PublicKey::FromSPKI(pair.SPKI).value();
  EXPECT_TRUE(pub.IsRSA());
  EXPECT_EQ(pub.Bits(), 2048);
  std::string secret(32, '\x5a');
  std::string ct = pub.OaepSha256Encrypt(secret).value();
  EXPECT_EQ(ct.size(), 256u);
  EXPECT_NE(ct, pub.OaepSha256Encrypt(secret).value());  // randomised padding
  EXPECT_EQ(RsaOaepSha256Decrypt(pair.PKCS8.view(), ct).value().view(), secret);
  ct[10] = static_cast<char>(ct[10] ^ 1);
  EXPECT_FALSE(RsaOaepSha256Decrypt(pair.PKCS8.view(), ct));

  EXPECT_FALSE(PublicKey::FromSPKI("not der"));
  EXPECT_FALSE(PublicKey::FromSPKI(pair.SPKI + "x"));
  EVP_PKEY* ec = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  ASSERT_NE(ec, nullptr);
  unsigned char* der = nullptr;
  int n = i2d_PUBKEY(ec, &der);
  auto ecKey = PublicKey::FromSPKI(std::string_view(reinterpret_cast<char*>(der), static_cast<size_t>(n))).value();
  OPENSSL_free(der);
  EVP_PKEY_free(ec);
  EXPECT_FALSE(ecKey.IsRSA());
  EXPECT_EQ(ecKey.TypeName(), "EC");
  EXPECT_FALSE(ecKey.OaepSha256Encrypt(secret));
}

}  // namespace
}  // namespace tavmo::crypto

#include "protocols/sftpsrv/authorized_key.h"

#include <gtest/gtest.h>

#include "base/strings.h"

namespace tavmo::sftpsrv {
namespace {

constexpr const char* kEd25519 =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIPLRQECZwoEig1+ETmPUBzAeRC8DHk35Y/KmDBL+DaUZ";
constexpr const char* kECDSA =
    "ecdsa-sha2-nistp256 AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBDMPVclDlWmS5zl2i/5DkJkw8dNekhv+ACUEoEi29Bg9"
    "4BI/L+ITIdKjTRoWbd6UzA6yG3Jvg4TCHt99Iey+UuY=";
constexpr const char* kRSA =
    "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAAAgQDNGU4GHHujYnmxzUOs4jDQpSENbGrRknd7UoX9UrCgyzCDL2J/umQQfnRVEVYHGtEzxFnggaNYhVj0"
    "LwTYjSe/cl1YcEPRChJAjudiwqkeVcg4gob4uQfNTy7QtZkpjF8OV2+8SQSuPor8YjE+I4+hMU1Nb4gthO3BvzjCIh1SZw==";

// The line with the key's wire form changed by edit.
std::string Edited(const char* line, void (*edit)(std::string&)) {
  std::string_view l(line);
  size_t sp = l.find(' ');
  std::string blob = base::Base64Decode(l.substr(sp + 1)).value();
  edit(blob);
  return std::string(l.substr(0, sp)) + " " + base::Base64Encode(blob);
}

TEST(AuthorizedKey, CanonicalTextFingerprintAndComment) {
  auto ed = ParseAuthorizedKey(std::string("  ") + kEd25519 + "   me@laptop  ");
  ASSERT_TRUE(ed) << ed.error().message();
  // ssh-keygen -l prints SHA256:ibZu1WsWnzJXaq5lxcY+y2jLitRZwpdTSUGQEM3AY0s for this key.
  EXPECT_EQ(ed->Fingerprint, "ibZu1WsWnzJXaq5lxcY+y2jLitRZwpdTSUGQEM3AY0s");
  EXPECT_EQ(ed->PublicKey, kEd25519);
  EXPECT_EQ(ed->Comment, "me@laptop");

  auto ec = ParseAuthorizedKey(kECDSA);
  ASSERT_TRUE(ec) << ec.error().message();
  EXPECT_EQ(ec->Fingerprint, "ot+tMneMwL7+PxDxG0fSeG07T/qzEF8pbdJHveTILag");
  EXPECT_EQ(ec->Comment, "");
  // Unpadded Base64 in the line is read; the stored text is padded.
  std::string unpadded(kRSA);
  unpadded.resize(unpadded.size() - 2);
  auto rsa = ParseAuthorizedKey(unpadded + " old box");
  ASSERT_TRUE(rsa) << rsa.error().message();
  EXPECT_EQ(rsa->PublicKey, kRSA);
  EXPECT_EQ(rsa->Comment, "old box");
  EXPECT_EQ(rsa->Fingerprint.find('='), std::string::npos);
}

TEST(AuthorizedKey, Refusals) {
  const std::string keyType = "the line must start with the key type, with no authorized_keys options in front of it";
  struct {
    std::string line;
    std::string error;
  } cases[] = {
      {"   ", "empty key"},
      {std::string("from=\"10.0.0.0/8\" ") + kEd25519, keyType},
      {"ssh-ed25519", keyType},
      {"ssh-ed25519 ***", "not a valid public key: the key data is not Base64"},
      {std::string("ssh-rsa ") + (kEd25519 + 12),
       "not a valid public key: the key data is of type \"ssh-ed25519\", not \"ssh-rsa\""},
      {Edited(kEd25519, [](std::string& b) { b += "x"; }), "not a valid public key: trailing data after the key"},
      {Edited(kEd25519, [](std::string& b) { b.pop_back(); }), "not a valid public key: bad ed25519 key"},
      {Edited(kECDSA, [](std::string& b) { b.back() ^= 1; }), "not a valid public key: bad ECDSA key"},
      {"ssh-foo AAAAB3NzaC1mb28=", "not a valid public key: unknown key type \"ssh-foo\""},
  };
  for (const auto& c : cases) {
    auto got = ParseAuthorizedKey(c.line);
    ASSERT_FALSE(got) << c.line;
    EXPECT_EQ(got.error().message(), c.error) << c.line;
  }
}

}  // namespace
}  // namespace tavmo::sftpsrv

// X.509 certificates made and read for a certificate authority of its own:
// PEM blocks in and out, private keys of any kind OpenSSL signs with (RSA,
// EC, Ed25519; PKCS#8, SEC 1 and PKCS#1 in, PKCS#8 out), certificates read
// into their fields (names in RFC 2253 form, validity, CA flag, key usage,
// extended key usages in order, e-mail names, public key), the test that
// one certificate is signed by another's key, and certificates issued from
// a template with a random 127-bit serial. ECDSA signatures of SHA-256
// digests in their DER form. Values are immutable once made and safe to
// share between threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "lib/crypto/p256.h"
#include "lib/crypto/secret.h"

namespace tavmo::crypto {

// One PEM block: its type ("CERTIFICATE"), its headers in order and its
// decoded bytes.
struct PEMBlock {
  std::string Type;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Bytes;
};
// The blocks of text in order; text around them is skipped, and so is a
// block whose body is not Base64 or that has no end line.
std::vector<PEMBlock> PEMBlocks(std::string_view text);
// One block of type with the bytes in lines of 64 characters, no headers,
// ending in a line break.
std::string EncodePEM(std::string_view type, std::string_view der);

class PrivateKey {
 public:
  // A PKCS#8 PrivateKeyInfo; an SEC 1 ECPrivateKey; a PKCS#1 RSAPrivateKey
  // (all DER).
  static base::Result<PrivateKey> FromPKCS8(std::string_view der);
  static base::Result<PrivateKey> FromSEC1(std::string_view der);
  static base::Result<PrivateKey> FromPKCS1(std::string_view der);
  // The same key as a P256Key holds.
  static PrivateKey Of(const P256Key& key);

  base::Result<Secret> PKCS8() const;
  // The public half as a DER SubjectPublicKeyInfo.
  const std::string& PublicKeyDER() const { return spki_; }
  // "RSA", "RSA-PSS", "EC", "ED25519", "ED448" or another OpenSSL name.
  const std::string& Type() const { return type_; }
  // Whether the key makes signatures (RSA, EC and EdDSA keys do; X25519
  // and DH keys do not).
  bool CanSign() const;
  bool IsEC() const { return type_ == "EC"; }
  // The ECDSA signature (DER SEQUENCE of r and s) of a 32-byte SHA-256
  // digest, with a fresh nonce; EC keys only.
  base::Result<std::string> SignDigestSHA256(std::string_view digest) const;
  // The OpenSSL key (EVP_PKEY*).
  void* native() const;

 private:
  struct Impl;
  static base::Result<PrivateKey> adopt(void* pkey);
  std::shared_ptr<const Impl> impl_;
  std::string spki_, type_;
};

// A certificate's fields.
struct Certificate {
  std::string DER;
  // Distinguished names, RFC 2253 (most specific attribute first).
  std::string Subject, Issuer;
  std::string SubjectCN;
  base::Time NotBefore{}, NotAfter{};
  // Basic constraints CA:TRUE.
  bool CA = false;
  bool HasKeyUsage = false, KeyCertSign = false, DigitalSignature = false, ContentCommitment = false;
  // The extended key usages as dotted numbers, in the certificate's order.
  bool HasEKU = false;
  std::vector<std::string> EKU;
  std::vector<std::string> Emails;
  std::string PublicKeyDER;
};
base::Result<Certificate> ParseCertificate(std::string_view der);
// Whether the certificate's signature verifies under the public key of
// the issuer's certificate.
bool SignedBy(std::string_view cert_der, std::string_view issuer_der);

// What a certificate to be issued says; empty names are left out.
struct CertTemplate {
  std::string CommonName, Organization, OrganizationalUnit, SerialNumber;
  // A subject alternative name of type e-mail; empty: none.
  std::string Email;
  base::Time NotBefore{}, NotAfter{};
  // Basic constraints CA:TRUE with a path length of 0 (critical).
  bool CA = false;
  // Key usage (critical) by OpenSSL's names: "digitalSignature",
  // "nonRepudiation" (content commitment), "keyCertSign", "cRLSign".
  std::vector<std::string> KeyUsage;
  // Extended key usages as dotted numbers, in this order.
  std::vector<std::string> EKU;
};
// The DER certificate of the public key subject_spki, signed by
// issuer_key and issued by the certificate issuer_der; with issuer_der
// empty it is self-signed (its issuer is its subject). The signature is
// the writer's default for the key: SHA-256 for RSA and ECDSA, none for
// EdDSA.
base::Result<std::string> IssueCertificate(const CertTemplate& t, std::string_view subject_spki,
                                           const PrivateKey& issuer_key, std::string_view issuer_der);

}  // namespace tavmo::crypto

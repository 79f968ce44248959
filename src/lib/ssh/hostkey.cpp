// Host keys in the form libssh reads. libssh 0.10 reads RSA keys in PEM
// but cannot use an Ed25519 key given as PKCS#8 PEM, so such a key is
// rewritten, in memory only, in OpenSSH's own private-key form.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdint>
#include <string>

#include "base/strings.h"
#include "lib/crypto/random.h"
#include "lib/crypto/secret.h"
#include "lib/ssh/hostkey.h"

namespace tavmo::ssh {

namespace {

void putU32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}

void putString(std::string& out, std::string_view s) {
  putU32(out, static_cast<uint32_t>(s.size()));
  out.append(s);
}

// The OpenSSH form of an Ed25519 key: "openssh-key-v1", no cipher, one key.
crypto::Secret opensshEd25519(std::string_view seed, std::string_view pub, uint32_t check) {
  std::string wire;
  putString(wire, "ssh-ed25519");
  putString(wire, pub);
  std::string priv;
  putU32(priv, check);
  putU32(priv, check);
  putString(priv, "ssh-ed25519");
  putString(priv, pub);
  std::string both(seed);
  both.append(pub);
  putString(priv, both);
  crypto::Cleanse(both);
  putString(priv, "");
  for (char pad = 1; priv.size() % 8 != 0; pad++) priv.push_back(pad);
  std::string blob("openssh-key-v1", 15);  // the name and its NUL
  putString(blob, "none");
  putString(blob, "none");
  putString(blob, "");
  putU32(blob, 1);
  putString(blob, wire);
  putString(blob, priv);
  crypto::Cleanse(priv);
  std::string b64 = base::Base64Encode(blob);
  crypto::Cleanse(blob);
  std::string text = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  for (size_t i = 0; i < b64.size(); i += 70) {
    text.append(b64, i, 70);
    text.push_back('\n');
  }
  text.append("-----END OPENSSH PRIVATE KEY-----\n");
  crypto::Cleanse(b64);
  return crypto::Secret::Take(std::move(text));
}

}  // namespace

crypto::Secret LibsshForm(std::string_view text) {
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_ED25519) {
    EVP_PKEY_free(key);
    return crypto::Secret(text);
  }
  unsigned char seed[32], pub[32];
  size_t seedLen = sizeof seed, pubLen = sizeof pub;
  bool ok = EVP_PKEY_get_raw_private_key(key, seed, &seedLen) == 1 &&
            EVP_PKEY_get_raw_public_key(key, pub, &pubLen) == 1 && seedLen == 32 && pubLen == 32;
  EVP_PKEY_free(key);
  if (!ok) return crypto::Secret(text);
  auto check = crypto::RandomBytes(4);
  uint32_t c = 0;
  if (check) {
    for (char b : *check) c = (c << 8) | static_cast<unsigned char>(b);
  }
  crypto::Secret out = opensshEd25519(std::string_view(reinterpret_cast<char*>(seed), 32),
                                      std::string_view(reinterpret_cast<char*>(pub), 32), c);
  OPENSSL_cleanse(seed, sizeof seed);
  return out;
}

}  // namespace tavmo::ssh

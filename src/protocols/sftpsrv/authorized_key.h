// SSH public keys as users register them: one line in the authorized-keys
// form ("<type> <base64 of the key's wire form> [comment]"), checked and
// reduced to the canonical text the catalogue keeps and the fingerprint
// sign-in looks keys up by. Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tavmo::sftpsrv {

struct AuthorizedKey {
  std::string Fingerprint;  // unpadded Base64 of SHA-256 of the wire form, no "SHA256:"
  std::string PublicKey;    // "<type> <padded Base64 of the wire form>"
  std::string Comment;      // the rest of the line; empty when none
};

// The key of one line; errors: "empty key", "the line must start with the
// key type, with no authorized_keys options in front of it", "not a valid
// public key: <why>". Known types: ssh-ed25519, ssh-rsa, ssh-dss,
// ecdsa-sha2-nistp256/384/521 and their sk- security-key forms.
base::Result<AuthorizedKey> ParseAuthorizedKey(std::string_view line);

// The fingerprint of a key's wire form.
std::string Fingerprint(std::string_view wire);

}  // namespace tavmo::sftpsrv

// Private host keys in a form libssh 0.10 can use: an Ed25519 key in
// PKCS#8 PEM is rewritten in OpenSSH's private-key form; anything else is
// passed through as it is. Pure; safe from any thread.
#pragma once

#include <string_view>

#include "lib/crypto/secret.h"

namespace tavmo::ssh {

crypto::Secret LibsshForm(std::string_view text);

}  // namespace tavmo::ssh

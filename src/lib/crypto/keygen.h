// New private keys in PEM form, from the system's cryptographic random
// source: Ed25519 as PKCS#8 ("PRIVATE KEY") and RSA as PKCS#1 ("RSA
// PRIVATE KEY"), the forms SSH host keys are kept in. Safe from any
// thread.
#pragma once

#include "base/error.h"
#include "lib/crypto/secret.h"

namespace tavmo::crypto {

base::Result<Secret> GenerateEd25519PEM();
base::Result<Secret> GenerateRSAPEM(int bits);

}  // namespace tavmo::crypto

// The signing host functions: an app with the "sign" permission asks the
// host about its signing authority (host_sign_info), has a signer
// certificate with a fresh key issued, or its platform seal
// (cert_issue, from action jobs only), has SHA-256 digests signed with
// those keys (host_sign) and destroys a signer's key once its document is
// done (key_destroy). The app never sees a private key; every key is kept
// sealed by the instance's secret key. Issues and signatures share the
// app's window of 20 a minute.
#pragma once

#include <string_view>

#include "apps/runtime/hostfn.h"
#include "base/error.h"

namespace tavmo::runtime {

class Registry;

inline constexpr std::string_view kSignAlgorithm = "ecdsa-p256-sha256";
// Every signing operation of an instance without a secret key.
inline const base::Sentinel kErrSigningNeedsKey{"signing needs TAVMO_SECRET_KEY"};

// The handlers; the registry outlives every call of its runtime.
JSONHandler HostSignInfo(const Registry* reg);
JSONHandler CertIssue(const Registry* reg);
JSONHandler HostSign(const Registry* reg);
JSONHandler KeyDestroy(const Registry* reg);

}  // namespace tavmo::runtime

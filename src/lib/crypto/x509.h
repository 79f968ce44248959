// Self-signed X.509 certificates for servers that have none configured:
// an ECDSA P-256 key from the system's random source, a random 128-bit
// serial, a server-authentication certificate that is not a CA. PEM out:
// "CERTIFICATE" and "EC PRIVATE KEY" (SEC 1). Safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "lib/crypto/secret.h"

namespace tavmo::crypto {

struct SelfSignedRequest {
  std::string Organization;
  std::string CommonName;
  std::vector<std::string> DNSNames;
  std::vector<std::string> IPs;  // textual IPv4 or IPv6 addresses
  base::Time NotBefore;
  base::Time NotAfter;
};

struct CertPEM {
  std::string Cert;
  Secret Key;
};

base::Result<CertPEM> SelfSignedP256(const SelfSignedRequest& req);

}  // namespace tavmo::crypto

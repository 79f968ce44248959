// A certificate chain with its private key, parsed once and presented by
// TLS handshakes. Immutable after FromPEM; safe to share between threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

struct x509_st;
struct evp_pkey_st;
struct stack_st_X509;

namespace tavmo::crypto {

// The private key does not belong to the chain's first certificate.
inline const base::Sentinel kErrKeyMismatch{"x509: private key does not match the certificate"};

class CertKey {
 public:
  // chain_pem: the leaf first, then its intermediates (more PEM blocks of
  // other types are skipped); key_pem: its key in any PEM form OpenSSL
  // reads. Fails when either does not parse or the key is not the leaf's
  // (kErrKeyMismatch).
  static base::Result<std::shared_ptr<const CertKey>> FromPEM(std::string_view chain_pem, std::string_view key_pem);
  ~CertKey();
  CertKey(const CertKey&) = delete;
  CertKey& operator=(const CertKey&) = delete;

  base::Time NotBefore() const { return not_before_; }
  base::Time NotAfter() const { return not_after_; }
  // Whether the leaf names host (subject alternative names, wildcards).
  bool ValidForHost(std::string_view host) const;

  // OpenSSL's objects, owned by this one: the leaf, the intermediates
  // (possibly empty) and the key.
  x509_st* Leaf() const { return leaf_; }
  stack_st_X509* Chain() const { return chain_; }
  evp_pkey_st* Key() const { return key_; }

 private:
  CertKey() = default;
  x509_st* leaf_ = nullptr;
  stack_st_X509* chain_ = nullptr;
  evp_pkey_st* key_ = nullptr;
  base::Time not_before_, not_after_;
};

}  // namespace tavmo::crypto

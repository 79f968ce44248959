// TLS for the FTP server: a certificate chain with its key, loaded from
// PEM files, and the server's TLS configuration (TLS 1.2 at least), which
// asks a certificate source for the certificate at every handshake, so a
// source that notices new files serves them without a restart.
// Certificates are immutable once loaded and safe to share; a TLSConfig
// is safe from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace tavmo::ftp {

class Certificate {
 public:
  // The chain of cert_path (leaf first) and the private key of key_path,
  // which must belong to the leaf.
  static base::Result<std::shared_ptr<const Certificate>> Load(const std::string& cert_path,
                                                               const std::string& key_path);
  static base::Result<std::shared_ptr<const Certificate>> FromPEM(std::string_view cert, std::string_view key);
  ~Certificate();

  base::Time NotBefore() const { return notBefore_; }
  base::Time NotAfter() const { return notAfter_; }
  // The leaf's serial number in upper-case hex.
  const std::string& Serial() const { return serial_; }

  struct impl;
  const impl& native() const { return *impl_; }

 private:
  Certificate() = default;
  std::unique_ptr<impl> impl_;
  base::Time notBefore_;
  base::Time notAfter_;
  std::string serial_;
};

using CertificateSource = std::function<std::shared_ptr<const Certificate>()>;

class TLSConfig {
 public:
  static base::Result<std::shared_ptr<TLSConfig>> New(CertificateSource source);
  ~TLSConfig();
  TLSConfig(const TLSConfig&) = delete;
  TLSConfig& operator=(const TLSConfig&) = delete;

  // The OpenSSL SSL_CTX, for the server's connections.
  void* native() const { return ctx_; }
  const CertificateSource& source() const { return source_; }

 private:
  TLSConfig() = default;
  void* ctx_ = nullptr;
  CertificateSource source_;
};

}  // namespace tavmo::ftp

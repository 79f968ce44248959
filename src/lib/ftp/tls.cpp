#include "lib/ftp/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdio>
#include <ctime>

#include <fmt/format.h>

#include "base/io.h"
#include "lib/ftp/conn.h"

namespace tavmo::ftp {

struct Certificate::impl {
  X509* leaf = nullptr;
  STACK_OF(X509)* chain = nullptr;  // the rest, after the leaf
  EVP_PKEY* key = nullptr;
  ~impl() {
    X509_free(leaf);
    sk_X509_pop_free(chain, X509_free);
    EVP_PKEY_free(key);
  }
};

namespace {

base::Error tlsError(const std::string& what) {
  unsigned long code = ERR_get_error();
  char buf[256] = {0};
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return base::Errorf("{}: {}", what, code != 0 ? buf : "failed");
}

base::Time asn1Time(const ASN1_TIME* t) {
  struct tm tm {};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return base::kZeroTime;
  return base::FromUnixSeconds(static_cast<int64_t>(timegm(&tm)));
}

// Picks the current certificate for each handshake.
int certCallback(SSL* ssl, void* arg) {
  auto* cfg = static_cast<TLSConfig*>(arg);
  auto cert = cfg->source() ? cfg->source()() : nullptr;
  if (!cert) return 0;
  const auto& n = cert->native();
  if (SSL_use_certificate(ssl, n.leaf) != 1 || SSL_use_PrivateKey(ssl, n.key) != 1) return 0;
  if (n.chain != nullptr && SSL_set1_chain(ssl, n.chain) != 1) return 0;
  return 1;
}

const tlsBinding* bindingOf(SSL* ssl) { return static_cast<const tlsBinding*>(SSL_get_ex_data(ssl, tlsBindingIndex())); }

// A ticket carries the mark of the control connection it was issued under.
int ticketMade(SSL* ssl, void*) {
  const tlsBinding* b = bindingOf(ssl);
  SSL_SESSION* s = SSL_get_session(ssl);
  // Without a mark the ticket carries none, and resumes nothing.
  if (b == nullptr || !b->made || s == nullptr) return 1;
  return SSL_SESSION_set1_ticket_appdata(s, b->mark, sizeof b->mark);
}

// A ticket resumes only under the control connection whose mark it
// carries; any other gets a full handshake (and a ticket of its own).
SSL_TICKET_RETURN ticketRead(SSL* ssl, SSL_SESSION* ss, const unsigned char*, size_t, SSL_TICKET_STATUS status,
                             void*) {
  if (status != SSL_TICKET_SUCCESS && status != SSL_TICKET_SUCCESS_RENEW) return SSL_TICKET_RETURN_IGNORE_RENEW;
  const tlsBinding* b = bindingOf(ssl);
  void* mark = nullptr;
  size_t len = 0;
  if (b == nullptr || !b->made || SSL_SESSION_get0_ticket_appdata(ss, &mark, &len) != 1 || len != sizeof b->mark ||
      CRYPTO_memcmp(mark, b->mark, len) != 0) {
    return SSL_TICKET_RETURN_IGNORE_RENEW;
  }
  return status == SSL_TICKET_SUCCESS ? SSL_TICKET_RETURN_USE : SSL_TICKET_RETURN_USE_RENEW;
}

}  // namespace

int tlsBindingIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

tlsBinding tlsBinding::make() {
  tlsBinding b{};
  b.made = RAND_bytes(b.mark, sizeof b.mark) == 1;
  return b;
}

Certificate::~Certificate() = default;

base::Result<std::shared_ptr<const Certificate>> Certificate::Load(const std::string& cert_path,
                                                                   const std::string& key_path) {
  auto cert = base::ReadFile(cert_path);
  if (!cert) return base::Fail(cert.error());
  auto key = base::ReadFile(key_path);
  if (!key) return base::Fail(key.error());
  auto out = FromPEM(*cert, *key);
  OPENSSL_cleanse(key->data(), key->size());
  return out;
}

base::Result<std::shared_ptr<const Certificate>> Certificate::FromPEM(std::string_view cert, std::string_view key) {
  auto im = std::make_unique<impl>();
  BIO* cb = BIO_new_mem_buf(cert.data(), static_cast<int>(cert.size()));
  if (cb == nullptr) return base::Fail(tlsError("tls: certificate"));
  im->leaf = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  if (im->leaf == nullptr) {
    BIO_free(cb);
    return base::Fail(tlsError("tls: no certificate in the PEM data"));
  }
  im->chain = sk_X509_new_null();
  while (X509* more = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr)) sk_X509_push(im->chain, more);
  ERR_clear_error();  // the end of the data
  BIO_free(cb);
  BIO* kb = BIO_new_mem_buf(key.data(), static_cast<int>(key.size()));
  if (kb == nullptr) return base::Fail(tlsError("tls: key"));
  im->key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  if (im->key == nullptr) return base::Fail(tlsError("tls: no private key in the PEM data"));
  if (X509_check_private_key(im->leaf, im->key) != 1) {
    return base::Fail(tlsError("tls: the private key does not match the certificate"));
  }
  std::shared_ptr<Certificate> c(new Certificate());
  c->notBefore_ = asn1Time(X509_get0_notBefore(im->leaf));
  c->notAfter_ = asn1Time(X509_get0_notAfter(im->leaf));
  if (BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(im->leaf), nullptr)) {
    if (char* hex = BN_bn2hex(bn)) {
      c->serial_ = hex;
      OPENSSL_free(hex);
    }
    BN_free(bn);
  }
  c->impl_ = std::move(im);
  return std::shared_ptr<const Certificate>(std::move(c));
}

TLSConfig::~TLSConfig() { SSL_CTX_free(static_cast<SSL_CTX*>(ctx_)); }

base::Result<std::shared_ptr<TLSConfig>> TLSConfig::New(CertificateSource source) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) return base::Fail(tlsError("tls: context"));
  std::shared_ptr<TLSConfig> cfg(new TLSConfig());
  cfg->ctx_ = ctx;
  cfg->source_ = std::move(source);
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // Clients end data connections without close_notify often enough that
  // the end of the stream counts as the end of the data.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_session_id_context(ctx, reinterpret_cast<const unsigned char*>("ftp"), 3);
  // Sessions resume from tickets only, each bound to the control connection
  // it was issued under, so a data connection proves it belongs to its
  // control connection's client and resuming spares the handshake's key
  // signature. No server-side cache: a session ID from another connection
  // resumes nothing.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_session_ticket_cb(ctx, ticketMade, ticketRead, nullptr);
  // One ticket per handshake is all a client resumes its next data
  // connection with.
  SSL_CTX_set_num_tickets(ctx, 1);
  SSL_CTX_set_cert_cb(ctx, certCallback, cfg.get());
  return cfg;
}

}  // namespace tavmo::ftp

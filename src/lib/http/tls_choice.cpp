// The certificate of each TLS handshake, chosen from its hello, and the
// application protocol agreed by ALPN.
#include <openssl/ssl.h>
#include <openssl/tls1.h>

#include <cstring>
#include <mutex>

#include "lib/http/server_impl.h"
#include "lib/http/tls_hello.h"

namespace tavmo::http {

namespace {

int pickIndex() {
  static const int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

void readHello(SSL* ssl, ClientHello& hello) {
  const unsigned char* p = nullptr;
  size_t n = 0;
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &p, &n) == 1) hello.server_name = ParseServerName(p, n);
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation, &p, &n) == 1)
    hello.protocols = ParseProtocols(p, n);
}

int onClientHello(SSL* ssl, int* alert, void* arg) {
  auto* srv = static_cast<Server::Impl*>(arg);
  auto* pick = static_cast<TLSPick*>(SSL_get_ex_data(ssl, pickIndex()));
  if (pick == nullptr) {
    *alert = SSL_AD_INTERNAL_ERROR;
    return SSL_CLIENT_HELLO_ERROR;
  }
  if (!pick->heard) {
    readHello(ssl, pick->hello);
    pick->heard = true;
  }
  if (!pick->decided) {
    base::Result<std::shared_ptr<const crypto::CertKey>> r{nullptr};
    try {
      r = srv->opt.tls_certificate(pick->hello, false);
    } catch (const std::exception& e) {
      r = base::Fail(base::Errorf("http server: certificate source: {}", e.what()));
    }
    if (!r && base::Is(r.error(), kErrTLSWouldBlock)) {
      pick->pending = true;
      return SSL_CLIENT_HELLO_RETRY;
    }
    pick->result = std::move(r);
    pick->decided = true;
  }
  pick->pending = false;
  if (!pick->result || *pick->result == nullptr) {
    *alert = pick->hello.server_name.empty() ? SSL_AD_HANDSHAKE_FAILURE : SSL_AD_UNRECOGNIZED_NAME;
    return SSL_CLIENT_HELLO_ERROR;
  }
  const crypto::CertKey& ck = **pick->result;
  if (SSL_use_cert_and_key(ssl, ck.Leaf(), ck.Key(), ck.Chain(), 1) != 1) {
    *alert = SSL_AD_INTERNAL_ERROR;
    return SSL_CLIENT_HELLO_ERROR;
  }
  return SSL_CLIENT_HELLO_SUCCESS;
}

// The first of the server's protocols the client offers; none agreed
// (not an error) when it offers none of them.
int selectProtocol(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                   unsigned int inlen, void* arg) {
  auto* srv = static_cast<Server::Impl*>(arg);
  for (const std::string& want : srv->opt.tls_protocols) {
    for (unsigned i = 0; i < inlen;) {
      unsigned len = in[i];
      if (len == 0 || i + 1 + len > inlen) break;
      if (len == want.size() && std::memcmp(in + i + 1, want.data(), len) == 0) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(len);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + len;
    }
  }
  return SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

void SetUpTLSChoice(Server::Impl& srv, SSL_CTX* ctx) {
  if (srv.opt.tls_certificate) SSL_CTX_set_client_hello_cb(ctx, onClientHello, &srv);
  if (!srv.opt.tls_protocols.empty()) SSL_CTX_set_alpn_select_cb(ctx, selectProtocol, &srv);
}

void AttachPick(SSL* ssl, TLSPick* pick) { SSL_set_ex_data(ssl, pickIndex(), pick); }

bool HandshakeOnly(const Server::Impl& srv, SSL* ssl) {
  const unsigned char* p = nullptr;
  unsigned int n = 0;
  SSL_get0_alpn_selected(ssl, &p, &n);
  if (n == 0) return false;
  std::string_view got(reinterpret_cast<const char*>(p), n);
  for (const std::string& only : srv.opt.tls_handshake_only)
    if (only == got) return true;
  return false;
}

}  // namespace tavmo::http

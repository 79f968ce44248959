#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "lib/http/router.h"
#include "lib/http/server.h"

namespace tavmo::http {
namespace {

// A client asking to renegotiate a TLS 1.2 session is refused (each
// renegotiation costs the server a full handshake).
TEST(ServerTLS, RenegotiationIsRefused) {
  char tmpl[] = "/tmp/tavmo-http-tls-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + dir +
                    "/key.pem -out " + dir + "/cert.pem -days 1 -subj /CN=localhost >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "openssl command not available to make a test certificate";
  Router rt;
  rt.Get("/x", [](ResponseWriter& w, Request&) { (void)w.Write("x"); });
  ServerOptions o;
  o.handler = rt;
  o.tls_cert_file = dir + "/cert.pem";
  o.tls_key_file = dir + "/key.pem";
  auto s = Server::Listen(o);
  ASSERT_TRUE(s) << s.error().message();
  (*s)->Start();

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>((*s)->Port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  ASSERT_EQ(SSL_connect(ssl), 1);
  std::string req = "GET /x HTTP/1.1\r\nHost: t\r\n\r\n";
  ASSERT_GT(SSL_write(ssl, req.data(), static_cast<int>(req.size())), 0);
  char buf[1024];
  ASSERT_GT(SSL_read(ssl, buf, sizeof buf), 0);

  bool renegotiated = false;
  if (SSL_renegotiate(ssl) == 1 && SSL_do_handshake(ssl) == 1) {
    // The new handshake completes on the next exchange, if the server goes along.
    if (SSL_write(ssl, req.data(), static_cast<int>(req.size())) > 0) {
      int n = SSL_read(ssl, buf, sizeof buf);
      renegotiated = n > 0 && SSL_renegotiate_pending(ssl) == 0;
    }
  }
  EXPECT_FALSE(renegotiated);
  ERR_clear_error();
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(fd);
  (*s)->Close();
  std::system(("rm -rf " + dir).c_str());
}

}  // namespace
}  // namespace tavmo::http

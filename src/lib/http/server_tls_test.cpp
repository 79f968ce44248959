#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

#include <atomic>
#include <thread>

#include "base/sigpipe.h"
#include "lib/crypto/x509.h"
#include "lib/http/router.h"
#include "lib/http/server.h"
#include "lib/http/tls_hello.h"

namespace tavmo::http {
namespace {

// A loopback connection to port whose reads give up after 10 s; -1 when
// it failed.
int dialTLSTest(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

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

  int fd = dialTLSTest((*s)->Port());
  ASSERT_GE(fd, 0);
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

std::shared_ptr<const crypto::CertKey> makeCert(const std::string& name) {
  crypto::SelfSignedRequest req;
  req.CommonName = name;
  req.DNSNames = {name};
  req.NotBefore = base::Now() - base::hours(1);
  req.NotAfter = base::Now() + base::hours(24);
  auto pem = crypto::SelfSignedP256(req);
  EXPECT_TRUE(pem) << pem.error().message();
  auto ck = crypto::CertKey::FromPEM(pem->Cert, pem->Key.view());
  EXPECT_TRUE(ck) << ck.error().message();
  return *ck;
}

struct Handshake {
  bool ok = false;
  std::string peer_cn;   // the presented certificate's common name
  std::string protocol;  // ALPN agreed
  std::string answer;    // what a request got (empty when none was sent or the server closed)
};

// A handshake offering the name (when not empty) and the protocols, then
// one request when send_request is set.
Handshake shake(int port, const std::string& name, const std::vector<std::string>& protocols, bool send_request) {
  // The handshake-only case writes to a closed connection: this client's
  // thread only is spared SIGPIPE, the server's threads keep its default
  // action, so a server write that raises it ends the test.
  base::PipeSignalBlock quiet;
  Handshake h;
  int fd = dialTLSTest(port);
  if (fd < 0) return h;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (!name.empty()) SSL_set_tlsext_host_name(ssl, name.c_str());
  std::string wire;
  for (const auto& p : protocols) wire += static_cast<char>(p.size()) + p;
  if (!wire.empty()) SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(wire.data()), wire.size());
  if (SSL_connect(ssl) == 1) {
    h.ok = true;
    X509* peer = SSL_get1_peer_certificate(ssl);
    char cn[256] = {0};
    if (peer) X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn);
    X509_free(peer);
    h.peer_cn = cn;
    const unsigned char* p = nullptr;
    unsigned n = 0;
    SSL_get0_alpn_selected(ssl, &p, &n);
    h.protocol.assign(reinterpret_cast<const char*>(p), n);
    if (send_request) {
      // Two requests on the connection, the second one closing it.
      std::string req = "GET /x HTTP/1.1\r\nHost: t\r\n\r\nGET /x HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
      if (SSL_write(ssl, req.data(), static_cast<int>(req.size())) > 0) {
        char buf[1024];
        for (int got; (got = SSL_read(ssl, buf, sizeof buf)) > 0;) h.answer.append(buf, static_cast<size_t>(got));
      }
    }
  }
  ERR_clear_error();
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(fd);
  return h;
}

// The certificate source sees each hello's name and protocols; what it
// answers at once is used on the I/O thread, what it defers is chosen on a
// worker; names it refuses fail the handshake; a protocol marked
// handshake-only ends the connection after the handshake.
TEST(ServerTLS, CertificateChosenPerHello) {
  auto fast = makeCert("fast.test");
  auto slow = makeCert("slow.test");
  std::atomic<int> blocking_calls{0};
  std::mutex mu;
  std::vector<std::vector<std::string>> seen;
  Router rt;
  rt.Get("/x", [](ResponseWriter& w, Request&) { (void)w.Write("x"); });
  ServerOptions o;
  o.handler = rt;
  // Served on the I/O thread: the answer is queued and written on the strand.
  o.inline_route = [](std::string_view, std::string_view path, const Headers&) { return path == "/x"; };
  o.tls_protocols = {"http/1.1", "only/1"};
  o.tls_handshake_only = {"only/1"};
  o.tls_certificate = [&](const ClientHello& h, bool may_block) -> base::Result<std::shared_ptr<const crypto::CertKey>> {
    {
      std::lock_guard l(mu);
      seen.push_back(h.protocols);
    }
    if (h.server_name == "fast.test") return fast;
    if (h.server_name == "slow.test") {
      if (!may_block) return base::Fail(kErrTLSWouldBlock);
      blocking_calls++;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return slow;
    }
    return base::Fail("unknown name");
  };
  auto s = Server::Listen(o);
  ASSERT_TRUE(s) << s.error().message();
  (*s)->Start();
  int port = (*s)->Port();

  Handshake f = shake(port, "FAST.test", {"h2", "http/1.1"}, true);
  EXPECT_TRUE(f.ok);
  EXPECT_EQ(f.peer_cn, "fast.test");
  EXPECT_EQ(f.protocol, "http/1.1");
  EXPECT_NE(f.answer.find("200 OK"), std::string::npos) << f.answer;
  EXPECT_NE(f.answer.find("200 OK", f.answer.find("200 OK") + 1), std::string::npos) << "kept alive: " << f.answer;

  Handshake sl = shake(port, "slow.test", {}, true);
  EXPECT_TRUE(sl.ok);
  EXPECT_EQ(sl.peer_cn, "slow.test");
  EXPECT_EQ(sl.protocol, "");
  EXPECT_NE(sl.answer.find("200 OK"), std::string::npos) << sl.answer;
  EXPECT_EQ(blocking_calls.load(), 1);

  EXPECT_FALSE(shake(port, "other.test", {}, false).ok);
  EXPECT_FALSE(shake(port, "", {}, false).ok);

  // Only h2 offered: no protocol agreed, HTTP/1.1 goes on.
  Handshake h2 = shake(port, "fast.test", {"h2"}, true);
  EXPECT_TRUE(h2.ok);
  EXPECT_EQ(h2.protocol, "");
  EXPECT_NE(h2.answer.find("200 OK"), std::string::npos);

  Handshake only = shake(port, "fast.test", {"only/1"}, true);
  EXPECT_TRUE(only.ok);
  EXPECT_EQ(only.protocol, "only/1");
  EXPECT_EQ(only.answer, "");
  {
    std::lock_guard l(mu);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), (std::vector<std::string>{"h2", "http/1.1"}));
  }
  (*s)->Close();
}

// Answers larger than the socket takes at once, on a worker and inline, a
// request body and a header block over one read, on one keep-alive TLS
// connection whose client reads only after a pause: every byte arrives in
// order (a write that stopped short goes on with the same bytes).
TEST(ServerTLS, LargeAnswersBodiesAndHeadersKeepTheirBytes) {
  auto cert = makeCert("big.test");
  std::string big(3 << 20, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  Router rt;
  rt.Get("/big", [&](ResponseWriter& w, Request&) {
    // Pieces of odd sizes, the first one small.
    for (size_t off = 0, step = 100; off < big.size(); off += step, step = step * 3 + 1)
      if (!w.Write(std::string_view(big).substr(off, step))) return;
  });
  rt.Get("/inline", [&](ResponseWriter& w, Request&) { (void)w.Write(std::string_view(big).substr(0, 1 << 20)); });
  rt.Post("/echo", [](ResponseWriter& w, Request& r) {
    std::string body;
    char buf[5000];
    for (;;) {
      auto n = r.Body().Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      body.append(buf, *n);
    }
    (void)w.Write(body);
  });
  rt.Get("/header", [](ResponseWriter& w, Request& r) { (void)w.Write(r.header.Get("X-Long")); });
  ServerOptions o;
  o.handler = rt;
  o.inline_route = [](std::string_view, std::string_view path, const Headers&) { return path == "/inline"; };
  o.tls_certificate = [&](const ClientHello&, bool) -> base::Result<std::shared_ptr<const crypto::CertKey>> { return cert; };
  auto s = Server::Listen(o);
  ASSERT_TRUE(s) << s.error().message();
  (*s)->Start();

  int fd = dialTLSTest((*s)->Port());
  ASSERT_GE(fd, 0);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  SSL_set_tlsext_host_name(ssl, "big.test");
  ASSERT_EQ(SSL_connect(ssl), 1);
  std::string pending;
  // One answer's body (Content-Length or chunked), "" when the stream broke.
  auto answer = [&]() -> std::string {
    char tmp[16384];
    auto more = [&] {
      int n = SSL_read(ssl, tmp, sizeof tmp);
      if (n <= 0) return false;
      pending.append(tmp, static_cast<size_t>(n));
      return true;
    };
    size_t end;
    while ((end = pending.find("\r\n\r\n")) == std::string::npos)
      if (!more()) return "";
    std::string head = pending.substr(0, end);
    pending.erase(0, end + 4);
    std::string body;
    if (auto cl = head.find("Content-Length: "); cl != std::string::npos) {
      size_t len = std::strtoul(head.c_str() + cl + 16, nullptr, 10);
      while (pending.size() < len)
        if (!more()) return "";
      body = pending.substr(0, len);
      pending.erase(0, len);
      return body;
    }
    for (;;) {
      size_t eol;
      while ((eol = pending.find("\r\n")) == std::string::npos)
        if (!more()) return "";
      size_t len = std::strtoul(pending.c_str(), nullptr, 16);
      while (pending.size() < eol + 2 + len + 2)
        if (!more()) return "";
      body.append(pending, eol + 2, len);
      pending.erase(0, eol + 2 + len + 2);
      if (len == 0) return body;
    }
  };
  auto send = [&](const std::string& req) {
    for (size_t off = 0; off < req.size();) {
      int n = SSL_write(ssl, req.data() + off, static_cast<int>(std::min<size_t>(req.size() - off, 1 << 20)));
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  };

  for (const char* path : {"/big", "/inline"}) {
    ASSERT_TRUE(send(std::string("GET ") + path + " HTTP/1.1\r\nHost: t\r\n\r\n"));
    // The server fills the socket and waits for room.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::string got = answer();
    EXPECT_EQ(got.size(), path == std::string("/big") ? big.size() : size_t{1} << 20) << path;
    EXPECT_TRUE(got == big.substr(0, got.size())) << path;
  }
  std::string body = big.substr(5, 300000);
  ASSERT_TRUE(send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
  EXPECT_TRUE(answer() == body);
  std::string longv = big.substr(0, 9000);
  ASSERT_TRUE(send("GET /header HTTP/1.1\r\nHost: t\r\nX-Long: " + longv + "\r\n\r\n"));
  EXPECT_EQ(answer(), longv);

  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(fd);
  (*s)->Close();
}

// A source that defers past the header deadline never holds the
// connection: the client is cut, and the late answer is dropped.
TEST(ServerTLS, SlowCertificateSourceKeepsTheDeadline) {
  auto cert = makeCert("late.test");
  ServerOptions o;
  o.handler = [](ResponseWriter& w, Request&) { (void)w.Write("x"); };
  o.read_header_timeout = std::chrono::milliseconds(200);
  o.tls_certificate = [&](const ClientHello&, bool may_block) -> base::Result<std::shared_ptr<const crypto::CertKey>> {
    if (!may_block) return base::Fail(kErrTLSWouldBlock);
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    return cert;
  };
  auto s = Server::Listen(o);
  ASSERT_TRUE(s) << s.error().message();
  (*s)->Start();
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(shake((*s)->Port(), "late.test", {}, false).ok);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(700));
  std::this_thread::sleep_for(std::chrono::milliseconds(800));  // the source returns; its answer is dropped
  (*s)->Close();
}

// The hello's extensions come from the client: every length is checked.
TEST(ServerTLS, HelloExtensionsParsedWithinTheirBounds) {
  auto bytes = [](std::initializer_list<int> b) { return std::vector<unsigned char>(b.begin(), b.end()); };
  struct Name {
    std::vector<unsigned char> in;
    std::string want;
  } names[] = {
      {bytes({0, 6, 0, 0, 3, 'A', '.', 'b'}), "a.b"},
      {bytes({0, 9, 1, 0, 1, 'x', 0, 0, 2, 'o', 'k'}), "ok"},  // another type first
      {bytes({0, 7, 0, 0, 3, 'a', '.', 'b'}), ""},              // list longer than the extension
      {bytes({0, 6, 0, 0, 9, 'a', '.', 'b'}), ""},              // name past the end
      {bytes({0}), ""},
      {bytes({}), ""},
  };
  for (const auto& c : names) EXPECT_EQ(ParseServerName(c.in.data(), c.in.size()), c.want);
  struct Protos {
    std::vector<unsigned char> in;
    std::vector<std::string> want;
  } protos[] = {
      {bytes({0, 12, 2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'}), {"h2", "http/1.1"}},
      {bytes({0, 3, 2, 'h', '2'}), {"h2"}},
      {bytes({0, 4, 2, 'h', '2', 0}), {}},   // an empty name
      {bytes({0, 3, 5, 'h', '2'}), {}},      // name past the end
      {bytes({0, 9, 2, 'h', '2'}), {}},      // list longer than the extension
      {bytes({}), {}},
  };
  for (const auto& c : protos) EXPECT_EQ(ParseProtocols(c.in.data(), c.in.size()), c.want);
}

}  // namespace
}  // namespace tavmo::http

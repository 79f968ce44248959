// The server's own TLS against a private ACME authority
// (scripts/pebble-private.sh: pebble and its DNS answering 127.0.0.1):
// the real executable obtains a certificate for its public host through
// http-01 (challenge listener on) or tls-alpn-01 (off), serves HTTPS with
// it to curl, refuses names it does not serve without asking the
// authority, keeps its certificates and account key private, and takes
// them from its cache after a restart.
//
// test-peer: acme
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kit/secretbox/secretbox.h"
#include "support/catalogue_sql.h"
#include "support/command.h"
#include "support/pebble.h"
#include "support/tavmo_proc.h"

namespace {

namespace fs = std::filesystem;
using namespace tavmo;
using namespace std::chrono_literals;

class OwnTLSTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    work_ = testproc::FreshDir("own_tls");
    pebble_.Start(work_ / "peer");
    skip_ = pebble_.Skip;
    http_port_ = pebble_.http_port;
    tls_port_ = pebble_.tls_port;
  }
  static void TearDownTestSuite() {
    pebble_.Stop();
    fs::remove_all(work_);
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    if (!testcmd::Have("curl")) GTEST_SKIP() << "curl is not installed";
  }

  static std::unique_ptr<testproc::Process> start(const fs::path& data, bool challenge_listener,
                                                  std::vector<std::string> more_env = {}) {
    fs::create_directories(data);
    std::string peer = (work_ / "peer").string();
    std::vector<std::string> env = {
        "TAVMO_ADMIN_PASSWORD=own-tls-password-1",
        "TAVMO_ADMIN_EMAIL=root@files.test",
        "TAVMO_TLS_MODE=acme",
        "TAVMO_PUBLIC_URL=https://Files.Test:" + std::to_string(tls_port_) + "/app",
        "TAVMO_TLS_LISTEN=127.0.0.1:" + std::to_string(tls_port_),
        "TAVMO_TLS_HTTP_LISTEN=" + (challenge_listener ? "127.0.0.1:" + std::to_string(http_port_) : std::string("off")),
        "TAVMO_TLS_ACME_DIRECTORY=" + pebble_.Directory(),
        "TAVMO_TLS_ACME_EMAIL=ops@files.test",
        "SSL_CERT_FILE=" + peer + "/ca.pem",
    };
    env.insert(env.end(), more_env.begin(), more_env.end());
    auto p = std::make_unique<testproc::Process>(TAVMO_BIN, testproc::Options{env, {"serve"}, "own_tls", std::nullopt, data});
    EXPECT_TRUE(p->WaitReady()) << p->Log();
    return p;
  }

  // curl over HTTPS to name (resolved to 127.0.0.1), trusting pebble's
  // root: the status, or "000" when the handshake failed.
  static std::string curlHTTPS(const std::string& name, const std::string& path = "/healthz",
                               const fs::path& ca = {}) {
    std::string port = std::to_string(tls_port_);
    return testcmd::Run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "20", "--resolve",
                         name + ":" + port + ":127.0.0.1", "--cacert",
                         ca.empty() ? (work_ / "peer/root.pem").string() : ca.string(),
                         "https://" + name + ":" + port + path},
                        "", 30s)
        .out;
  }
  static std::string pebbleLog() { return testproc::ReadText(work_ / "peer/pebble.log"); }
  static int orders() {
    std::string log = pebbleLog();
    int n = 0;
    for (size_t at = 0; (at = log.find("Added order", at)) != std::string::npos; at++) n++;
    return n;
  }
  static unsigned mode(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
  }

  static inline fs::path work_;
  static inline testproc::PebblePeer pebble_;
  static inline std::string skip_;
  static inline int http_port_ = 0, tls_port_ = 0;
};

TEST_F(OwnTLSTest, HTTP01IssuesServesAndRefusesOthers) {
  fs::path data = work_ / "data-http01";
  auto p = start(data, true);
  int before = orders();
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(curlHTTPS("files.test"), "200") << p->Log();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
  EXPECT_NE(pebbleLog().find("validate w/ HTTP: http://files.test:" + std::to_string(http_port_)), std::string::npos);
  EXPECT_EQ(orders(), before + 1);

  // A name nobody serves: the handshake fails and the authority hears nothing.
  EXPECT_EQ(curlHTTPS("evil.test"), "000");
  EXPECT_EQ(pebbleLog().find("evil.test"), std::string::npos);
  EXPECT_EQ(orders(), before + 1);

  // The challenge listener: unknown tokens, refused hosts, the way to https.
  auto redirect = testproc::SendAs(http_port_, "files.test:" + std::to_string(http_port_), "GET", "/files/a?b=1");
  EXPECT_EQ(redirect.status, 302);
  EXPECT_TRUE(redirect.HasHeader("Location: https://files.test/files/a?b=1")) << redirect.head;
  EXPECT_EQ(testproc::SendAs(http_port_, "files.test", "POST", "/x").status, 400);
  EXPECT_EQ(testproc::SendAs(http_port_, "files.test", "GET", "/.well-known/acme-challenge/nope").status, 404);
  auto refused = testproc::SendAs(http_port_, "evil.test:80", "GET", "/.well-known/acme-challenge/nope");
  EXPECT_EQ(refused.status, 403);
  EXPECT_NE(refused.body.find("acme: evil.test is not an address this platform serves"), std::string::npos)
      << refused.body;

  std::string log = p->Log();
  EXPECT_NE(log.find("tls: tavmo issues its own certificates (TAVMO_TLS_MODE=acme)"), std::string::npos);
  EXPECT_NE(log.find("challenge_listen=127.0.0.1:" + std::to_string(http_port_)), std::string::npos) << log;
  EXPECT_EQ(mode(data / "acme"), 0700u);
  EXPECT_EQ(mode(data / "acme/files.test"), 0600u);
  EXPECT_EQ(mode(data / "acme/acme_account+key"), 0600u);

  // After a restart the certificate comes from the cache.
  p->Signal(SIGTERM);
  ASSERT_TRUE(p->Exited(30s)) << p->Log();
  EXPECT_NE(p->Log().find("https: listener stopped"), std::string::npos);
  p = start(data, true);
  EXPECT_EQ(curlHTTPS("files.test"), "200") << p->Log();
  EXPECT_EQ(orders(), before + 1);
}

TEST_F(OwnTLSTest, TLSALPN01WhenTheChallengeListenerIsOff) {
  fs::path data = work_ / "data-alpn";
  auto p = start(data, false);
  size_t log_before = pebbleLog().size();
  EXPECT_EQ(curlHTTPS("files.test"), "200") << p->Log();
  std::string since = pebbleLog().substr(log_before);
  EXPECT_EQ(since.find("validate w/ HTTP"), std::string::npos) << since;
  EXPECT_NE(since.find("set VALID"), std::string::npos) << since;
  EXPECT_NE(p->Log().find("challenge_listen=off"), std::string::npos) << p->Log();
  // Nothing listens on the challenge port.
  EXPECT_EQ(testproc::Send(http_port_, "GET", "/").status, 0);
}

// Bytes that are no TLS, a hello cut short, and a burst of names nobody
// serves: each connection ends, the server goes on serving its own name.
TEST_F(OwnTLSTest, HostileHandshakesEndTheirConnectionsOnly) {
  auto p = start(work_ / "data-hostile", true);
  auto connectTLS = [&] {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(tls_port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      fd = -1;
    }
    return fd;
  };
  // The bytes end their connection as soon as they show it is no TLS (or
  // cut short), not at the handshake's deadline: the server has ended it
  // while a connection opened just before it, which sends nothing, is
  // still open, whatever the load makes of the time either takes.
  auto endsBeforeASilentOne = [&](const std::string& bytes) {
    int silent = connectTLS();
    int fd = connectTLS();
    if (silent < 0 || fd < 0) {
      if (silent >= 0) ::close(silent);
      if (fd >= 0) ::close(fd);
      return std::string("could not connect");
    }
    timeval tv{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    (void)!::write(fd, bytes.data(), bytes.size());
    ::shutdown(fd, SHUT_WR);
    char buf[512];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) {
    }
    const bool ended = n == 0 || errno == ECONNRESET;
    char c;
    const ssize_t peek = ::recv(silent, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    const bool silentOpen = peek < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    ::close(fd);
    ::close(silent);
    if (!ended) return std::string("the server did not end the connection within a minute");
    if (!silentOpen) return std::string("the silent connection beside it was cut first (by the handshake's deadline)");
    return std::string();
  };
  EXPECT_EQ(endsBeforeASilentOne("GET / HTTP/1.1\r\nHost: files.test\r\n\r\n"), "");
  EXPECT_EQ(endsBeforeASilentOne(std::string("\x16\x03\x01\x40\x00\x01\x00\x3f\xfc\x03\x03", 11)), "");
  for (int i = 0; i < 20; i++) EXPECT_EQ(curlHTTPS("n" + std::to_string(i) + ".nobody.test"), "000");
  EXPECT_EQ(pebbleLog().find("nobody.test"), std::string::npos);
  EXPECT_EQ(curlHTTPS("files.test"), "200") << p->Log();
}

// A tenant's uploaded certificate for its active domain is presented
// without asking the authority; its other active domain gets one from the
// authority (tenant hosts pass the host policy).
TEST_F(OwnTLSTest, TenantDomainsOwnCertificateFirst) {
  const std::string secret = "own-tls-secret-key-of-32-bytes!!";
  fs::path data = work_ / "data-tenant";
  auto p = start(data, true, {"TAVMO_SECRET_KEY=" + secret});
  p->Signal(SIGTERM);
  ASSERT_TRUE(p->Exited(30s)) << p->Log();
  std::string dir = work_.string();
  auto made = testcmd::Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                            "-nodes", "-days", "2", "-subj", "/CN=shop.test", "-addext", "subjectAltName=DNS:shop.test",
                            "-keyout", dir + "/shop.key", "-out", dir + "/shop.pem"},
                           "", 30s);
  ASSERT_EQ(made.code, 0) << made.out;
  auto box = secretbox::Box::New(secret);
  ASSERT_TRUE(box);
  auto sealed = box->Seal(testproc::ReadText(work_ / "shop.key"));
  ASSERT_TRUE(sealed);
  fs::path db = data / "instance.sqlite";
  EXPECT_EQ(testproc::CatalogueSQL(db, "INSERT INTO providers (slug, name, is_supertenant, enabled) VALUES ('shop', 'Shop', 0, 1)"), "");
  EXPECT_EQ(testproc::CatalogueSQL(db,
                                   "INSERT INTO provider_domains (provider_id, domain, status, tls_cert_pem, tls_key_sealed) "
                                   "SELECT id, 'shop.test', 'active', ?, ? FROM providers WHERE slug='shop'",
                                   {testproc::ReadText(work_ / "shop.pem"), *sealed}),
            "");
  EXPECT_EQ(testproc::CatalogueSQL(db,
                                   "INSERT INTO provider_domains (provider_id, domain, status) "
                                   "SELECT id, 'files.shop.test', 'active' FROM providers WHERE slug='shop'"),
            "");
  p = start(data, true, {"TAVMO_SECRET_KEY=" + secret});
  EXPECT_EQ(curlHTTPS("shop.test", "/healthz", work_ / "shop.pem"), "200") << p->Log();
  EXPECT_EQ(pebbleLog().find("\"shop.test\""), std::string::npos) << "the authority was never asked";
  EXPECT_EQ(curlHTTPS("files.shop.test"), "200") << p->Log();
  EXPECT_NE(pebbleLog().find("files.shop.test"), std::string::npos);
}

// A listening socket on 127.0.0.1:port, or -1.
int takePort(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A challenge address that is taken: "acme-http" stops, logged, and
// certificates come by tls-alpn-01 alone.
TEST_F(OwnTLSTest, ChallengeAddressTakenFallsBackToTLSALPN01) {
  int fd = takePort(http_port_);
  ASSERT_GE(fd, 0);
  auto p = start(work_ / "data-challenge-taken", true);
  size_t log_before = pebbleLog().size();
  EXPECT_EQ(curlHTTPS("files.test"), "200") << p->Log();
  EXPECT_EQ(pebbleLog().substr(log_before).find("validate w/ HTTP"), std::string::npos);
  EXPECT_NE(p->Log().find("acme-http: listener stopped"), std::string::npos) << p->Log();
  ::close(fd);
}

// An HTTPS address that is taken: the "https" listener's failure is
// logged and the plain listener goes on.
TEST_F(OwnTLSTest, HTTPSAddressTakenLeavesThePlainListener) {
  int fd = takePort(tls_port_);
  ASSERT_GE(fd, 0);
  auto p = start(work_ / "data-taken", false);
  EXPECT_EQ(testproc::Send(p->port(), "GET", "/healthz").status, 200);
  std::string log;
  for (int i = 0; i < 50 && log.find("https: listener stopped") == std::string::npos; i++) {
    std::this_thread::sleep_for(100ms);
    log = p->Log();
  }
  EXPECT_NE(log.find("https: listener stopped"), std::string::npos) << log;
  EXPECT_NE(log.find("reason=unexpected"), std::string::npos) << log;
  ::close(fd);
}

}  // namespace

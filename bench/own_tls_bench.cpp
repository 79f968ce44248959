// The server's own TLS (mode "acme", certificate from a private pebble
// through scripts/pebble-private.sh), the real executable, side by side
// in one run:
//   1. GET /healthz on keep-alive connections, the same client code over
//      HTTPS (SNI files.test, the issued certificate) and over the plain
//      listener of the same process: requests per second of both and the
//      ratio (goal: HTTPS at least 0.8 of plain).
//   2. 10,000 TLS handshakes with random server names (each refused at the
//      hello, never asked of the catalogue or the authority twice) against
//      10,000 full handshakes with the certificate's name: time of both and
//      the ratio (goal: random names within 1.2x).
// Rounds alternate the two sides. Run it under `chrt -f 10` on a quiet
// machine. TAVMO_BIN names the executable; TAVMO_BENCH_ROUNDS (3),
// TAVMO_BENCH_SECONDS (5), TAVMO_BENCH_CONNS (16) and
// TAVMO_BENCH_HANDSHAKES (10000) size it.
//
// bench-deps: ssl crypto

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_tavmo.h"

namespace {

namespace fs = std::filesystem;
using namespace tavmo;
using clk = std::chrono::steady_clock;

int envInt(const char* name, int dflt) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : dflt;
}

int dial(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// One keep-alive connection, TLS or plain.
struct Conn {
  int fd = -1;
  SSL* ssl = nullptr;
  std::string buf;
  bool Open(int port, SSL_CTX* ctx, const std::string& name) {
    fd = dial(port);
    if (fd < 0) return false;
    if (!ctx) return true;
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    SSL_set_tlsext_host_name(ssl, name.c_str());
    SSL_set1_host(ssl, name.c_str());
    // Whole records in one read, as a buffered client reads.
    SSL_set_read_ahead(ssl, 1);
    return SSL_connect(ssl) == 1;
  }
  bool Write(const std::string& s) {
    if (ssl) return SSL_write(ssl, s.data(), static_cast<int>(s.size())) == static_cast<int>(s.size());
    return ::write(fd, s.data(), s.size()) == static_cast<ssize_t>(s.size());
  }
  int Read(char* b, int n) { return ssl ? SSL_read(ssl, b, n) : static_cast<int>(::read(fd, b, static_cast<size_t>(n))); }
  // Reads one answer with a Content-Length; false when the connection broke.
  bool Answer() {
    char tmp[8192];
    for (;;) {
      size_t end = buf.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t cl = buf.find("Content-Length: ");
        if (cl == std::string::npos || cl > end) return false;
        size_t len = std::strtoul(buf.c_str() + cl + 16, nullptr, 10);
        if (buf.size() >= end + 4 + len) {
          buf.erase(0, end + 4 + len);
          return true;
        }
      }
      int n = Read(tmp, sizeof tmp);
      if (n <= 0) return false;
      buf.append(tmp, static_cast<size_t>(n));
    }
  }
  ~Conn() {
    if (ssl) SSL_free(ssl);
    if (fd >= 0) close(fd);
  }
};

// Requests per second over conns keep-alive connections for secs.
double keepAlive(int port, SSL_CTX* ctx, const std::string& name, int conns, int secs) {
  std::atomic<int64_t> done{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> ts;
  std::string req = "GET /healthz HTTP/1.1\r\nHost: " + name + "\r\n\r\n";
  for (int i = 0; i < conns; i++) {
    ts.emplace_back([&] {
      Conn c;
      if (!c.Open(port, ctx, name)) return;
      int64_t n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        if (!c.Write(req) || !c.Answer()) break;
        n++;
      }
      done += n;
    });
  }
  auto t0 = clk::now();
  std::this_thread::sleep_for(std::chrono::seconds(secs));
  stop = true;
  for (auto& t : ts) t.join();
  double s = std::chrono::duration<double>(clk::now() - t0).count();
  return static_cast<double>(done.load()) / s;
}

std::string randomName() {
  unsigned char b[8];
  RAND_bytes(b, sizeof b);
  char out[32];
  std::snprintf(out, sizeof out, "r%02x%02x%02x%02x%02x%02x.test", b[0], b[1], b[2], b[3], b[4], b[5]);
  return out;
}

// Seconds for n handshakes on 4 threads, each on a fresh connection (no
// session resumption); ok counts the completed ones.
double handshakes(int port, SSL_CTX* ctx, bool random, const std::string& name, int n, std::atomic<int>& ok) {
  std::atomic<int> next{0};
  std::vector<std::thread> ts;
  auto t0 = clk::now();
  for (int t = 0; t < 4; t++) {
    ts.emplace_back([&] {
      while (next.fetch_add(1) < n) {
        int fd = dial(port);
        if (fd < 0) continue;
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        std::string sni = random ? randomName() : name;
        SSL_set_tlsext_host_name(ssl, sni.c_str());
        if (SSL_connect(ssl) == 1) {
          ok++;
          SSL_shutdown(ssl);
        }
        ERR_clear_error();
        SSL_free(ssl);
        close(fd);
      }
    });
  }
  for (auto& t : ts) t.join();
  return std::chrono::duration<double>(clk::now() - t0).count();
}

}  // namespace

int main() {
  int rounds = envInt("TAVMO_BENCH_ROUNDS", 3);
  int secs = envInt("TAVMO_BENCH_SECONDS", 5);
  int conns = envInt("TAVMO_BENCH_CONNS", 16);
  int n = envInt("TAVMO_BENCH_HANDSHAKES", 10000);
  fs::path work = fs::temp_directory_path() / ("own_tls_bench_" + std::to_string(getpid()));
  fs::remove_all(work);
  fs::create_directories(work / "data");
  int result = 0;
  {
    bench::PrivatePeer peer("pebble", work / "peer", work);
    if (!peer.Skip.empty()) {
      std::printf("skipped: %s\n", peer.Skip.c_str());
      fs::remove_all(work);
      return 0;
    }
    std::string tls = peer.Read("tls_port");
    std::vector<std::string> env = {
        "TAVMO_ADMIN_PASSWORD=own-tls-bench-password",
        "TAVMO_ADMIN_EMAIL=root@files.test",
        "TAVMO_TLS_MODE=acme",
        "TAVMO_PUBLIC_URL=https://files.test:" + tls,
        "TAVMO_TLS_LISTEN=127.0.0.1:" + tls,
        "TAVMO_TLS_HTTP_LISTEN=127.0.0.1:" + peer.Read("http_port"),
        "TAVMO_TLS_ACME_DIRECTORY=" + peer.Read("directory"),
        "SSL_CERT_FILE=" + (work / "peer/ca.pem").string(),
    };
    bench::Tavmo t;
    if (!t.Start(work / "data", work / "tavmo.log", env)) {
      std::printf("tavmo did not start; see %s\n", (work / "tavmo.log").c_str());
      return 1;
    }
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    SSL_CTX_load_verify_locations(ctx, (work / "peer/root.pem").c_str(), nullptr);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    int tls_port = std::atoi(tls.c_str());
    // The first handshake has the certificate issued.
    bool issued = false;
    for (int i = 0; i < 40 && !issued; i++) {
      Conn c;
      issued = c.Open(tls_port, ctx, "files.test");
      if (!issued) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    if (!issued) {
      std::printf("no certificate was issued; see %s\n", (work / "tavmo.log").c_str());
      return 1;
    }
    std::printf("keep-alive GET /healthz, %d connections, %d s per side\n", conns, secs);
    for (int r = 1; r <= rounds; r++) {
      double plain = keepAlive(t.http, nullptr, "files.test", conns, secs);
      double https = keepAlive(tls_port, ctx, "files.test", conns, secs);
      std::printf("  round %d: https %.0f req/s, plain %.0f req/s, ratio %.2f (goal >= 0.8)\n", r, https, plain,
                  plain > 0 ? https / plain : 0);
    }
    std::printf("%d handshakes on 4 threads\n", n);
    for (int r = 1; r <= rounds; r++) {
      std::atomic<int> ok_name{0}, ok_random{0};
      double named = handshakes(tls_port, ctx, false, "files.test", n, ok_name);
      double random = handshakes(tls_port, ctx, true, "", n, ok_random);
      std::printf("  round %d: random names %.2f s (%d completed), certificate's name %.2f s (%d completed), ratio %.2f "
                  "(goal <= 1.2)\n",
                  r, random, ok_random.load(), named, ok_name.load(), named > 0 ? random / named : 0);
      if (ok_random.load() != 0) result = 1;
    }
    SSL_CTX_free(ctx);
    std::string orders = benchnet::Run("grep -c 'Added order' '" + (work / "peer/pebble.log").string() + "'");
    std::printf("orders the authority received: %s", orders.c_str());
  }
  fs::remove_all(work);
  return result;
}

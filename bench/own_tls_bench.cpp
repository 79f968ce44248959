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
//   3. TLS against plain beside nginx's own TLS against plain: nginx serves
//      with the certificate and key our server was issued and the cipher
//      suite our server negotiated, a fixed answer of /healthz's size and a
//      100 MiB file, over TLS and plain on the same machine; for both
//      servers the TLS/plain ratio of small answers on keep-alive
//      connections and of downloads of the 100 MiB file (ours through the
//      file manager's download with a session), and ours/nginx's of those
//      ratios (goal: at least 0.95 for each). Whether kernel TLS was on is
//      said beside it.
// Rounds alternate the two sides. Run it under `chrt -f 10` on a quiet
// machine. TAVMO_BIN names the executable; TAVMO_BENCH_ROUNDS (3),
// TAVMO_BENCH_SECONDS (5), TAVMO_BENCH_CONNS (16),
// TAVMO_BENCH_HANDSHAKES (10000) and TAVMO_BENCH_DOWNLOADS (3 of the
// 100 MiB file per side and round) size it. Needs nginx for the third.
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

#include "bench_nginx.h"
#include "bench_tavmo.h"
#include "best_time.h"
#include "big_file.h"
#include "result_line.h"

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
double keepAlive(int port, SSL_CTX* ctx, const std::string& name, int conns, int secs,
                 const std::string& path = "/healthz") {
  std::atomic<int64_t> done{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> ts;
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: " + name + "\r\n\r\n";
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

// MiB per second of n downloads of path on one keep-alive connection
// (the body counted and dropped as it comes); 0 when one failed or came
// short of want bytes.
double downloads(int port, SSL_CTX* ctx, const std::string& name, const std::string& path,
                 const std::string& header, int n, int64_t want) {
  Conn c;
  if (!c.Open(port, ctx, name)) return 0;
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: " + name + "\r\n" + header + "\r\n";
  std::vector<char> buf(1 << 20);
  auto t0 = clk::now();
  for (int i = 0; i < n; i++) {
    if (!c.Write(req)) return 0;
    // The head, then Content-Length bytes of body.
    std::string head = std::move(c.buf);
    c.buf.clear();
    size_t end;
    while ((end = head.find("\r\n\r\n")) == std::string::npos) {
      int got = c.Read(buf.data(), static_cast<int>(buf.size()));
      if (got <= 0) return 0;
      head.append(buf.data(), static_cast<size_t>(got));
    }
    size_t cl = head.find("Content-Length: ");
    if (head.compare(0, 12, "HTTP/1.1 200") != 0 || cl == std::string::npos || cl > end) {
      std::fprintf(stderr, "download of %s answered: %s\n", path.c_str(), head.substr(0, end).c_str());
      return 0;
    }
    int64_t len = std::strtoll(head.c_str() + cl + 16, nullptr, 10);
    if (len != want) return 0;
    int64_t have = static_cast<int64_t>(head.size() - end - 4);
    while (have < len) {
      int got = c.Read(buf.data(), static_cast<int>(std::min<int64_t>(static_cast<int64_t>(buf.size()), len - have)));
      if (got <= 0) return 0;
      have += got;
    }
  }
  double s = std::chrono::duration<double>(clk::now() - t0).count();
  return static_cast<double>(want) * n / (1 << 20) / s;
}

std::string fileText(const fs::path& p) {
  std::string out = benchnet::Run("cat '" + p.string() + "' 2>/dev/null");
  return out;
}

// Whether the kernel offers TLS records to sockets (the "tls" upper-layer
// protocol), as kernel TLS needs.
bool kernelOffersTLS() {
  std::string ulps = fileText("/proc/sys/net/ipv4/tcp_available_ulp");
  return ulps.find("tls") != std::string::npos;
}

// The negotiated protocol and cipher suite of a fresh connection.
std::pair<std::string, std::string> negotiated(int port, SSL_CTX* ctx, const std::string& name) {
  Conn c;
  if (!c.Open(port, ctx, name)) return {};
  return {SSL_get_version(c.ssl), SSL_CIPHER_get_name(SSL_get_current_cipher(c.ssl))};
}

// Part 3: our TLS/plain ratios beside nginx's, with the same certificate,
// key and cipher suite. Returns false when a figure could not be taken.
bool tlsBesideNginx(const fs::path& work, bench::Tavmo& t, int tls_port, SSL_CTX* ctx, int rounds, int secs,
                    int conns) {
  if (!benchnet::Have("nginx")) {
    std::printf("nginx not available: the TLS/plain comparison beside nginx is skipped\n");
    return true;
  }
  const int n = std::max(1, bench::EnvInt("TAVMO_BENCH_DOWNLOADS", 3));
  constexpr int64_t kBig = int64_t{100} << 20;
  // Our side: the default storage holds the file, read through a session.
  fs::path root = work / "files";
  if (!bench::WriteBig(root / "big.bin", kBig)) return false;
  std::string login = benchnet::Run(
      "curl -s -H 'Content-Type: application/json' --data-binary "
      "'{\"email\":\"root@files.test\",\"password\":\"own-tls-bench-password\"}' http://127.0.0.1:" +
      std::to_string(t.http) + "/api/auth/login");
  size_t at = login.find("\"token\":\"");
  if (at == std::string::npos) {
    std::printf("sign-in failed: %s\n", login.c_str());
    return false;
  }
  const std::string cookie = "Cookie: tavmo_session=" + login.substr(at + 9, login.find('"', at + 9) - at - 9) + "\r\n";
  const std::string oursPath = "/api/files/manager?q=download&path=Files://big.bin";
  // nginx's side: the same certificate and key (the file our server keeps
  // them in), the same cipher suite, the same small body.
  fs::path cert = work / "data" / "acme" / "files.test";
  auto [proto, cipher] = negotiated(tls_port, ctx, "files.test");
  std::string health = benchnet::Run("curl -s http://127.0.0.1:" + std::to_string(t.http) + "/healthz");
  fs::path ngRoot = work / "nginx-root";
  fs::create_directories(ngRoot);
  if (!bench::WriteBig(ngRoot / "big.bin", kBig)) return false;
  int ngTLS = benchnet::FreePort();
  std::string escaped;
  for (char ch : health) {
    if (ch == '"' || ch == '\\' || ch == '$') escaped += '\\';
    escaped += ch;
  }
  std::string suites = proto == "TLSv1.3" ? "    ssl_protocols TLSv1.3;\n    ssl_conf_command Ciphersuites " + cipher + ";\n"
                                          : "    ssl_protocols " + proto + ";\n    ssl_ciphers " + cipher + ";\n";
  std::string server = "    location = /healthz { default_type application/json; return 200 \"" + escaped +
                       "\"; }\n  }\n  server {\n    listen 127.0.0.1:" + std::to_string(ngTLS) +
                       " ssl;\n    root " + ngRoot.string() + ";\n    ssl_certificate " + cert.string() +
                       ";\n    ssl_certificate_key " + cert.string() + ";\n" + suites +
                       "    location = /healthz { default_type application/json; return 200 \"" + escaped + "\"; }\n";
  benchnet::Nginx ng;
  ng.workers = 4;
  auto ready = [](int port) {
    return benchnet::Run("curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:" + std::to_string(port) +
                         "/healthz") == "200";
  };
  if (!ng.Start(ngRoot, server, "  sendfile on;\n  keepalive_requests 1000000;\n", {}, ready)) {
    std::printf("nginx did not start: the TLS/plain comparison beside nginx is skipped\n");
    return true;
  }
  auto [ngProto, ngCipher] = negotiated(ngTLS, ctx, "files.test");
  std::printf("TLS/plain beside nginx: ours %s %s, nginx %s %s, the same certificate and key; %d s of %d "
              "connections for small answers (%zu bytes), %d downloads of 100 MiB per side\n",
              proto.c_str(), cipher.c_str(), ngProto.c_str(), ngCipher.c_str(), secs, conns, health.size(), n);
  std::printf("kernel TLS: %s; ours: off (its TLS records are made in user space)\n",
              kernelOffersTLS() ? "offered by this kernel (nginx would need OpenSSL's KTLS option)"
                                : "off, this kernel offers no tls upper-layer protocol");
  if (ngCipher != cipher) std::printf("  the cipher suites differ: the figures compare unlike work\n");
  std::vector<double> small, big;
  for (int r = 1; r <= rounds; r++) {
    double oS = 0, oP = 0, nS = 0, nP = 0, oD = 0, oDP = 0, nD = 0, nDP = 0;
    auto ours = [&] {
      oP = keepAlive(t.http, nullptr, "files.test", conns, secs);
      oS = keepAlive(tls_port, ctx, "files.test", conns, secs);
      oDP = downloads(t.http, nullptr, "files.test", oursPath, cookie, n, kBig);
      oD = downloads(tls_port, ctx, "files.test", oursPath, cookie, n, kBig);
    };
    auto theirs = [&] {
      nP = keepAlive(ng.port, nullptr, "files.test", conns, secs);
      nS = keepAlive(ngTLS, ctx, "files.test", conns, secs);
      nDP = downloads(ng.port, nullptr, "files.test", "/big.bin", "", n, kBig);
      nD = downloads(ngTLS, ctx, "files.test", "/big.bin", "", n, kBig);
    };
    if (r % 2) {
      ours();
      theirs();
    } else {
      theirs();
      ours();
    }
    if (oS <= 0 || oP <= 0 || nS <= 0 || nP <= 0 || oD <= 0 || oDP <= 0 || nD <= 0 || nDP <= 0) {
      std::printf("  round %d: a figure could not be taken (ours %.0f/%.0f req/s, %.0f/%.0f MiB/s; nginx %.0f/%.0f "
                  "req/s, %.0f/%.0f MiB/s)\n",
                  r, oS, oP, oD, oDP, nS, nP, nD, nDP);
      return false;
    }
    small.push_back((oS / oP) / (nS / nP));
    big.push_back((oD / oDP) / (nD / nDP));
    std::printf("  round %d: small answers ours %.0f TLS / %.0f plain req/s = %.2f, nginx %.0f / %.0f = %.2f, ours/nginx "
                "%.2f\n",
                r, oS, oP, oS / oP, nS, nP, nS / nP, small.back());
    std::printf("  round %d: 100 MiB downloads ours %.0f TLS / %.0f plain MiB/s = %.2f, nginx %.0f / %.0f = %.2f, "
                "ours/nginx %.2f\n",
                r, oD, oDP, oD / oDP, nD, nDP, nD / nDP, big.back());
    std::fflush(stdout);
  }
  std::printf("median TLS/plain ratio, ours against nginx's: small answers %.2f, 100 MiB downloads %.2f (goal >= "
              "0.95 each)\n",
              bench::Median(small), bench::Median(big));
  bench::ResultLine("HTTPS/plain keep-alive small answers (our ratio / nginx's)", bench::Median(small), ">= 0.95",
                    0.95, false);
  bench::ResultLine("HTTPS/plain download of 100 MiB (our ratio / nginx's)", bench::Median(big), ">= 0.95", 0.95,
                    false);
  return true;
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
    fs::create_directories(work / "files");
    std::vector<std::string> env = bench::LocalStorageEnv(work / "files");
    env.insert(env.end(), {
        "TAVMO_ADMIN_PASSWORD=own-tls-bench-password",
        "TAVMO_ADMIN_EMAIL=root@files.test",
        "TAVMO_TLS_MODE=acme",
        "TAVMO_PUBLIC_URL=https://files.test:" + tls,
        "TAVMO_TLS_LISTEN=127.0.0.1:" + tls,
        "TAVMO_TLS_HTTP_LISTEN=127.0.0.1:" + peer.Read("http_port"),
        "TAVMO_TLS_ACME_DIRECTORY=" + peer.Read("directory"),
        "SSL_CERT_FILE=" + (work / "peer/ca.pem").string(),
    });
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
    if (!tlsBesideNginx(work, t, tls_port, ctx, rounds, secs, conns)) result = 1;
    SSL_CTX_free(ctx);
    std::string orders = benchnet::Run("grep -c 'Added order' '" + (work / "peer/pebble.log").string() + "'");
    std::printf("orders the authority received: %s", orders.c_str());
  }
  fs::remove_all(work);
  return result;
}

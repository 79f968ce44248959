// A chunked upload through the real executable beside `curl -T` of the same
// file to nginx (a WebDAV PUT), in one run, both on one disk: the file is
// begun, sent in 8 MiB chunks over 4 connections in parallel (sendfile from
// the source, keep-alive), committed, and followed until the queued
// transfer has stored it on the local storage (the upload then answers
// 404). Printed per round and as medians: the rate at which chunks were
// accepted against nginx's (goal at least 0.9), the time to "stored"
// against nginx's whole PUT (goal at most 1.5 x), and the server's resident
// memory above its idle figure while the upload ran (goal under 64 MiB).
//
// Size in MiB from TAVMO_BENCH_UPLOAD_MIB (default 4096), rounds from
// TAVMO_BENCH_ROUNDS (default 3); the executable is TAVMO_BIN, else the
// build's src/cmd/tavmo/tavmo. Every landed copy is removed before the
// next round, each side starts after a sync and the order alternates.
// Needs nginx and curl.

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../tests/support/tavmo_proc.h"
#include "bench_net.h"
#include "bench_nginx.h"
#include "big_file.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr const char* kBenchPassword = "staged-bench-password-1";
constexpr int64_t kChunk = 8 << 20;
constexpr int kStreams = 4;

// A keep-alive connection that sends requests and reads their answers.
class benchConn {
 public:
  explicit benchConn(int port) : port_(port) {}
  ~benchConn() { drop(); }
  // Sends head, then len bytes of fd from off (none when fd < 0); the
  // status and body of the answer, status 0 on a broken connection.
  std::pair<int, std::string> send(const std::string& head, int fd, int64_t off, int64_t len) {
    if (fd_ < 0 && !dial()) return {0, ""};
    if (!writeAll(head.data(), head.size())) return {0, ""};
    while (len > 0) {
      off_t o = off;
      ssize_t n = ::sendfile(fd_, fd, &o, static_cast<size_t>(std::min<int64_t>(len, 1 << 30)));
      if (n <= 0) return {0, ""};
      off += n;
      len -= n;
    }
    return readAnswer();
  }

 private:
  bool dial() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      drop();
      return false;
    }
    return true;
  }
  void drop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    buf_.clear();
  }
  bool writeAll(const char* p, size_t n) {
    while (n > 0) {
      ssize_t k = ::write(fd_, p, n);
      if (k <= 0) return false;
      p += k;
      n -= static_cast<size_t>(k);
    }
    return true;
  }
  bool fill() {
    char b[64 * 1024];
    ssize_t n = ::read(fd_, b, sizeof b);
    if (n <= 0) return false;
    buf_.append(b, static_cast<size_t>(n));
    return true;
  }
  std::pair<int, std::string> readAnswer() {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return {0, ""};
    std::string head = buf_.substr(0, end + 2);
    buf_.erase(0, end + 4);
    int status = head.size() > 12 ? std::atoi(head.c_str() + 9) : 0;
    std::string body;
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    if (auto cl = lower.find("\r\ncontent-length:"); cl != std::string::npos) {
      size_t len = std::strtoul(head.c_str() + cl + 17, nullptr, 10);
      while (buf_.size() < len)
        if (!fill()) return {0, ""};
      body = buf_.substr(0, len);
      buf_.erase(0, len);
    } else if (lower.find("transfer-encoding: chunked") != std::string::npos) {
      for (;;) {
        size_t eol;
        while ((eol = buf_.find("\r\n")) == std::string::npos)
          if (!fill()) return {0, ""};
        size_t len = std::strtoul(buf_.c_str(), nullptr, 16);
        while (buf_.size() < eol + 2 + len + 2)
          if (!fill()) return {0, ""};
        body += buf_.substr(eol + 2, len);
        buf_.erase(0, eol + 2 + len + 2);
        if (len == 0) break;
      }
    }
    if (lower.find("connection: close") != std::string::npos) drop();
    return {status, body};
  }

  int port_;
  int fd_ = -1;
  std::string buf_;
};

std::string benchJSONText(const std::string& body, const std::string& key) {
  auto at = body.find("\"" + key + "\":\"");
  if (at == std::string::npos) return "";
  at += key.size() + 4;
  return body.substr(at, body.find('"', at) - at);
}

double benchMedian(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct benchRound {
  double accepted = 0;  // seconds from begin to the last chunk accepted
  double stored = 0;    // seconds from begin to stored
  int64_t aboveIdle = 0;  // KiB
  double cpu = 0;         // the server's CPU seconds
  bool ok = false;
};

benchRound benchOurs(int port, tavmo::testproc::Process& server, const std::string& cookie, const fs::path& source, int64_t size,
                     const std::string& name) {
  benchRound out;
  int src = ::open(source.c_str(), O_RDONLY);
  if (src < 0) return out;
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  benchConn ctl(port);
  ::sync();
  int64_t idle = server.Usage().second;
  std::atomic<int64_t> peak{idle};
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done) {
      peak = std::max<int64_t>(peak, server.Usage().second);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const double cpu0 = server.CPUSeconds();
  auto t0 = Clock::now();
  std::string body = "{\"path\":\"\",\"name\":\"" + name + "\",\"size\":" + std::to_string(size) +
                     ",\"chunk_size\":" + std::to_string(kChunk) + "}";
  auto begun = ctl.send("POST /api/files/upload/begin HTTP/1.1\r\n" + host + cookie +
                            "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\n\r\n" + body,
                        -1, 0, 0);
  std::string id = benchJSONText(begun.second, "id");
  bool sent = begun.first == 200 && !id.empty();
  if (!sent) std::fprintf(stderr, "begin answered %d %s\n", begun.first, begun.second.c_str());
  const int64_t chunks = (size + kChunk - 1) / kChunk;
  std::atomic<int64_t> next{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> streams;
  for (int s = 0; sent && s < kStreams; ++s) {
    streams.emplace_back([&] {
      benchConn c(port);
      for (int64_t i; !failed && (i = next++) < chunks;) {
        int64_t off = i * kChunk, len = std::min(kChunk, size - off);
        std::string head = "PUT /api/files/upload/" + id + " HTTP/1.1\r\n" + host + cookie +
                           "Content-Range: bytes " + std::to_string(off) + "-" + std::to_string(off + len - 1) + "/" +
                           std::to_string(size) + "\r\nContent-Length: " + std::to_string(len) + "\r\n\r\n";
        auto a = c.send(head, src, off, len);
        if (a.first != 200) {
          std::fprintf(stderr, "chunk %lld answered %d %s\n", static_cast<long long>(i), a.first, a.second.c_str());
          failed = true;
        }
      }
    });
  }
  for (auto& t : streams) t.join();
  out.accepted = std::chrono::duration<double>(Clock::now() - t0).count();
  sent = sent && !failed;
  if (sent) {
    auto c = ctl.send("POST /api/files/upload/" + id + "/commit HTTP/1.1\r\n" + host + cookie +
                          "Content-Length: 0\r\n\r\n",
                      -1, 0, 0);
    sent = c.first == 202;
    if (!sent) std::fprintf(stderr, "commit answered %d %s\n", c.first, c.second.c_str());
  }
  while (sent) {
    auto st = ctl.send("GET /api/files/upload/" + id + " HTTP/1.1\r\n" + host + cookie + "\r\n", -1, 0, 0);
    if (st.first == 404) break;
    if (st.first != 200 || benchJSONText(st.second, "state") == "failed") {
      std::fprintf(stderr, "status answered %d %s\n", st.first, st.second.c_str());
      sent = false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  out.stored = std::chrono::duration<double>(Clock::now() - t0).count();
  out.cpu = server.CPUSeconds() - cpu0;
  done = true;
  sampler.join();
  ::close(src);
  out.aboveIdle = peak - idle;
  out.ok = sent;
  return out;
}

double benchNginx(int port, const fs::path& source) {
  ::sync();
  auto t0 = Clock::now();
  std::string code = benchnet::Run("curl -s -o /dev/null -w '%{http_code}' -T '" + source.string() +
                                   "' http://127.0.0.1:" + std::to_string(port) + "/up/big.bin");
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  return code == "201" || code == "204" ? s : 0;
}

}  // namespace

int main() {
  int rounds = 3;
  if (const char* r = std::getenv("TAVMO_BENCH_ROUNDS")) rounds = std::max(1, std::atoi(r));
  int64_t mib = 4096;
  if (const char* s = std::getenv("TAVMO_BENCH_UPLOAD_MIB")) mib = std::max<int64_t>(1, std::atoll(s));
  std::string bin;
  if (const char* b = std::getenv("TAVMO_BIN")) bin = b;
  if (bin.empty()) bin = (fs::read_symlink("/proc/self/exe").parent_path() / "../src/cmd/tavmo/tavmo").lexically_normal();
  if (!benchnet::Have("nginx") || !benchnet::Have("curl")) {
    std::printf("nginx or curl not available: upload comparison skipped\n");
    return 0;
  }
  const int64_t size = mib << 20;
  tavmo::bench::TempDir tmp("staged-upload");
  fs::path files = tmp.path / "files", data = tmp.path / "data", ngRoot = tmp.path / "nginx",
           ngTemp = tmp.path / "nginx-temp", source = tmp.path / "source.bin";
  for (const auto& d : {files, data, ngRoot / "up", ngTemp}) fs::create_directories(d);
  fs::permissions(tmp.path, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  if (!tavmo::bench::WriteBig(source, size)) {
    std::fprintf(stderr, "source file not written\n");
    return 1;
  }

  tavmo::testproc::Options o;
  o.env = {"TAVMO_ADMIN_EMAIL=owner@example.test", std::string("TAVMO_ADMIN_PASSWORD=") + kBenchPassword,
           "TAVMO_DEFAULT_STORAGE_DRIVER=local", "TAVMO_DEFAULT_STORAGE_PATH=" + files.string(),
           "TAVMO_LOG_LEVEL=error"};
  o.name = "staged-upload-bench";
  o.data_dir = data;
  tavmo::testproc::Process t(bin, std::move(o));
  if (!t.WaitReady()) {
    std::fprintf(stderr, "tavmo did not start:\n%s\n", t.Log().c_str());
    return 1;
  }
  auto login = tavmo::testproc::Send(t.port(), "POST", "/api/auth/login", "Content-Type: application/json\r\n",
                                     std::string("{\"email\":\"owner@example.test\",\"password\":\"") + kBenchPassword +
                                         "\"}");
  std::string token = benchJSONText(login.body, "token");
  if (token.empty()) {
    std::fprintf(stderr, "sign-in answered %d %s\n", login.status, login.body.c_str());
    return 1;
  }
  const std::string cookie = "Cookie: tavmo_session=" + token + "\r\n";

  benchnet::Nginx ng;
  auto ready = [](int port) {
    return benchnet::Run("curl -s -o /dev/null -w '%{http_code}' -T /dev/null http://127.0.0.1:" +
                         std::to_string(port) + "/probe") == "201";
  };
  if (!ng.Start(ngRoot, "    location / { dav_methods PUT; create_full_put_path on; }\n",
                "  client_max_body_size 0;\n", ngTemp, ready)) {
    std::printf("nginx did not start: upload comparison skipped\n");
    return 0;
  }
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  std::printf("load average at start: %.2f %.2f %.2f\n", load[0], load[1], load[2]);

  std::vector<double> acceptRatios, storeRatios;
  int64_t worst = 0;
  for (int r = 0; r < rounds; ++r) {
    benchRound ours;
    double ref = 0;
    const std::string name = "big-" + std::to_string(r) + ".bin";
    if (r % 2 == 0) {
      ours = benchOurs(t.port(), t, cookie, source, size, name);
      ref = benchNginx(ng.port, source);
    } else {
      ref = benchNginx(ng.port, source);
      ours = benchOurs(t.port(), t, cookie, source, size, name);
    }
    std::error_code ec;
    bool landed = fs::file_size(files / name, ec) == static_cast<uintmax_t>(size);
    fs::remove(files / name, ec);
    fs::remove(ngRoot / "up" / "big.bin", ec);
    if (!ours.ok || ref <= 0 || !landed) {
      std::fprintf(stderr, "a round failed (ours stored: %d, landed: %d, nginx %.2f s)\n%s\n", ours.ok, landed, ref,
                   t.Log().c_str());
      return 1;
    }
    double accept = ref / ours.accepted, store = ours.stored / ref;
    acceptRatios.push_back(accept);
    storeRatios.push_back(store);
    worst = std::max(worst, ours.aboveIdle / 1024);
    std::printf("%lld MiB, round %d: chunks accepted in %.2f s (%.0f MiB/s), stored in %.2f s; nginx PUT %.2f s "
                "(%.0f MiB/s); accept rate %.2f of nginx's, stored in %.2f x its time; server CPU %.1f s; resident %lld MiB "
                "above idle\n",
                static_cast<long long>(mib), r + 1, ours.accepted, double(mib) / ours.accepted, ours.stored, ref,
                double(mib) / ref, accept, store, ours.cpu, static_cast<long long>(ours.aboveIdle / 1024));
    std::fflush(stdout);
  }
  std::printf("%lld MiB in %lld MiB chunks over %d streams: median accept rate %.2f of nginx's (goal >= 0.90), "
              "median time to stored %.2f x nginx's PUT (goal <= 1.50), most resident memory above idle %lld MiB "
              "(goal < 64)\n",
              static_cast<long long>(mib), static_cast<long long>(kChunk >> 20), kStreams, benchMedian(acceptRatios),
              benchMedian(storeRatios), static_cast<long long>(worst));
  getloadavg(load, 3);
  std::printf("load average at end: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  return 0;
}

// A selection streamed as one zip through a download ticket of the real
// executable beside `zip -r -q - dir > /dev/null` of the same folder in the
// same run: 1,000 files, 2 GiB in all (TAVMO_BENCH_MIB sets another total),
// of text that compresses about as well as ordinary documents.
// Ours is POST /api/files/archive/download and `curl -s -o /dev/null` of the
// link, timed from the mint to curl's end; the server's resident memory is
// sampled every 20 ms during the download and reported above its idle
// level before it (goal: less than 64 MiB). Rounds alternate the order
// (TAVMO_BENCH_ROUNDS, default 3); the best of each side and the ratio are
// printed (goal: ours within 1.2x of zip's time). The executable is
// TAVMO_BIN, else the build's. Needs sqlite3, zip and curl.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "../tests/support/tavmo_proc.h"
#include "bench_net.h"
#include "best_time.h"
#include "big_file.h"

namespace {

namespace fs = std::filesystem;
constexpr const char* kZipBenchPassword = "archive-bench-password-1";

int zipRounds() {
  const char* v = std::getenv("TAVMO_BENCH_ROUNDS");
  return v ? std::max(1, std::atoi(v)) : 3;
}

std::string zipQuote(const std::string& s) { return "'" + s + "'"; }

std::string zipField(const std::string& body, const std::string& key) {
  std::string k = "\"" + key + "\":";
  size_t at = body.find(k);
  if (at == std::string::npos) return "";
  at += k.size();
  if (at < body.size() && body[at] == '"') {
    size_t end = body.find('"', at + 1);
    return body.substr(at + 1, end - at - 1);
  }
  size_t end = body.find_first_of(",}", at);
  return body.substr(at, end - at);
}

}  // namespace

int main() {
  std::string bin;
  if (const char* v = std::getenv("TAVMO_BIN")) bin = v;
  if (bin.empty()) bin = (fs::read_symlink("/proc/self/exe").parent_path() / "../src/cmd/tavmo/tavmo").lexically_normal();
  for (const char* prog : {"zip", "curl", "sqlite3"}) {
    if (!benchnet::Have(prog)) {
      std::fprintf(stderr, "bench: %s is not installed\n", prog);
      return 1;
    }
  }
  tavmo::bench::TempDir tmp("archive-download");
  if (tmp.path.empty()) return 1;
  fs::path root = tmp.path / "root", data = tmp.path / "data", sel = root / "selection";
  fs::create_directories(sel);
  fs::create_directories(data);
  int64_t mib = 2048;
  if (const char* v = std::getenv("TAVMO_BENCH_MIB")) mib = std::max<int64_t>(1, std::atoll(v));
  constexpr int kFiles = 1000;
  std::mt19937 rng(67);
  for (int i = 0; i < kFiles; ++i) {
    fs::path dir = sel / ("d" + std::to_string(i / 100));
    fs::create_directories(dir);
    tavmo::bench::WriteWordText(dir / ("f" + std::to_string(i) + ".txt"), static_cast<size_t>((mib << 20) / kFiles), rng);
  }

  tavmo::testproc::Options o;
  o.env = {"TAVMO_ADMIN_EMAIL=owner@zip.test", std::string("TAVMO_ADMIN_PASSWORD=") + kZipBenchPassword,
           "TAVMO_LOG_LEVEL=error"};
  o.name = "archive-download-bench";
  o.data_dir = data;
  {
    tavmo::testproc::Process first(bin, o);
    if (!first.WaitReady()) {
      std::fprintf(stderr, "tavmo did not start:\n%s\n", first.Log().c_str());
      return 1;
    }
  }
  std::ofstream(tmp.path / "storages.sql")
      << "INSERT INTO storages (name, driver, mount_path, config_json) VALUES ('s', 'local', '/s', '{\"path\":\""
      << root.string() << "\"}');\n";
  benchnet::Run("sqlite3 " + zipQuote((data / "instance.sqlite").string()) + " < " +
                zipQuote((tmp.path / "storages.sql").string()));
  tavmo::testproc::Process t(bin, o);
  if (!t.WaitReady()) {
    std::fprintf(stderr, "tavmo did not start again:\n%s\n", t.Log().c_str());
    return 1;
  }
  auto login = tavmo::testproc::Send(t.port(), "POST", "/api/auth/login", "Content-Type: application/json\r\n",
                                     std::string("{\"email\":\"owner@zip.test\",\"password\":\"") +
                                         kZipBenchPassword + "\"}");
  std::string cookie = "Cookie: tavmo_session=" + zipField(login.body, "token") + "\r\n";
  // Let the start-up scan settle before measuring.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  int64_t idleKiB = t.Usage().second;
  int64_t peakKiB = idleKiB;

  auto ours = [&] {
    auto m = tavmo::testproc::Send(t.port(), "POST", "/api/files/archive/download",
                                   cookie + "Content-Type: application/json\r\n",
                                   "{\"paths\":[\"s://selection\"]}");
    std::string url = zipField(m.body, "url");
    if (m.status != 200 || url.empty()) {
      std::fprintf(stderr, "mint answered %d %s\n", m.status, m.body.c_str());
      return;
    }
    std::atomic<bool> done{false};
    std::thread sampler([&] {
      while (!done) {
        peakKiB = std::max(peakKiB, t.Usage().second);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    std::string code = benchnet::Run("curl -s -o /dev/null -w '%{http_code}' " +
                                     zipQuote("http://127.0.0.1:" + std::to_string(t.port()) + url));
    done = true;
    sampler.join();
    if (code != "200") std::fprintf(stderr, "download answered %s\n", code.c_str());
  };
  auto ref = [&] { benchnet::Run("cd " + zipQuote(root.string()) + " && zip -r -q - selection > /dev/null"); };

  double o1 = 1e100, r1 = 1e100;
  for (int r = 0, rounds = zipRounds(); r < rounds; ++r) {
    double a, b;
    if (r % 2 == 0) {
      a = tavmo::bench::BestSeconds(1, ours);
      b = tavmo::bench::BestSeconds(1, ref);
    } else {
      b = tavmo::bench::BestSeconds(1, ref);
      a = tavmo::bench::BestSeconds(1, ours);
    }
    o1 = std::min(o1, a);
    r1 = std::min(r1, b);
    std::fprintf(stderr, "round %d: ours %.3f s, zip %.3f s\n", r + 1, a, b);
  }
  std::printf("%d files, %lld MiB as one zip: ours %.3f s, zip -r %.3f s, ours at %.2fx zip's time (goal 1.2)\n",
              kFiles, static_cast<long long>(mib), o1, r1, o1 / r1);
  std::printf("resident memory during the download: %lld KiB above idle (idle %lld KiB, goal below 65536)\n",
              static_cast<long long>(peakKiB - idleKiB), static_cast<long long>(idleKiB));
  return 0;
}

// The encrypted marks on a folder listing through the real executable, in
// one run: q=index of a folder of 5,000 files inside an encrypted folder
// (vaults on, so the folder's vault is asked about too; every row stamped
// "encrypted") beside q=index of a plain folder of 5,000 files. Rounds
// alternate which folder goes first (TAVMO_BENCH_ROUNDS, default 5, best of
// three reads each); prints both times and the ratio encrypted / plain,
// then the median ratio with its goal (<= 1.2) and the load average the run
// saw. Needs curl; the folder size is TAVMO_BENCH_E2E_FILES.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_net.h"
#include "bench_tavmo.h"
#include "best_time.h"
#include "big_file.h"
#include "result_line.h"

namespace {

namespace fs = std::filesystem;
using namespace tavmo;

constexpr const char* kE2EListingPassword = "e2e listing bench password 1";

std::string e2eQuote(const std::string& s) { return "'" + s + "'"; }

std::string e2eLoad() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

void e2eFill(const fs::path& dir, int n) {
  fs::create_directories(dir);
  for (int i = 0; i < n; ++i) std::ofstream(dir / ("file-" + std::to_string(i) + ".bin")) << "tavmoe2e" << i;
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  int rounds = bench::EnvInt("TAVMO_BENCH_ROUNDS", 5);
  int files = bench::EnvInt("TAVMO_BENCH_E2E_FILES", 5000);
  if (!benchnet::Have("curl")) {
    std::printf("curl not available: listing comparison skipped\n");
    return 0;
  }
  fs::path bin = bench::Executable();
  if (!fs::exists(bin)) {
    std::printf("executable %s missing: listing comparison skipped\n", bin.c_str());
    return 0;
  }
  bench::TempDir tmp("e2elisting");
  fs::path data = tmp.path / "data", root = tmp.path / "files";
  fs::create_directories(data);
  e2eFill(root / "plain", files);
  e2eFill(root / "safe" / "inner", files);
  std::ofstream(root / "safe" / ".tavmo-e2e.json") << "{\"v\":2}";

  bench::Tavmo t;
  std::vector<std::string> env = bench::LocalStorageEnv(root);
  env.push_back("TAVMO_E2E_VAULT=1");
  env.push_back("TAVMO_ADMIN_EMAIL=bench@e2e.test");
  env.push_back(std::string("TAVMO_ADMIN_PASSWORD=") + kE2EListingPassword);
  if (!t.Start(data, tmp.path / "tavmo.log", env)) {
    std::fprintf(stderr, "tavmo did not start; see %s\n", (tmp.path / "tavmo.log").c_str());
    return 1;
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(t.http);
  std::string login = benchnet::Run("curl -s -H 'Content-Type: application/json' --data-binary '{\"email\":\"bench@e2e.test\",\"password\":\"" +
                                    std::string(kE2EListingPassword) + "\"}' " + base + "/api/auth/login");
  size_t at = login.find("\"token\":\"");
  if (at == std::string::npos) {
    std::fprintf(stderr, "sign-in failed: %s\n", login.c_str());
    return 1;
  }
  const std::string cookie = login.substr(at + 9, login.find('"', at + 9) - at - 9);
  auto get = [&](const std::string& where) {
    return benchnet::Run("curl -s -H 'Cookie: tavmo_session=" + cookie + "' " +
                         e2eQuote(base + "/api/files/manager?q=index&path=" + where));
  };
  std::string top = get("");
  std::string name = "Files";
  if (size_t p = top.find("\"storage\":\""); p != std::string::npos)
    name = top.substr(p + 11, top.find('"', p + 11) - p - 11);
  // The catalogue learns the folders by their first listings.
  (void)get(name + "://safe");
  auto count = [](const std::string& body, const std::string& what) {
    int n = 0;
    for (size_t p = 0; (p = body.find(what, p)) != std::string::npos; p += what.size()) n++;
    return n;
  };
  std::string sealed = get(name + "://safe/inner"), plain = get(name + "://plain");
  if (count(sealed, "\"encrypted\":\"folder\"") != files || count(plain, "\"basename\":") != files ||
      count(plain, "\"encrypted\"") != 0) {
    std::fprintf(stderr, "the listings are not what they should be (%d stamped of %d)\n",
                 count(sealed, "\"encrypted\":\"folder\""), files);
    return 1;
  }
  auto timed = [&](const std::string& where) {
    double best = 1e9;
    for (int g = 0; g < 3; ++g) {
      auto t0 = std::chrono::steady_clock::now();
      std::string body = get(where);
      double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      if (body.size() < 100) return -1.0;
      best = std::min(best, s);
    }
    return best;
  };
  const std::string loadStart = e2eLoad();
  std::vector<double> ratios;
  for (int r = 0; r < rounds; ++r) {
    double e = 0, p = 0;
    if (r % 2 == 0) {
      e = timed(name + "://safe/inner");
      p = timed(name + "://plain");
    } else {
      p = timed(name + "://plain");
      e = timed(name + "://safe/inner");
    }
    if (e < 0 || p < 0) {
      std::fprintf(stderr, "a listing failed in round %d\n", r + 1);
      return 1;
    }
    std::printf("round %d: encrypted folder %.1f ms, plain folder %.1f ms, ratio %.3f\n", r + 1, e * 1e3, p * 1e3, e / p);
    ratios.push_back(e / p);
  }
  std::sort(ratios.begin(), ratios.end());
  std::printf("load average %s at the start, %s at the end\n", loadStart.c_str(), e2eLoad().c_str());
  bench::ResultLine("q=index of 5,000 encrypted files / 5,000 plain files", ratios[ratios.size() / 2], "<= 1.2", 1.2,
                    true);
  return 0;
}

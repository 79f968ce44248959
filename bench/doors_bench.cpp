// The doors that write through the file layer, the executable before the
// layer (TAVMO_BIN_BEFORE) beside the one after it (TAVMO_BIN, else this
// build folder's), in one run: the file manager's upload action with 2,000
// files of 4 KiB (one curl, one request a file on one connection) and with
// one large file (TAVMO_BENCH_UPLOAD_MIB, default 1024), and 2,000 WebDAV
// PUTs of new files of 4 KiB (one curl). Each server has a data folder and
// a storage folder of its own; every round writes new names into a folder
// of its own, each upload starts after a sync, the two executables take
// turns and the order alternates each round. Each figure is the median of
// TAVMO_BENCH_ROUNDS rounds (default 3) of the time ratio after/before.
// Needs curl.
//
// bench-deps: tavmo_base

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_net.h"
#include "bench_tavmo.h"
#include "best_time.h"
#include "big_file.h"
#include "result_line.h"

namespace {

namespace fs = std::filesystem;
using namespace tavmo;

constexpr const char* kDoorsEmail = "bench@doors.test";
constexpr const char* kDoorsPassword = "doors bench password 1";
constexpr int kDoorsSmall = 2000;

std::string doorsQuote(const std::string& s) { return "'" + s + "'"; }

// One server of the comparison: its executable, folders and session.
struct doorsSide {
  const char* name = "";
  bench::Tavmo server;
  fs::path files;
  std::string base, cookie;
};

bool doorsStart(doorsSide& s, const fs::path& bin, const fs::path& dir, int rounds) {
  s.files = dir / "files";
  for (int r = 0; r < rounds; ++r) {
    fs::create_directories(s.files / ("fm-" + std::to_string(r)));
    fs::create_directories(s.files / ("dav-" + std::to_string(r)));
  }
  fs::create_directories(dir / "data");
  std::vector<std::string> env = bench::LocalStorageEnv(s.files);
  env.push_back(std::string("TAVMO_ADMIN_EMAIL=") + kDoorsEmail);
  env.push_back(std::string("TAVMO_ADMIN_PASSWORD=") + kDoorsPassword);
  s.server.Bin = bin;
  if (!s.server.Start(dir / "data", dir / "tavmo.log", env)) {
    std::fprintf(stderr, "%s did not start; see %s\n", s.name, (dir / "tavmo.log").c_str());
    return false;
  }
  s.base = "http://127.0.0.1:" + std::to_string(s.server.http);
  auto login = nlohmann::json::parse(
      benchnet::Run("curl -s -H 'Content-Type: application/json' --data-binary '{\"email\":\"" +
                    std::string(kDoorsEmail) + "\",\"password\":\"" + kDoorsPassword + "\"}' " + s.base +
                    "/api/auth/login"),
      nullptr, false);
  if (!login.is_object() || !login.contains("token")) {
    std::fprintf(stderr, "%s: sign-in failed\n", s.name);
    return false;
  }
  s.cookie = "tavmo_session=" + login["token"].get<std::string>();
  return true;
}

// Runs one curl over config (one transfer a block, each with its own
// options: "next" starts afresh) and answers the seconds it took when
// every transfer answered 200, 201 or 204, else 0.
double doorsCurl(const fs::path& config, int want) {
  auto t0 = std::chrono::steady_clock::now();
  std::string codes = benchnet::Run("curl -s -K " + doorsQuote(config.string()));
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  int good = 0;
  std::istringstream in(codes);
  for (std::string code; in >> code;) good += code == "200" || code == "201" || code == "204";
  if (good != want) {
    std::fprintf(stderr, "%d of %d transfers succeeded\n", good, want);
    return 0;
  }
  return took;
}

// The file manager's upload action, one request a small file.
double doorsFmSmall(doorsSide& s, const fs::path& src, const fs::path& config, int round) {
  {
    std::ofstream cfg(config);
    for (int i = 0; i < kDoorsSmall; ++i) {
      if (i > 0) cfg << "next\n";
      cfg << "url = \"" << s.base << "/api/files/manager?q=upload\"\n"
          << "header = \"Cookie: " << s.cookie << "\"\n"
          << "form = \"path=Files://fm-" << round << "\"\n"
          << "form = \"file[]=@" << (src / ("f" + std::to_string(i) + ".bin")).string() << "\"\n"
          << "output = \"/dev/null\"\nwrite-out = \"%{http_code}\\n\"\n";
    }
  }
  ::sync();
  return doorsCurl(config, kDoorsSmall);
}

// WebDAV PUTs of new small files.
double doorsDavSmall(doorsSide& s, const fs::path& src, const fs::path& config, int round) {
  {
    std::ofstream cfg(config);
    for (int i = 0; i < kDoorsSmall; ++i) {
      if (i > 0) cfg << "next\n";
      cfg << "url = \"" << s.base << "/dav/Files/dav-" << round << "/f" << i << ".bin\"\n"
          << "upload-file = \"" << (src / ("f" + std::to_string(i) + ".bin")).string() << "\"\n"
          << "user = \"" << kDoorsEmail << ":" << kDoorsPassword << "\"\n"
          << "output = \"/dev/null\"\nwrite-out = \"%{http_code}\\n\"\n";
    }
  }
  ::sync();
  return doorsCurl(config, kDoorsSmall);
}

// The file manager's upload action with the large file.
double doorsFmBig(doorsSide& s, const fs::path& big, int round) {
  ::sync();
  auto t0 = std::chrono::steady_clock::now();
  std::string code = benchnet::Run("curl -s -o /dev/null -w '%{http_code}' -H 'Cookie: " + s.cookie +
                                   "' -F path=Files://fm-" + std::to_string(round) + " -F 'file[]=@" + big.string() +
                                   ";filename=big.bin' '" + s.base + "/api/files/manager?q=upload'");
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (code != "200") {
    std::fprintf(stderr, "%s: the large upload answered %s\n", s.name, code.c_str());
    return 0;
  }
  fs::remove(s.files / ("fm-" + std::to_string(round)) / "big.bin");
  return took;
}

}  // namespace

int main() {
  int rounds = 3;
  if (const char* r = std::getenv("TAVMO_BENCH_ROUNDS")) rounds = std::max(1, std::atoi(r));
  int64_t mib = 1024;
  if (const char* s = std::getenv("TAVMO_BENCH_UPLOAD_MIB")) mib = std::max<int64_t>(1, std::atoll(s));
  const char* before = std::getenv("TAVMO_BIN_BEFORE");
  if (before == nullptr || !fs::exists(before)) {
    std::printf("no executable from before the file layer (set TAVMO_BIN_BEFORE): doors comparison skipped\n");
    return 0;
  }
  if (!benchnet::Have("curl") || !fs::exists(bench::Executable())) {
    std::printf("curl or the executable (%s) missing: doors comparison skipped\n", bench::Executable().c_str());
    return 0;
  }
  bench::TempDir tmp("doors");
  fs::path src = tmp.path / "small", big = tmp.path / "big.bin";
  fs::create_directories(src);
  std::string body(4 << 10, 's');
  for (int i = 0; i < kDoorsSmall; ++i) {
    body[0] = static_cast<char>('a' + i % 26);
    std::ofstream(src / ("f" + std::to_string(i) + ".bin"), std::ios::binary) << body;
  }
  if (!bench::WriteBig(big, mib << 20)) {
    std::fprintf(stderr, "large file not written\n");
    return 1;
  }
  doorsSide sides[2];
  sides[0].name = "before";
  sides[1].name = "after";
  if (!doorsStart(sides[0], before, tmp.path / "before", rounds) ||
      !doorsStart(sides[1], bench::Executable(), tmp.path / "after", rounds)) {
    return 1;
  }

  struct measure {
    const char* what;
    std::function<double(doorsSide&, int)> run;
    std::vector<double> ratios;
  };
  std::vector<measure> measures = {
      {"file manager: 2,000 uploads of 4 KiB (one curl)",
       [&](doorsSide& s, int r) { return doorsFmSmall(s, src, tmp.path / (std::string(s.name) + "-fm.curl"), r); },
       {}},
      {"file manager: one upload of the large file",
       [&](doorsSide& s, int r) { return doorsFmBig(s, big, r); },
       {}},
      {"WebDAV: 2,000 PUTs of new files of 4 KiB (one curl)",
       [&](doorsSide& s, int r) { return doorsDavSmall(s, src, tmp.path / (std::string(s.name) + "-dav.curl"), r); },
       {}},
  };
  for (int r = 0; r < rounds; ++r) {
    for (auto& m : measures) {
      double took[2] = {0, 0};
      for (int k = 0; k < 2; ++k) {
        int side = (r + k) % 2;
        took[side] = m.run(sides[side], r);
      }
      if (took[0] <= 0 || took[1] <= 0) {
        std::fprintf(stderr, "%s failed in round %d\n", m.what, r + 1);
        return 1;
      }
      std::printf("%s, round %d: before %.2f s, after %.2f s, ratio after/before %.3f\n", m.what, r + 1, took[0],
                  took[1], took[1] / took[0]);
      std::fflush(stdout);
      m.ratios.push_back(took[1] / took[0]);
    }
  }
  std::printf("median time ratios after/before (goal <= 1.05 each), large file %lld MiB, load average %s",
              static_cast<long long>(mib), benchnet::Run("cut -d' ' -f1-3 /proc/loadavg").c_str());
  for (auto& m : measures) {
    std::printf("  %s: %.3f\n", m.what, bench::Median(m.ratios));
    bench::ResultLine(m.what, bench::Median(m.ratios), "<= 1.05", 1.05, true);
  }
  return 0;
}

// A folder of 10,000 files through the real executable's file manager,
// beside the same work by the shell on a copy of the folder, in one run:
//   1. q=index of the folder (the JSON answer read by curl) against ls -l;
//   2. q=rename of the folder against mv;
//   3. q=delete of the folder into the trash against rm -rf, and the
//      restore of it from the trash (no reference: its time is printed).
// Rounds alternate which side goes first (TAVMO_BENCH_ROUNDS, default 3);
// each prints both times and the ratio ours/reference, and the CPU seconds
// of both sides (the server's own, from /proc, and the shell command's),
// then the medians with their goals and the load average the run saw (a
// disk shared with other work slows rm -rf and mv more than a catalogue
// commit). Needs curl; the folder size is TAVMO_BENCH_FM_FILES.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "bench_net.h"
#include "big_file.h"
#include "bench_tavmo.h"
#include "best_time.h"
#include "result_line.h"

namespace {

namespace fs = std::filesystem;
using namespace tavmo;

constexpr const char* kFolderBenchPassword = "folder bench password 1";

double folderTimed(const std::function<bool()>& f) {
  auto t0 = std::chrono::steady_clock::now();
  bool ok = f();
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return ok ? s : -1;
}

std::string folderQuote(const std::string& s) { return "'" + s + "'"; }

// CPU seconds of a process so far (user and system), from /proc.
double processCpu(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i)
    if (i == 14 || i == 15) ticks += std::atof(field.c_str());
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// CPU seconds of the waited-for children of this process so far.
double childrenCpu() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

void fillFolder(const fs::path& dir, int n) {
  fs::create_directories(dir);
  for (int i = 0; i < n; ++i) std::ofstream(dir / ("file-" + std::to_string(i) + ".txt")) << i;
}

struct FolderServer {
  std::string base, cookie;
  // curl's answer body and status ("<body>\n<code>").
  std::pair<std::string, int> Call(const std::string& method, const std::string& path, const std::string& json) const {
    std::string cmd = "curl -s -X " + method + " -H 'Cookie: tavmo_session=" + cookie + "'";
    if (!json.empty()) cmd += " -H 'Content-Type: application/json' --data-binary " + folderQuote(json);
    cmd += " -w '\\n%{http_code}' " + folderQuote(base + path);
    std::string out = benchnet::Run(cmd);
    size_t nl = out.rfind('\n');
    if (nl == std::string::npos) return {out, 0};
    return {out.substr(0, nl), std::atoi(out.c_str() + nl + 1)};
  }
  // Entries of a listing (the "basename" keys in its answer).
  int Count(const std::string& where) const {
    auto [body, code] = Call("GET", "/api/files/manager?q=index&path=" + where, "");
    if (code != 200) return -1;
    int n = 0;
    for (size_t at = 0; (at = body.find("\"basename\":", at)) != std::string::npos; at += 11) n++;
    return n;
  }
};

struct Row {
  const char* what;
  std::vector<double> ratios;
  const char* goal;
};

}  // namespace

int main() {
  int rounds = bench::EnvInt("TAVMO_BENCH_ROUNDS", 3);
  int files = bench::EnvInt("TAVMO_BENCH_FM_FILES", 10000);
  if (!benchnet::Have("curl")) {
    std::printf("curl not available: folder comparison skipped\n");
    return 0;
  }
  fs::path bin = bench::Executable();
  if (!fs::exists(bin)) {
    std::printf("executable %s missing: folder comparison skipped\n", bin.c_str());
    return 0;
  }
  bench::TempDir tmp("fmfolder");
  fs::path data = tmp.path / "data", ours = tmp.path / "ours", ref = tmp.path / "ref";
  fs::create_directories(data);
  fillFolder(ours / "many", files);
  fs::create_directories(ref);

  bench::Tavmo t;
  std::vector<std::string> env = bench::LocalStorageEnv(ours);
  env.push_back("TAVMO_ADMIN_EMAIL=bench@folder.test");
  env.push_back(std::string("TAVMO_ADMIN_PASSWORD=") + kFolderBenchPassword);
  if (!t.Start(data, tmp.path / "tavmo.log", env)) {
    std::fprintf(stderr, "tavmo did not start; see %s\n", (tmp.path / "tavmo.log").c_str());
    return 1;
  }
  FolderServer s{"http://127.0.0.1:" + std::to_string(t.http), ""};
  std::string login = benchnet::Run("curl -s -H 'Content-Type: application/json' --data-binary '{\"email\":\"bench@folder.test\",\"password\":\"" +
                                    std::string(kFolderBenchPassword) + "\"}' " + s.base + "/api/auth/login");
  size_t at = login.find("\"token\":\"");
  if (at == std::string::npos) {
    std::fprintf(stderr, "sign-in failed: %s\n", login.c_str());
    return 1;
  }
  s.cookie = login.substr(at + 9, login.find('"', at + 9) - at - 9);
  auto [storages, code] = s.Call("GET", "/api/files/manager?q=index", "");
  // The default storage's name, as the listing of the storages names it.
  std::string name = "Files";
  if (size_t p = storages.find("\"storage\":\""); p != std::string::npos)
    name = storages.substr(p + 11, storages.find('"', p + 11) - p - 11);
  const std::string root = name + "://";
  // The catalogue learns the folder by its first listing.
  if (int n = s.Count(root + "many"); n != files) {
    std::fprintf(stderr, "the folder lists %d entries, not %d (%d)\n", n, files, code);
    return 1;
  }

  Row rows[] = {{"q=index of 10,000 files / ls -l", {}, "<= 1.5"},
                {"q=rename of a folder of 10,000 files / mv", {}, "<= 0.2 s"},
                {"q=delete of a folder of 10,000 files into the trash / rm -rf", {}, "<= 2"}};
  std::vector<double> renameSeconds, restoreSeconds, cpuOurs[3], cpuRef[3];
  const std::string loadStart = loadAverage();
  // The shell's work runs where the server runs.
  const std::string cpus = bench::ServerCpusPrefix();
  for (int r = 0; r < rounds; ++r) {
    fillFolder(ref / "many", files);
    benchnet::Run("sync");
    double o[3], f[3], co[3], cf[3], restore = -1;
    for (int side = 0; side < 2; ++side) {
      bool mine = ((r + side) % 2) == 0;
      if (mine) {
        // Best of three: reads are cheap to repeat.
        o[0] = 1e9;
        co[0] = 1e9;
        for (int g = 0; g < 3; ++g) {
          double c0 = processCpu(t.pid);
          o[0] = std::min(o[0], folderTimed([&] { return s.Call("GET", "/api/files/manager?q=index&path=" + root + "many", "").second == 200; }));
          co[0] = std::min(co[0], processCpu(t.pid) - c0);
        }
        double c1 = processCpu(t.pid);
        o[1] = folderTimed([&] {
          return s.Call("POST", "/api/files/manager?q=rename",
                        "{\"path\":\"" + root + "\",\"item\":\"" + root + "many\",\"name\":\"moved\"}").second == 200;
        });
        double c2 = processCpu(t.pid);
        o[2] = folderTimed([&] {
          return s.Call("POST", "/api/files/manager?q=delete",
                        "{\"path\":\"" + root + "\",\"items\":[{\"path\":\"" + root + "moved\"}]}").second == 200;
        });
        double c3 = processCpu(t.pid);
        co[1] = c2 - c1;
        co[2] = c3 - c2;
        // Back from the trash for the next round.
        auto [trash, tcode] = s.Call("GET", "/api/files/manager/trash", "");
        size_t idAt = trash.find("\"id\":");
        std::string id = idAt == std::string::npos ? "0" : trash.substr(idAt + 5, trash.find_first_of(",}", idAt) - idAt - 5);
        restore = folderTimed([&] { return s.Call("POST", "/api/files/manager/restore", "{\"node_id\":" + id + "}").second == 200; });
        s.Call("POST", "/api/files/manager?q=rename", "{\"path\":\"" + root + "\",\"item\":\"" + root + "moved\",\"name\":\"many\"}");
        int back = s.Count(root + "many");
        if (back != files) std::fprintf(stderr, "after the restore the folder lists %d entries, not %d\n", back, files);
      } else {
        std::string d = folderQuote((ref / "many").string()), m = folderQuote((ref / "moved").string());
        f[0] = 1e9;
        cf[0] = 1e9;
        for (int g = 0; g < 3; ++g) {
          double c0 = childrenCpu();
          f[0] = std::min(f[0], folderTimed([&] { return std::system((cpus + "ls -l " + d + " >/dev/null").c_str()) == 0; }));
          cf[0] = std::min(cf[0], childrenCpu() - c0);
        }
        double c1 = childrenCpu();
        f[1] = folderTimed([&] { return std::system((cpus + "mv " + d + " " + m).c_str()) == 0; });
        double c2 = childrenCpu();
        f[2] = folderTimed([&] { return std::system((cpus + "rm -rf " + m).c_str()) == 0; });
        double c3 = childrenCpu();
        cf[1] = c2 - c1;
        cf[2] = c3 - c2;
      }
    }
    std::printf("round %d: q=index %.3f s, ls -l %.3f s (%.2f); q=rename %.3f s, mv %.3f s; q=delete %.3f s, rm -rf %.3f s (%.2f); restore %.3f s\n",
                r + 1, o[0], f[0], o[0] / f[0], o[1], f[1], o[2], f[2], o[2] / f[2], restore);
    std::printf("  CPU seconds: q=index %.3f, ls -l %.3f; q=rename %.3f, mv %.3f; q=delete %.3f, rm -rf %.3f\n", co[0],
                cf[0], co[1], cf[1], co[2], cf[2]);
    std::fflush(stdout);
    for (int k = 0; k < 3; ++k) {
      cpuOurs[k].push_back(co[k]);
      cpuRef[k].push_back(cf[k]);
    }
    for (int k : {0, 2}) rows[k].ratios.push_back(o[k] > 0 && f[k] > 0 ? o[k] / f[k] : -1);
    rows[1].ratios.push_back(o[1]);
    restoreSeconds.push_back(restore);
  }
  std::printf("median of %d rounds (load average at the start %s, at the end %s):\n", rounds, loadStart.c_str(),
              loadAverage().c_str());
  std::printf("%-62s %8.2f  goal %s\n", rows[0].what, bench::Median(rows[0].ratios), rows[0].goal);
  std::printf("%-62s %8.3f s goal %s\n", rows[1].what, bench::Median(rows[1].ratios), rows[1].goal);
  std::printf("%-62s %8.2f  goal %s\n", rows[2].what, bench::Median(rows[2].ratios), rows[2].goal);
  bench::ResultLine("q=index of a folder of 10,000 files (time / ls -l)", bench::Median(rows[0].ratios), "<= 1.5",
                    1.5, true);
  bench::ResultLine("q=rename of a folder of 10,000 files (seconds)", bench::Median(rows[1].ratios), "<= 0.2 s",
                    0.2, true);
  bench::ResultLine("q=delete of a folder of 10,000 files into the trash (time / rm -rf)",
                    bench::Median(rows[2].ratios), "<= 2", 2, true);
  std::printf("restore of the folder from the trash: %.3f s\n", bench::Median(restoreSeconds));
  std::printf("median CPU seconds, ours / reference: q=index %.3f / %.3f, q=rename %.3f / %.3f, q=delete %.3f / %.3f\n",
              bench::Median(cpuOurs[0]), bench::Median(cpuRef[0]), bench::Median(cpuOurs[1]), bench::Median(cpuRef[1]),
              bench::Median(cpuOurs[2]), bench::Median(cpuRef[2]));
  return 0;
}

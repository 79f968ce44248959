// One large object PUT through the S3 door of the real executable, beside
// two references in the same run: s3rver (the npm test peer) taking the
// same PUT from the same awscli, for speed, and nginx taking the same file
// as one plain PUT (curl -T), for the CPU a server spends per GiB
// received. awscli sends one PUT (no parts) with its signed payload, so
// our side checks the body's digest as a real upload does. For each side
// the wall time and the CPU seconds of the serving processes (ours:
// tavmo; nginx: its workers; s3rver: its node process) are printed, then
// the medians: ours/s3rver as speed, and our CPU seconds per GiB beside
// nginx's (goal: at most 3 CPU-s per GiB).
//
// Size in MiB from TAVMO_BENCH_S3_MIB (default 1024), rounds from
// TAVMO_BENCH_ROUNDS (default 3), alternating which side goes first; every
// landed copy is removed before the next. The executable is TAVMO_BIN,
// else the one of this build folder. Needs Debian's awscli, curl, nginx
// and s3rver (npm ci in tests/s3peer; a missing reference skips its
// figure).
//
// bench-deps: tavmo_base

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_net.h"
#include "bench_nginx.h"
#include "bench_tavmo.h"
#include "best_time.h"
#include "big_file.h"
#include "result_line.h"

namespace {

namespace fs = std::filesystem;
using namespace tavmo;

constexpr const char* kS3BenchPassword = "s3 put bench password 1";

// The processes whose parent is pid (nginx's workers).
std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> out;
  DIR* d = opendir("/proc");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    pid_t p = std::atoi(e->d_name);
    if (p <= 0) continue;
    std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t close = stat.rfind(')');
    int ppid = 0;
    char state = 0;
    if (close != std::string::npos && std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 &&
        ppid == pid) {
      out.push_back(p);
    }
  }
  closedir(d);
  return out;
}

double treeCPU(pid_t pid) {
  double s = benchnet::CPUSeconds(pid);
  for (pid_t c : childrenOf(pid)) s += std::max(0.0, benchnet::CPUSeconds(c));
  return s;
}

// Wall seconds of a shell command and the CPU seconds the server tree of
// pid spent meanwhile; {0, 0} when the command failed.
std::pair<double, double> timedWithCPU(const std::string& cmd, pid_t pid) {
  ::sync();
  double before = treeCPU(pid);
  auto t0 = std::chrono::steady_clock::now();
  int rc = std::system(cmd.c_str());
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  double cpu = treeCPU(pid) - before;
  if (rc != 0) {
    std::fprintf(stderr, "failed (%d): %s\n", rc, cmd.c_str());
    return {0, 0};
  }
  return {wall, cpu};
}

// s3rver from tests/s3peer on a free loopback port, or none.
struct S3rverPeer {
  pid_t pid = -1;
  int port = 0;
  bool Start(const fs::path& dir, const std::string& bucket) {
    fs::path js = benchnet::SourceDir() / "tests" / "s3peer" / "node_modules" / "s3rver" / "bin" / "s3rver.js";
    if (!fs::exists(js) || !benchnet::Have("node")) return false;
    port = benchnet::FreePort();
    fs::create_directories(dir);
    std::string cpus = bench::ServerCpusPrefix();
    std::string cmd = cpus + "node --openssl-legacy-provider '" + js.string() + "' -d '" + dir.string() +
                      "' -a 127.0.0.1 -p " + std::to_string(port) + " -s --no-vhost-buckets --configure-bucket " +
                      bucket;
    pid = fork();
    if (pid == 0) {
      execl("/bin/sh", "sh", "-c", ("exec " + cmd).c_str(), nullptr);
      _exit(127);
    }
    for (int i = 0; i < 200; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (benchnet::Run("curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:" + std::to_string(port) + "/") !=
          "000")
        return true;
    }
    return false;
  }
  ~S3rverPeer() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

std::string awsFor(const fs::path& home, const std::string& key, const std::string& secret,
                   const std::string& endpoint, const std::string& args) {
  fs::path config = home / "config";
  std::ofstream(config) << "[default]\ns3 =\n  addressing_style = path\n  multipart_threshold = 64GB\n";
  return "env -i PATH=/usr/bin:/bin HOME='" + home.string() + "' AWS_CONFIG_FILE='" + config.string() +
         "' AWS_SHARED_CREDENTIALS_FILE=/dev/null AWS_ACCESS_KEY_ID='" + key + "' AWS_SECRET_ACCESS_KEY='" + secret +
         "' AWS_DEFAULT_REGION=us-east-1 AWS_EC2_METADATA_DISABLED=true /usr/bin/aws --endpoint-url " + endpoint +
         " " + args;
}

}  // namespace

int main() {
  const int rounds = std::max(1, bench::EnvInt("TAVMO_BENCH_ROUNDS", 3));
  const int64_t mib = std::max(1, bench::EnvInt("TAVMO_BENCH_S3_MIB", 1024));
  if (!benchnet::Have("curl") || ::access("/usr/bin/aws", X_OK) != 0) {
    std::printf("curl or awscli (/usr/bin/aws) not available: S3 PUT comparison skipped\n");
    return 0;
  }
  if (!fs::exists(bench::Executable())) {
    std::printf("no executable at %s (set TAVMO_BIN): S3 PUT comparison skipped\n", bench::Executable().c_str());
    return 0;
  }
  bench::TempDir tmp("s3-put");
  fs::path files = tmp.path / "files", home = tmp.path / "home", ngRoot = tmp.path / "nginx";
  for (const auto& d : {files / "up", home, ngRoot / "up", tmp.path / "data", tmp.path / "nginx-temp"})
    fs::create_directories(d);
  fs::permissions(tmp.path, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::path source = tmp.path / "source.bin";
  if (!bench::WriteBig(source, mib << 20)) return 1;

  bench::Tavmo ours;
  std::vector<std::string> env = bench::LocalStorageEnv(files);
  env.insert(env.end(), {"TAVMO_ADMIN_EMAIL=bench@s3.test", std::string("TAVMO_ADMIN_PASSWORD=") + kS3BenchPassword,
                         "TAVMO_SECRET_KEY=s3 put bench secret key 32 bytes!"});
  if (!ours.Start(tmp.path / "data", tmp.path / "tavmo.log", env)) {
    std::fprintf(stderr, "tavmo did not start; see %s\n", (tmp.path / "tavmo.log").c_str());
    return 1;
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(ours.http);
  std::string login = benchnet::Run("curl -s -H 'Content-Type: application/json' --data-binary "
                                    "'{\"email\":\"bench@s3.test\",\"password\":\"" +
                                    std::string(kS3BenchPassword) + "\"}' " + base + "/api/auth/login");
  auto lj = nlohmann::json::parse(login, nullptr, false);
  if (!lj.is_object() || !lj.contains("token")) {
    std::fprintf(stderr, "sign-in failed: %s\n", login.c_str());
    return 1;
  }
  std::string minted = benchnet::Run("curl -s -H 'Content-Type: application/json' -H 'Cookie: tavmo_session=" +
                                     lj["token"].get<std::string>() + "' --data-binary '{}' " + base +
                                     "/api/auth/s3-keys");
  auto mj = nlohmann::json::parse(minted, nullptr, false);
  if (!mj.is_object() || !mj.contains("secret")) {
    std::fprintf(stderr, "no access key minted: %s\n", minted.c_str());
    return 1;
  }
  const std::string keyID = mj["key"]["access_key_id"], secret = mj["secret"];
  const std::string src = source.string();
  // A new key each round: the one before was removed behind the server's
  // back, and a PUT onto its key would be a replacement.
  auto oursCmd = [&](int round) {
    return awsFor(home, keyID, secret, base + "/s3",
                  "s3 cp '" + src + "' s3://Files/up/big-" + std::to_string(round) + ".bin >/dev/null");
  };

  S3rverPeer s3rver;
  bool haveS3rver = s3rver.Start(tmp.path / "s3rver", "bench");
  if (!haveS3rver) std::printf("s3rver not available (npm ci in tests/s3peer): the speed reference is skipped\n");
  const std::string s3rverCmd =
      awsFor(home, "S3RVER", "S3RVER", "http://127.0.0.1:" + std::to_string(s3rver.port),
             "s3 cp '" + src + "' s3://bench/up/big.bin >/dev/null");

  benchnet::Nginx ng;
  auto ready = [](int port) {
    return benchnet::Run("curl -s -o /dev/null -w '%{http_code}' -T /dev/null http://127.0.0.1:" +
                         std::to_string(port) + "/probe") == "201";
  };
  bool haveNginx = benchnet::Have("nginx") &&
                   ng.Start(ngRoot, "    location / { dav_methods PUT; create_full_put_path on; }\n",
                            "  client_max_body_size 0;\n", tmp.path / "nginx-temp", ready);
  if (!haveNginx) std::printf("nginx did not start: the CPU reference is skipped\n");
  const std::string nginxCmd = "curl -s -f -o /dev/null -T '" + src + "' http://127.0.0.1:" + std::to_string(ng.port) +
                               "/up/big.bin";

  const double gib = static_cast<double>(mib) / 1024;
  std::vector<double> speed, cpuPerGiB, nginxPerGiB;
  std::printf("PUT of %lld MiB; load average %s", static_cast<long long>(mib),
              benchnet::Run("cut -d' ' -f1-3 /proc/loadavg").c_str());
  for (int r = 0; r < rounds; ++r) {
    std::pair<double, double> a{0, 0}, b{0, 0}, c{0, 0};
    auto runOurs = [&] { a = timedWithCPU(oursCmd(r), ours.pid); };
    auto runRefs = [&] {
      if (haveS3rver) b = timedWithCPU(s3rverCmd, s3rver.pid);
      if (haveNginx) c = timedWithCPU(nginxCmd, ng.pid);
    };
    if (r % 2 == 0) {
      runOurs();
      runRefs();
    } else {
      runRefs();
      runOurs();
    }
    std::error_code ec;
    const fs::path landedAt = files / "up" / ("big-" + std::to_string(r) + ".bin");
    bool landed = fs::file_size(landedAt, ec) == static_cast<uintmax_t>(mib << 20) && !ec;
    fs::remove(landedAt, ec);
    fs::remove(ngRoot / "up" / "big.bin", ec);
    fs::remove_all(tmp.path / "s3rver" / "bench" / "up", ec);
    if (a.first <= 0 || !landed) {
      std::fprintf(stderr, "our PUT failed (landed whole: %d); see %s\n", landed, (tmp.path / "tavmo.log").c_str());
      return 1;
    }
    cpuPerGiB.push_back(a.second / gib);
    std::printf("  round %d: ours %.0f MiB/s, %.2f CPU-s per GiB", r + 1, double(mib) / a.first, a.second / gib);
    if (b.first > 0) {
      speed.push_back(b.first / a.first);
      std::printf("; s3rver %.0f MiB/s (%.2f CPU-s per GiB), speed ratio %.2f", double(mib) / b.first,
                  b.second / gib, speed.back());
    }
    if (c.first > 0) {
      nginxPerGiB.push_back(c.second / gib);
      std::printf("; nginx PUT %.0f MiB/s, %.2f CPU-s per GiB", double(mib) / c.first, c.second / gib);
    }
    std::printf("\n");
    std::fflush(stdout);
  }
  std::printf("S3 PUT of %lld MiB: our CPU %.2f s per GiB (goal <= 3; nginx's PUT %.2f)", static_cast<long long>(mib),
              bench::Median(cpuPerGiB), bench::Median(nginxPerGiB));
  if (!speed.empty()) std::printf(", median speed ratio ours/s3rver %.2f", bench::Median(speed));
  std::printf("\n");
  bench::ResultLine("S3 PUT of 1 GiB (CPU seconds per GiB)", bench::Median(cpuPerGiB), "<= 3", 3, true);
  return 0;
}

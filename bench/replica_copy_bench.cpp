// The initial copy of a replicated storage against "rclone copy
// --transfers 4" of the same tree, in one run: local folder to local
// folder, and to a private OpenSSH sshd over SFTP (scripts/sshd-private.sh;
// rclone copies to the same server with the same key). The tree holds
// TAVMO_BENCH_REPLICA_SMALL files of 64 KiB (default 2000) and
// TAVMO_BENCH_REPLICA_BIG files of 256 MiB (default 4). Each round links the
// storage to a fresh target folder and times the copy from the server's
// start until the progress row says "done"; rounds alternate which side
// goes first; the best of TAVMO_BENCH_ROUNDS (default 3) is reported with
// the load average. The storage's own indexing has ended and virus scanning
// is off before the first round, so the rounds time the copy alone. Goal: at most 1.5x rclone for each. The executable is
// TAVMO_BIN, else the build tree's. Needs rclone and sqlite3; the SFTP leg
// is skipped with its reason when sshd cannot start.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench_net.h"
#include "bench_tavmo.h"
#include "big_file.h"

namespace {

namespace fs = std::filesystem;
using namespace tavmo;
using Clock = std::chrono::steady_clock;

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::string sqlite(const fs::path& db, const std::string& q) {
  std::string out = benchnet::Run("sqlite3 '" + db.string() + "' \"" + q + "\" 2>&1");
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Text as a JSON string's body (no quotes around it).
std::string jsonText(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\', out += c;
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

double loadAverage() {
  double load = 0;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = 0;
    std::fclose(f);
  }
  return load;
}

// One comparison: the best of rounds for our initial copy onto the target
// made by target (the round's name -> driver and configuration) and for
// rclone copying src to rcloneDest (the round's name -> remote). clean
// removes a round's copy. False when a side failed.
struct Leg {
  std::function<std::pair<std::string, std::string>(const std::string&)> target;
  std::function<std::string(const std::string&)> rcloneDest;
  std::string rcloneFlags;
  std::function<void(const std::string&)> clean;
};

bool race(bench::Tavmo& t, const fs::path& tmp, const fs::path& data, const std::vector<std::string>& env,
          const fs::path& src, int rounds, const Leg& leg, double& ours, double& theirs) {
  fs::path db = data / "instance.sqlite";
  ours = theirs = 1e9;
  for (int r = 0; r < rounds; ++r) {
    for (int side = 0; side < 2; ++side) {
      bool mine = ((r + side) % 2) == 0;
      std::string name = (mine ? "ours-" : "rclone-") + std::to_string(r);
      benchnet::Run("sync");
      if (!mine) {
        auto t0 = Clock::now();
        std::string out = benchnet::Run("rclone copy --config /dev/null --transfers 4 " + leg.rcloneFlags + " '" +
                                        src.string() + "' '" + leg.rcloneDest(name) + "' 2>&1; echo rc=$?");
        if (out.find("rc=0") == std::string::npos) {
          std::fprintf(stderr, "rclone: %s\n", out.c_str());
          return false;
        }
        theirs = std::min(theirs, since(t0));
      } else {
        auto [driver, config] = leg.target(name);
        fs::path script = tmp / "link.sql";
        std::ofstream(script) << "UPDATE replication_targets SET driver = '" << driver << "', config_json = '" << config
                              << "' WHERE id = 1; DELETE FROM replica_initial_copies; DELETE FROM replica_links;\n";
        benchnet::Run("sqlite3 '" + db.string() + "' < '" + script.string() + "'");
        auto t0 = Clock::now();
        if (!t.Start(data, tmp / "tavmo.log", env)) {
          std::fprintf(stderr, "tavmo did not start again\n");
          return false;
        }
        while (sqlite(db, "SELECT phase FROM replica_initial_copies") != "done") {
          if (since(t0) > 1800) {
            std::fprintf(stderr, "the initial copy did not finish: %s\n",
                         sqlite(db, "SELECT phase, last_error FROM replica_initial_copies").c_str());
            return false;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ours = std::min(ours, since(t0));
        t.Stop();
        std::string failed = sqlite(db, "SELECT failed_files FROM replica_initial_copies");
        if (failed != "0") {
          std::fprintf(stderr, "the initial copy failed %s files\n", failed.c_str());
          return false;
        }
      }
      leg.clean(name);
    }
  }
  return true;
}

}  // namespace

int main() {
  int rounds = 3;
  if (const char* r = std::getenv("TAVMO_BENCH_ROUNDS")) rounds = std::max(1, std::atoi(r));
  int small = 2000, big = 4;
  if (const char* s = std::getenv("TAVMO_BENCH_REPLICA_SMALL")) small = std::max(0, std::atoi(s));
  if (const char* s = std::getenv("TAVMO_BENCH_REPLICA_BIG")) big = std::max(0, std::atoi(s));
  for (const char* prog : {"rclone", "sqlite3", "curl"}) {
    if (!benchnet::Have(prog)) {
      std::printf("%s not available: initial copy bench skipped\n", prog);
      return 0;
    }
  }
  fs::path bin = bench::Executable();
  if (!fs::exists(bin)) {
    std::printf("executable %s missing: initial copy bench skipped\n", bin.c_str());
    return 0;
  }
  bench::TempDir tmp("replica-copy");
  // sshd's unprivileged user walks down to its root.
  fs::permissions(tmp.path, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::path data = tmp.path / "data", src = tmp.path / "src";
  fs::create_directories(data);
  std::string body(64 << 10, 'q');
  for (int i = 0; i < small; ++i) {
    fs::path p = src / ("d" + std::to_string(i % 40)) / ("f" + std::to_string(i) + ".bin");
    fs::create_directories(p.parent_path());
    body[0] = static_cast<char>('a' + i % 26);
    std::ofstream(p, std::ios::binary) << body;
  }
  for (int i = 0; i < big; ++i) {
    if (!bench::WriteBig(src / ("big" + std::to_string(i) + ".bin"), int64_t{256} << 20)) {
      std::fprintf(stderr, "large file not written\n");
      return 1;
    }
  }
  bench::Tavmo t;
  const std::vector<std::string> env = {"TAVMO_ADMIN_PASSWORD=replica copy bench 1"};
  std::vector<std::string> withStorage = env;
  for (const auto& e : bench::LocalStorageEnv(src)) withStorage.push_back(e);
  if (!t.Start(data, tmp.path / "tavmo.log", withStorage)) {
    std::fprintf(stderr, "tavmo did not start; see %s\n", (tmp.path / "tavmo.log").c_str());
    return 1;
  }
  t.Stop();
  fs::path db = data / "instance.sqlite";
  // The first start queued the new storage's indexing and virus scans; the
  // rounds time the copy, so the scans are off and the indexing is done
  // before the first round.
  sqlite(db, "INSERT OR REPLACE INTO settings (setting_key, value) VALUES ('antivirus.enabled', 'false'); "
             "DELETE FROM ops_queue WHERE type = 'antivirus_scan' AND status = 'pending';");
  if (!t.Start(data, tmp.path / "tavmo.log", env)) {
    std::fprintf(stderr, "tavmo did not start again; see %s\n", (tmp.path / "tavmo.log").c_str());
    return 1;
  }
  for (auto t0 = Clock::now();
       sqlite(db, "SELECT COUNT(*) FROM ops_queue WHERE status IN ('pending', 'running')") != "0" && since(t0) < 600;)
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  t.Stop();
  sqlite(db, "INSERT INTO replication_targets (name, driver, config_json, mode, enabled) VALUES ('t', 'local', '{}', "
             "'async', 1); UPDATE storages SET replica_target_id = 1 WHERE id = 1;");

  Leg local;
  local.target = [&](const std::string& name) {
    fs::create_directories(tmp.path / name);
    return std::pair<std::string, std::string>("local", "{\"path\":\"" + (tmp.path / name).string() + "\"}");
  };
  local.rcloneDest = [&](const std::string& name) {
    fs::create_directories(tmp.path / name);
    return (tmp.path / name).string();
  };
  local.clean = [&](const std::string& name) { fs::remove_all(tmp.path / name); };
  double ours = 0, theirs = 0;
  if (!race(t, tmp.path, data, env, src, rounds, local, ours, theirs)) return 1;
  std::printf("Initial copy, local to local, %d x 64 KiB + %d x 256 MiB, best of %d rounds (load %.1f):\n", small, big,
              rounds, loadAverage());
  std::printf("  initial copy (from the server's start) %.3f s, rclone copy --transfers 4 %.3f s: %.2fx (goal <= "
              "1.5x)\n",
              ours, theirs, ours / theirs);

  // The same tree onto a private sshd, each side into a folder of its own
  // below the server's root.
  fs::path sftpRoot = tmp.path / "sftp-root";
  fs::create_directories(sftpRoot);
  bench::PrivatePeer peer("sshd", tmp.path / "sshd", sftpRoot);
  if (!peer.Skip.empty()) {
    std::printf("sshd did not start (%s): initial copy over SFTP skipped\n", peer.Skip.c_str());
    return 0;
  }
  std::string port = peer.Read("port"), user = peer.Read("user");
  fs::path key = tmp.path / "sshd" / "client_key";
  std::string pem = benchnet::Run("cat '" + key.string() + "'");
  auto folder = [&](const std::string& name) {
    fs::path d = sftpRoot / name;
    fs::create_directories(d);
    benchnet::Run("chown '" + user + "' '" + d.string() + "' 2>/dev/null");
    return d;
  };
  Leg sftp;
  sftp.target = [&](const std::string& name) {
    fs::path d = folder(name);
    return std::pair<std::string, std::string>(
        "sftp", "{\"host\":\"127.0.0.1\",\"port\":" + port + ",\"user\":\"" + jsonText(user) +
                    "\",\"private_key\":\"" + jsonText(pem) + "\",\"root\":\"" + jsonText(d.string()) +
                    "\",\"known_hosts\":\"" + jsonText((tmp.path / "known_hosts").string()) + "\"}");
  };
  sftp.rcloneDest = [&](const std::string& name) {
    fs::path d = folder(name);
    return ":sftp,host=127.0.0.1,port=" + port + ",user=" + user + ",key_file=" + key.string() +
           ",shell_type=none:" + d.string();
  };
  sftp.rcloneFlags = "--sftp-disable-hashcheck";
  sftp.clean = [&](const std::string& name) { fs::remove_all(sftpRoot / name); };
  if (!race(t, tmp.path, data, env, src, rounds, sftp, ours, theirs)) return 1;
  std::printf("Initial copy, local to SFTP (private sshd), %d x 64 KiB + %d x 256 MiB, best of %d rounds (load %.1f):\n",
              small, big, rounds, loadAverage());
  std::printf("  initial copy (from the server's start) %.3f s, rclone copy --transfers 4 %.3f s: %.2fx (goal <= "
              "1.5x)\n",
              ours, theirs, ours / theirs);
  return 0;
}

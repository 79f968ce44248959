// Copies through the file operations API of the real executable beside
// `cp -r` of the same trees in the same run, all on one disk:
//   - a folder of 10,000 files of 4 KiB, within one storage and across two;
//   - one file of 4 GiB (TAVMO_BENCH_BIG_MIB sets another size), the same
//     two ways.
// Ours is POST /api/files/copy followed with GET /api/files/ops/{id} every
// 5 ms until the operation is "ok"; the time runs from the request to that
// answer. Every run starts from the same state (the previous copy removed,
// everything written back with sync) and the order flips every round
// (TAVMO_BENCH_ROUNDS, default 3; TAVMO_BENCH_ONLY picks the runs whose
// title holds its text). Each round is printed, then the best of
// each side with our speed as a share of cp's (goals: 0.5 for the small
// files, 0.9 for the large one). The executable is TAVMO_BIN, else the
// build's. The temporary folder is removed on every way out. Needs sqlite3.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "../tests/support/tavmo_proc.h"
#include "bench_net.h"
#include "best_time.h"
#include "big_file.h"

namespace {

namespace fs = std::filesystem;
constexpr const char* kOpsBenchPassword = "ops-api-bench-password-1";

int opsRounds() {
  const char* v = std::getenv("TAVMO_BENCH_ROUNDS");
  return v ? std::max(1, std::atoi(v)) : 3;
}

std::string opsQuote(const std::string& s) { return "'" + s + "'"; }

// The text value of key in a flat JSON answer ("" when missing).
std::string opsField(const std::string& body, const std::string& key) {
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

class opsClient {
 public:
  opsClient(int port, std::string cookie) : port_(port), cookie_(std::move(cookie)) {}
  // Copies source into target and waits for the operation to end; false
  // when it did not reach "ok".
  bool Copy(const std::string& source, const std::string& target) {
    auto a = tavmo::testproc::Send(port_, "POST", "/api/files/copy",
                                   cookie_ + "Content-Type: application/json\r\n",
                                   "{\"source\":[\"" + source + "\"],\"target\":\"" + target + "\"}");
    if (a.status != 202) {
      std::fprintf(stderr, "copy answered %d %s\n", a.status, a.body.c_str());
      return false;
    }
    std::string op = a.body.substr(a.body.find("\"op\""));
    std::string id = opsField(op, "id");
    for (;;) {
      auto s = tavmo::testproc::Send(port_, "GET", "/api/files/ops/" + id, cookie_);
      std::string st = opsField(s.body, "status");
      if (st == "ok") return true;
      if (st != "pending" && st != "running") {
        std::fprintf(stderr, "copy ended %s\n", s.body.c_str());
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  int port_;
  std::string cookie_;
};

// Best times of ours and of cp -r for one copy; settle removes the
// landed copies before each run.
std::pair<double, double> opsRace(const char* what, const std::function<bool()>& ours,
                                  const std::function<bool()>& ref, const std::function<void()>& settle) {
  auto once = [&](const std::function<bool()>& f) {
    settle();
    ::sync();
    return tavmo::bench::BestSeconds(1, [&] {
      if (!f()) std::fprintf(stderr, "bench: %s failed\n", what);
    });
  };
  double o = 1e100, c = 1e100;
  for (int r = 0, rounds = opsRounds(); r < rounds; ++r) {
    double a, b;
    if (r % 2 == 0) {
      a = once(ours);
      b = once(ref);
    } else {
      b = once(ref);
      a = once(ours);
    }
    o = std::min(o, a);
    c = std::min(c, b);
    std::fprintf(stderr, "%s round %d: ours %.3f s, cp %.3f s\n", what, r + 1, a, b);
  }
  settle();
  return {o, c};
}

}  // namespace

int main() {
  std::string bin;
  if (const char* v = std::getenv("TAVMO_BIN")) bin = v;
  if (bin.empty()) bin = (fs::read_symlink("/proc/self/exe").parent_path() / "../src/cmd/tavmo/tavmo").lexically_normal();
  tavmo::bench::TempDir tmp("ops-api");
  if (tmp.path.empty()) return 1;
  fs::path a = tmp.path / "a", b = tmp.path / "b", data = tmp.path / "data", cpDest = tmp.path / "cp";
  for (const auto& d : {a / "small", b, data, cpDest, a / "in"}) fs::create_directories(d);
  const std::string body(4096, 'x');
  for (int i = 0; i < 10000; ++i) std::ofstream(a / "small" / ("f" + std::to_string(i) + ".txt")) << body;
  int64_t mib = 4096;
  if (const char* v = std::getenv("TAVMO_BENCH_BIG_MIB")) mib = std::max<int64_t>(1, std::atoll(v));
  if (!tavmo::bench::WriteBig(a / "big.bin", mib << 20)) {
    std::fprintf(stderr, "bench: cannot write the big file\n");
    return 1;
  }

  tavmo::testproc::Options o;
  o.env = {"TAVMO_ADMIN_EMAIL=owner@ops.test", std::string("TAVMO_ADMIN_PASSWORD=") + kOpsBenchPassword,
           "TAVMO_LOG_LEVEL=error"};
  o.name = "ops-api-bench";
  o.data_dir = data;
  {
    tavmo::testproc::Process first(bin, o);
    if (!first.WaitReady()) {
      std::fprintf(stderr, "tavmo did not start:\n%s\n", first.Log().c_str());
      return 1;
    }
  }
  std::ofstream(tmp.path / "storages.sql")
      << "INSERT INTO storages (name, driver, mount_path, config_json) VALUES ('a', 'local', '/a', '{\"path\":\""
      << a.string() << "\"}'), ('b', 'local', '/b', '{\"path\":\"" << b.string() << "\"}');\n";
  benchnet::Run("sqlite3 " + opsQuote((data / "instance.sqlite").string()) + " < " +
                opsQuote((tmp.path / "storages.sql").string()));
  tavmo::testproc::Process t(bin, o);
  if (!t.WaitReady()) {
    std::fprintf(stderr, "tavmo did not start again:\n%s\n", t.Log().c_str());
    return 1;
  }
  auto login = tavmo::testproc::Send(t.port(), "POST", "/api/auth/login", "Content-Type: application/json\r\n",
                                     std::string("{\"email\":\"owner@ops.test\",\"password\":\"") +
                                         kOpsBenchPassword + "\"}");
  std::string token = opsField(login.body, "token");
  if (token.empty()) {
    std::fprintf(stderr, "sign-in answered %d %s\n", login.status, login.body.c_str());
    return 1;
  }
  opsClient ops(t.port(), "Cookie: tavmo_session=" + token + "\r\n");
  auto cp = [&](const fs::path& from, const fs::path& to) {
    return [from, to] { return benchnet::Run("cp -r " + opsQuote(from.string()) + " " + opsQuote(to.string()) +
                                             " && echo ok") == "ok\n"; };
  };
  auto settle = [&] {
    for (const auto& p : {a / "in" / "small", a / "in" / "big.bin", b / "small", b / "big.bin", cpDest / "small",
                          cpDest / "big.bin"}) {
      fs::remove_all(p);
    }
  };

  struct run {
    const char* what;
    std::string source, target;
    fs::path from;
    double goal;
  } runs[] = {
      {"10,000 files of 4 KiB within a storage", "a://small", "a://in", a / "small", 0.5},
      {"10,000 files of 4 KiB across storages", "a://small", "b://", a / "small", 0.5},
      {"one large file within a storage", "a://big.bin", "a://in", a / "big.bin", 0.9},
      {"one large file across storages", "a://big.bin", "b://", a / "big.bin", 0.9},
  };
  const char* only = std::getenv("TAVMO_BENCH_ONLY");  // runs whose title holds this text
  for (const auto& r : runs) {
    if (only != nullptr && std::string(r.what).find(only) == std::string::npos) continue;
    auto [ours, ref] = opsRace(
        r.what, [&] { return ops.Copy(r.source, r.target); }, cp(r.from, cpDest / r.from.filename()), settle);
    std::printf("%s: ours %.3f s, cp -r %.3f s, ours at %.2f of cp's speed (goal %.1f)\n", r.what, ours, ref,
                ref / ours, r.goal);
  }
  return 0;
}

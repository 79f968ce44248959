// Realtime sockets of the real executable against a plain broadcast server
// on Debian's node-ws (bench/realtime_reference.js), side by side in one
// run, with the same client: 1,000 sockets dialled with lib/ws, each
// subscribed to Files://bench and read by a thread of its own.
//   - Memory: the server's resident set before and after the 1,000 idle
//     sockets, per socket (goal: at most 2x the reference).
//   - Latency: with 500 of them still open, uploads 1.6 s apart (longer
//     than the longest coalescing window, so none holds a change back: a
//     form upload to our server, a PUT that the reference writes to a
//     file); from the moment the upload is sent to the moment the last of
//     the 500 sockets has its "change", p99 (goal: at most 1.5x the
//     reference and under 100 ms).
// Both sides wait until the presence messages of sockets coming and going
// have all arrived before they measure.
// Our sockets belong to 20 accounts (at most 64 sockets per account).
// Needs node with node-ws (scripts/deps.sh); TAVMO_BENCH_UPLOADS sets the
// uploads per server (default 100). The executable is TAVMO_BIN, else
// build/src/cmd/tavmo/tavmo.
//
// bench-deps: tavmo_base tavmo_lib_ws

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "../tests/support/tavmo_proc.h"
#include "admin_session.h"
#include "bench_tavmo.h"
#include "big_file.h"
#include "lib/ws/ws.h"
#include "result_line.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tavmo::testproc::Send;

constexpr int kIdle = 1000;
constexpr int kListeners = 500;
constexpr int kAccounts = 20;
constexpr const char* kPassword = "realtime-bench-password-1";

// The upload whose "change" the readers wait for, and what they saw of it.
struct rsRound {
  std::atomic<int64_t> heard{0};  // when any socket last had a message
  std::atomic<int> want{-1};
  std::atomic<int> got{0};
  std::atomic<int64_t> last{0};
};

int64_t rsNow() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// One client socket and the thread that reads it.
struct rsSocket {
  std::unique_ptr<tavmo::ws::Conn> conn;
  std::thread reader;
  std::atomic<bool> heard{false};

  void start(rsRound& round) {
    reader = std::thread([this, &round] {
      for (;;) {
        auto m = conn->Read(tavmo::base::Background());
        if (!m) return;
        heard = true;
        round.heard = rsNow();
        if (m->data.find("\"change\"") == std::string::npos) continue;
        auto j = nlohmann::json::parse(m->data, nullptr, false);
        if (!j.is_object() || !j.contains("name") || !j["name"].is_string()) continue;
        std::string name = j["name"];
        int want = round.want.load();
        if (want < 0 || name != "u" + std::to_string(want) + ".txt") continue;
        int64_t now = rsNow();
        int64_t prev = round.last.load();
        while (prev < now && !round.last.compare_exchange_weak(prev, now)) {
        }
        round.got++;
      }
    });
  }
  void stop() {
    if (conn) (void)conn->Close(tavmo::ws::kCloseNormal, "");
    if (reader.joinable()) reader.join();
  }
  ~rsSocket() { stop(); }
};

// Waits until no socket has had a message for a second (the presence
// messages of sockets joining and leaving have all been delivered), at
// most 60 s.
void rsQuiet(const rsRound& round) {
  auto end = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < end && rsNow() - round.heard.load() < 1'000'000'000)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// The q-quantile of v (0 for none).
double rsPercentile(std::vector<double> v, double q) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(static_cast<double>(v.size()) * q))];
}

// The resident set of process pid, in bytes.
int64_t rsResident(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atoll(line.c_str() + 6) * 1024;
  return 0;
}

// The threads of process pid.
int rsThreads(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  return 0;
}

// The process listening on port (the executable may serve from a child).
pid_t rsListener(int port) {
  std::string out = benchnet::Run("ss -Hltnp 'sport = :" + std::to_string(port) + "' 2>/dev/null");
  auto at = out.find("pid=");
  return at == std::string::npos ? 0 : std::atoi(out.c_str() + at + 4);
}

struct rsSide {
  const char* name = "";
  int port = 0;
  // The socket address and headers of socket i.
  std::function<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>(int)> dial;
  // Sends upload k; true on success.
  std::function<bool(int)> upload;
};

struct rsFigures {
  double bytesPerSocket = 0;
  int threadsAdded = 0;      // the server's threads with the idle sockets, less before
  double residentAfter = 0;  // resident set once every socket closed / before they opened
  double p50ms = 0, p99ms = 0;
  int missed = 0;
  bool ok = false;
};

// The sockets' upkeep: dial n, subscribe each, wait until the server has
// had time to answer them all.
bool rsOpen(const rsSide& side, rsRound& round, std::vector<std::unique_ptr<rsSocket>>& out, int from, int n) {
  for (int i = from; i < from + n; ++i) {
    auto [url, headers] = side.dial(i);
    tavmo::ws::Options o;
    o.headers = headers;
    auto c = tavmo::ws::Dial(tavmo::base::Background(), url, o);
    if (!c) {
      std::fprintf(stderr, "%s: socket %d not opened: %s\n", side.name, i, c.error().message().c_str());
      return false;
    }
    auto s = std::make_unique<rsSocket>();
    s->conn = std::move(*c);
    if (!s->conn->Write(tavmo::base::Background(), tavmo::ws::MessageType::kText,
                        R"({"type":"subscribe","path":"Files://bench"})")) {
      return false;
    }
    s->start(round);
    out.push_back(std::move(s));
  }
  return true;
}

rsFigures rsMeasure(const rsSide& side, pid_t server, int uploads) {
  rsFigures f;
  rsRound round;
  std::vector<std::unique_ptr<rsSocket>> socks;
  // A few sockets first, so what the first socket makes once (threads,
  // rooms, caches) is not counted per socket.
  if (!rsOpen(side, round, socks, 0, 20)) return f;
  std::this_thread::sleep_for(std::chrono::seconds(1));
  for (auto& s : socks) s->stop();
  socks.clear();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  int64_t before = rsResident(server);
  int threadsBefore = rsThreads(server);
  if (!rsOpen(side, round, socks, 0, kIdle)) return f;
  rsQuiet(round);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  int64_t after = rsResident(server);
  f.threadsAdded = rsThreads(server) - threadsBefore;
  f.bytesPerSocket = static_cast<double>(after - before) / kIdle;
  std::printf("%-10s RSS %.1f MiB -> %.1f MiB with %d sockets: %.1f KiB per socket; threads %d -> %d\n", side.name,
              static_cast<double>(before) / (1 << 20), static_cast<double>(after) / (1 << 20), kIdle,
              f.bytesPerSocket / 1024, threadsBefore, threadsBefore + f.threadsAdded);

  while (static_cast<int>(socks.size()) > kListeners) {
    socks.back()->stop();
    socks.pop_back();
  }
  rsQuiet(round);
  std::vector<double> took, answered, beyond;
  // Upload 0 warms up and shows every listener is in the room.
  for (int k = 0; k <= uploads; ++k) {
    round.got = 0;
    round.last = 0;
    round.want = k;
    int64_t t0 = rsNow();
    if (!side.upload(k)) {
      std::fprintf(stderr, "%s: upload %d failed\n", side.name, k);
      return f;
    }
    const int64_t t1 = rsNow();
    if (k > 0) answered.push_back(static_cast<double>(t1 - t0) / 1e6);
    auto end = Clock::now() + std::chrono::seconds(k == 0 ? 10 : 2);
    while (round.got.load() < kListeners && Clock::now() < end) std::this_thread::sleep_for(std::chrono::microseconds(200));
    if (round.got.load() < kListeners) {
      if (k == 0) {
        std::fprintf(stderr, "%s: only %d of %d sockets heard the first upload\n", side.name, round.got.load(),
                     kListeners);
        return f;
      }
      f.missed++;
      took.push_back(2000);
    } else if (k > 0) {
      took.push_back(static_cast<double>(round.last.load() - t0) / 1e6);
      beyond.push_back(static_cast<double>(std::max<int64_t>(0, round.last.load() - t1)) / 1e6);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1600));
  }
  round.want = -1;
  for (auto& s : socks) s->stop();
  socks.clear();
  rsQuiet(round);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  int64_t closed = rsResident(server);
  f.residentAfter = before > 0 ? static_cast<double>(closed) / static_cast<double>(before) : 0;
  std::printf("%-10s RSS once every socket closed %.1f MiB (%.2f of before they opened); threads %d\n", side.name,
              static_cast<double>(closed) / (1 << 20), f.residentAfter, rsThreads(server));
  f.p50ms = rsPercentile(took, 0.5);
  f.p99ms = rsPercentile(took, 0.99);
  std::printf("%-10s upload to the last of %d sockets: p50 %.2f ms, p99 %.2f ms over %d uploads (%d missed)\n",
              side.name, kListeners, f.p50ms, f.p99ms, uploads, f.missed);
  // The upload's own answer, and how long after it the last socket had its
  // change: a slow write told apart from a slow fan-out.
  std::printf("%-10s the upload's own answer: p50 %.2f ms, p99 %.2f ms; the last change after the answer: p50 %.2f ms, "
              "p99 %.2f ms\n",
              side.name, rsPercentile(answered, 0.5), rsPercentile(answered, 0.99), rsPercentile(beyond, 0.5),
              rsPercentile(beyond, 0.99));
  std::fflush(stdout);
  f.ok = true;
  return f;
}

std::string rsForm(const std::string& name) {
  return "--rsB\r\nContent-Disposition: form-data; name=\"path\"\r\n\r\nFiles://bench\r\n--rsB\r\n"
         "Content-Disposition: form-data; name=\"file[]\"; filename=\"" +
         name + "\"\r\n\r\nbody of " + name + "\r\n--rsB--\r\n";
}

// The reference server, stopped when it goes.
struct rsReference {
  pid_t pid = -1;
  int port = 0;
  bool Start(const fs::path& script, const fs::path& dir, const fs::path& log) {
    port = benchnet::FreePort();
    pid = fork();
    if (pid == 0) {
      if (FILE* f = std::fopen(log.c_str(), "w")) {
        dup2(fileno(f), 1);
        dup2(fileno(f), 2);
      }
      setenv("NODE_PATH", "/usr/share/nodejs:/usr/lib/nodejs", 1);
      std::string cpus = tavmo::bench::ServerCpusPrefix();
      std::string p = std::to_string(port);
      if (!cpus.empty()) {
        std::string list = cpus.substr(11, cpus.size() - 12);
        execlp("taskset", "taskset", "-c", list.c_str(), "node", script.c_str(), p.c_str(), dir.c_str(), nullptr);
      }
      execlp("node", "node", script.c_str(), p.c_str(), dir.c_str(), nullptr);
      _exit(127);
    }
    for (int i = 0; i < 200; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::ifstream in(log);
      std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (s.find("ready") != std::string::npos) return true;
      if (waitpid(pid, nullptr, WNOHANG) == pid) {
        pid = -1;
        return false;
      }
    }
    return false;
  }
  ~rsReference() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

}  // namespace

int main() {
  int uploads = 100;
  if (const char* u = std::getenv("TAVMO_BENCH_UPLOADS")) uploads = std::max(10, std::atoi(u));
  fs::path script = benchnet::SourceDir() / "bench/realtime_reference.js";
  if (!benchnet::Have("node") ||
      benchnet::Run("NODE_PATH=/usr/share/nodejs:/usr/lib/nodejs node -e \"require('ws')\" 2>&1 && echo ok")
              .find("ok") == std::string::npos) {
    std::printf("node with node-ws not available (scripts/deps.sh installs node-ws): realtime comparison skipped\n");
    return 0;
  }
  // Both servers and this client hold well over a thousand descriptors.
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < 8192) {
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 8192);
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  tavmo::bench::TempDir tmp("realtime");
  fs::path files = tmp.path / "files", data = tmp.path / "data", refDir = tmp.path / "reference";
  fs::create_directories(files / "bench");
  fs::create_directories(data);
  fs::create_directories(refDir);

  // Ours: the administrator, 20 accounts, a session of each.
  tavmo::bench::Tavmo t;
  std::vector<std::string> env = tavmo::bench::LocalStorageEnv(files);
  env.push_back("TAVMO_ADMIN_EMAIL=bench@realtime.test");
  env.push_back(std::string("TAVMO_ADMIN_PASSWORD=") + kPassword);
  if (!t.Start(data, tmp.path / "tavmo.log", env)) {
    std::fprintf(stderr, "tavmo did not start; see %s\n", (tmp.path / "tavmo.log").c_str());
    return 1;
  }
  std::string admin = benchsession::AdminCookie(t.http, "bench@realtime.test", kPassword);
  if (admin.empty()) {
    std::fprintf(stderr, "the administrator could not sign in\n");
    return 1;
  }
  std::vector<std::string> cookies;
  for (int a = 0; a < kAccounts; ++a) {
    std::string email = "user" + std::to_string(a) + "@realtime.test";
    auto made = Send(t.http, "POST", "/api/admin/users", admin + "Content-Type: application/json\r\n",
                     nlohmann::json{{"email", email}, {"password", kPassword}}.dump());
    if (made.status != 200 && made.status != 201) {
      std::fprintf(stderr, "account %s not made: %d %s\n", email.c_str(), made.status, made.body.c_str());
      return 1;
    }
    std::string c = benchsession::AdminCookie(t.http, email, kPassword);
    if (c.empty()) {
      std::fprintf(stderr, "%s could not sign in\n", email.c_str());
      return 1;
    }
    // "Cookie: name=value\r\n" -> "name=value"
    cookies.push_back(c.substr(8, c.size() - 10));
  }
  pid_t ourPid = rsListener(t.http);
  if (ourPid <= 0) ourPid = t.pid;

  rsSide ours;
  ours.name = "ours";
  ours.port = t.http;
  ours.dial = [&](int i) {
    return std::make_pair("ws://127.0.0.1:" + std::to_string(t.http) + "/api/ws",
                          std::vector<std::pair<std::string, std::string>>{{"Cookie", cookies[i % kAccounts]}});
  };
  ours.upload = [&](int k) {
    auto sent = Clock::now();
    auto a = Send(t.http, "POST", "/api/files/manager?q=upload",
                  admin + "Content-Type: multipart/form-data; boundary=rsB\r\n", rsForm("u" + std::to_string(k) + ".txt"));
    if (a.status != 200)
      std::fprintf(stderr, "upload answered %d after %.1f s: %s\nthe server's log ends with:\n%s\n", a.status,
                   std::chrono::duration<double>(Clock::now() - sent).count(), a.body.c_str(), benchnet::Run("tail -n 20 '" + (tmp.path / "tavmo.log").string() + "'").c_str());
    return a.status == 200;
  };
  rsFigures our = rsMeasure(ours, ourPid, uploads);
  t.Stop();

  rsReference ref;
  if (!ref.Start(script, refDir, tmp.path / "reference.log")) {
    std::fprintf(stderr, "the reference did not start; see %s\n", (tmp.path / "reference.log").c_str());
    return 1;
  }
  rsSide theirs;
  theirs.name = "reference";
  theirs.port = ref.port;
  theirs.dial = [&](int) {
    return std::make_pair("ws://127.0.0.1:" + std::to_string(ref.port) + "/api/ws",
                          std::vector<std::pair<std::string, std::string>>{});
  };
  theirs.upload = [&](int k) {
    return Send(ref.port, "PUT", "/u" + std::to_string(k) + ".txt", "", "body of u" + std::to_string(k) + ".txt")
               .status == 201;
  };
  rsFigures their = rsMeasure(theirs, ref.pid, uploads);
  if (!our.ok || !their.ok) return 1;

  double memRatio = their.bytesPerSocket > 0 ? our.bytesPerSocket / their.bytesPerSocket : 0;
  tavmo::bench::ResultLine("Realtime socket RSS per idle socket at 1000 (ours / node-ws)", memRatio, "<= 2.0", 2.0,
                           true);
  // A count, not a ratio: none added is met too.
  std::printf("RESULT|Realtime server threads added by 1000 idle sockets (count)|%d|<= 8|%s\n", our.threadsAdded,
              std::abs(our.threadsAdded) <= 8 ? "met" : "not met");
  tavmo::bench::ResultLine("Realtime server RSS once the sockets closed (ours, after / before)", our.residentAfter,
                           "<= 1.25", 1.25, true);
  double latRatio = their.p99ms > 0 ? our.p99ms / their.p99ms : 0;
  tavmo::bench::ResultLine("Realtime upload to the last of 500 sockets, p99 (ours / node-ws)", latRatio, "<= 1.5",
                           1.5, true);
  std::printf("p99 ours %.2f ms (goal: under 100 ms): %s\n", our.p99ms, our.p99ms < 100 ? "met" : "not met");
  return 0;
}

// The real executable as the protocol benchmarks run it: `tavmo serve` in a
// child process with an environment of its own (nothing of the caller's;
// virus scanning, thumbnails and notifications off unless
// TAVMO_BENCH_EXTRAS=on),
// HTTP on a free loopback port, its log in a file, ready once /healthz
// answers and the caller's own probe (a protocol port's greeting) passes;
// a private peer started and stopped through its scripts/*-private.sh.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench_net.h"

namespace tavmo::bench {

// The CPUs servers run on (TAVMO_BENCH_SERVER_CPUS, e.g. "0-3", set by
// bench/run-all), as a taskset prefix of a shell command; "" when unset.
inline std::string ServerCpusPrefix() {
  const char* c = std::getenv("TAVMO_BENCH_SERVER_CPUS");
  if (c == nullptr || *c == '\0') return "";
  for (const char* p = c; *p; ++p)
    if (!((*p >= '0' && *p <= '9') || *p == '-' || *p == ',')) return "";
  return std::string("taskset -c ") + c + " ";
}

// TAVMO_BIN, else this build folder's executable.
inline std::filesystem::path Executable() {
  if (const char* b = std::getenv("TAVMO_BIN")) return b;
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "src/cmd/tavmo/tavmo";
}

// The test tool that installs apps on a stopped server's data folder:
// TAVMO_APPTOOL, else the build's tests/apptool beside this bench.
inline std::filesystem::path AppTool() {
  if (const char* t = std::getenv("TAVMO_APPTOOL")) return t;
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "tests/apptool";
}

// The environment that serves root (a folder) as the default local storage
// ("Files").
inline std::vector<std::string> LocalStorageEnv(const std::filesystem::path& root) {
  return {"TAVMO_DEFAULT_STORAGE_DRIVER=local", "TAVMO_DEFAULT_STORAGE_CONFIG={\"path\":\"" + root.string() + "\"}"};
}

struct Tavmo {
  pid_t pid = -1;
  int http = 0;
  // The executable served (none: Executable()).
  std::filesystem::path Bin;

  // Serves with data in data (also HOME), env added to the fixed part;
  // true once /healthz answers 200 and ready (when given) holds.
  bool Start(const std::filesystem::path& data, const std::filesystem::path& log, const std::vector<std::string>& env,
             const std::function<bool()>& ready = {}) {
    Stop();
    http = benchnet::FreePort();
    std::vector<std::string> all = {"HOME=" + data.string(), "TAVMO_DATA_DIR=" + data.string(),
                                    "TAVMO_LISTEN=127.0.0.1:" + std::to_string(http), "TAVMO_LOG_LEVEL=warn",
                                    "PATH=/usr/bin:/bin"};
    all.insert(all.end(), env.begin(), env.end());
    // The references neither scan, draw nor notify: without
    // TAVMO_BENCH_EXTRAS=on written files are not handed to the virus
    // scanner, drawn as thumbnails or told to their owners either, so the
    // figures are the write path's own (an env entry of the caller's comes
    // first and wins).
    if (const char* extras = std::getenv("TAVMO_BENCH_EXTRAS"); extras == nullptr || std::string(extras) != "on") {
      all.push_back("TAVMO_CLAMAV=0");
      all.push_back("TAVMO_THUMBS_ENABLED=0");
      all.push_back("TAVMO_NOTIFY_ENABLED=0");
    }
    std::string bin = (Bin.empty() ? Executable() : Bin).string();
    pid = fork();
    if (pid == 0) {
      std::vector<char*> envp;
      for (auto& e : all) envp.push_back(e.data());
      envp.push_back(nullptr);
      if (FILE* f = std::fopen(log.c_str(), "w")) {
        dup2(fileno(f), 1);
        dup2(fileno(f), 2);
      }
      std::string cpus = ServerCpusPrefix();
      if (!cpus.empty()) {
        // taskset -c LIST tavmo serve, with the environment above.
        std::string list = cpus.substr(11, cpus.size() - 12);
        execle("/usr/bin/taskset", "taskset", "-c", list.c_str(), bin.c_str(), "serve", nullptr, envp.data());
      }
      execle(bin.c_str(), "tavmo", "serve", nullptr, envp.data());
      _exit(127);
    }
    for (int i = 0; i < 600; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (benchnet::Run("curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:" + std::to_string(http) +
                        "/healthz") == "200" &&
          (!ready || ready())) {
        return true;
      }
    }
    return false;
  }
  void Stop() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
  ~Tavmo() { Stop(); }
};

// A peer of scripts/NAME-private.sh serving root, its files in dir; Skip
// holds the script's reason when it did not start. Stopped when it goes.
struct PrivatePeer {
  std::filesystem::path script, dir;
  std::string Skip;

  PrivatePeer(const std::string& name, std::filesystem::path d, const std::filesystem::path& root)
      : script(benchnet::SourceDir() / "scripts" / (name + "-private.sh")), dir(std::move(d)) {
    if (!std::filesystem::exists(script)) {
      Skip = "no " + script.string();
      return;
    }
    benchnet::Run(ServerCpusPrefix() + "bash '" + script.string() + "' start '" + dir.string() + "' '" + root.string() +
                  "' 2>&1");
    if (std::filesystem::exists(dir / "skip")) Skip = Read("skip");
  }
  ~PrivatePeer() {
    if (!std::filesystem::exists(script)) return;
    benchnet::Run("bash '" + script.string() + "' stop '" + dir.string() + "' 2>&1");
  }
  PrivatePeer(const PrivatePeer&) = delete;
  PrivatePeer& operator=(const PrivatePeer&) = delete;

  // A file the script wrote, without its trailing new line.
  std::string Read(const std::string& file) const {
    std::string s = benchnet::Run("cat '" + (dir / file).string() + "' 2>/dev/null");
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }
};

}  // namespace tavmo::bench

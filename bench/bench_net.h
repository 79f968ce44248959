// Helpers of the benchmarks that drive servers over loopback: running a
// command for its output, finding a program and a free port.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace benchnet {

// The standard output of a shell command.
inline std::string Run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

inline bool Have(const std::string& prog) {
  return system(("command -v " + prog + " >/dev/null 2>&1").c_str()) == 0;
}

// Requests per second of wrk -t2 -c8 -d10s on a loopback path with one
// header line ("Cookie: ..."), or 0 (wrk's output said) when it measured
// nothing or some answers were not 2xx.
inline double WrkRate(int port, const std::string& path, const std::string& header) {
  std::string out = Run("wrk -t2 -c8 -d10s -H '" + header + "' http://127.0.0.1:" + std::to_string(port) + path +
                        " 2>&1");
  const std::string key = "Requests/sec:";
  size_t at = out.find(key);
  if (at == std::string::npos || out.find("Non-2xx") != std::string::npos) {
    std::fprintf(stderr, "wrk said: %s\n", out.c_str());
    return 0;
  }
  return std::atof(out.c_str() + at + key.size());
}

// A loopback port that was free a moment ago.
inline int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  close(fd);
  return port;
}

// The source tree: TAVMO_SOURCE_DIR, else the build tree's cache (benches
// run from build/bench).
inline std::filesystem::path SourceDir() {
  if (const char* s = std::getenv("TAVMO_SOURCE_DIR")) return s;
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  std::ifstream cache(self.parent_path().parent_path() / "CMakeCache.txt");
  for (std::string line; std::getline(cache, line);) {
    if (line.rfind("CMAKE_HOME_DIRECTORY:INTERNAL=", 0) == 0) return line.substr(line.find('=') + 1);
  }
  return {};
}

// The clock ticks of fields first to last (numbered as in proc(5): utime
// is 14, stime 15, cutime 16, cstime 17) of /proc/<pid>/stat, in seconds,
// or -1.
inline double StatSeconds(pid_t pid, int first, int last) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  // Fields after the name: state is the 3rd.
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  unsigned long long ticks = 0;
  for (int i = 3; i <= last && rest >> field; ++i) {
    if (i >= first) ticks += std::stoull(field);
  }
  return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// User and system CPU seconds process pid has used, from /proc, or -1.
inline double CPUSeconds(pid_t pid) { return StatSeconds(pid, 14, 15); }

// CPUSeconds with those of the children pid has waited for.
inline double CPUSecondsWithReaped(pid_t pid) { return StatSeconds(pid, 14, 17); }

}  // namespace benchnet

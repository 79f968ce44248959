#include "base/cpus.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tavmo::base {

namespace {

int AffinityCpus() {
  // Masks of machines with more CPUs than cpu_set_t holds take a bigger set.
  for (int size = CPU_SETSIZE; size <= (1 << 16); size *= 2) {
    cpu_set_t* set = CPU_ALLOC(size);
    if (set == nullptr) break;
    size_t bytes = CPU_ALLOC_SIZE(size);
    CPU_ZERO_S(bytes, set);
    if (sched_getaffinity(0, bytes, set) == 0) {
      int n = CPU_COUNT_S(bytes, set);
      CPU_FREE(set);
      return n;
    }
    CPU_FREE(set);
    if (errno != EINVAL) break;
  }
  return static_cast<int>(std::thread::hardware_concurrency());
}

std::string ReadSmall(const std::filesystem::path& p) {
  std::ifstream in(p);
  if (!in) return {};
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The cgroup v2 path of this process ("0::/a/b"), empty when there is none.
std::optional<std::string> UnifiedCgroup(const std::filesystem::path& proc_cgroup) {
  std::istringstream lines(ReadSmall(proc_cgroup));
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("0::")) return line.substr(3);
  }
  return std::nullopt;
}

}  // namespace

std::optional<int> CpusOfQuota(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  size_t sp = text.find(' ');
  std::string_view quota = text.substr(0, sp);
  if (quota.empty() || quota == "max") return std::nullopt;
  long long q = 0, period = 100000;
  auto [qe, qerr] = std::from_chars(quota.data(), quota.data() + quota.size(), q);
  if (qerr != std::errc() || qe != quota.data() + quota.size() || q <= 0) return std::nullopt;
  if (sp != std::string_view::npos) {
    std::string_view ps = text.substr(sp + 1);
    auto [pe, perr] = std::from_chars(ps.data(), ps.data() + ps.size(), period);
    if (perr != std::errc() || pe != ps.data() + ps.size() || period <= 0) return std::nullopt;
  }
  long long cpus = (q + period - 1) / period;
  return static_cast<int>(std::clamp<long long>(cpus, 1, 1 << 20));
}

int UsableCpusAt(const std::filesystem::path& cgroup_root, const std::filesystem::path& proc_cgroup) {
  int n = AffinityCpus();
  if (auto rel = UnifiedCgroup(proc_cgroup)) {
    // A quota anywhere up the tree bounds this group too.
    std::filesystem::path p = std::filesystem::path(*rel).relative_path();
    while (true) {
      if (auto q = CpusOfQuota(ReadSmall(cgroup_root / p / "cpu.max"))) n = std::min(n, *q);
      if (p.empty()) break;
      p = p.parent_path();
    }
  }
  return std::max(n, 1);
}

int UsableCpus() { return UsableCpusAt("/sys/fs/cgroup", "/proc/self/cgroup"); }

}  // namespace tavmo::base

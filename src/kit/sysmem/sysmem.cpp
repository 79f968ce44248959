#include "kit/sysmem/sysmem.h"

#include <malloc.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

namespace tavmo::sysmem {

namespace {

std::string readSmallFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  if (!in) return {};
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A decimal figure of a cgroup file ("max" and anything else: none).
std::optional<uint64_t> cgroupFigure(const std::filesystem::path& p) {
  std::string text = readSmallFile(p);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// The group paths of proc/self/cgroup: the unified (v2) one and the one of
// the v1 memory controller.
struct groupPaths {
  std::optional<std::string> unified;
  std::optional<std::string> memory;
};

groupPaths readGroupPaths(const std::filesystem::path& root) {
  groupPaths out;
  std::istringstream lines(readSmallFile(root / "proc/self/cgroup"));
  std::string line;
  while (std::getline(lines, line)) {
    size_t a = line.find(':');
    size_t b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    std::string_view controllers = std::string_view(line).substr(a + 1, b - a - 1);
    std::string path = line.substr(b + 1);
    if (line.compare(0, a, "0") == 0 && controllers.empty()) {
      out.unified = path;
      continue;
    }
    size_t at = 0;
    while (at <= controllers.size()) {
      size_t comma = controllers.find(',', at);
      std::string_view c = controllers.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at);
      if (c == "memory") out.memory = path;
      if (comma == std::string_view::npos) break;
      at = comma + 1;
    }
  }
  return out;
}

// The folders of a group from the hierarchy's mount down to the group
// itself; the mount alone when the group's folder is not visible (a
// container that sees only its own group at the mount).
std::vector<std::filesystem::path> groupFolders(const std::filesystem::path& mount, const std::string& group) {
  std::vector<std::filesystem::path> out{mount};
  std::filesystem::path at = mount;
  std::error_code ec;
  for (const auto& part : std::filesystem::path(group).relative_path()) {
    at /= part;
    if (!std::filesystem::is_directory(at, ec)) return {mount};
    out.push_back(at);
  }
  return out;
}

std::optional<uint64_t> smallestFigure(const std::vector<std::filesystem::path>& folders, const char* file) {
  std::optional<uint64_t> least;
  for (const auto& f : folders) {
    if (auto v = cgroupFigure(f / file); v && *v > 0 && (!least || *v < *least)) least = v;
  }
  return least;
}

}  // namespace

std::optional<Allocation> CgroupLimit(const std::filesystem::path& root, uint64_t host) {
  groupPaths paths = readGroupPaths(root);
  auto below = [host](uint64_t v) { return host == 0 || v < host; };
  if (paths.unified) {
    // The unified hierarchy sits at sys/fs/cgroup, or beside the v1 ones at
    // sys/fs/cgroup/unified on a hybrid machine.
    for (const char* mount : {"sys/fs/cgroup", "sys/fs/cgroup/unified"}) {
      auto v = smallestFigure(groupFolders(root / mount, *paths.unified), "memory.max");
      if (v && below(*v)) return Allocation{*v, kSourceCgroupV2};
    }
  }
  if (paths.memory) {
    auto v = smallestFigure(groupFolders(root / "sys/fs/cgroup/memory", *paths.memory), "memory.limit_in_bytes");
    if (v && below(*v)) return Allocation{*v, kSourceCgroupV1};
  }
  return std::nullopt;
}

Allocation Allocated() {
  uint64_t host = 0;
  struct sysinfo si;
  if (::sysinfo(&si) == 0) host = static_cast<uint64_t>(si.totalram) * (si.mem_unit ? si.mem_unit : 1);
  if (auto limit = CgroupLimit("/", host)) return *limit;
  if (host > 0) return {host, kSourceHost};
  return {0, "unknown"};
}

uint64_t InUse() {
  std::FILE* f = std::fopen("/proc/self/statm", "re");
  if (f == nullptr) return 0;
  unsigned long long size = 0, resident = 0;
  int n = std::fscanf(f, "%llu %llu", &size, &resident);
  std::fclose(f);
  long page = ::sysconf(_SC_PAGESIZE);
  if (n != 2 || page <= 0) return 0;
  return static_cast<uint64_t>(resident) * static_cast<uint64_t>(page);
}

std::optional<int> ArenaCap(int cpus, const char* arena_max_env, const char* tunables_env) {
  if (arena_max_env != nullptr && *arena_max_env != '\0') return std::nullopt;
  if (tunables_env != nullptr && std::string_view(tunables_env).find("glibc.malloc.arena_max=") != std::string_view::npos)
    return std::nullopt;
  return std::max(2, 2 * std::max(1, cpus));
}

int CapArenas(int cpus) {
#if defined(__GLIBC__) && defined(M_ARENA_MAX)
  auto cap = ArenaCap(cpus, std::getenv("MALLOC_ARENA_MAX"), std::getenv("GLIBC_TUNABLES"));
  if (cap && ::mallopt(M_ARENA_MAX, *cap) == 1) return *cap;
#else
  (void)cpus;
#endif
  return 0;
}

}  // namespace tavmo::sysmem

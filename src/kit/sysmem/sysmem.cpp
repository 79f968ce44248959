#include "kit/sysmem/sysmem.h"

#include <sys/sysinfo.h>
#include <unistd.h>

#include <cstdio>

namespace tavmo::sysmem {

Allocation Allocated() {
  struct sysinfo si;
  if (::sysinfo(&si) == 0) {
    uint64_t bytes = static_cast<uint64_t>(si.totalram) * (si.mem_unit ? si.mem_unit : 1);
    if (bytes > 0) return {bytes, "host memory"};
  }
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

}  // namespace tavmo::sysmem

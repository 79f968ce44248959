// The machine's memory and the memory this process holds. Never fails:
// unknown figures read as 0. Thread-safe.
//
// The memory the server has is the smaller of the machine's and the limit
// of the control group the process runs in (a container's limit): cgroup
// v2 "memory.max" of the group and its parents, else cgroup v1
// "memory.limit_in_bytes".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tavmo::sysmem {

inline constexpr const char* kSourceHost = "host memory";
inline constexpr const char* kSourceCgroupV2 = "cgroup v2 memory.max";
inline constexpr const char* kSourceCgroupV1 = "cgroup v1 memory.limit_in_bytes";

struct Allocation {
  uint64_t Bytes = 0;
  std::string Source;  // one of the kSource labels, or "unknown" with 0 bytes
};

// The memory the server has: its control group's limit when that is below
// the machine's memory, else the machine's.
Allocation Allocated();
// The resident memory of this process in bytes (0 when unreadable).
uint64_t InUse();

// The control group's limit as read from the files under root ("/" for
// this machine: proc/self/cgroup and sys/fs/cgroup), when one is set and
// lies below host bytes (0: any limit counts).
std::optional<Allocation> CgroupLimit(const std::filesystem::path& root, uint64_t host);

// The malloc arenas a process that may run on cpus CPUs keeps: two per
// CPU (at least two), so a thread nearly always finds one free, rather
// than the C library's eight per core of the machine, which let every
// thread waiting on a client (a stalled upload's) make an arena whose
// freed memory stays resident after the thread ends. nullopt when the
// environment sets the limit itself: MALLOC_ARENA_MAX (arena_max_env), or
// glibc.malloc.arena_max in GLIBC_TUNABLES (tunables_env); either may be
// null.
std::optional<int> ArenaCap(int cpus, const char* arena_max_env, const char* tunables_env);
// Applies ArenaCap with this process's environment (before the threads
// that serve start); the limit set, 0 when the environment's stands or
// the C library has no such limit.
int CapArenas(int cpus);

}  // namespace tavmo::sysmem

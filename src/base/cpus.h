// The number of CPUs this process may run on: the affinity mask
// (taskset, cpusets) lowered by a cgroup v2 CPU quota, never below 1.
// Pools sized by the machine use this, not the CPUs the machine has.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace tavmo::base {

// The CPUs the calling thread may run on, lowered by the cpu.max quota
// of this process's cgroup and its parents; at least 1.
int UsableCpus();

// The same, with the cgroup file system mounted at cgroup_root and the
// process's cgroup file (the "0::/path" line) read from proc_cgroup.
int UsableCpusAt(const std::filesystem::path& cgroup_root, const std::filesystem::path& proc_cgroup);

// The CPUs one cpu.max file allows: its quota over its period, rounded
// up; nullopt for "max" (no quota) or a text that is not one.
std::optional<int> CpusOfQuota(std::string_view cpu_max);

}  // namespace tavmo::base

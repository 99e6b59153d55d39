// The processors this process may run on, as opposed to those the machine has: a server in
// a container, or started under a CPU set, that sized its threads by the machine would
// start far more of them than it can run, and they would then queue for the few cores it
// has. The count is the CPUs of the process's affinity mask, capped by the cgroup CPU quota
// where one is set (cgroup v2 `cpu.max`, or v1 `cpu.cfs_quota_us` over `cpu.cfs_period_us`,
// on the process's own group and every group above it).
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

namespace orrvik_core::processors {

/// The processors this process may run on: the CPUs in the calling thread's affinity mask
/// (which every thread it starts inherits), capped by the CPU quota of its cgroup when one
/// is set; at least 1.
std::size_t available();

/// The CPUs in the calling thread's affinity mask; none when the system cannot tell.
std::optional<std::size_t> affinity_count();

/// The cores a quota of `quota` microseconds per `period` microseconds grants, rounded up
/// (a quota of 1.5 cores lets 2 threads run at once); none when the texts set no quota
/// ("max" in cgroup v2, "-1" in v1) or do not parse. Surrounding white space is allowed.
std::optional<std::size_t> quota_cores(std::string_view quota, std::string_view period);

/// `quota_cores` over a cgroup v2 `cpu.max` text: "<quota> <period>", or "max <period>"
/// for no quota.
std::optional<std::size_t> cpu_max_cores(std::string_view cpu_max);

/// The tightest CPU quota, in cores, on the cgroup that the `/proc/self/cgroup` text
/// `self_cgroup` names and every group above it, read under the cgroup mount `root`
/// (v2: `root/<path>/cpu.max`; v1: `root/cpu/<path>/cpu.cfs_quota_us` and
/// `cpu.cfs_period_us`); none when no group there sets one.
std::optional<std::size_t> cgroup_quota_cores(const std::filesystem::path& root,
                                              std::string_view self_cgroup);

}  // namespace orrvik_core::processors

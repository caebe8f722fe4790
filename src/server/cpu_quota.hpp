#pragma once
// The processors a control-group CPU quota leaves the process. A container limited to one or
// two CPUs still shows every processor in the affinity mask; threads beyond its quota only
// wait for their share.
#include <cstddef>
#include <optional>
#include <string>

namespace corv {

// Whole processors the quota allows (quota over period, rounded up, at least 1), the lowest
// one along the process's control group and its ancestors; none when no quota applies or it
// cannot be read. Reads cgroup v2 "cpu.max" and v1 "cpu.cfs_quota_us"/"cpu.cfs_period_us",
// finding the hierarchies through /proc/self/cgroup and /proc/self/mountinfo. `root` is put
// in front of every path read: empty for the running system, a fixture folder in tests.
std::optional<size_t> cgroup_cpu_limit(const std::string& root = "");

}  // namespace corv

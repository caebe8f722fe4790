// The CPU quota of the process's control group, read from fixture /proc and cgroup files,
// and the decode worker count it bounds.
#include <gtest/gtest.h>
#include <sched.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/cpu_quota.hpp"
#include "server/payload.hpp"
#include "support/temp_dir.hpp"

namespace corv {
namespace {

// In a mountinfo line the fourth field is the part of the file system that is mounted and the
// fifth is where. With "/" mounted at /sys/fs/cgroup, the group /app.slice/corv is found at
// /sys/fs/cgroup/app.slice/corv.
constexpr const char* kV2Mount = "30 1 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw\n";
// Version 1 mounts controllers separately, so the line has to be chosen by the cpu option; the
// memory line is there to be passed over.
constexpr const char* kV1Mount =
    "31 25 0:27 / /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n"
    "32 25 0:28 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n";
constexpr const char* kOtherMounts =
    "22 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw\n"
    "23 22 0:5 / /proc rw - proc proc rw\n";

// One fixture and the limit it must give. Paths in files have no leading slash because they are
// placed under the fixture root, and an unset limit means that no quota applies.
struct QuotaCase {
  const char* name;
  std::string cgroup;     // /proc/self/cgroup
  std::string mountinfo;  // /proc/self/mountinfo
  std::vector<std::pair<std::string, std::string>> files;  // cgroup files under the fixture
  std::optional<size_t> limit;
};

// The limit is quota divided by period, rounded up: 150000/100000 gives 2, and 20000/100000 gives
// 1. Ancestors count too, and the lowest wins: 4, 7, 3 and 6 CPUs along /a/b/c give 3. "max", -1,
// unreadable numbers and a zero period set no limit. Some rows hold decoys, such as quota files
// under the memory controller that would give 1 instead of 3, or files for a group outside the
// mounted part.
std::vector<QuotaCase> quota_cases() {
  std::string v2 = std::string(kOtherMounts) + kV2Mount;
  std::string v1 = std::string(kOtherMounts) + kV1Mount;
  return {
      {"v2 quota of one and a half CPUs", "0::/app.slice/corv\n", v2,
       {{"sys/fs/cgroup/app.slice/corv/cpu.max", "150000 100000\n"}}, 2},
      {"v2 without a quota", "0::/app.slice/corv\n", v2,
       {{"sys/fs/cgroup/app.slice/corv/cpu.max", "max 100000\n"},
        {"sys/fs/cgroup/app.slice/cpu.max", "max 100000\n"}},
       std::nullopt},
      {"v2 quota on an ancestor only", "0::/app.slice/corv\n", v2,
       {{"sys/fs/cgroup/app.slice/corv/cpu.max", "max 100000\n"},
        {"sys/fs/cgroup/app.slice/cpu.max", "100000 100000\n"}},
       1},
      {"v2 the lowest along the path", "0::/a/b/c\n", v2,
       {{"sys/fs/cgroup/a/b/c/cpu.max", "400000 100000\n"},
        {"sys/fs/cgroup/a/b/cpu.max", "700000 100000\n"},
        {"sys/fs/cgroup/a/cpu.max", "300000 100000\n"},
        {"sys/fs/cgroup/cpu.max", "600000 100000\n"}},
       3},
      {"v2 less than one CPU is still one worker", "0::/corv\n", v2,
       {{"sys/fs/cgroup/corv/cpu.max", "20000 100000"}}, 1},
      {"v2 container whose mount shows its own cgroup", "0::/docker/abc\n",
       std::string(kOtherMounts) + "30 1 0:26 /docker/abc /sys/fs/cgroup ro - cgroup2 cgroup2 rw\n",
       {{"sys/fs/cgroup/cpu.max", "300000 100000\n"}}, 3},
      {"v2 cgroup outside the mount's root", "0::/elsewhere\n",
       std::string(kOtherMounts) + "30 1 0:26 /docker/abc /sys/fs/cgroup ro - cgroup2 cgroup2 rw\n",
       {{"sys/fs/cgroup/cpu.max", "100000 100000\n"},
        {"sys/fs/cgroup/elsewhere/cpu.max", "100000 100000\n"}},
       std::nullopt},
      {"v2 mount point with an escaped blank", "0::/corv\n",
       std::string(kOtherMounts) + "30 1 0:26 / /cg\\040root rw - cgroup2 cgroup2 rw\n",
       {{"cg root/corv/cpu.max", "250000 100000\n"}}, 3},
      {"v2 unreadable values", "0::/corv\n", v2,
       {{"sys/fs/cgroup/corv/cpu.max", "lots 100000\n"},
        {"sys/fs/cgroup/cpu.max", "100000 0\n"}},
       std::nullopt},
      {"v1 cpu controller", "5:cpu,cpuacct:/user/corv\n3:memory:/user/corv\n0::/\n", v1,
       {{"sys/fs/cgroup/cpu,cpuacct/user/corv/cpu.cfs_quota_us", "250000\n"},
        {"sys/fs/cgroup/cpu,cpuacct/user/corv/cpu.cfs_period_us", "100000\n"},
        {"sys/fs/cgroup/memory/user/corv/cpu.cfs_quota_us", "1000\n"},
        {"sys/fs/cgroup/memory/user/corv/cpu.cfs_period_us", "100000\n"}},
       3},
      {"v1 without a quota", "5:cpu,cpuacct:/user\n", v1,
       {{"sys/fs/cgroup/cpu,cpuacct/user/cpu.cfs_quota_us", "-1\n"},
        {"sys/fs/cgroup/cpu,cpuacct/user/cpu.cfs_period_us", "100000\n"}},
       std::nullopt},
      {"hybrid: the lower of both", "5:cpu,cpuacct:/corv\n0::/corv\n",
       std::string(kOtherMounts) + kV1Mount + "40 25 0:29 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n",
       {{"sys/fs/cgroup/cpu,cpuacct/corv/cpu.cfs_quota_us", "400000\n"},
        {"sys/fs/cgroup/cpu,cpuacct/corv/cpu.cfs_period_us", "100000\n"},
        {"sys/fs/cgroup/unified/corv/cpu.max", "200000 100000\n"}},
       2},
      {"no cgroup file system mounted", "0::/corv\n", kOtherMounts,
       {{"sys/fs/cgroup/corv/cpu.max", "100000 100000\n"}}, std::nullopt},
  };
}

// Writes the case's files under a fresh fixture root.
void write_fixture(const testing::TempDir& root, const QuotaCase& c) {
  root.mkdir("proc/self");
  root.write("proc/self/cgroup", c.cgroup);
  root.write("proc/self/mountinfo", c.mountinfo);
  for (const auto& [rel, content] : c.files) {
    // Each listed path must contain a slash; without one, substr would return the whole name and a
    // folder would take the file's place.
    auto slash = rel.rfind('/');
    root.mkdir(rel.substr(0, slash));
    root.write(rel, content);
  }
}

TEST(CgroupCpuLimit, ReadsTheQuotaOfTheProcesssGroup) {
  for (const auto& c : quota_cases()) {
    SCOPED_TRACE(c.name);
    // A new root for each case keeps one case's quota files from being found by the next.
    testing::TempDir root;
    write_fixture(root, c);
    EXPECT_EQ(cgroup_cpu_limit(root.path()), c.limit);
  }
  // A root without any /proc files means no limit, not a failure.
  testing::TempDir empty;
  EXPECT_EQ(cgroup_cpu_limit(empty.path()), std::nullopt);
}

// The number of CPUs this process may run on, which can be lower than the machine has. 0 means
// that the mask could not be read, and the caller's assertion stops on it.
size_t affinity_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  return static_cast<size_t>(CPU_COUNT(&set));
}

TEST(DecodeWorkerCount, HonoursTheQuotaBesideTheAffinityMask) {
  size_t cpus = affinity_count();
  ASSERT_GT(cpus, 0u);
  // Expected counts are computed from the affinity mask so that they hold on any machine. The
  // result is the lowest of the mask, 8 and the rounded quota: 150000/100000 allows 2, so four
  // CPUs give 2 and a single CPU gives 1. The quota of 32 CPUs in the last row leaves the cap of 8
  // in force.
  struct Case {
    const char* cpu_max;  // none: no cgroup files at all
    size_t expected;
  } cases[] = {
      {nullptr, std::min<size_t>(cpus, 8)},
      {"max 100000\n", std::min<size_t>(cpus, 8)},
      {"100000 100000\n", 1},
      {"150000 100000\n", std::min<size_t>(cpus, 2)},
      {"3200000 100000\n", std::min<size_t>(cpus, 8)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cpu_max ? c.cpu_max : "no cgroup");
    testing::TempDir root;
    // Without a cpu_max the root stays empty. Otherwise only the group, mount table and files
    // matter, since write_fixture reads neither the name nor the limit.
    if (c.cpu_max)
      write_fixture(root, QuotaCase{"", "0::/corv\n", kV2Mount,
                                    {{"sys/fs/cgroup/corv/cpu.max", c.cpu_max}}, std::nullopt});
    EXPECT_EQ(decode_worker_count(root.path()), c.expected);
  }
}

}  // namespace
}  // namespace corv

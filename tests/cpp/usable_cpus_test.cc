#include "core/usable_cpus.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <map>
#include <string>

#include "core/locks.h"
#include "forked_child.h"

namespace vexl {
namespace {

const char* const kV2Mount =
    "30 24 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 "
    "rw,nsdelegate\n";
const char* const kV1CpuMount =
    "35 30 0:31 / /sys/fs/cgroup/cpu,cpuacct rw,nosuid,nodev,noexec,relatime shared:10 - cgroup "
    "cgroup rw,cpu,cpuacct\n";
const char* const kRootMount = "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n";

struct Case {
  const char* name;
  unsigned affinity;
  std::string self_cgroup;
  std::string mountinfo;
  std::map<std::string, std::string> files;
  unsigned expected;
};

TEST(UsableCpus, CountsTheMaskCappedByEveryQuotaAbove) {
  const std::string v2_self = "0::/a/b\n";
  const std::string v1_self = "5:cpu,cpuacct:/docker/c1\n4:memory:/docker/c1\n0::/\n";
  const std::string v1_dir = "/sys/fs/cgroup/cpu,cpuacct/docker/c1";
  const Case cases[] = {
      {"nothing but the mask", 8, "", "", {}, 8},
      {"an empty mask still runs somewhere", 0, "", "", {}, 1},
      {"v2 without a quota", 8, v2_self, kV2Mount, {{"/sys/fs/cgroup/a/b/cpu.max", "max 100000\n"}},
       8},
      {"v2 quota of 1.5 CPUs rounds up", 8, v2_self, kV2Mount,
       {{"/sys/fs/cgroup/a/b/cpu.max", "150000 100000\n"}}, 2},
      {"v2 quota of half a CPU", 8, v2_self, kV2Mount,
       {{"/sys/fs/cgroup/a/b/cpu.max", "50000 100000\n"}}, 1},
      {"v2 quota on a parent caps the child", 8, v2_self, kV2Mount,
       {{"/sys/fs/cgroup/a/cpu.max", "200000 100000\n"},
        {"/sys/fs/cgroup/a/b/cpu.max", "max 100000\n"}},
       2},
      {"the smallest quota on the way up wins", 8, v2_self, kV2Mount,
       {{"/sys/fs/cgroup/cpu.max", "300000 100000\n"},
        {"/sys/fs/cgroup/a/cpu.max", "700000 100000\n"},
        {"/sys/fs/cgroup/a/b/cpu.max", "400000 100000\n"}},
       3},
      {"a mask narrower than the quota", 2, v2_self, kV2Mount,
       {{"/sys/fs/cgroup/a/b/cpu.max", "400000 100000\n"}}, 2},
      {"mount of a subtree: path below its root, nothing above the mount read", 8,
       "0::/kubepods/pod1/c1\n",
       "40 30 0:26 /kubepods/pod1 /sys/fs/cgroup ro,relatime - cgroup2 cgroup2 rw\n",
       {{"/sys/fs/cgroup/c1/cpu.max", "300000 100000\n"}, {"/sys/fs/cpu.max", "100000 100000\n"}},
       3},
      {"a cgroup outside the mount's root is not read", 8, "0::/other\n",
       "40 30 0:26 /kubepods /sys/fs/cgroup ro - cgroup2 cgroup2 rw\n",
       {{"/sys/fs/cgroup/cpu.max", "100000 100000\n"},
        {"/sys/fs/cgroup/other/cpu.max", "100000 100000\n"}},
       8},
      {"a root that only prefixes the path's name", 8, "0::/kubepodsx\n",
       "40 30 0:26 /kubepods /sys/fs/cgroup ro - cgroup2 cgroup2 rw\n",
       {{"/sys/fs/cgroup/cpu.max", "100000 100000\n"},
        {"/sys/fs/cgroupx/cpu.max", "100000 100000\n"}},
       8},
      {"a cgroup outside the namespace (..) is not read", 8, "0::/../../x\n", kV2Mount,
       {{"/sys/fs/cgroup/../../x/cpu.max", "100000 100000\n"},
        {"/sys/fs/cgroup/cpu.max", "100000 100000\n"}},
       8},
      {"v2 files that do not parse set no limit", 8, v2_self, kV2Mount,
       {{"/sys/fs/cgroup/a/b/cpu.max", "100000\n"},
        {"/sys/fs/cgroup/a/cpu.max", "abc 100000\n"},
        {"/sys/fs/cgroup/cpu.max", "0 100000\n"}},
       8},
      {"v2 period of zero", 8, v2_self, kV2Mount,
       {{"/sys/fs/cgroup/a/b/cpu.max", "100000 0\n"}}, 8},
      {"v2 quota without a v2 line in /proc/self/cgroup", 8, "5:cpu:/x\n", kV2Mount,
       {{"/sys/fs/cgroup/x/cpu.max", "100000 100000\n"}}, 8},
      {"v1 quota", 8, v1_self, std::string(kRootMount) + kV1CpuMount,
       {{v1_dir + "/cpu.cfs_quota_us", "300000\n"}, {v1_dir + "/cpu.cfs_period_us", "100000\n"}},
       3},
      {"v1 without a quota (-1)", 8, v1_self, kV1CpuMount,
       {{v1_dir + "/cpu.cfs_quota_us", "-1\n"}, {v1_dir + "/cpu.cfs_period_us", "100000\n"}}, 8},
      {"v1 quota without its period", 8, v1_self, kV1CpuMount,
       {{v1_dir + "/cpu.cfs_quota_us", "100000\n"}}, 8},
      {"v1 quota on the parent", 8, v1_self, kV1CpuMount,
       {{"/sys/fs/cgroup/cpu,cpuacct/docker/cpu.cfs_quota_us", "200000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/docker/cpu.cfs_period_us", "100000\n"}},
       2},
      {"v1 hierarchy without the cpu controller", 8, "3:cpuacct:/x\n",
       "35 30 0:31 / /sys/fs/cgroup/cpuacct rw - cgroup cgroup rw,cpuacct\n",
       {{"/sys/fs/cgroup/cpuacct/x/cpu.cfs_quota_us", "100000\n"},
        {"/sys/fs/cgroup/cpuacct/x/cpu.cfs_period_us", "100000\n"}},
       8},
      {"hybrid: v1 cpu quota, unified hierarchy without cpu.max", 8, v1_self,
       std::string(kV1CpuMount) +
           "36 30 0:32 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw,nsdelegate\n",
       {{v1_dir + "/cpu.cfs_quota_us", "100000\n"}, {v1_dir + "/cpu.cfs_period_us", "100000\n"}},
       1},
      {"both hierarchies limit: the smaller counts", 8, "0::/a/b\n5:cpu:/v1\n",
       std::string(kV2Mount) + "35 30 0:31 / /cpu rw - cgroup cgroup rw,cpu\n",
       {{"/sys/fs/cgroup/a/b/cpu.max", "500000 100000\n"},
        {"/cpu/v1/cpu.cfs_quota_us", "200000\n"},
        {"/cpu/v1/cpu.cfs_period_us", "100000\n"}},
       2},
      {"a mount point with a space in it", 8, v2_self,
       "30 24 0:26 / /sys/fs/cgroup\\040x rw - cgroup2 cgroup2 rw\n",
       {{"/sys/fs/cgroup x/a/b/cpu.max", "200000 100000\n"}}, 2},
      {"lines that are cut short are skipped", 8, "0:\n0::/a/b\n",
       "30 24 0:26 /\n30 24 0:26 / /x rw - cgroup2\n" + std::string(kV2Mount),
       {{"/sys/fs/cgroup/a/b/cpu.max", "100000 100000\n"}}, 1},
  };
  for (const Case& c : cases) {
    const ReadSmallFile read = [&c](const std::string& path) -> std::optional<std::string> {
      const auto it = c.files.find(path);
      if (it == c.files.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(count_usable_cpus(c.affinity, c.self_cgroup, c.mountinfo, read), c.expected)
        << c.name;
  }
}

// A child pinned to one CPU after the fork counts one CPU (the parent's
// count, taken before the fork, does not carry over) and so never spins.
TEST(UsableCpus, ChildPinnedToOneCpuNeverSpins) {
  const unsigned parent = usable_cpus();
  ASSERT_GE(parent, 1u);
  const int status = vexl_test::exit_status_in_child([] {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 2;
    int first = 0;
    while (first < CPU_SETSIZE && !CPU_ISSET(first, &set)) ++first;
    CPU_ZERO(&set);
    CPU_SET(first, &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0) return 3;
    if (usable_cpus() != 1) return 4;
    if (spinning_pays()) return 5;
    return 0;
  });
  EXPECT_EQ(status, 0);
}

// The count as read here never exceeds the mask the process runs with.
TEST(UsableCpus, ReadCountStaysWithinTheMask) {
  cpu_set_t set;
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  const unsigned n = usable_cpus();
  EXPECT_GE(n, 1u);
  EXPECT_LE(n, static_cast<unsigned>(CPU_COUNT(&set)));
}

}  // namespace
}  // namespace vexl

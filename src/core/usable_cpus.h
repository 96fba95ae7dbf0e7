// How many CPUs this process can use at once, which is what decides whether
// a waiting thread may spin: a spin pays only while the thread it waits for
// runs on another CPU.
//
// std::thread::hardware_concurrency() counts the machine's CPUs. A process
// is often given fewer: an affinity mask (taskset, a cpuset, a container's
// cpuset) names the CPUs it may run on, and a cgroup's CPU quota (a
// container's CPU limit) grants it so much CPU time per period, which is
// the time of quota / period CPUs however many it may run on.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vexl {

// Reads a whole small file (a /proc or cgroup file); nothing when it cannot.
using ReadSmallFile = std::function<std::optional<std::string>(const std::string& path)>;

// The CPUs usable at once, from what the kernel reports: `affinity_cpus`,
// the CPUs of the affinity mask; `self_cgroup` and `mountinfo`, the texts of
// /proc/self/cgroup and /proc/self/mountinfo; `read` for the quota files of
// the cgroups they lead to. A quota may be set on the process's own cgroup
// or on any cgroup above it up to the hierarchy's mount, and each one caps
// it: cgroup v2's cpu.max ("<quota> <period>" or "max <period>") and v1's
// cpu.cfs_quota_us (-1: none) over cpu.cfs_period_us, rounded up (a quota of
// 1.5 CPUs lets two threads run at once for part of each period). A file
// that is missing or does not parse sets no limit. At least 1.
unsigned count_usable_cpus(unsigned affinity_cpus, std::string_view self_cgroup,
                           std::string_view mountinfo, const ReadSmallFile& read);

// That count for this process, taken at the first call. A child made by
// fork() takes it again at its first call: a child is where a confinement
// commonly changes (a worker pins itself to one CPU, or is moved into a
// cgroup of its own, after the fork). A later change of the mask or the
// quota of a running process goes unseen; the count decides how waits
// wait, never what they do. The mask is the calling thread's, which a
// thread inherits from the one that made it.
unsigned usable_cpus();

}  // namespace vexl

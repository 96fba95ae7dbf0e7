#include "core/usable_cpus.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <thread>
#include <vector>

#include "core/env.h"

namespace vexl {
namespace {

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t at = text.find(sep);
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + 1);
  }
}

bool lists(std::string_view comma_list, std::string_view word) {
  for (std::string_view w : split(comma_list, ','))
    if (w == word) return true;
  return false;
}

// mountinfo writes a space, tab, newline or backslash in a path as \ooo.
std::string unescape(std::string_view field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string_view digits = field.substr(i + 1, 3);
      if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out.push_back(static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 +
                                        (digits[2] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

std::optional<int64_t> parse_int(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// CPUs that `quota` us per `period` us allow at once; nothing without a
// usable quota.
std::optional<unsigned> cpus_of_quota(std::optional<int64_t> quota, std::optional<int64_t> period) {
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  const int64_t cpus = (*quota + *period - 1) / *period;
  return static_cast<unsigned>(std::min<int64_t>(cpus, 1 << 20));
}

// The limit the quota files of the cgroup directory `dir` set.
std::optional<unsigned> quota_limit(bool v2, const std::string& dir, const ReadSmallFile& read) {
  if (v2) {
    const std::optional<std::string> text = read(dir + "/cpu.max");
    if (!text) return std::nullopt;
    const std::vector<std::string_view> f = split(*text, ' ');
    if (f.size() != 2 || f[0] == "max") return std::nullopt;
    return cpus_of_quota(parse_int(f[0]), parse_int(f[1]));
  }
  const std::optional<std::string> quota = read(dir + "/cpu.cfs_quota_us");
  const std::optional<std::string> period = read(dir + "/cpu.cfs_period_us");
  if (!quota || !period) return std::nullopt;
  return cpus_of_quota(parse_int(*quota), parse_int(*period));
}

// The directory of cgroup `path` under a mount of its hierarchy whose root
// is `root`, mounted at `mount`; nothing when the mount does not show it.
std::optional<std::string> cgroup_dir(std::string_view path, std::string_view root,
                                      std::string_view mount) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  // A cgroup outside the namespace's root shows as a path through "..".
  for (std::string_view part : split(path, '/'))
    if (part == "..") return std::nullopt;
  std::string_view rest = path;
  if (root != "/") {
    if (!path.starts_with(root)) return std::nullopt;
    rest = path.substr(root.size());
    if (!rest.empty() && rest.front() != '/') return std::nullopt;
  }
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  return std::string(mount) + std::string(rest);
}

// The smallest limit set on `dir` or any directory above it up to `mount`.
std::optional<unsigned> hierarchy_limit(bool v2, std::string dir, const std::string& mount,
                                        const ReadSmallFile& read) {
  std::optional<unsigned> limit;
  for (;;) {
    if (const std::optional<unsigned> here = quota_limit(v2, dir, read))
      limit = std::min(limit.value_or(*here), *here);
    const size_t up = dir.rfind('/');
    if (dir.size() <= mount.size() || up == std::string::npos) return limit;
    dir.resize(up);
  }
}

unsigned affinity_count() {
  // The mask may name more CPUs than a cpu_set_t holds; the kernel says so
  // with EINVAL.
  for (size_t cpus = 1024; cpus <= (size_t{1} << 20); cpus *= 4) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) break;
    const size_t bytes = CPU_ALLOC_SIZE(cpus);
    const int rc = sched_getaffinity(0, bytes, set);
    const int count = rc == 0 ? CPU_COUNT_S(bytes, set) : 0;
    const int error = errno;
    CPU_FREE(set);
    if (rc == 0 && count > 0) return static_cast<unsigned>(count);
    if (rc != 0 && error != EINVAL) break;
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

unsigned read_usable_cpus() {
  Env& env = Env::posix();
  const ReadSmallFile read = [&env](const std::string& path) -> std::optional<std::string> {
    auto text = env.read_file(path);
    if (!text.ok()) return std::nullopt;
    return std::move(text).value();
  };
  return count_usable_cpus(affinity_count(), read("/proc/self/cgroup").value_or(""),
                           read("/proc/self/mountinfo").value_or(""), read);
}

// 0 until counted.
std::atomic<unsigned> counted{0};

[[maybe_unused]] const int recount_in_child = pthread_atfork(nullptr, nullptr, [] {
  counted.store(0, std::memory_order_relaxed);
});

}  // namespace

unsigned count_usable_cpus(unsigned affinity_cpus, std::string_view self_cgroup,
                           std::string_view mountinfo, const ReadSmallFile& read) {
  // The process's cgroup in the v2 hierarchy ("0::<path>") and in the v1
  // hierarchy that holds the cpu controller ("<id>:cpu,cpuacct:<path>").
  std::optional<std::string_view> v2_path, v1_path;
  for (std::string_view line : split(self_cgroup, '\n')) {
    const size_t a = line.find(':');
    const size_t b = a == std::string_view::npos ? a : line.find(':', a + 1);
    if (b == std::string_view::npos) continue;
    const std::string_view id = line.substr(0, a), controllers = line.substr(a + 1, b - a - 1);
    if (id == "0" && controllers.empty())
      v2_path = line.substr(b + 1);
    else if (lists(controllers, "cpu"))
      v1_path = line.substr(b + 1);
  }
  unsigned cpus = std::max(1u, affinity_cpus);
  bool v2_done = false, v1_done = false;
  // A mountinfo line: "<id> <parent> <dev> <root> <mount point> <options>
  // [optional fields...] - <type> <source> <super options>".
  for (std::string_view line : split(mountinfo, '\n')) {
    const std::vector<std::string_view> f = split(line, ' ');
    const auto dash = std::find(f.begin(), f.end(), std::string_view("-"));
    if (dash - f.begin() < 6 || f.end() - dash < 4) continue;
    const std::string_view type = dash[1], super_options = dash[3];
    const bool v2 = type == "cgroup2" && v2_path && !v2_done;
    const bool v1 = type == "cgroup" && v1_path && !v1_done && lists(super_options, "cpu");
    if (!v2 && !v1) continue;
    const std::string root = unescape(f[3]), mount = unescape(f[4]);
    const std::optional<std::string> dir = cgroup_dir(v2 ? *v2_path : *v1_path, root, mount);
    if (!dir) continue;
    (v2 ? v2_done : v1_done) = true;
    if (const std::optional<unsigned> limit = hierarchy_limit(v2, *dir, mount, read))
      cpus = std::min(cpus, std::max(1u, *limit));
  }
  return cpus;
}

unsigned usable_cpus() {
  unsigned n = counted.load(std::memory_order_relaxed);
  if (n == 0) {
    // Threads that race here count the same and store the same.
    n = read_usable_cpus();
    counted.store(n, std::memory_order_relaxed);
  }
  return n;
}

}  // namespace vexl

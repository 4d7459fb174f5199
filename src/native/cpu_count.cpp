/*
 * Works out how many processors the process may use: the CPUs in its affinity mask, capped by its
 * cgroup's CPU quota rounded up. available_processors reads /proc/self/cgroup and
 * /proc/self/mountinfo. cgroup_cpu_quota then finds the cpu controller's directory under the first
 * mount that shows it, prefixed with fs_root, and reads cpu.max (v2) or the CFS quota and period
 * (v1). A quota of 0 stands for no limit throughout.
 */
#include "native/cpu_count.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "native/cgroup.hpp"
#include "native/proc_text.hpp"

namespace brovane::python::server {

namespace {

std::size_t logical_processors() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The CPUs this thread may run on; when that call fails or counts none, the online count is
  // used, and 1 if even that is unknown.
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<std::size_t>(n) : 1;
}

std::optional<std::size_t> ceil_ratio(std::size_t quota, std::size_t period) {
  if (period == 0) return std::nullopt;
  // Rounds up: a quota of 150000 over a period of 100000 allows 1.5 CPUs, reported as 2.
  return static_cast<std::size_t>(std::ceil(static_cast<double>(quota) / static_cast<double>(period)));
}

}  // namespace

namespace detail {

std::size_t cgroup_cpu_quota(std::string_view proc_cgroup, std::string_view mountinfo,
                             std::string_view fs_root) noexcept {
  try {
    // The cpu controller is in one hierarchy: a v1 line that lists it wins
    // over the unified one, which lists no controllers.
    cgroup::Membership member = cgroup::membership(proc_cgroup, "cpu");
    if (member.v1) member.unified.reset();
    const std::vector<cgroup::MountedCgroup> mounts = cgroup::mounted(mountinfo, member, "cpu");
    if (mounts.empty()) return 0;
    const cgroup::MountedCgroup& cg = mounts.front();
    // Both parts are "" where they would be "/", so a mount at /sys/fs/cgroup showing the cgroup
    // at /a gives fs_root followed by "/sys/fs/cgroup/a".
    const std::string dir = std::string(fs_root) + cg.mount_point + cg.below;

    std::optional<std::size_t> quota;
    if (cg.unified) {
      char buf[64];
      const std::string_view text = proc_text::trim(proc_text::read_small((dir + "/cpu.max").c_str(), buf));
      const std::size_t space = text.find(' ');
      // A text with no space is not "quota period" and is taken as no limit.
      if (space == std::string_view::npos) return 0;
      const auto q = proc_text::parse_number(text.substr(0, space));  // "max": no quota
      const auto p = proc_text::parse_number(text.substr(space + 1));
      if (q && p) quota = ceil_ratio(*q, *p);
    } else {
      char q_buf[32];
      char p_buf[32];
      const auto q = proc_text::parse_number(proc_text::read_small((dir + "/cpu.cfs_quota_us").c_str(), q_buf));
      const auto p = proc_text::parse_number(proc_text::read_small((dir + "/cpu.cfs_period_us").c_str(), p_buf));
      if (q && p) quota = ceil_ratio(*q, *p);  // a quota of -1: none
    }
    return quota.value_or(0);
  } catch (...) {
    return 0;
  }
}

}  // namespace detail

std::size_t available_processors() noexcept {
  const std::size_t logical = logical_processors();
  std::size_t quota = 0;
  try {
    // If either read throws, quota stays 0 and the logical count is returned.
    const std::string cg = proc_text::read_whole("/proc/self/cgroup");
    const std::string mi = proc_text::read_whole("/proc/self/mountinfo");
    quota = detail::cgroup_cpu_quota(cg, mi, "");
  } catch (...) {
  }
  // With a quota of 2 on 8 logical CPUs the result is 2; a quota of 16 on the same machine still
  // yields 8.
  return quota == 0 ? logical : std::min(quota, logical);
}

}  // namespace brovane::python::server

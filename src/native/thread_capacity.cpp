/*
 * Gathers the kernel's bounds on starting threads from /proc files, getrlimit and the default
 * pthread attributes into a ThreadRoom, then tests whether the threads a server starts fit under
 * every bound. read_thread_room fills each field independently, so a bound that cannot be read
 * stays absent or zero and lets the test pass. has_room_for adds the new threads, their mappings
 * and their stacks to each usage figure with saturating arithmetic, so an overflow counts as over
 * the limit instead of wrapping. check_room_for_workers joins the two and turns a refusal into the
 * EAGAIN error a failed thread start gives.
 */
#include "native/thread_capacity.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "native/cgroup.hpp"
#include "native/io_error_map.hpp"
#include "native/proc_text.hpp"

namespace brovane::python::server {

namespace {

// Bit positions of CAP_SYS_ADMIN and CAP_SYS_RESOURCE in the CapEff mask; either bit exempts the
// process from RLIMIT_NPROC.
constexpr int kCapSysAdmin = 21;
constexpr int kCapSysResource = 24;
// mmap places nothing above 47 bits unless asked to.
constexpr std::uint64_t kUserAddressSpace = std::uint64_t{1} << 47;

// Clamps instead of wrapping: a = UINT64_MAX - 1, b = 5 gives UINT64_MAX, which then exceeds any
// finite limit.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) noexcept {
  // The a != 0 test avoids dividing by zero; 2^40 threads times a 2^30-byte stack overflows and
  // yields UINT64_MAX.
  return a != 0 && b > UINT64_MAX / a ? UINT64_MAX : a * b;
}

// The number of lines of a file, read in pieces; absent when it cannot be read.
std::optional<std::uint64_t> count_lines(const char* path) noexcept {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[16384];
  std::uint64_t lines = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // Only EINTR is retried; any other error ends the loop, and the lines counted so far are
    // returned as a lower bound.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    lines += static_cast<std::uint64_t>(std::count(buf, buf + n, '\n'));
  }
  ::close(fd);
  return lines;
}

// The value after "{key}" at the start of a line of `text` ("Threads:\t3").
std::optional<std::string_view> line_value(std::string_view text, std::string_view key) noexcept {
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(at, end - at);
    // Only a prefix of a line matches, so the key must carry its colon to avoid matching a longer
    // field name.
    if (line.starts_with(key)) return line.substr(key.size());
    at = end + 1;
  }
  return std::nullopt;
}

// A number of kB ("123 kB") as bytes.
std::optional<std::uint64_t> parse_kb(std::optional<std::string_view> v) noexcept {
  if (!v) return std::nullopt;
  std::string_view s = proc_text::trim(*v);
  // The unit is dropped and the number scaled, so "8 kB" becomes 8192 bytes.
  if (s.ends_with("kB")) s.remove_suffix(2);
  const auto kb = proc_text::parse_number(s);
  if (!kb) return std::nullopt;
  return saturating_mul(*kb, 1024);
}

std::optional<std::uint64_t> read_number(const char* path) noexcept {
  char buf[64];
  return proc_text::parse_number(proc_text::read_small(path, buf));
}

std::optional<std::uint64_t> soft_limit(int resource) noexcept {
  rlimit r{};
  // An infinite soft limit is reported as absent, which every caller treats as unlimited.
  if (::getrlimit(resource, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<std::uint64_t>(r.rlim_cur);
}

std::optional<std::uint64_t> min_of(std::optional<std::uint64_t> a, std::optional<std::uint64_t> b) noexcept {
  // Absent means unlimited, so the other bound is the tighter one.
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// The stack of a thread started with default attributes: its size, guard
// included, and whether it has a guard.
struct DefaultStack {
  std::uint64_t size = 0;
  bool guarded = true;
};

DefaultStack default_stack() noexcept {
  DefaultStack d;
  pthread_attr_t attr;
  // On failure the stack stays at size 0, so stacks add nothing to the memory checks.
  if (::pthread_getattr_default_np(&attr) != 0) return d;
  std::size_t stack = 0;
  std::size_t guard = 0;
  ::pthread_attr_getstacksize(&attr, &stack);
  ::pthread_attr_getguardsize(&attr, &guard);
  ::pthread_attr_destroy(&attr);
  d.size = saturating_add(stack, guard);
  // A zero guard size means the stack is a single mapping, not two.
  d.guarded = guard > 0;
  return d;
}

}  // namespace

namespace detail {

ProcStatus parse_proc_status(std::string_view text) noexcept {
  ProcStatus s;
  if (auto v = line_value(text, "Threads:")) s.threads = proc_text::parse_number(*v).value_or(0);
  s.vm_size = parse_kb(line_value(text, "VmSize:")).value_or(0);
  // CapEff is a hexadecimal mask.
  if (auto v = line_value(text, "CapEff:")) s.cap_eff = proc_text::parse_number(*v, 16).value_or(0);
  return s;
}

std::uint64_t parse_loadavg_threads(std::string_view text) noexcept {
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return 0;
  std::string_view rest = text.substr(slash + 1);
  // For "2/345 6789", rest is "345 6789", cut at the space to "345".
  rest = rest.substr(0, rest.find(' '));
  return proc_text::parse_number(rest).value_or(0);
}

std::optional<std::uint64_t> parse_commit_left(std::string_view text) noexcept {
  const auto limit = parse_kb(line_value(text, "CommitLimit:"));
  const auto committed = parse_kb(line_value(text, "Committed_AS:"));
  if (!limit || !committed) return std::nullopt;
  return *limit > *committed ? *limit - *committed : 0;
}

std::vector<std::string> pids_cgroup_dirs(std::string_view proc_cgroup, std::string_view mountinfo) {
  std::vector<std::string> dirs;
  for (const cgroup::MountedCgroup& c : cgroup::mounted(mountinfo, cgroup::membership(proc_cgroup, "pids"), "pids")) {
    // For mount "/sys/fs/cgroup" and below "/a/b", the walk pushes "/sys/fs/cgroup/a/b",
    // "/sys/fs/cgroup/a", then "/sys/fs/cgroup", and stops at the mount's length.
    std::string dir = c.mount_point + c.below;
    const std::size_t mount_len = c.mount_point.size();
    // From the cgroup's own directory up to the mount point.
    for (;;) {
      dirs.push_back(dir.empty() ? std::string("/") : dir);
      if (dir.size() == mount_len) break;
      // The max with mount_len keeps the cut from reaching into the mount point's own path.
      dir.erase(std::max(dir.rfind('/'), mount_len));
    }
  }
  return dirs;
}

std::optional<std::uint64_t> parse_pids_left(std::string_view max, std::string_view current) noexcept {
  const auto limit = proc_text::parse_number(max);
  const auto used = proc_text::parse_number(current);
  if (!limit || !used) return std::nullopt;  // "max" is no limit
  return *limit > *used ? *limit - *used : 0;
}

}  // namespace detail

ThreadRoom read_thread_room() noexcept {
  ThreadRoom room;
  char status_buf[8192];
  const detail::ProcStatus status = detail::parse_proc_status(proc_text::read_small("/proc/self/status", status_buf));
  room.own_threads = status.threads;

  // Root, or either capability, is not bound by RLIMIT_NPROC, so that limit stays absent.
  const bool exempt = ::getuid() == 0 || (status.cap_eff >> kCapSysAdmin & 1) != 0 ||
                      (status.cap_eff >> kCapSysResource & 1) != 0;
  if (!exempt) room.user_threads_limit = soft_limit(RLIMIT_NPROC);

  // Process ids run from 1 to pid_max - 1.
  const auto pid_max = read_number("/proc/sys/kernel/pid_max");
  // The pid_max > 0 test keeps the subtraction from wrapping below zero.
  room.system_threads_limit = min_of(read_number("/proc/sys/kernel/threads-max"),
                                     pid_max && *pid_max > 0 ? std::optional(*pid_max - 1) : std::nullopt);
  char loadavg_buf[128];
  room.system_threads = detail::parse_loadavg_threads(proc_text::read_small("/proc/loadavg", loadavg_buf));

  room.max_map_count = read_number("/proc/sys/vm/max_map_count");
  room.own_maps = count_lines("/proc/self/maps").value_or(0);

  const DefaultStack stack = default_stack();
  room.stack_size = stack.size;
  // A guarded stack maps as two regions: the stack and its guard page.
  room.maps_per_thread = stack.guarded ? 2 : 1;

  // RLIMIT_AS is capped at the 47-bit user space, since mmap places nothing above it anyway.
  const std::uint64_t space = std::min(soft_limit(RLIMIT_AS).value_or(kUserAddressSpace), kUserAddressSpace);
  room.address_space_left = space > status.vm_size ? space - status.vm_size : 0;
  // Only strict overcommit (mode 2) refuses allocations beyond CommitLimit, so commit_left stays
  // absent otherwise.
  if (read_number("/proc/sys/vm/overcommit_memory") == 2) {
    char meminfo_buf[8192];
    room.commit_left = detail::parse_commit_left(proc_text::read_small("/proc/meminfo", meminfo_buf));
  }

  try {
    const std::string proc_cgroup = proc_text::read_whole("/proc/self/cgroup");
    const std::string mountinfo = proc_text::read_whole("/proc/self/mountinfo");
    for (const std::string& dir : detail::pids_cgroup_dirs(proc_cgroup, mountinfo)) {
      char max_buf[32];
      char current_buf[32];
      const auto left = detail::parse_pids_left(proc_text::read_small((dir + "/pids.max").c_str(), max_buf),
                                                proc_text::read_small((dir + "/pids.current").c_str(), current_buf));
      room.cgroup_tasks_left = min_of(room.cgroup_tasks_left, left);
    }
  } catch (const std::bad_alloc&) {
    // A partial minimum would understate the room, so on allocation failure the cgroup bound is
    // dropped altogether.
    room.cgroup_tasks_left.reset();  // unknown, so no limit, like any bound not read
  }
  return room;
}

bool has_room_for(const ThreadRoom& room, std::uint64_t threads) noexcept {
  auto fits = [](std::optional<std::uint64_t> limit, std::uint64_t used, std::uint64_t more) {
    return !limit || saturating_add(used, more) <= *limit;
  };
  // Each thread takes its full default stack, guard included, from both the address space and the
  // commit charge.
  const std::uint64_t stacks = saturating_mul(threads, room.stack_size);
  return fits(room.user_threads_limit, room.own_threads, threads) &&
         fits(room.system_threads_limit, room.system_threads, threads) &&
         fits(room.max_map_count, room.own_maps, saturating_mul(threads, room.maps_per_thread)) &&
         stacks <= room.address_space_left && fits(room.commit_left, 0, stacks) &&
         fits(room.cgroup_tasks_left, 0, threads);
}

std::uint64_t server_threads(std::size_t workers) noexcept {
  // For 4 workers: 4 workers, 4 loop threads, 1 serve thread, so 9.
  return saturating_add(saturating_mul(workers, 2), 1);
}

std::expected<void, protocol::IoError> check_room_for_workers(std::size_t workers) {
  // The bounds are read afresh on each call, since other processes change them.
  if (has_room_for(read_thread_room(), server_threads(workers))) return {};
  // What pthread_create gives for each of these shortfalls.
  return std::unexpected(client::io_error_from_errno(EAGAIN));
}

}  // namespace brovane::python::server

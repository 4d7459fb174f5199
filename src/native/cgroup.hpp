// This process's cgroups as /proc/self/cgroup and /proc/self/mountinfo
// describe them: the cgroup it is in, in the unified (v2) hierarchy and in
// the v1 hierarchy of one controller, and the directories where mounts of
// those hierarchies show it. The processor count reads the cpu controller's
// quota there, the room for threads the pids controller's limits. No
// interpreter in here.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brovane::python::server::cgroup {

// This process's cgroup, as a path from its hierarchy's root, from the text
// of /proc/self/cgroup ("hierarchy-id:controllers:path", v2's line
// "0::path"): in the unified hierarchy, and in the v1 hierarchy whose line
// lists the controller asked for. Views into that text.
struct Membership {
  std::optional<std::string_view> unified;
  std::optional<std::string_view> v1;
};
Membership membership(std::string_view proc_cgroup, std::string_view controller) noexcept;

// A cgroup's directory under one mount of its hierarchy: the mount point,
// then the cgroup's path below the mount's root. Each part is "" where it is
// "/", so that the two join to the directory, "" alone being "/".
struct MountedCgroup {
  bool unified = false;  // a mount of the unified hierarchy, else of the v1 one
  std::string mount_point;
  std::string below;
};

// Each mount in `mountinfo` (the text of /proc/self/mountinfo) that shows a
// cgroup of `member`: a cgroup2 mount for `member.unified`, a cgroup mount
// whose super options list `controller` for `member.v1`, in mountinfo's
// order. A mount shows its hierarchy from its root (field 4) down, in a
// container often from the container's own cgroup: a cgroup not under a
// mount's root has no directory there, and that mount is passed over, as is
// a cgroup path with ".." (it lies above the root of this process's cgroup
// namespace, which no mount in it shows). Paths are unescaped ("\040" is a
// space). Throws std::bad_alloc.
std::vector<MountedCgroup> mounted(std::string_view mountinfo, const Membership& member,
                                   std::string_view controller);

}  // namespace brovane::python::server::cgroup

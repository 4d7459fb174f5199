#include "native/cgroup.hpp"

#include <algorithm>

namespace brovane::python::server::cgroup {

namespace {

// The part of `s` before the first `sep`, taken off `s` with the `sep`; all
// of `s` when there is none.
std::string_view take_until(std::string_view& s, char sep) noexcept {
  const std::size_t at = s.find(sep);
  const std::string_view head = s.substr(0, at);
  s = at == std::string_view::npos ? std::string_view{} : s.substr(at + 1);
  return head;
}

// Whether the comma-separated `list` has `item` ("rw,nosuid,pids").
bool lists(std::string_view list, std::string_view item) noexcept {
  while (!list.empty()) {
    if (take_until(list, ',') == item) return true;
  }
  return false;
}

// A path of mountinfo, where the kernel writes space, tab, newline and
// backslash as octal escapes ("\040").
std::string unescape_mount_path(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() &&
        std::all_of(s.begin() + i + 1, s.begin() + i + 4, [](char c) { return c >= '0' && c <= '7'; })) {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The fields of a mountinfo line used here.
struct MountLine {
  std::string_view root;
  std::string_view mount_point;
  std::string_view fstype;
  std::string_view super_options;
};

// "36 35 98:0 /root /mount/point rw,relatime shared:1 - fstype source rw,opts":
// six fields, optional ones up to "-", then fstype, source and super options.
std::optional<MountLine> parse_mount_line(std::string_view line) noexcept {
  std::string_view fields[6];
  for (std::string_view& f : fields) {
    if (line.empty()) return std::nullopt;
    f = take_until(line, ' ');
  }
  for (;;) {
    if (line.empty()) return std::nullopt;
    if (take_until(line, ' ') == "-") break;
  }
  MountLine m;
  m.root = fields[3];
  m.mount_point = fields[4];
  m.fstype = take_until(line, ' ');
  take_until(line, ' ');  // source
  m.super_options = take_until(line, ' ');
  return m;
}

// `path` (a cgroup's, from /proc/self/cgroup) as seen under a mount of its
// hierarchy whose root is `root`: "/" for the root itself; absent when it is
// not under `root`.
std::optional<std::string_view> under_root(std::string_view path, std::string_view root) noexcept {
  if (!path.starts_with('/')) return std::nullopt;
  for (std::string_view rest = path.substr(1); !rest.empty();) {
    if (take_until(rest, '/') == "..") return std::nullopt;
  }
  if (root == "/") return path;
  if (!path.starts_with(root)) return std::nullopt;
  const std::string_view below = path.substr(root.size());
  if (below.empty()) return "/";
  if (!below.starts_with('/')) return std::nullopt;  // "/a/bc" is not under "/a/b"
  return below;
}

}  // namespace

Membership membership(std::string_view proc_cgroup, std::string_view controller) noexcept {
  Membership m;
  while (!proc_cgroup.empty()) {
    const std::string_view line = take_until(proc_cgroup, '\n');
    const std::size_t first = line.find(':');
    if (first == std::string_view::npos) continue;
    const std::size_t second = line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view id = line.substr(0, first);
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string_view path = line.substr(second + 1);  // may hold colons
    if (id == "0" && controllers.empty()) {
      m.unified = path;
    } else if (lists(controllers, controller)) {
      m.v1 = path;
    }
  }
  return m;
}

std::vector<MountedCgroup> mounted(std::string_view mountinfo, const Membership& member,
                                   std::string_view controller) {
  std::vector<MountedCgroup> found;
  while (!mountinfo.empty()) {
    const auto mount = parse_mount_line(take_until(mountinfo, '\n'));
    if (!mount) continue;
    const bool unified = mount->fstype == "cgroup2";
    std::optional<std::string_view> path;
    if (unified) {
      path = member.unified;
    } else if (mount->fstype == "cgroup" && lists(mount->super_options, controller)) {
      path = member.v1;
    }
    if (!path) continue;
    const std::string root = unescape_mount_path(mount->root);
    const auto below = under_root(*path, root);
    if (!below) continue;
    MountedCgroup& c = found.emplace_back();
    c.unified = unified;
    c.mount_point = unescape_mount_path(mount->mount_point);
    if (c.mount_point == "/") c.mount_point.clear();
    if (*below != "/") c.below = *below;
  }
  return found;
}

}  // namespace brovane::python::server::cgroup

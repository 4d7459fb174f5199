// The kernel's small text files (of /proc, /proc/sys and the cgroup file
// system) read whole, and the numbers in them. Plain system calls: cheap
// enough to read before every server start, and no interpreter in here.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brovane::python::server::proc_text {

// A small file read whole into `buf` (cut at its size); empty when it cannot
// be read.
template <std::size_t N>
std::string_view read_small(const char* path, char (&buf)[N]) noexcept {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::size_t len = 0;
  while (len < N) {
    const ssize_t n = ::read(fd, buf + len, N - len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    len += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return {buf, len};
}

// A file read whole, however long (mountinfo runs to many kilobytes, more
// than a stack buffer should hold); empty when it cannot be read. Throws
// std::bad_alloc.
inline std::string read_whole(const char* path) {
  std::string text;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  std::size_t len = 0;
  text.resize(4096);
  for (;;) {
    if (len == text.size()) text.resize(text.size() * 2);
    const ssize_t n = ::read(fd, text.data() + len, text.size() - len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    len += static_cast<std::size_t>(n);
  }
  text.resize(len);
  return text;
}

// `s` without the blanks and the line break around it.
inline std::string_view trim(std::string_view s) noexcept {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// The number that `s` holds, blanks around it aside; absent when `s` is
// anything else ("max", "-1", empty: a file that could not be read).
inline std::optional<std::uint64_t> parse_number(std::string_view s, int base = 10) noexcept {
  s = trim(s);
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc() || s.empty() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace brovane::python::server::proc_text

// The number of forks between the process that loaded the module and the
// current one: 0 there, one more in each child (counted by an at-fork
// handler before the child runs anything else). State that belongs to the
// process that made it, such as a client's connection and its lock, records
// the number when it is made; where the number has changed since, it was
// inherited across a fork. Reading it costs one plain load.
#pragma once

#include <atomic>
#include <cstdint>

namespace brovane::python::core {

namespace detail {
inline std::atomic<std::uint64_t> g_fork_generation{0};
}

inline std::uint64_t fork_generation() noexcept { return detail::g_fork_generation.load(std::memory_order_relaxed); }

}  // namespace brovane::python::core

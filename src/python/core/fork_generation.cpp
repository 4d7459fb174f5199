#include "python/core/fork_generation.hpp"

#include <pthread.h>

namespace brovane::python::core {

namespace {

// In the child, which has only the forking thread: a plain atomic add.
void count_fork_in_child() noexcept { detail::g_fork_generation.fetch_add(1, std::memory_order_relaxed); }

// Installed when the module loads, before any state that records the number
// can exist.
[[maybe_unused]] const bool g_forks_counted = ::pthread_atfork(nullptr, nullptr, &count_fork_in_child) == 0;

}  // namespace

}  // namespace brovane::python::core

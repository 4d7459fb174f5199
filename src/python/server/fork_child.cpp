#include "python/server/fork_child.hpp"

#include <pthread.h>

#include "native/sigint.hpp"
#include "python/server/accept_loop.hpp"
#include "python/server/asyncio_loop.hpp"
#include "python/server/handler_fork.hpp"

namespace brovane::python::server {

namespace {

// The locks are taken in one order and let go in the reverse one. None of
// them is held by a thread that waits for anything, the interpreter lock
// included, so the forking thread (which holds that lock when the fork
// comes from Python) never waits long for them.
void before_fork() noexcept {
  serves_before_fork();
  sigint_before_fork();
}

void after_fork_in_parent() noexcept {
  sigint_after_fork_in_parent();
  serves_after_fork_in_parent();
}

// Only system calls and plain memory: the child may not use more before it
// execs, and the interpreter has not yet been told of the fork.
void after_fork_in_child() noexcept {
  count_fork_in_child();
  sigint_after_fork_in_child();
  serves_after_fork_in_child();
  forget_failed_asyncio_stops_after_fork();
}

}  // namespace

bool install_fork_handlers() noexcept {
  // Under the interpreter lock. Installed twice, the handlers would take
  // their locks twice.
  static bool installed = false;
  if (!installed) installed = ::pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child) == 0;
  return installed;
}

}  // namespace brovane::python::server

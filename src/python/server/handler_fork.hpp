// A fork from inside a handler. The forking thread is then one of the
// server's own, and in the child it comes back from the handler into our
// code with the parent's connection, io_contexts, loop and descriptors in its
// hands, while the threads that serve them exist in the parent alone. In the
// child it acts for nobody: as soon as the handler's call, or the step of its
// coroutine, has returned or raised, the child ends the way a Python program
// that reaches its end does, and the outcome goes to no one.
//
// A fork is told by the fork generation (core/fork_generation.hpp): the
// parent's never changes, so a thread that reads it before a call and finds
// it changed after is the child's only thread, the one that forked.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>

#include "python/core/fork_generation.hpp"
#include "python/core/status.hpp"

namespace brovane::python::server {

// Ends this process, a child forked on a server thread, as the end of a
// Python program does: the exit code of a pending SystemExit (its code None
// 0, an int itself, anything else printed to sys.stderr and 1; any other
// exception, or none, 0: the handler's outcome is nobody's here), then the
// exit steps of the interpreter's finalization (the wait for the child's
// non-daemon threads, the atexit callbacks, the flush of sys.stdout, whose
// failure makes the code 120), then _exit. Nothing of ours runs at exit:
// our statics hold what the parent's threads left behind. Under the
// interpreter lock, on the thread that forked, which the child has made its
// main thread. Never returns.
[[noreturn]] void end_forked_child() noexcept;

// Ends the process when it has forked since `generation` was read on this
// thread. Under the interpreter lock.
inline void end_if_forked_since(std::uint64_t generation) noexcept {
  if (core::fork_generation() != generation) [[unlikely]]
    end_forked_child();
}

// Watches a stretch of a server thread where Python code may fork: a
// handler's call, or a loop thread's run of its loop (run_forever), where
// any step of a coroutine may. In the child, the interpreter's after-fork
// hook (install_handler_fork_hook) makes the forking thread threading's
// proper main thread, and on a loop thread stops the loop and cancels what
// is still due in the turn under way: the loop's selector is the parent's
// epoll set, and must not be polled again, so run_forever comes back to the
// loop thread right after the forking step. end_if_forked() then ends the
// child. (A coroutine that awaits after the fork is not resumed there.)
// Watches nest on a thread; an inner one keeps the outer one's loop.
class ForkWatch {
 public:
  // Under the interpreter lock; `loop` (may be null) outlives the watch.
  explicit ForkWatch(PyObject* loop = nullptr) noexcept;
  ~ForkWatch();
  ForkWatch(const ForkWatch&) = delete;
  ForkWatch& operator=(const ForkWatch&) = delete;

  // Under the interpreter lock.
  void end_if_forked() const noexcept { end_if_forked_since(generation_); }
  // The loop being run under this watch, or null.
  PyObject* loop() const noexcept { return loop_; }

 private:
  const ForkWatch* outer_;
  PyObject* loop_;
  std::uint64_t generation_;
};

// Registers the after-fork hook of the watches (os.register_at_fork) once
// per process, after threading's own. Needs the interpreter lock.
core::Status install_handler_fork_hook();

}  // namespace brovane::python::server

// The interpreter lock: released around blocking work, taken by native threads
// that call into Python, and references that native threads drop without it.
#pragma once

#include <Python.h>

#include <atomic>
#include <utility>

#include "native/forced_unwind.hpp"
#include "python/core/ref.hpp"

namespace brovane::python::core {

// Whether the interpreter is finalizing (or not initialised). Any thread, any
// lock state.
bool interpreter_finalizing() noexcept;

// Threads that finalization ends.
//
// Once the interpreter has begun to finalize, any other thread that takes its
// lock is ended there by the interpreter with pthread_exit: a forced
// unwinding, which in C++ runs every frame's destructors on the way out and
// terminates the process when it meets a noexcept frame. A thread takes the
// lock back wherever Python code runs, and Python code runs not only in a
// handler or an event loop but inside every call into the interpreter that
// can reach a user's code: the number, sequence, mapping and iteration
// protocols (an __index__, a __len__, an __iter__), comparison and hashing of
// objects that are not exact built-in types, calls, attribute reads, and
// every reference drop that may be the last (a __del__, a weakref callback).
// The thread is stopped at a park: park_if_ended, where the unwinding ends
// and the thread waits for the process to end, as later interpreters do with
// such threads themselves. Nothing waits for it. The parks are the method and
// slot thunks (run, run_status), NativeThread's body, drop_reference, and the
// park_if_ended scopes of the server's threads.
//
// The rule, for every file that calls into the interpreter:
//  - A call that may run Python code is made inside a park, or from a frame
//    that lets the unwinding pass up to one: a function that is not
//    noexcept, with no catch (...) that ends without rethrowing, and not a
//    coroutine's own body (whose implicit catch would swallow it).
//  - Destructors, which are noexcept, drop references only through
//    drop_reference (or Ref), and touch the interpreter's objects, memory
//    and lock otherwise only where must_leave_interpreter() (ref.hpp) says
//    no: on a thread without a thread state (which is what an ended thread
//    has while it is unwound, and any thread once the interpreter has
//    finalized) they leave them alone.
// The thread state is the interpreter's thread-local, which costs a call
// into it (and one more to the loader) to read: too much for every
// reference drop. Before the interpreter finalizes, no destructor of ours
// runs without one (objects are touched only with the lock: a GilRelease
// scope destroys no Ref, native threads hold DeferredRef), and only
// finalization ends a thread. So must_leave_interpreter() answers no from a
// flag until the interpreter runs its exit hooks, where the one that
// watch_finalization registers sets it: that is before the interpreter may
// end any thread, and while every thread still runs. Only then is the
// thread state asked for. The lock itself is taken and given back by
// asking has_thread_state() (GilEnsure, DeferredRef).
// Raising an exception while none is pending, building built-in objects and
// the accessors (..._GET_ITEM, ..._GET_SIZE, ..._AS_STRING, type checks) run
// no Python code.
template <class F>
BRV_CATCHES_THREAD_EXIT decltype(auto) park_if_ended(F&& f) noexcept(noexcept(std::forward<F>(f)())) {
  try {
    return std::forward<F>(f)();
  } catch (abi::__forced_unwind&) {
    park_thread();
    __builtin_unreachable();
  }
}

// Registers the exit hook that tells must_leave_interpreter() that threads
// may be ended from then on; the module's execution step calls it. False
// with a Python exception set when it fails.
[[nodiscard]] bool watch_finalization() noexcept;

// Releases the interpreter lock for the guard's scope. No Python object may be
// touched and no Ref destroyed until it ends. A thread that comes back after
// the interpreter has begun to finalize (a daemon thread whose call outlived
// the program) is parked at the end of the scope and never returns.
class [[nodiscard]] GilRelease {
 public:
  GilRelease() noexcept : state_(PyEval_SaveThread()) {}
  ~GilRelease() {
    park_if_ended([s = state_] { PyEval_RestoreThread(s); });
  }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* state_;
};

// Runs `f` without the interpreter lock and returns its result.
template <class F>
decltype(auto) without_gil(F&& f) {
  GilRelease released;
  return std::forward<F>(f)();
}

void drain_deferred_decrefs() noexcept;

namespace detail {
inline std::atomic<bool> g_deferred_pending{false};
}

// References dropped without the lock are released on the next entry into the
// module: by a GilEnsure or by a method thunk. Cheap when nothing is queued.
inline void release_deferred_if_any() noexcept {
  if (detail::g_deferred_pending.load(std::memory_order_relaxed)) [[unlikely]]
    drain_deferred_decrefs();
}

// Takes the interpreter lock on any thread (a native thread gets a thread
// state on first use) for the guard's scope.
class [[nodiscard]] GilEnsure {
 public:
  GilEnsure() noexcept : state_(park_if_ended([] { return PyGILState_Ensure(); })) { release_deferred_if_any(); }
  ~GilEnsure() {
    if (has_thread_state()) PyGILState_Release(state_);  // else ended in the scope, and unwound
  }
  GilEnsure(const GilEnsure&) = delete;
  GilEnsure& operator=(const GilEnsure&) = delete;

 private:
  PyGILState_STATE state_;
};

// An owned reference that native threads may hold and drop without the
// interpreter lock: dropped without it, the reference is queued and released
// on the next entry into the module.
class DeferredRef {
 public:
  DeferredRef() noexcept = default;
  // Adopts a new reference; the caller holds the interpreter lock.
  static DeferredRef steal(PyObject* o) noexcept { return DeferredRef(o); }
  // Takes one more reference; the caller holds the interpreter lock.
  static DeferredRef borrow(PyObject* o) noexcept {
    Py_XINCREF(o);
    return DeferredRef(o);
  }
  DeferredRef(DeferredRef&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  DeferredRef& operator=(DeferredRef&& other) noexcept {
    if (this != &other) {
      reset();
      p_ = std::exchange(other.p_, nullptr);
    }
    return *this;
  }
  DeferredRef(const DeferredRef&) = delete;
  DeferredRef& operator=(const DeferredRef&) = delete;
  ~DeferredRef() { reset(); }

  PyObject* get() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  void reset() noexcept;

 private:
  explicit DeferredRef(PyObject* o) noexcept : p_(o) {}
  PyObject* p_ = nullptr;
};

}  // namespace brovane::python::core

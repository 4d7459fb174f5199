#include "python/core/gil.hpp"

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "python/core/ref.hpp"

namespace brovane::python::core {

namespace {

std::mutex g_deferred_mutex;
std::vector<PyObject*>* g_deferred = nullptr;  // never freed: may be used during process exit

// A fork comes from any thread at any moment, while another may hold the
// mutex (none waits with it held): it is held across the fork, so that the
// child gets it free and the list whole. The references queued then are the
// child's as well, dropped at its next entry.
void lock_deferred() noexcept { g_deferred_mutex.lock(); }
void unlock_deferred() noexcept { g_deferred_mutex.unlock(); }
[[maybe_unused]] const bool g_deferred_fork_safe =
    ::pthread_atfork(&lock_deferred, &unlock_deferred, &unlock_deferred) == 0;

}  // namespace

bool interpreter_finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  return !Py_IsInitialized() || Py_IsFinalizing();  // public from 3.13 on
#else
  return !Py_IsInitialized() || _Py_IsFinalizing();
#endif
}

namespace detail {

void drop_reference_slow(PyObject* o) noexcept {
  if (must_leave_interpreter()) [[unlikely]]
    return;
  if (Py_REFCNT(o) != 1) {
    Py_DECREF(o);
    return;
  }
  // Deallocation may run Python code (a finalizer, a warning) that lets the
  // lock go; should the finalizing interpreter end the thread in there, it
  // is parked rather than unwound out of a destructor.
  try {
    Py_DECREF(o);
  } catch (...) {
    park_thread();  // nothing else unwinds out of the interpreter
  }
}

}  // namespace detail

namespace {

// The interpreter runs its exit hooks (atexit) before it begins to finalize,
// while every thread still runs. The fence puts the flag before the
// interpreter's own mark that it finalizes, which a thread that it ends has
// read first.
PyObject* note_finalization(PyObject*, PyObject*) noexcept {
  detail::g_threads_may_end.store(true);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  Py_RETURN_NONE;
}

PyMethodDef g_note_finalization = {"_note_finalization", &note_finalization, METH_NOARGS, nullptr};

}  // namespace

bool watch_finalization() noexcept {
  // A module imported first by a finalizer, once the interpreter finalizes,
  // comes after the exit hooks. (One imported first by another thread while
  // they run registers its hook too late to be run, and is not told.)
  if (interpreter_finalizing()) detail::g_threads_may_end.store(true);
  return park_if_ended([]() -> bool {
    Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
    if (!atexit) return false;
    Ref hook = Ref::steal(PyCFunction_New(&g_note_finalization, nullptr));
    if (!hook) return false;
    return static_cast<bool>(Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get())));
  });
}

void DeferredRef::reset() noexcept {
  PyObject* o = std::exchange(p_, nullptr);
  if (o == nullptr) return;
  // The thread state is current exactly while the lock is held (whereas
  // PyGILState_Check answers yes on every thread once the runtime has
  // finalized).
  if (has_thread_state()) {
    drop_reference(o);
    return;
  }
  try {
    std::lock_guard lock(g_deferred_mutex);
    if (g_deferred == nullptr) g_deferred = new std::vector<PyObject*>();
    g_deferred->push_back(o);
    detail::g_deferred_pending.store(true, std::memory_order_relaxed);
  } catch (...) {
    // Out of memory: leaking one reference is the only safe choice without the lock.
  }
}

void drain_deferred_decrefs() noexcept {
  std::vector<PyObject*> pending;
  {
    std::lock_guard lock(g_deferred_mutex);
    if (g_deferred == nullptr) return;
    pending.swap(*g_deferred);
    detail::g_deferred_pending.store(false, std::memory_order_relaxed);
  }
  // Outside the mutex: a decref may run a finalizer that drops more references.
  for (PyObject* o : pending) drop_reference(o);
}

}  // namespace brovane::python::core

// Owned Python references. A borrowed reference is a plain `PyObject*`
// parameter and is never stored; anything kept beyond a call is a `Ref`.
#pragma once

#include <Python.h>

#include <atomic>
#include <utility>

namespace brovane::python::core {

// Whether the calling thread has a current thread state (a call into the
// interpreter: for the few places that take or give back its lock).
inline bool has_thread_state() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  return PyThreadState_GetUnchecked() != nullptr;
#else
  return _PyThreadState_UncheckedGet() != nullptr;
#endif
}

namespace detail {
// Set by the module's exit hook, which the interpreter runs before it may
// end any thread (gil.hpp); never cleared.
inline std::atomic<bool> g_threads_may_end{false};

// drop_reference for a last reference, or once the interpreter may end
// threads.
void drop_reference_slow(PyObject* o) noexcept;
}  // namespace detail

// Whether a destructor on the calling thread must leave the interpreter's
// objects, memory and lock alone: the thread has no current thread state,
// which, in a destructor of ours, only a thread that the finalizing
// interpreter ended (or one that runs after it) lacks (gil.hpp). Until the
// interpreter runs its exit hooks, the answer is no without asking it.
inline bool must_leave_interpreter() noexcept {
  if (!detail::g_threads_may_end.load(std::memory_order_relaxed)) [[likely]]
    return false;
  return !has_thread_state();
}

// Drops one reference of `o` (may be nullptr), as Py_XDECREF does, from any
// frame, destructors included: a finalizer that gets the thread ended parks
// it, and a thread that must leave the interpreter alone leaves the object
// alone (its count too: the finalizing thread may be changing it).
inline void drop_reference(PyObject* o) noexcept {
  if (o == nullptr) return;
  if (!detail::g_threads_may_end.load(std::memory_order_relaxed) && Py_REFCNT(o) != 1) [[likely]] {
    Py_DECREF(o);
    return;
  }
  detail::drop_reference_slow(o);
}

// Owns exactly one reference (or none). Needs the interpreter lock for every
// operation that touches the count, destruction included; a thread that the
// interpreter ends during finalization destroys one without it, and leaves
// the object alone.
class Ref {
 public:
  Ref() noexcept = default;
  Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      PyObject* old = std::exchange(p_, std::exchange(other.p_, nullptr));
      drop_reference(old);
    }
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { drop_reference(p_); }

  // Adopts a new reference (the result of a "new reference" API; may be nullptr).
  [[nodiscard]] static Ref steal(PyObject* o) noexcept { return Ref(o); }
  // Takes one more reference to a borrowed object (may be nullptr).
  [[nodiscard]] static Ref borrow(PyObject* o) noexcept {
    Py_XINCREF(o);
    return Ref(o);
  }

  [[nodiscard]] Ref clone() const noexcept { return borrow(p_); }
  PyObject* get() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  // Hands the reference to the caller (for "steals a reference" APIs and returns to Python).
  [[nodiscard]] PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  void reset() noexcept { drop_reference(std::exchange(p_, nullptr)); }

 private:
  explicit Ref(PyObject* o) noexcept : p_(o) {}
  PyObject* p_ = nullptr;
};

// The None singleton as a new reference, for functions that return "nothing".
[[nodiscard]] inline Ref none() noexcept { return Ref::borrow(Py_None); }
// True or False as a new reference.
[[nodiscard]] inline Ref boolean(bool b) noexcept { return Ref::borrow(b ? Py_True : Py_False); }

}  // namespace brovane::python::core

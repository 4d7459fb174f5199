#include "python/server/handler_fork.hpp"

#include <pythread.h>
#include <unistd.h>

#include <cstdio>
#include <utility>

#include "python/core/gil.hpp"
#include "python/core/ref.hpp"

namespace brovane::python::server {

namespace {

using core::Ref;

// The exit code of the pending exception as the interpreter makes it of an
// uncaught SystemExit; 0 for any other. Leaves none pending.
int exit_code_of_pending_exception() {
  if (!PyErr_ExceptionMatches(PyExc_SystemExit)) {
    PyErr_Clear();
    return 0;
  }
  std::fflush(stdout);
  const Ref exc = Ref::steal(PyErr_GetRaisedException());
  const Ref code = Ref::steal(PyObject_GetAttrString(exc.get(), "code"));
  PyErr_Clear();
  PyObject* const shown = code ? code.get() : exc.get();  // without a code, the exception itself
  if (shown == Py_None) return 0;
  if (PyLong_Check(shown)) {
    const long value = PyLong_AsLong(shown);
    PyErr_Clear();
    return static_cast<int>(value);
  }
  PyObject* const err = PySys_GetObject("stderr");  // borrowed
  if (err != nullptr && err != Py_None) {
    if (PyFile_WriteObject(shown, err, Py_PRINT_RAW) < 0) PyErr_Clear();
  } else {
    PyObject_Print(shown, stderr, Py_PRINT_RAW);
    std::fflush(stderr);
  }
  PySys_WriteStderr("\n");
  PyErr_Clear();
  return 1;
}

// sys.<name>.flush(); false with the error pending when it failed.
bool flush_stream(const char* name, PyObject*& stream) {
  stream = PySys_GetObject(name);  // borrowed
  if (stream == nullptr || stream == Py_None) return true;
  return static_cast<bool>(Ref::steal(PyObject_CallMethod(stream, "flush", nullptr)));
}

// The steps with which the interpreter's finalization ends a program, as
// far as the program can see them: threading._shutdown (threading's exit
// callbacks, then the wait for the non-daemon threads), the atexit
// callbacks, and the flush of sys.stdout and sys.stderr, with errors
// reported as the finalization reports them; false when sys.stdout could not
// be flushed. Py_FinalizeEx would take them too, but cannot be called here:
// 3.13 finalizes in the thread state that the interpreter made for the
// process's first thread, which a child forked on another thread no longer
// has, and crashes there. Its later part, the teardown of modules and
// objects, is nothing a program can rely on, and is left out.
bool run_exit_steps() {
  const Ref threading_name = Ref::steal(PyUnicode_FromString("threading"));
  if (const Ref threading = threading_name ? Ref::steal(PyImport_GetModule(threading_name.get())) : Ref()) {
    if (!Ref::steal(PyObject_CallMethod(threading.get(), "_shutdown", nullptr))) PyErr_WriteUnraisable(threading.get());
  }
  PyErr_Clear();
  if (const Ref atexit = Ref::steal(PyImport_ImportModule("atexit"))) {
    const Ref ran = Ref::steal(PyObject_CallMethod(atexit.get(), "_run_exitfuncs", nullptr));
  }
  PyErr_Clear();
  PyObject* stream = nullptr;
  const bool flushed = flush_stream("stdout", stream);
  if (!flushed) PyErr_WriteUnraisable(stream);
  if (!flush_stream("stderr", stream)) PyErr_Clear();
  return flushed;
}

// Threading, in a child forked on a thread that it did not start but knows
// as a dummy (any threading.current_thread() there makes one; asyncio's does
// on every loop thread), takes that dummy for the main thread. 3.13 turns it
// into a proper one (_DummyThread._after_fork); 3.12 leaves it a dummy,
// without the thread state's lock that threading._shutdown asserts and
// releases for the main thread, so the finalization's call of _shutdown
// fails before it waits for the child's non-daemon threads. Where the
// dummy is left, it is turned here the way 3.13 does, by the steps of 3.12's
// _MainThread.__init__: the class, the name, not a daemon, the lock. A
// failure is cleared: _shutdown then reports its own.
void make_forking_dummy_the_main_thread() {
  const Ref name = Ref::steal(PyUnicode_FromString("threading"));
  const Ref threading = name ? Ref::steal(PyImport_GetModule(name.get())) : Ref();  // none: not imported
  if (!threading) return PyErr_Clear();
  const Ref main = Ref::steal(PyObject_GetAttrString(threading.get(), "_main_thread"));
  const Ref dummy_type = Ref::steal(PyObject_GetAttrString(threading.get(), "_DummyThread"));
  const Ref main_type = Ref::steal(PyObject_GetAttrString(threading.get(), "_MainThread"));
  if (!main || !dummy_type || !main_type || PyObject_IsInstance(main.get(), dummy_type.get()) != 1)
    return PyErr_Clear();
  const Ref lock = Ref::steal(PyObject_GetAttrString(main.get(), "_tstate_lock"));
  const Ref ident = Ref::steal(PyObject_GetAttrString(main.get(), "ident"));
  if (!lock || lock.get() != Py_None || !ident || PyLong_AsUnsignedLong(ident.get()) != PyThread_get_thread_ident())
    return PyErr_Clear();
  const Ref main_name = Ref::steal(PyUnicode_FromString("MainThread"));
  if (!main_name || PyObject_SetAttrString(main.get(), "__class__", main_type.get()) < 0 ||
      PyObject_SetAttrString(main.get(), "_name", main_name.get()) < 0 ||
      PyObject_SetAttrString(main.get(), "_daemonic", Py_False) < 0)
    return PyErr_Clear();
  const Ref set = Ref::steal(PyObject_CallMethod(main.get(), "_set_tstate_lock", nullptr));
  if (!set) PyErr_Clear();
}

// The innermost watch of this thread.
thread_local const ForkWatch* t_watch = nullptr;

// Cancels each handle still due in the loop's turn under way (asyncio's
// `_ready`), so that nothing of the parent's runs in the child after the
// forking step: not another handler's step, not the reader of the loop's
// intake, whose eventfd the parent reads too.
void cancel_due_handles(PyObject* loop) {
  const Ref ready = Ref::steal(PyObject_GetAttrString(loop, "_ready"));
  const Ref handles = ready ? Ref::steal(PySequence_List(ready.get())) : Ref();
  if (!handles) return PyErr_Clear();
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(handles.get()); ++i) {
    const Ref r = Ref::steal(PyObject_CallMethod(PyList_GET_ITEM(handles.get(), i), "cancel", nullptr));
    if (!r) PyErr_Clear();
  }
}

// The loop's exception handler in the child: what the loop reports there is
// about the parent's work (an eager task that raised SystemExit out of the
// forking step, say, "never retrieved" as it goes), which the child drops.
PyObject* ignore_loop_report(PyObject*, PyObject*) noexcept { return Py_NewRef(Py_None); }

PyMethodDef kIgnoreReportDef = {"brovane_ignore_loop_report", reinterpret_cast<PyCFunction>(&ignore_loop_report),
                                METH_VARARGS, nullptr};

// The loop stopped at the end of the turn under way, with nothing more of
// that turn to run, and its reports silenced.
void stop_loop(PyObject* loop) {
  const Ref stopped = Ref::steal(PyObject_CallMethod(loop, "stop", nullptr));
  if (!stopped) PyErr_Clear();
  cancel_due_handles(loop);
  const Ref ignore = Ref::steal(PyCFunction_New(&kIgnoreReportDef, nullptr));
  const Ref set = ignore ? Ref::steal(PyObject_CallMethod(loop, "set_exception_handler", "O", ignore.get())) : Ref();
  if (!set) PyErr_Clear();
}

// The interpreter's after-fork hook, in the child, on the thread that
// forked; it runs after threading's own. Inside a watch, that thread is made
// threading's main thread, and a watched loop is stopped.
PyObject* forked_child_hook(PyObject*, PyObject*) noexcept {
  return core::park_if_ended([]() -> PyObject* {
    if (const ForkWatch* const watch = t_watch) {
      make_forking_dummy_the_main_thread();
      if (watch->loop() != nullptr) stop_loop(watch->loop());
    }
    return Py_NewRef(Py_None);
  });
}

PyMethodDef kHookDef = {"brovane_forked_child_hook", reinterpret_cast<PyCFunction>(&forked_child_hook), METH_NOARGS,
                        nullptr};

}  // namespace

void end_forked_child() noexcept {
  // Nothing here can end this thread: no other thread finalizes the
  // interpreter.
  const int code = exit_code_of_pending_exception();
  const bool flushed = run_exit_steps();
  std::fflush(nullptr);  // C's streams, as exit() would
  ::_exit(flushed ? code : 120);
}

ForkWatch::ForkWatch(PyObject* loop) noexcept
    : outer_(t_watch), loop_(loop != nullptr || outer_ == nullptr ? loop : outer_->loop()), generation_(core::fork_generation()) {
  t_watch = this;
}

ForkWatch::~ForkWatch() { t_watch = outer_; }

core::Status install_handler_fork_hook() {
  static bool installed = false;
  if (installed) return {};
  // Threading registers its own hook as it is imported.
  BRV_ASSIGN(const Ref threading, core::checked(PyImport_ImportModule("threading")));
  BRV_ASSIGN(const Ref os, core::checked(PyImport_ImportModule("os")));
  BRV_ASSIGN(const Ref register_at_fork, core::checked(PyObject_GetAttrString(os.get(), "register_at_fork")));
  BRV_ASSIGN(const Ref hook, core::checked(PyCFunction_New(&kHookDef, nullptr)));
  BRV_ASSIGN(const Ref no_args, core::checked(PyTuple_New(0)));
  BRV_ASSIGN(const Ref kwargs, core::checked(Py_BuildValue("{s:O}", "after_in_child", hook.get())));
  BRV_ASSIGN(const Ref r, core::checked(PyObject_Call(register_at_fork.get(), no_args.get(), kwargs.get())));
  installed = true;
  return {};
}

}  // namespace brovane::python::server

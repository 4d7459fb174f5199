#include "python/server/coroutine_bridge.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "python/core/ref.hpp"
#include "python/server/exception_text.hpp"
#include "python/server/handler.hpp"
#include "python/server/handler_fork.hpp"

namespace brovane::python::server {

namespace {

using core::Ref;

// Names and objects that every scheduling uses, made once under the
// interpreter lock and kept for the life of the process.
struct BridgeNames {
  PyObject* call_soon_threadsafe = nullptr;
  PyObject* add_reader = nullptr;
  PyObject* add_done_callback = nullptr;
  PyObject* result = nullptr;
  PyObject* done = nullptr;
  PyObject* ready = nullptr;      // "_ready", the loop's callbacks due now
  PyObject* scheduled = nullptr;  // "_scheduled", its timers
  PyObject* log_destroy_pending = nullptr;  // "_log_destroy_pending", whether asyncio reports a task abandoned
  PyObject* context_kwnames = nullptr;  // ("context",)
  PyObject* task_kwnames = nullptr;     // ("loop", "eager_start")
  PyObject* task_type = nullptr;        // asyncio.Task
  PyObject* ensure_future = nullptr;    // asyncio.ensure_future
  PyObject* cancelled_error = nullptr;  // asyncio.CancelledError
};
BridgeNames g_names;

core::Status init_names() {
  if (g_names.cancelled_error != nullptr) [[likely]]
    return {};
  BridgeNames n;
  for (auto [slot, text] : {std::pair{&n.call_soon_threadsafe, "call_soon_threadsafe"},
                            std::pair{&n.add_reader, "add_reader"},
                            std::pair{&n.add_done_callback, "add_done_callback"}, std::pair{&n.result, "result"},
                            std::pair{&n.done, "done"}, std::pair{&n.ready, "_ready"},
                            std::pair{&n.scheduled, "_scheduled"},
                            std::pair{&n.log_destroy_pending, "_log_destroy_pending"}}) {
    *slot = PyUnicode_InternFromString(text);
    if (*slot == nullptr) return core::py_error();
  }
  n.context_kwnames = Py_BuildValue("(s)", "context");
  n.task_kwnames = Py_BuildValue("(ss)", "loop", "eager_start");
  if (!n.context_kwnames || !n.task_kwnames) return core::py_error();
  BRV_ASSIGN(Ref asyncio, core::checked(PyImport_ImportModule("asyncio")));
  n.task_type = PyObject_GetAttrString(asyncio.get(), "Task");
  n.ensure_future = n.task_type ? PyObject_GetAttrString(asyncio.get(), "ensure_future") : nullptr;
  n.cancelled_error = n.ensure_future ? PyObject_GetAttrString(asyncio.get(), "CancelledError") : nullptr;
  if (!n.cancelled_error) return core::py_error();
  g_names = n;  // a failed attempt leaks what it made; the next one starts over
  return {};
}

// The text of a new asyncio.CancelledError. Keeps a pending exception as it
// was.
std::string cancelled_text() {
  PyObject* pending = PyErr_GetRaisedException();
  std::string text;
  if (Ref e = Ref::steal(PyObject_CallNoArgs(g_names.cancelled_error))) {
    text = exception_display_text(e.get());
  } else {
    PyErr_Clear();
    text = "CancelledError: ";
  }
  PyErr_SetRaisedException(pending);
  return text;
}

struct LoopTasks;

// One awaited coroutine, from its hand-over to the delivery of its outcome.
// Held in a capsule, which the loop's queued work and the task's done
// callback reference. Touched only under the interpreter lock.
struct Bridge {
  Ref awaitable;  // until the loop starts it
  std::unique_ptr<AwaitTarget> target;  // until delivered
  LoopTasks* tasks = nullptr;  // its loop's, alive while the bridge waits to start or starts

  // The pending task, held until its done callback has run, on its loop's
  // list of running bridges meanwhile.
  Ref task;
  LoopTasks* listed_in = nullptr;
  Bridge* prev = nullptr;
  Bridge* next = nullptr;

  void deliver_result(PyObject* result) {
    std::unique_ptr<AwaitTarget> t = std::move(target);
    if (!t) return;
    try {
      t->deliver_result(result);
    } catch (const std::bad_alloc&) {
      PyErr_Clear();
      t->deliver_error("MemoryError: ");
    }
  }
  void deliver_error(std::string_view text) {
    if (std::unique_ptr<AwaitTarget> t = std::move(target)) t->deliver_error(text);
  }
  void deliver_pending_error() {
    if (!target) return PyErr_Clear();
    try {
      deliver_error(pending_error_display_text());
    } catch (const std::bad_alloc&) {
      PyErr_Clear();
      deliver_error("MemoryError: ");
    }
  }
  void link(LoopTasks* in, Ref t) noexcept;
  void unlink() noexcept;

  // The outcome of an awaitable its loop will never finish.
  void deliver_cancelled() noexcept {
    if (!target) return;
    try {
      deliver_error(cancelled_text());
    } catch (const std::bad_alloc&) {
      deliver_error("CancelledError: ");
    }
  }

  // Dropped before completing (its loop ended first, say): cancelled.
  ~Bridge() {
    unlink();
    deliver_cancelled();
  }
};

// The bridges whose tasks are still pending on one loop, and whether its
// loop thread has ended. Touched only under the interpreter lock. Owned by
// the loop's task locals, in a capsule.
struct LoopTasks {
  bool ended = false;  // the loop thread is done with the loop
  Bridge* running = nullptr;  // head of the running bridges

  // Lets go of the tasks the loop will never finish: each bridge whose task
  // is still pending completes as cancelled, there and then: such a task is
  // let go, but it lives on in its reference cycle (task, coroutine, awaited
  // future) until the collector happens to free it, and never with the
  // collector disabled. Dropped on purpose, it is marked so that asyncio
  // does not report it as abandoned ("Task was destroyed but it is
  // pending!") when it is collected.
  void release_work() noexcept {
    // Answering or letting a task go may end others (and unlink them): take
    // the head anew each time.
    while (Bridge* b = running) {
      b->deliver_cancelled();
      Ref t = std::move(b->task);
      b->unlink();
      if (t) quiet_when_collected(t.get());
      t.reset();
    }
  }

  // Keeps a pending exception as it was. The task's own class may run
  // Python code to set the flag.
  static void quiet_when_collected(PyObject* task) noexcept {
    PyObject* pending_error = PyErr_GetRaisedException();
    const int set =
        core::park_if_ended([task] { return PyObject_SetAttr(task, g_names.log_destroy_pending, Py_False); });
    if (set < 0) PyErr_Clear();
    PyErr_SetRaisedException(pending_error);
  }

  ~LoopTasks() {
    release_work();
  }
};

void Bridge::link(LoopTasks* in, Ref t) noexcept {
  task = std::move(t);
  listed_in = in;
  prev = nullptr;
  next = in->running;
  if (next) next->prev = this;
  in->running = this;
}

void Bridge::unlink() noexcept {
  if (listed_in == nullptr) return;
  if (prev) {
    prev->next = next;
  } else {
    listed_in->running = next;
  }
  if (next) next->prev = prev;
  listed_in = nullptr;
  prev = next = nullptr;
}

constexpr char kBridgeName[] = "brovane.coroutine_bridge";
constexpr char kTasksName[] = "brovane.coroutine_tasks";
constexpr char kIntakeName[] = "brovane.loop_intake";

Bridge* bridge_of(PyObject* capsule) noexcept {
  return static_cast<Bridge*>(PyCapsule_GetPointer(capsule, kBridgeName));
}

void destroy_bridge(PyObject* capsule) noexcept { delete bridge_of(capsule); }

LoopTasks* tasks_of(PyObject* capsule) noexcept {
  return static_cast<LoopTasks*>(PyCapsule_GetPointer(capsule, kTasksName));
}

void destroy_tasks(PyObject* capsule) noexcept { delete tasks_of(capsule); }

// task.result() to the target.
void finish(Bridge* b, PyObject* task) {
  Ref r = Ref::steal(PyObject_CallMethodNoArgs(task, g_names.result));
  if (!r) return b->deliver_pending_error();
  b->deliver_result(r.get());
}

// The task's done callback: the outcome goes out, and the task is let go.
// Never raises into the loop.
PyObject* bridge_done(PyObject* capsule, PyObject* task) noexcept {
  return core::park_if_ended([&]() -> PyObject* {
    Bridge* b = bridge_of(capsule);
    finish(b, task);
    Ref held = std::move(b->task);  // the loop's handle still holds the task
    b->unlink();
    return Py_NewRef(Py_None);
  });
}

PyMethodDef kDoneDef = {"brovane_coroutine_done", reinterpret_cast<PyCFunction>(&bridge_done), METH_O, nullptr};

// On the loop thread, in the copied context: the awaitable becomes a task of
// the loop, watched by the done callback. A coroutine is started eagerly, so
// one that finishes without suspending is answered in this very call. An
// object that asyncio cannot run gets asyncio's error.
void start_one(PyObject* capsule, const TaskLocals& locals) {
  Bridge* b = bridge_of(capsule);
  Ref awaitable = std::move(b->awaitable);
  Ref task;
  const std::uint64_t generation = core::fork_generation();
  if (PyCoro_CheckExact(awaitable.get())) {
    PyObject* args[] = {awaitable.get(), locals.event_loop.get(), Py_True};
    // The coroutine's first step runs here; a thread that the finalizing
    // interpreter ends inside it stays parked there.
    task = Ref::steal(
        core::park_if_ended([&args] { return PyObject_Vectorcall(g_names.task_type, args, 1, g_names.task_kwnames); }));
    // The step forked, and this is the child: whatever the task came to is
    // nobody's, and the loop is the parent's.
    end_if_forked_since(generation);
    if (task) {
      Ref is_done = Ref::steal(PyObject_CallMethodNoArgs(task.get(), g_names.done));
      if (is_done.get() == Py_True) return finish(b, task.get());
      if (!is_done) return b->deliver_pending_error();
    }
  } else {
    PyObject* const object = awaitable.get();
    task = Ref::steal(core::park_if_ended([object] { return PyObject_CallOneArg(g_names.ensure_future, object); }));
    end_if_forked_since(generation);
  }
  if (!task) return b->deliver_pending_error();
  Ref done = Ref::steal(PyCFunction_New(&kDoneDef, capsule));
  if (!done) return b->deliver_pending_error();
  Ref added = Ref::steal(PyObject_CallMethodOneArg(task.get(), g_names.add_done_callback, done.get()));
  if (!added) return b->deliver_pending_error();
  b->link(b->tasks, std::move(task));
}

// loop.call_soon_threadsafe(fn, context=ctx) with `fn` bound to `capsule`.
core::Status call_soon_threadsafe(PyMethodDef* def, PyObject* capsule, const TaskLocals& locals) {
  BRV_ASSIGN(Ref fn, core::checked(PyCFunction_New(def, capsule)));
  PyObject* args[] = {locals.event_loop.get(), fn.get(), locals.context.get()};
  BRV_ASSIGN(Ref r, core::checked(PyObject_VectorcallMethod(g_names.call_soon_threadsafe, args, 2,
                                                            g_names.context_kwnames)));
  return {};
}

// The started tasks of a loop, made on first use and kept by its task
// locals.
core::Result<LoopTasks*> tasks_for(const TaskLocals& locals) {
  if (locals.tasks) [[likely]]
    return tasks_of(locals.tasks.get());
  auto* tasks = new LoopTasks{};
  Ref capsule = Ref::steal(PyCapsule_New(tasks, kTasksName, &destroy_tasks));
  if (!capsule) {
    delete tasks;
    return core::py_error();
  }
  locals.tasks = core::DeferredRef::steal(capsule.release());
  return tasks;
}

// A Bridge for `awaitable` bound for the loop of `tasks`, in a capsule; null
// with the Python error set, `target` then left with the caller.
Ref new_bridge(PyObject* awaitable, LoopTasks* tasks, std::unique_ptr<AwaitTarget>& target) {
  auto* bridge = new Bridge{};
  bridge->awaitable = Ref::borrow(awaitable);
  bridge->target = std::move(target);
  bridge->tasks = tasks;
  Ref capsule = Ref::steal(PyCapsule_New(bridge, kBridgeName, &destroy_bridge));
  if (!capsule) {
    target = std::move(bridge->target);
    delete bridge;
  }
  return capsule;
}

}  // namespace

// One piece of work for a loop: a call for its thread to make, or an
// awaitable to start there (the capsule of its Bridge). Dropped unrun on any
// thread, with or without the interpreter lock, a call answers for itself
// and an awaitable is answered as cancelled (once the lock is had).
struct LoopWork {
  std::unique_ptr<LoopCall> call;
  core::DeferredRef bridge;

  explicit LoopWork(std::unique_ptr<LoopCall>&& c) noexcept : call(std::move(c)) {}
  explicit LoopWork(core::DeferredRef&& b) noexcept : bridge(std::move(b)) {}
};

// The work queued for one loop, one queue for both kinds: runtime threads
// push their calls without the interpreter lock, blocking-pool threads their
// awaitables with it. The first piece has the loop thread set up a reader on
// `efd`; from then on a piece that finds the intake idle rings it (the
// pusher of an awaitable does so once it has released the interpreter lock,
// so that the loop thread wakes to a free lock), and the reader takes all
// that is queued by then at once. A loop that offers no readers (or that
// has no eventfd, none could be made) takes awaitables by one
// call_soon_threadsafe per idle-to-busy change instead, which needs the
// interpreter lock: calls then go elsewhere, as they do once the set-up that
// one of them asked for was refused.
struct LoopIntake {
  enum class State : std::uint8_t {
    Unregistered,  // nothing queued yet, or the last set-up was refused
    Registering,   // a set-up is on its way to the loop
    Reader,        // the loop's reader takes the work
    Callbacks,     // the loop offers no readers
    Ended,         // the loop thread is done with the loop: no work this way
  };
  std::mutex mutex;
  State state = State::Unregistered;
  bool rung = false;  // a wake-up is on its way and the loop has not taken the work since
  bool refuses_calls = false;  // calls go elsewhere (see above)
  bool efd_tried = false;
  std::vector<LoopWork> queue;
  std::atomic<bool> has_work{false};  // `queue` is not empty; read without the mutex
  std::shared_ptr<const LoopEventFd> efd;  // made for the first piece of work
};

namespace {

// What the loop's callbacks hold of an intake: its task locals, weakly (the
// loop thread holds them strongly for as long as its loop runs), so that the
// loop's reader does not keep its own loop alive.
struct IntakeHandle {
  std::weak_ptr<const TaskLocals> locals;
};

void destroy_intake_handle(PyObject* capsule) noexcept {
  delete static_cast<IntakeHandle*>(PyCapsule_GetPointer(capsule, kIntakeName));
}

std::shared_ptr<const TaskLocals> intake_locals(PyObject* capsule) noexcept {
  auto* h = static_cast<IntakeHandle*>(PyCapsule_GetPointer(capsule, kIntakeName));
  return h ? h->locals.lock() : nullptr;
}

// Makes the intake's eventfd, once; whether it has one. Under its mutex.
bool ensure_efd(LoopIntake& in) noexcept {
  if (!in.efd_tried) {
    in.efd_tried = true;
    if (const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); fd >= 0) {
      try {
        in.efd = std::make_shared<const LoopEventFd>(fd);
      } catch (const std::bad_alloc&) {
        ::close(fd);
      }
    }
  }
  return in.efd != nullptr;
}

// Empties the queue. Under the intake's mutex.
std::vector<LoopWork> take_queue(LoopIntake& in) noexcept {
  in.has_work.store(false, std::memory_order_relaxed);
  std::vector<LoopWork> batch = std::move(in.queue);
  in.queue.clear();
  return batch;
}

// Takes the queued work; `rung` is reset with it.
std::vector<LoopWork> take_work(LoopIntake& in) {
  std::lock_guard lock(in.mutex);
  in.rung = false;
  return take_queue(in);
}

// On the loop thread, under the interpreter lock: the work queued so far,
// each call made and each awaitable started.
void run_work(const TaskLocals& locals) {
  for (LoopWork& w : take_work(*locals.intake)) {
    if (w.call) {
      w.call.release()->run_on_loop(locals);
    } else {
      start_one(w.bridge.get(), locals);
      w.bridge.reset();  // a finished coroutine's bridge goes at once
    }
  }
}

// How long a loop thread that has taken its work waits for more, without
// the interpreter lock, before it goes back to its loop's own wait: a call
// that comes meanwhile (at low load, the next request of a connection) finds
// the thread awake instead of asleep in the loop's selector, which would cost
// it a wake-up. It waits only when the loop has nothing else to run, and a
// file of the loop's own that becomes ready meanwhile waits no longer than
// this.
constexpr std::int64_t kLingerNs = 50'000;

std::int64_t now_ns() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Whether the loop has callbacks due or timers set, by asyncio's own lists
// (a failure to read them counts as work). Under the interpreter lock.
bool loop_has_work(PyObject* loop) {
  for (PyObject* name : {g_names.ready, g_names.scheduled}) {
    const Ref list = Ref::steal(PyObject_GetAttr(loop, name));
    const Py_ssize_t n = list ? PyObject_Length(list.get()) : -1;
    if (n != 0) {
      PyErr_Clear();
      return true;
    }
  }
  return false;
}

// On the loop thread, under the interpreter lock, which it lets go while it
// waits; taken back directly, as the loop's selector does.
bool linger_for_work(const TaskLocals& locals) {
  LoopIntake& in = *locals.intake;
  if (in.has_work.load(std::memory_order_relaxed) || loop_has_work(locals.event_loop.get())) return false;
  PyThreadState* state = PyEval_SaveThread();
  const std::int64_t until = now_ns() + kLingerNs;
  while (!in.has_work.load(std::memory_order_relaxed) && now_ns() < until) __builtin_ia32_pause();
  core::park_if_ended([state] { PyEval_RestoreThread(state); });
  return in.has_work.load(std::memory_order_relaxed);
}

// The reader on the intake's eventfd. Work that came while the thread
// lingered is taken there and then; one more linger waits for the loop's
// next turn, so that the loop's own work is not held back by a stream of
// calls. (Those calls rang the eventfd as well, so that turn comes at once.)
PyObject* drain_by_reader(PyObject* capsule, PyObject*) noexcept {
  return core::park_if_ended([&]() -> PyObject* {
    if (std::shared_ptr<const TaskLocals> locals = intake_locals(capsule)) {
      eventfd_t ignored;
      [[maybe_unused]] const int r = eventfd_read(locals->intake->efd->fd, &ignored);
      run_work(*locals);
      if (linger_for_work(*locals)) run_work(*locals);
    }
    return Py_NewRef(Py_None);
  });
}

PyMethodDef kReaderDef = {"brovane_loop_calls", reinterpret_cast<PyCFunction>(&drain_by_reader), METH_NOARGS,
                          nullptr};

// The callback that takes the work of a loop without readers.
PyObject* drain_by_callback(PyObject* capsule, PyObject*) noexcept {
  return core::park_if_ended([&]() -> PyObject* {
    if (std::shared_ptr<const TaskLocals> locals = intake_locals(capsule)) run_work(*locals);
    return Py_NewRef(Py_None);
  });
}

PyMethodDef kCallbackDef = {"brovane_coroutine_drain", reinterpret_cast<PyCFunction>(&drain_by_callback),
                            METH_NOARGS, nullptr};

// The set-up, on the loop thread: the reader on the eventfd (made here, it
// runs in the copied context too), then the work queued so far. A loop
// without readers takes its work by callbacks from then on.
PyObject* register_intake(PyObject* capsule, PyObject*) noexcept {
  return core::park_if_ended([&]() -> PyObject* {
    std::shared_ptr<const TaskLocals> locals = intake_locals(capsule);
    if (!locals) return Py_NewRef(Py_None);
    LoopIntake& in = *locals->intake;
    Ref added;
    if (in.efd) {
      Ref drain_fn = Ref::steal(PyCFunction_New(&kReaderDef, capsule));
      if (drain_fn) {
        PyObject* args[] = {locals->event_loop.get(), PyLong_FromLong(in.efd->fd), drain_fn.get()};
        if (args[1] != nullptr) {
          added = Ref::steal(PyObject_VectorcallMethod(g_names.add_reader, args, 3, nullptr));
          Py_DECREF(args[1]);
        }
      }
    }
    if (!added) PyErr_Clear();
    {
      std::lock_guard lock(in.mutex);
      if (in.state == LoopIntake::State::Registering) {
        in.state = added ? LoopIntake::State::Reader : LoopIntake::State::Callbacks;
        if (!added) in.refuses_calls = true;
      }
    }
    run_work(*locals);
    return Py_NewRef(Py_None);
  });
}

PyMethodDef kRegisterDef = {"brovane_loop_calls_register", reinterpret_cast<PyCFunction>(&register_intake),
                            METH_NOARGS, nullptr};

// Asks the loop of `locals` to run `def`'s function (bound to a handle on
// `locals`) soon. Needs the interpreter lock; fails with the Python error
// when the loop refuses.
core::Status ask_loop(PyMethodDef* def, const std::shared_ptr<const TaskLocals>& locals) {
  auto* handle = new IntakeHandle{locals};
  Ref capsule = Ref::steal(PyCapsule_New(handle, kIntakeName, &destroy_intake_handle));
  if (!capsule) {
    delete handle;
    return core::py_error();
  }
  return call_soon_threadsafe(def, capsule.get(), *locals);
}

// Whether `batch` holds an awaitable other than the one of `own` (a Bridge
// capsule, or null).
bool holds_awaitables(const std::vector<LoopWork>& batch, PyObject* own = nullptr) noexcept {
  for (const LoopWork& w : batch)
    if (!w.call && w.bridge.get() != own) return true;
  return false;
}

// Work taken back from a loop that refused a hand-over: each call is made
// elsewhere, each awaitable answered with `text` (none: dropped, to be
// answered as cancelled once the interpreter lock is had).
void answer_refused(std::vector<LoopWork>& batch, const std::string* text) {
  for (LoopWork& w : batch) {
    if (w.call) {
      w.call.release()->run_elsewhere();
    } else if (text != nullptr) {
      bridge_of(w.bridge.get())->deliver_error(*text);
    }
  }
  batch.clear();
}

// Takes the work back after the loop refused a set-up (`set_up`) or a
// callback, unless its thread has ended meanwhile (and taken it).
std::vector<LoopWork> take_back(LoopIntake& in, bool set_up) {
  std::lock_guard lock(in.mutex);
  if (in.state == LoopIntake::State::Ended) return {};
  if (set_up) {
    in.state = LoopIntake::State::Unregistered;
  } else {
    in.rung = false;
  }
  return take_queue(in);
}

// A set-up that a runtime thread asked for, refused with `error` (none: the
// interpreter lock could not be had for it, the interpreter is closing):
// calls go elsewhere from now on, and so do the ones queued; an awaitable
// queued meanwhile gets the refusal.
void refuse_set_up_for_calls(LoopIntake& in, const core::Error* error) {
  {
    std::lock_guard lock(in.mutex);
    in.refuses_calls = true;
  }
  std::vector<LoopWork> left = take_back(in, true);
  if (error == nullptr || !holds_awaitables(left)) {
    if (error != nullptr && error->kind == core::ErrorKind::PyErrSet) PyErr_Clear();
    return answer_refused(left, nullptr);
  }
  const std::string text = python_error_display_text(*error);
  answer_refused(left, &text);
}

// The set-up that the first piece of work asks for when it is a call: the
// interpreter lock taken briefly on the runtime thread for it.
void register_from_worker(const std::shared_ptr<const TaskLocals>& locals) {
  RuntimeThreadGil gil;
  if (!gil) return refuse_set_up_for_calls(*locals->intake, nullptr);
  core::Status asked = init_names();
  if (asked) asked = ask_loop(&kRegisterDef, locals);
  if (!asked) refuse_set_up_for_calls(*locals->intake, &asked.error());
}

}  // namespace

std::shared_ptr<LoopIntake> make_loop_intake() { return std::make_shared<LoopIntake>(); }

bool push_loop_call(const std::shared_ptr<const TaskLocals>& locals, std::unique_ptr<LoopCall>& call) {
  LoopIntake& in = *locals->intake;
  std::unique_lock lock(in.mutex);
  const LoopIntake::State state = in.state;
  if (in.refuses_calls || state == LoopIntake::State::Ended || state == LoopIntake::State::Callbacks) return false;
  if (state == LoopIntake::State::Unregistered && !ensure_efd(in)) {
    in.refuses_calls = true;
    return false;
  }
  in.queue.emplace_back(std::move(call));
  in.has_work.store(true, std::memory_order_relaxed);
  if (state == LoopIntake::State::Reader) {
    if (in.rung) return true;
    in.rung = true;
    const std::shared_ptr<const LoopEventFd> efd = in.efd;
    lock.unlock();
    LoopWake{efd}.ring();
    return true;
  }
  if (state == LoopIntake::State::Registering) return true;
  in.state = LoopIntake::State::Registering;
  lock.unlock();
  // Inside a park: a finalizing interpreter may end this thread in there.
  core::park_if_ended([&] { register_from_worker(locals); });
  return true;
}

void start_awaitable_here(PyObject* awaitable, const TaskLocals& locals, std::unique_ptr<AwaitTarget> target) {
  if (core::Status named = init_names(); !named) return target->deliver_error(python_error_display_text(named.error()));
  core::Result<LoopTasks*> tasks = tasks_for(locals);
  if (!tasks) return target->deliver_error(python_error_display_text(tasks.error()));
  Ref capsule = new_bridge(awaitable, *tasks, target);
  if (!capsule) return target->deliver_error(pending_error_display_text());
  start_one(capsule.get(), locals);
}

LoopEventFd::~LoopEventFd() {
  if (fd >= 0) ::close(fd);
}

void LoopWake::ring() const noexcept {
  if (target) [[maybe_unused]] const int r = eventfd_write(target->fd, 1);
}

namespace {

// A hand-over to a loop whose thread has ended: the loop's own refusal (it
// is closed), or, should it still take work that nobody will run, the text
// of a cancellation.
[[gnu::cold]] core::Status refuse_for_ended_loop(const std::shared_ptr<const TaskLocals>& locals) {
  BRV_CHECK(ask_loop(&kCallbackDef, locals));
  PyErr_SetNone(g_names.cancelled_error);
  return core::py_error();
}

}  // namespace

core::Result<LoopWake> schedule_awaitable(PyObject* awaitable, const std::shared_ptr<const TaskLocals>& locals,
                                          std::unique_ptr<AwaitTarget>& target) {
  BRV_CHECK(init_names());
  BRV_ASSIGN(LoopTasks* const tasks, tasks_for(*locals));
  if (tasks->ended) [[unlikely]] {
    BRV_CHECK(refuse_for_ended_loop(locals));
  }

  Ref capsule = new_bridge(awaitable, tasks, target);
  if (!capsule) return core::py_error();
  Bridge* const bridge = bridge_of(capsule.get());
  LoopIntake& in = *locals->intake;
  bool set_up = false;
  {
    std::unique_lock lock(in.mutex);
    if (in.state == LoopIntake::State::Ended) [[unlikely]] {
      // Ended while the bridge was made (which may run Python code).
      lock.unlock();
      target = std::move(bridge->target);
      capsule.reset();
      return std::unexpected(refuse_for_ended_loop(locals).error());
    }
    in.queue.emplace_back(core::DeferredRef::borrow(capsule.get()));
    in.has_work.store(true, std::memory_order_relaxed);
    if (in.rung) return LoopWake{};
    switch (in.state) {
      case LoopIntake::State::Registering: return LoopWake{};  // its first drain is on the way
      case LoopIntake::State::Reader: in.rung = true; return LoopWake{in.efd};
      case LoopIntake::State::Unregistered:
        // Marked before the call: the loop may run the set-up before the
        // call returns (the call runs Python code, which lets other threads
        // in).
        ensure_efd(in);  // without one, the set-up finds no reader to add
        in.state = LoopIntake::State::Registering;
        set_up = true;
        break;
      case LoopIntake::State::Callbacks: in.rung = true; break;
      case LoopIntake::State::Ended: break;  // taken above
    }
  }
  core::Status asked = ask_loop(set_up ? &kRegisterDef : &kCallbackDef, locals);
  if (asked) return LoopWake{};
  // Refused, so nothing was scheduled: this caller reports the error, and
  // the others waiting fail with it (a call among them is made elsewhere).
  std::vector<LoopWork> failed = take_back(in, set_up);
  // `capsule` kept the bridge alive through the call, which may have let
  // the loop thread run it, or drop it with the rest of the loop's work;
  // its target is empty then, already answered.
  target = std::move(bridge->target);  // its error is the caller's to report
  // Held aside while the bridges go: dropping an unstarted coroutine may
  // run Python code (its never-awaited warning).
  PyObject* exc = PyErr_GetRaisedException();
  if (holds_awaitables(failed, capsule.get())) {
    const std::string text = exc ? exception_display_text(exc) : std::string("RuntimeError: ");
    answer_refused(failed, &text);
  } else {
    answer_refused(failed, nullptr);
  }
  capsule.reset();
  PyErr_SetRaisedException(exc);
  return std::unexpected(std::move(asked).error());
}

void end_loop_inbox(const TaskLocals& locals) noexcept {
  // Marked first: answering what is dropped below may let hand-overs in.
  LoopTasks* const tasks = locals.tasks ? tasks_of(locals.tasks.get()) : nullptr;
  if (tasks) tasks->ended = true;
  std::vector<LoopWork> left;
  if (locals.intake) {
    LoopIntake& in = *locals.intake;
    std::lock_guard lock(in.mutex);
    in.state = LoopIntake::State::Ended;
    left = take_queue(in);
  }
  // The calls are made elsewhere, the awaitables not yet started dropped
  // (answered as cancelled), and then the tasks still pending let go.
  for (LoopWork& w : left)
    if (w.call) w.call.release()->run_elsewhere();
  left.clear();
  if (tasks) tasks->release_work();
}

}  // namespace brovane::python::server

// The server's runtime. Every thread it starts is named "tokio-rt-worker"
// and runs the start hook before it takes any work that may need it (see
// try_spawn_blocking) and, once it has run any work, the stop hook as it
// ends; the hooks give each thread an asyncio loop thread of its own
// ("brovane-pyo3-python-loop").
//
// One rule keeps every connection going, whatever its handlers do:
//
//   Every worker's io_context that has connections is driven by a thread
//   that is not inside a handler call, or has been without one for less
//   than kCover, after which a thread is started to drive it. The same holds
//   for the calls queued for the interpreter (combining_queue.hpp).
//
// A thread drives an io_context by running it: it reads, decodes and writes
// for that io_context's connections. The only code of a driving thread that
// may wait for long is a handler's call (Python code: a sleep, a lock, a
// socket), and every such call is made inside a CallScope, which counts the
// io_context's drivers exactly. One that leaves an io_context with
// connections and no other driver marks it uncovered; if it is still so
// after kCover, the runtime's watch hands it to a stand-in: a blocking-pool
// thread that drives it until a driver is back, and then leaves (as tokio's
// block_in_place hands its core over). Calls that end within kCover, nearly
// all of them, cost no thread. The watch itself is a blocking-pool thread
// that sleeps until the next such deadline while any is pending, and ends
// soon after none is. Nothing is inferred from time: the counts say what is
// uncovered, time only says when to act on it.
//
// Threads, and what each runs:
// - Workers, a fixed number, each the home driver of an io_context of its
//   own. A connection is given to one worker's io_context for its whole life
//   (place_connection), so that its reads, decoding, writes and its
//   coroutines' resumptions stay on that io_context. A worker with nothing
//   to do looks for work for a moment, then sleeps until work wakes it.
// - The blocking pool, started on demand (at most kMaxBlockingThreads, an
//   idle one ends after kBlockingKeepAlive): the watch, stand-ins, name
//   resolution, coroutine-function calls that may block, and the
//   interpreter queue's standbys.
// - The serve thread (accept_loop.hpp), not the runtime's, hands new
//   connections to the workers.
//
// The interpreter lock. Workers read, decode and write without it. A plain
// handler's call takes it on the thread whose request it is, and a call that
// comes while another thread runs Python is queued for that thread (the
// interpreter queue, combining_queue.hpp, which keeps a rule of its own for
// the calls queued behind a call that waits); the reply is encoded after the
// lock is let go where it can be (handler.hpp). Coroutine functions are
// called on loop or pool threads, which take the lock there. Nothing of this
// file takes the lock.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>


#include "native/combining_queue.hpp"
#include "native/native_thread.hpp"
#include "protocol/types.hpp"

namespace brovane::python::server {

// Run on every runtime thread: `on_start` before the thread takes any work,
// `on_stop` as it ends. `on_all_ended` runs once at shutdown, on the shutting
// down thread, after every runtime thread has ended. Any may be null.
struct ThreadHooks {
  void (*on_start)() = nullptr;
  void (*on_stop)() = nullptr;
  void (*on_all_ended)() = nullptr;
};

// A connection's claim on the worker that serves it, counted for as long as
// it lives.
class WorkerLease {
 public:
  WorkerLease() = default;
  explicit WorkerLease(std::atomic<std::size_t>& count) noexcept : count_(&count) {
    count.fetch_add(1, std::memory_order_relaxed);
  }
  WorkerLease(WorkerLease&& o) noexcept : count_(std::exchange(o.count_, nullptr)) {}
  WorkerLease& operator=(WorkerLease&& o) noexcept {
    std::swap(count_, o.count_);
    return *this;
  }
  ~WorkerLease() {
    if (count_) count_->fetch_sub(1, std::memory_order_relaxed);
  }

 private:
  std::atomic<std::size_t>* count_ = nullptr;
};

// One worker's io_context and who drives it, kept running until shutdown by
// its guard.
struct Core {
  std::atomic<std::size_t> connections{0};  // leases; outlives the connection tasks in `io`
  // Steady-clock ns since when it has had connections and no driver; 0
  // while it is driven (or needs no driver).
  std::atomic<std::int64_t> uncovered_since{0};
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  // Its drivers, under `mutex`: the worker (its home thread) while it is not
  // inside a call, and the stand-ins that are not (those on their way
  // included), of which `leaving` are asked to leave. The rule of the
  // runtime: home + stand_ins - leaving > 0 whenever a connection needs it.
  std::mutex mutex;
  bool home = true;
  std::size_t stand_ins = 0;
  std::size_t leaving = 0;
};

class Runtime {
 public:
  static constexpr std::size_t kMaxBlockingThreads = 512;
  // How long an io_context or the interpreter queue waits uncovered before
  // a thread is started for it: far longer than a call that only computes a
  // little, far shorter than the latency of a call that waits for I/O.
  static constexpr std::chrono::microseconds kCover{200};
  static constexpr std::chrono::seconds kBlockingKeepAlive{10};

  using BlockingJob = std::move_only_function<void()>;

  // The blocking pool's bounds; other values than the defaults are for tests.
  struct PoolLimits {
    std::size_t max_threads = kMaxBlockingThreads;
    std::chrono::milliseconds keep_alive = kBlockingKeepAlive;
  };
  // `workers` threads running their io_contexts, with `hooks`. When any
  // thread cannot be started, every thread already started is stopped and
  // joined and the system's error is returned. Does not wait for the start
  // hooks: with hooks that take the interpreter lock, call it without.
  static std::expected<std::unique_ptr<Runtime>, protocol::IoError> build(std::size_t workers,
                                                                          ThreadHooks hooks);
  static std::expected<std::unique_ptr<Runtime>, protocol::IoError> build(std::size_t workers,
                                                                          ThreadHooks hooks,
                                                                          PoolLimits limits);

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();  // shutdown()

  // The first worker's io_context (the only one of a runtime without
  // workers).
  asio::io_context& io() noexcept { return ios_.front()->io; }
  // The io_context of the runtime worker running on this thread; null on
  // any other thread.
  static asio::io_context* current_io() noexcept;

  // How new connections are shared out among the workers.
  enum class Spread : std::uint8_t {
    // Over every worker. Plain handlers combine their interpreter work on
    // whichever worker holds the lock, so their connections gain from every
    // worker's reads, writes and decoding.
    AllWorkers,
    // Over few workers, two connections to each before the next worker is
    // used, and at most kCoroutineWorkers of them. A coroutine handler runs
    // on its worker's loop thread, and every loop in use is one more thread
    // taking the interpreter lock in turn: spread over many loops, each one
    // wakes for about one request and hands the lock on, while two loops
    // already keep it busy, each running several requests a turn.
    FewLoops,
  };
  static constexpr std::size_t kCoroutineWorkers = 2;

  // The worker that takes a new connection for its whole life: among the
  // workers `spread` allows, the one with the fewest connections, ties taken
  // in turn.
  struct Placement {
    asio::io_context& io;
    WorkerLease lease;
  };
  Placement place_connection(Spread spread = Spread::AllWorkers) noexcept;
  std::size_t workers() const noexcept { return workers_.size(); }

  // Interpreter work of the connection tasks, combined on the thread that
  // holds the lock (plain_call.hpp). What is still queued at shutdown is
  // dropped with its connection tasks.
  CombiningQueue& interpreter_queue() noexcept { return interpreter_queue_; }
  // How the watch starts a standby for the interpreter queue, which then
  // calls standby_arrived or standby_lost; set once, before the first push.
  using StartStandby = void (*)(Runtime&);
  void set_standby_starter(StartStandby start) noexcept { standby_starter_.store(start, std::memory_order_release); }
  // The queue has become uncovered (a push or pop said so).
  void queue_uncovered() noexcept { watch(); }
  // The time the queue and the watch go by: steady-clock nanoseconds.
  static std::int64_t now_ns() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  // Around a call that may wait for long (a handler's) on a runtime thread.
  // On a thread that drives an io_context, the io_context gets a stand-in
  // for the scope's length unless another driver is there or nothing else
  // needs it: `own_connection` says that one of its connections is the one
  // making the call, so a sole connection needs no stand-in. On any other
  // thread it does nothing.
  class CallScope {
   public:
    CallScope(Runtime& rt, bool own_connection) noexcept;
    ~CallScope();
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;

   private:
    Runtime& rt_;
    Core* core_;
  };

  // Runs `job` on a blocking-pool thread (started on demand, at most
  // kMaxBlockingThreads; an idle one ends after kBlockingKeepAlive) and
  // resumes the awaiting coroutine on its own io_context with its result. When the runtime
  // shuts down before the job has started, the job and the awaiting
  // coroutine are dropped; a job already running finishes first. `job` must
  // not throw; its result must be nothrow-movable.
  template <class F>
  asio::awaitable<std::invoke_result_t<F>> spawn_blocking(F job);

  // Hands `job` to the blocking pool as spawn_blocking does, with nobody
  // awaiting it. False when it could not be (the runtime is shutting down,
  // or no pool thread could be started and none is alive to take it later);
  // `job` is then dropped unrun. A pool thread runs the start hook before
  // its first job that is not `native`: a native job needs no asyncio loop
  // of its thread (it drives an io_context, whose coroutine calls make that
  // loop when they need it, or runs plain calls), so that a thread started
  // for one while descriptors run short makes no loop that fails.
  bool try_spawn_blocking(BlockingJob job, bool native = false);

  // Ids for blocking-pool work, from 1 in the order asked for: a failed job
  // is reported by its id.
  std::uint64_t next_task_id() noexcept { return task_ids_.fetch_add(1, std::memory_order_relaxed) + 1; }
  // The report of a job that never ran: "task {} was cancelled".
  static std::string cancelled_task_text(std::uint64_t task_id);

  // Ends every task at its next suspension point and joins every runtime
  // thread (each running its stop hook): workers stop, queued blocking jobs
  // are dropped, running ones finish, then every handler still queued or
  // parked in a ForeignWait is destroyed. Idempotent; call it without the
  // interpreter lock and not from a runtime thread.
  void shutdown();

  // A one-shot completion fulfilled from a thread outside the runtime (an
  // asyncio loop thread, say), which resumes the awaiting coroutine on its
  // own io_context. The awaiting coroutine's handler stays owned by the
  // runtime, so shutdown can drop it before the io_contexts go away, and a
  // completion that arrives after that finds nothing to resume and is
  // discarded. Share it with the completing side through the shared_ptr.
  template <class T>
  class ForeignWait;
  template <class T>
  std::shared_ptr<ForeignWait<T>> make_foreign_wait();

 private:
  // The part of a ForeignWait that the runtime can reach at shutdown.
  struct ForeignWaitBase {
    virtual void drop_handler() noexcept = 0;  // destroy a parked handler, if any
    virtual ~ForeignWaitBase() = default;
  };

  Runtime(ThreadHooks hooks, PoolLimits limits);
  void run_blocking_thread();
  void register_wait(const std::shared_ptr<ForeignWaitBase>& w);

  void join_exited_pool_threads(std::unique_lock<std::mutex>& lock);
  // Starts one more pool thread; false when it cannot be started. Under
  // pool_mutex_.
  bool start_pool_thread_locked() noexcept;

  void run_worker(Core& own);
  // Runs `core` on this pool thread until it is asked to leave.
  void stand_in(Core& core);
  // Under core.mutex, after its drivers changed: asks for a stand-in when
  // nobody drives it and `needed`, or for a surplus stand-in to leave. The
  // caller then starts the one (start_stand_in) or wakes the other (wake).
  struct Rebalance {
    bool watch = false;  // it has just become uncovered
    bool wake = false;
  };
  static Rebalance rebalance(Core& core, bool needed, std::int64_t now) noexcept;
  void act_on(Core& core, Rebalance r) noexcept;
  // This thread, a driver of `core`, steps into a call (`away`, leaving it
  // uncovered when `needed` and no other driver is there) or back out.
  void step(Core& core, bool away, bool needed) noexcept;

  // The watch: a blocking-pool job while anything is uncovered, and for
  // kWatchLinger after. Makes sure it runs or looks again.
  void watch() noexcept;
  void run_watch();
  // Acts on what has been uncovered for kCover; the earliest deadline still
  // pending (INT64_MAX: none).
  std::int64_t cover_what_is_due(std::int64_t now);
  // Starts a stand-in for `core` when nobody drives it yet.
  void cover(Core& core);

  std::mutex watch_mutex_;
  std::condition_variable watch_cv_;
  bool watch_running_ = false;  // a job, queued or running
  bool watch_poked_ = false;
  bool watch_closed_ = false;
  // The watch sleeps until a deadline: what becomes uncovered later needs
  // no poke.
  std::atomic<bool> watch_armed_{false};
  std::atomic<StartStandby> standby_starter_{nullptr};

  ThreadHooks hooks_;
  std::vector<std::unique_ptr<Core>> ios_;  // one per worker, at least one; destroyed at the end of shutdown()
  std::atomic<std::size_t> next_io_{0};  // where place_connection starts looking
  std::vector<NativeThread> workers_;  // workers_[i] runs ios_[i]

  // The blocking pool. A thread that goes idle counts in pool_idle_; a
  // submitter that hands it a job takes it out of pool_idle_ and adds a
  // wake-up, so two quick submits never count on the same idle thread.
  std::mutex pool_mutex_;
  std::condition_variable pool_cv_;
  struct PoolJob {
    BlockingJob run;
    bool native;
  };
  std::deque<PoolJob> pool_queue_;
  PoolLimits pool_limits_;
  std::size_t pool_threads_ = 0;  // started and not yet ended
  std::size_t pool_leaving_ = 0;  // of those, idle for the whole keep-alive and on their way out
  std::size_t pool_idle_ = 0;     // waiting for a job and not yet handed one
  std::size_t pool_wakeups_ = 0;  // hand-overs not yet taken by a waiting thread
  bool pool_closed_ = false;
  std::condition_variable pool_done_cv_;  // a pool thread ended
  std::vector<NativeThread> pool_handles_;
  std::vector<pthread_t> pool_exited_;  // ended, not yet joined

  // The foreign waits, in shards so that the connection tasks of many
  // threads seldom meet on one mutex; each thread registers in its own.
  struct WaitShard {
    std::mutex mutex;
    std::vector<std::weak_ptr<ForeignWaitBase>> waits;
    bool closed = false;
  };
  static constexpr std::size_t kWaitShards = 16;
  std::array<WaitShard, kWaitShards> wait_shards_;

  CombiningQueue interpreter_queue_;

  std::atomic<std::uint64_t> task_ids_{0};

  bool shut_down_ = false;
};

template <class F>
asio::awaitable<std::invoke_result_t<F>> Runtime::spawn_blocking(F job) {
  using R = std::invoke_result_t<F>;
  if constexpr (std::is_void_v<R>) {
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [this](auto handler, F f) {
          try_spawn_blocking([h = std::move(handler), f = std::move(f)]() mutable {
            f();
            auto ex = asio::get_associated_executor(h);
            asio::post(ex, std::move(h));
          });
        },
        asio::use_awaitable, std::move(job));
  } else {
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(
        [this](auto handler, F f) {
          try_spawn_blocking([h = std::move(handler), f = std::move(f)]() mutable {
            R r = f();
            auto ex = asio::get_associated_executor(h);
            asio::post(ex, [h = std::move(h), r = std::move(r)]() mutable { std::move(h)(std::move(r)); });
          });
        },
        asio::use_awaitable, std::move(job));
  }
}

template <class T>
class Runtime::ForeignWait final : public Runtime::ForeignWaitBase {
 public:
  // Suspends until complete() is called. Await it at most once.
  asio::awaitable<T> wait() {
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(
        [this](auto handler) {
          std::unique_lock lock(mutex_);
          if (value_) {
            T v = std::move(*value_);
            value_.reset();
            lock.unlock();
            resume(std::move(handler), std::move(v));
          } else if (!dropped_) {
            handler_ = [h = std::move(handler)](T v) mutable { resume(std::move(h), std::move(v)); };
          }
          // dropped_: the runtime is shutting down; the handler (and with it
          // the coroutine) is destroyed on return.
        },
        asio::use_awaitable);
  }

  // Any thread. Resumes the waiting coroutine with `value` (or keeps it for
  // a wait() still to come); after shutdown the value is simply dropped.
  void complete(T value) {
    std::unique_lock lock(mutex_);
    if (dropped_) return;
    if (!handler_) {
      value_.emplace(std::move(value));
      return;
    }
    // Posted under the lock, so shutdown cannot run between.
    std::move_only_function<void(T)> h = std::move(handler_);
    handler_ = nullptr;
    h(std::move(value));
  }

  ForeignWait() = default;

 private:
  // Resumes the awaiting coroutine on its own io_context.
  template <class H>
  static void resume(H handler, T v) {
    auto ex = asio::get_associated_executor(handler);
    asio::post(ex, [h = std::move(handler), v = std::move(v)]() mutable { std::move(h)(std::move(v)); });
  }

  void drop_handler() noexcept override {
    std::move_only_function<void(T)> h;
    {
      std::lock_guard lock(mutex_);
      dropped_ = true;
      h = std::move(handler_);
      handler_ = nullptr;
    }
    // `h` (the coroutine with it) is destroyed here, outside the lock.
  }

  std::mutex mutex_;
  std::move_only_function<void(T)> handler_;
  std::optional<T> value_;
  bool dropped_ = false;
};

template <class T>
std::shared_ptr<Runtime::ForeignWait<T>> Runtime::make_foreign_wait() {
  auto w = std::make_shared<ForeignWait<T>>();
  register_wait(w);
  return w;
}

}  // namespace brovane::python::server

// The server's runtime: threads for the connections, threads for work that
// may block, and the queue where plain handler calls meet the interpreter
// lock.
//
// Threads (every one named "tokio-rt-worker", each running the start hook
// before any work and the stop hook as it ends; the hooks give each its own
// asyncio loop thread, "brovane-pyo3-python-loop"):
// - Workers: a fixed number of threads that run one io_context together.
//   Connection tasks, reply writes and every resumption are its handlers, and
//   any worker in the io_context runs whichever is ready. A connection's task
//   has at most one handler pending at a time, so its requests stay strictly
//   in turn, though not always on one thread. A worker that finds nothing to
//   do looks again for a moment, then parks unless it is the last one in the
//   io_context, which waits in it for work.
// - The blocking pool: threads started on demand (at most kMaxBlockingThreads,
//   an idle one ends after kBlockingKeepAlive) for jobs that may block: name
//   resolution, coroutine-function calls, and the standbys of the interpreter
//   queue.
//
// The interpreter lock. Workers decode requests and encode, write and read
// without it. A plain handler's call takes it on the worker whose request
// it is, which then runs the calls queued meanwhile as well (the interpreter
// queue, combining_queue.hpp). Coroutine functions are called on loop or
// pool threads. Nothing of this file takes the lock, and no thread waits for
// it holding a mutex of ours.
//
// Liveness, by construction: a request that is ready is run by a thread that
// is not inside a handler, or a thread is being started for it.
// - Every stretch of a worker that may block (whatever takes the interpreter
//   lock: a handler call, a conversion, the loop's set-up) is a CallScope.
//   The last worker in the io_context that enters one first wakes a parked
//   one, and the last one never parks. So while some worker is not inside a
//   call, one runs the io_context, and every connection's reads, writes and
//   resumptions go on.
// - A queued call always has a runner between calls, or a standby on its
//   way: a pool thread woken or started for it, which waits for the lock.
//   A handler that blocks (a sleep, a lock, a socket) gives the lock up, as
//   every blocking call of Python does; the standby takes it and runs what
//   waits.
// With every worker inside a handler, I/O waits and runs as soon as one
// comes back. The spin before parking saves wake-ups; nothing depends on how
// long anything takes.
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

#include "protocol/types.hpp"
#include "native/combining_queue.hpp"
#include "native/native_thread.hpp"

namespace brovane::python::server {

// Run on every runtime thread: `on_start` before the thread takes any work,
// `on_stop` as it ends. `on_all_ended` runs once at shutdown, on the shutting
// down thread, after every runtime thread has ended. Any may be null.
struct ThreadHooks {
  void (*on_start)() = nullptr;
  void (*on_stop)() = nullptr;
  void (*on_all_ended)() = nullptr;
};

class Runtime {
 public:
  static constexpr std::size_t kMaxBlockingThreads = 512;
  static constexpr std::chrono::seconds kBlockingKeepAlive{10};

  using BlockingJob = std::move_only_function<void()>;

  // `workers` threads running io(), with the per-thread asyncio loop hooks.
  // When any thread cannot be started, every thread already started is
  // stopped and joined and the system's error is returned. Does not wait for
  // the start hooks: call it without the interpreter lock, since the hooks
  // (and a failed build's joins) need it.
  static std::expected<std::unique_ptr<Runtime>, protocol::IoError> build(std::size_t workers);
  // The blocking pool's bounds; other values than the defaults are for tests.
  struct PoolLimits {
    std::size_t max_threads = kMaxBlockingThreads;
    std::chrono::milliseconds keep_alive = kBlockingKeepAlive;
  };
  static std::expected<std::unique_ptr<Runtime>, protocol::IoError> build(std::size_t workers,
                                                                          ThreadHooks hooks);
  static std::expected<std::unique_ptr<Runtime>, protocol::IoError> build(std::size_t workers,
                                                                          ThreadHooks hooks,
                                                                          PoolLimits limits);

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();  // shutdown()

  // The io_context that every worker runs: connection tasks and the
  // resumptions of everything they await are its handlers.
  asio::io_context& io() noexcept { return *io_; }
  // io() on a runtime worker's thread; null on any other thread.
  static asio::io_context* current_io() noexcept;
  std::size_t workers() const noexcept { return workers_.size(); }

  // A stretch of the current thread that may block (it takes the
  // interpreter lock). On a worker, the worker counts as out of the
  // io_context for its length, and a parked one is woken should it be the
  // last one in; elsewhere it does nothing.
  class [[nodiscard]] CallScope {
   public:
    CallScope() noexcept;
    ~CallScope();
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;

   private:
    Runtime* rt_;
  };

  // Plain handler calls of the connection tasks, combined on the thread
  // that holds the interpreter lock (plain_call.hpp). What is still queued
  // at shutdown is destroyed with its connection tasks.
  CombiningQueue& interpreter_queue() noexcept { return interpreter_queue_; }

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
  // `job` is then dropped unrun.
  bool try_spawn_blocking(BlockingJob job);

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

  void run_worker();
  // Runs the io_context on this thread: handlers, a moment's look for more,
  // then parks unless it is the last one in, which waits in it.
  void drive();
  // Leaves the io_context's count unless this worker is the last one in.
  bool leave_io() noexcept;
  // Parks this worker unless it is the last one in the io_context (then
  // false at once); true once woken.
  bool park();
  // Wakes a parked worker, if any, counting it in the io_context.
  bool wake_one() noexcept;

  ThreadHooks hooks_;
  // Run by every worker; kept running until shutdown by its guard, and
  // destroyed at the end of shutdown(), with the handlers still in it.
  std::unique_ptr<asio::io_context> io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<NativeThread> workers_;
  // Workers in the io_context and not inside a CallScope. A worker leaves
  // only by parking (never the last) or by a CallScope (which, the last,
  // first wakes a parked one).
  std::atomic<std::size_t> in_io_{0};
  std::mutex park_mutex_;
  std::condition_variable park_cv_;
  std::size_t parked_ = 0;   // waiting in park(), not yet handed a wake-up
  std::size_t wakeups_ = 0;  // handed, not yet taken
  std::atomic<std::size_t> parked_hint_{0};  // parked_, read without the mutex
  bool stopping_ = false;

  // The blocking pool. A thread that goes idle counts in pool_idle_; a
  // submitter that hands it a job takes it out of pool_idle_ and adds a
  // wake-up, so two quick submits never count on the same idle thread.
  std::mutex pool_mutex_;
  std::condition_variable pool_cv_;
  std::deque<BlockingJob> pool_queue_;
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

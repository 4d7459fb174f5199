// The server's runtime: threads for the connections, threads for work that
// may block, and the queue where plain handler calls meet the interpreter
// lock.
//
// Threads (every one named "tokio-rt-worker", each running the start hook
// before any work and the stop hook as it ends; the hooks give each its own
// asyncio loop thread, "brovane-pyo3-python-loop"):
// - Workers: a fixed number of threads, each running an io_context of its
//   own. A connection is given to one worker for its whole life: its reads,
//   decoding, reply encoding and writes run there, without the interpreter
//   lock, and its coroutine handlers go to that worker's asyncio loop.
// - The blocking pool: threads started on demand (at most
//   kMaxBlockingThreads; an idle one ends after kBlockingKeepAlive) for work
//   that may block: plain handler calls (the interpreter queue's runners),
//   coroutine-function calls, name resolution.
//
// The interpreter lock. A plain handler's call goes to the interpreter queue
// (combining_queue.hpp): one runner at a time takes the lock and runs the
// calls queued, then lets the lock go and resumes their connections on their
// workers. Runners are pool threads, with one exception: a worker whose
// connection is the only one it serves runs that connection's call itself
// (when no runner is busy), and takes no other connection until the call has
// ended. Coroutine functions are called on loop or pool threads. Nothing of
// this file takes the lock, and no thread waits for it holding a mutex of
// ours.
//
// Liveness, by construction: a request that is ready is run by a thread that
// is not inside a handler, or a thread is being started for it.
// - A worker never runs a handler that others' requests could wait behind:
//   only its sole connection's, which cannot send its next request before
//   the reply anyway, and only while another worker is free to take new
//   connections (SoloSeats). So every connection's I/O goes on while
//   handlers block. (A runtime of one worker has no other: a connection
//   accepted while its only connection's handler blocks waits for it.)
// - A queued call always has a runner between calls, or a standby on its
//   way: a pool thread woken or started for it, which waits for the lock.
//   A handler that blocks (a sleep, a lock, a socket) gives the lock up, as
//   every blocking call of Python does; the standby takes it and runs what
//   waits. With every thread inside a handler, calls wait and run as soon as
//   one comes back.
// Nothing here waits on a timer or looks at how long anything took.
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

// The workers that may be inside a solo call at once: all but one, so that
// a new connection always finds a worker that is not. The one worker of a
// runtime of one may be: a connection that comes meanwhile waits for it.
struct SoloSeats {
  std::atomic<std::size_t> taken{0};
  std::size_t limit = 1;
};

// A connection's claim on the worker that serves it, counted for as long as
// it lives. Through it the connection's task may run a call on the worker
// itself while it is the worker's only connection (solo): the worker then
// takes no new connection.
class WorkerLease {
 public:
  // The worker's word: connections in the low bits, kSolo while the only
  // one runs a call there.
  using Word = std::atomic<std::uint64_t>;
  static constexpr std::uint64_t kSolo = std::uint64_t{1} << 63;

  WorkerLease() = default;
  // `word` already counts this connection.
  WorkerLease(Word& word, SoloSeats& seats) noexcept : word_(&word), seats_(&seats) {}
  WorkerLease(WorkerLease&& o) noexcept
      : word_(std::exchange(o.word_, nullptr)), seats_(std::exchange(o.seats_, nullptr)) {}
  WorkerLease& operator=(WorkerLease&& o) noexcept {
    std::swap(word_, o.word_);
    std::swap(seats_, o.seats_);
    return *this;
  }
  ~WorkerLease() {
    if (word_) word_->fetch_sub(1, std::memory_order_relaxed);
  }

  // Whether this is the worker's only connection and a seat is free; it
  // then holds the worker solo until end_solo().
  bool try_solo() const noexcept {
    std::uint64_t one = 1;
    if (word_ == nullptr || !word_->compare_exchange_strong(one, 1 | kSolo)) return false;
    std::size_t taken = seats_->taken.load();
    while (taken < seats_->limit) {
      if (seats_->taken.compare_exchange_weak(taken, taken + 1)) return true;
    }
    word_->fetch_and(~kSolo);
    return false;
  }
  void end_solo() const noexcept {
    word_->fetch_and(~kSolo);
    seats_->taken.fetch_sub(1);
  }

 private:
  Word* word_ = nullptr;
  SoloSeats* seats_ = nullptr;
};

class Runtime {
 public:
  static constexpr std::size_t kMaxBlockingThreads = 512;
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
    // Over every worker.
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
  // workers `spread` allows, the one with the fewest connections (ties taken
  // in turn), passing over a worker inside its solo connection's call while
  // another is not.
  struct Placement {
    asio::io_context& io;
    WorkerLease lease;
  };
  Placement place_connection(Spread spread = Spread::AllWorkers) noexcept;
  std::size_t workers() const noexcept { return workers_.size(); }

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

  // One worker's io_context, kept running until shutdown by its guard.
  struct WorkerIo {
    WorkerLease::Word word{0};  // outlives the connection tasks in `io`
    asio::io_context io{1};     // one thread runs it
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  };

  void run_worker(WorkerIo& own);

  ThreadHooks hooks_;
  std::vector<std::unique_ptr<WorkerIo>> ios_;  // one per worker, at least one; destroyed at the end of shutdown()
  std::atomic<std::size_t> next_io_{0};        // where place_connection starts looking
  SoloSeats solo_seats_;
  std::vector<NativeThread> workers_;          // workers_[i] runs ios_[i]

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

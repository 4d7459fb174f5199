#include "native/runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <new>
#include <string>
#include <system_error>

#include "native/forced_unwind.hpp"
#include "python/client/io_error_map.hpp"

namespace brovane::python::server {

namespace {

constexpr char kThreadName[] = "tokio-rt-worker";  // 15 characters: the kernel's limit

thread_local asio::io_context* t_worker_io = nullptr;
thread_local Runtime* t_worker_runtime = nullptr;

// How long a worker that found nothing to do keeps looking before it parks
// (or, the last one in the io_context, waits in it): a request or a reply
// that comes within it (the next request of a connection, a runner's
// answer) costs no wake-up, which on a busy machine can take far longer than
// the work itself.
constexpr auto kSpin = std::chrono::microseconds(30);

}  // namespace

std::string Runtime::cancelled_task_text(std::uint64_t task_id) {
  return "task " + std::to_string(task_id) + " was cancelled";
}

Runtime::Runtime(ThreadHooks hooks, PoolLimits limits) : hooks_(hooks), pool_limits_(limits) {}

Runtime::~Runtime() { shutdown(); }

std::expected<std::unique_ptr<Runtime>, protocol::IoError> Runtime::build(std::size_t workers, ThreadHooks hooks) {
  return build(workers, hooks, PoolLimits{});
}

std::expected<std::unique_ptr<Runtime>, protocol::IoError> Runtime::build(std::size_t workers, ThreadHooks hooks,
                                                                          PoolLimits limits) {
  std::unique_ptr<Runtime> rt;
  try {
    rt.reset(new Runtime(hooks, limits));
    // The hint tells Asio that several threads run it, so that it locks.
    rt->io_ = std::make_unique<asio::io_context>(static_cast<int>(std::clamp<std::size_t>(workers, 2, 1024)));
    rt->work_.emplace(rt->io_->get_executor());
    // The count comes from the user; reserve no more than a sane share of it.
    rt->workers_.reserve(std::min<std::size_t>(workers, 1024));
  } catch (const std::system_error& e) {
    if (rt) rt->shutdown();
    return std::unexpected(client::io_error_from_errno(e.code().value()));
  } catch (const std::bad_alloc&) {
    if (rt) rt->shutdown();
    return std::unexpected(protocol::IoError::from_kind(protocol::IoErrorKind::OutOfMemory));
  }
  for (std::size_t i = 0; i < workers; ++i) {
    try {
      if (rt->workers_.size() == rt->workers_.capacity()) rt->workers_.reserve(std::max<std::size_t>(1, 2 * rt->workers_.size()));
    } catch (const std::bad_alloc&) {
      rt->shutdown();
      return std::unexpected(protocol::IoError::from_kind(protocol::IoErrorKind::OutOfMemory));
    }
    auto started = NativeThread::start([r = rt.get()] { r->run_worker(); });
    if (!started) {
      rt->shutdown();
      return std::unexpected(client::io_error_from_errno(started.error()));
    }
    rt->workers_.push_back(std::move(*started));  // room reserved above
  }
  return rt;
}

asio::io_context* Runtime::current_io() noexcept { return t_worker_io; }

// Thread bodies are not noexcept: a thread that the interpreter ends while
// it waits for the lock during finalization unwinds through them.
BRV_CATCHES_THREAD_EXIT void Runtime::run_worker() {
  pthread_setname_np(pthread_self(), kThreadName);
  t_worker_io = io_.get();
  t_worker_runtime = this;
  if (hooks_.on_start) hooks_.on_start();
  in_io_.fetch_add(1);
  // A handler that lets an exception escape (only std::bad_alloc can) does
  // not end the worker: the failing task is gone, the others go on.
  for (;;) {
    try {
      drive();
      break;
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
    }
  }
  if (hooks_.on_stop) hooks_.on_stop();
}

void Runtime::drive() {
  asio::io_context& io = *io_;
  using Clock = std::chrono::steady_clock;
  Clock::time_point idle_since = Clock::now();
  std::size_t ran_in_a_row = 0;
  while (!io.stopped()) {
    if (io.poll_one() > 0) {
      // Work keeps coming: a parked worker lends a hand.
      if (++ran_in_a_row == 2 && parked_hint_.load(std::memory_order_relaxed) > 0) wake_one();
      idle_since = Clock::time_point{};
      continue;
    }
    ran_in_a_row = 0;
    const Clock::time_point now = Clock::now();
    if (idle_since == Clock::time_point{}) idle_since = now;
    if (now - idle_since < kSpin) continue;
    if (park()) {
      idle_since = Clock::time_point{};
      continue;
    }
    // The last one in the io_context waits in it.
    if (io.run_one() > 0) idle_since = Clock::time_point{};
  }
}

bool Runtime::leave_io() noexcept {
  std::size_t n = in_io_.load();
  do {
    if (n <= 1) return false;
  } while (!in_io_.compare_exchange_weak(n, n - 1));
  return true;
}

bool Runtime::park() {
  // Under the mutex, so that a worker whose CallScope finds it has left the
  // io_context last (and wakes one) finds it parked.
  std::unique_lock lock(park_mutex_);
  if (!leave_io()) return false;
  ++parked_;
  parked_hint_.store(parked_, std::memory_order_relaxed);
  park_cv_.wait(lock, [&] { return wakeups_ > 0 || stopping_; });
  if (wakeups_ > 0) {
    --wakeups_;  // the waker counted us in the io_context
  } else {
    --parked_;  // stopping: leaves for good
    parked_hint_.store(parked_, std::memory_order_relaxed);
  }
  return true;
}

bool Runtime::wake_one() noexcept {
  {
    std::lock_guard lock(park_mutex_);
    if (parked_ == 0) return false;
    --parked_;
    parked_hint_.store(parked_, std::memory_order_relaxed);
    ++wakeups_;
    in_io_.fetch_add(1);
  }
  park_cv_.notify_one();
  return true;
}

Runtime::CallScope::CallScope() noexcept : rt_(t_worker_runtime) {
  if (rt_ != nullptr && rt_->in_io_.fetch_sub(1) == 1) rt_->wake_one();
}

Runtime::CallScope::~CallScope() {
  if (rt_ != nullptr) rt_->in_io_.fetch_add(1);
}

void Runtime::run_blocking_thread() {
  pthread_setname_np(pthread_self(), kThreadName);
  if (hooks_.on_start) hooks_.on_start();
  bool leaving = false;
  {
    std::unique_lock lock(pool_mutex_);
    for (;;) {
      if (!pool_queue_.empty()) {
        BlockingJob job = std::move(pool_queue_.front());
        pool_queue_.pop_front();
        lock.unlock();
        job();
        job = nullptr;  // the job's captures go before the lock is taken again
        lock.lock();
        continue;
      }
      if (pool_closed_) break;
      ++pool_idle_;
      const bool woken =
          pool_cv_.wait_for(lock, pool_limits_.keep_alive, [&] { return pool_wakeups_ > 0 || pool_closed_; });
      if (pool_wakeups_ > 0) {
        --pool_wakeups_;  // the submitter took us out of pool_idle_
      } else {
        --pool_idle_;
        if (!woken && pool_queue_.empty()) {  // idle for the whole keep-alive
          leaving = true;
          ++pool_leaving_;
          break;
        }
      }
    }
  }
  if (hooks_.on_stop) hooks_.on_stop();
  std::lock_guard lock(pool_mutex_);
  --pool_threads_;
  if (leaving) --pool_leaving_;
  pool_exited_.push_back(pthread_self());
  // A job queued while every thread was on its way out (a full pool starts
  // none for it, counting on them) would wait for nobody: once the last of
  // them has gone, a new thread takes it.
  if (!pool_closed_ && !pool_queue_.empty() && pool_threads_ == pool_leaving_) start_pool_thread_locked();
  pool_done_cv_.notify_all();
}

bool Runtime::start_pool_thread_locked() noexcept {
  try {
    pool_handles_.reserve(pool_handles_.size() + 1);
    if (auto t = NativeThread::start([this] { run_blocking_thread(); })) {
      pool_handles_.push_back(std::move(*t));  // room reserved above
      ++pool_threads_;
      return true;
    }
  } catch (const std::bad_alloc&) {
  }
  return false;
}

void Runtime::join_exited_pool_threads(std::unique_lock<std::mutex>& lock) {
  if (pool_exited_.empty()) return;
  std::vector<NativeThread> done;
  done.reserve(pool_exited_.size());
  for (pthread_t id : pool_exited_) {
    auto it = std::find_if(pool_handles_.begin(), pool_handles_.end(),
                           [&](const NativeThread& h) { return pthread_equal(h.id(), id) != 0; });
    if (it == pool_handles_.end()) continue;
    done.push_back(std::move(*it));
    *it = std::move(pool_handles_.back());
    pool_handles_.pop_back();
  }
  pool_exited_.clear();
  // These threads have left every member behind; joining only waits for
  // their last instructions.
  lock.unlock();
  for (NativeThread& t : done) t.join();
  lock.lock();
}

bool Runtime::try_spawn_blocking(BlockingJob job) {
  std::unique_lock lock(pool_mutex_);
  if (pool_closed_) {
    lock.unlock();
    return false;  // `job` is dropped here, outside the lock
  }
  join_exited_pool_threads(lock);
  if (pool_closed_) {
    lock.unlock();
    return false;
  }
  pool_queue_.push_back(std::move(job));
  if (pool_idle_ > 0) {
    --pool_idle_;
    ++pool_wakeups_;
    // Notified after the unlock, so that the woken thread does not wake to
    // a mutex still held here.
    lock.unlock();
    pool_cv_.notify_one();
    return true;
  }
  // A full pool: a busy thread takes it when free, or, should all of them be
  // on their way out, the thread that starts when the last has gone.
  if (pool_threads_ >= pool_limits_.max_threads) return true;
  const bool started = start_pool_thread_locked();
  // No thread for it. With other pool threads alive one of them takes it
  // later (or the one that replaces them); with none it would never run, so
  // it is dropped.
  if (started || pool_threads_ > 0) return true;
  BlockingJob lost = std::move(pool_queue_.back());
  pool_queue_.pop_back();
  lock.unlock();
  return false;
}

void Runtime::register_wait(const std::shared_ptr<ForeignWaitBase>& w) {
  // Threads take shards in turn, once each.
  static std::atomic<std::size_t> next_shard{0};
  thread_local const std::size_t t_shard = next_shard.fetch_add(1, std::memory_order_relaxed) % kWaitShards;
  WaitShard& shard = wait_shards_[t_shard];
  std::unique_lock lock(shard.mutex);
  if (shard.closed) {
    lock.unlock();
    w->drop_handler();
    return;
  }
  // Forget expired entries now and then, so the list tracks the live ones.
  if (shard.waits.size() >= 64 && shard.waits.size() == shard.waits.capacity()) {
    std::erase_if(shard.waits, [](const std::weak_ptr<ForeignWaitBase>& p) { return p.expired(); });
  }
  shard.waits.push_back(w);
}

void Runtime::shutdown() {
  if (shut_down_) return;
  shut_down_ = true;

  // Workers: stop the io_context and wake the parked ones; each finishes the
  // handler it is running, then runs its stop hook.
  work_.reset();
  if (io_) io_->stop();
  {
    std::lock_guard lock(park_mutex_);
    stopping_ = true;
  }
  park_cv_.notify_all();
  for (NativeThread& t : workers_) t.join();
  workers_.clear();

  // Blocking pool: jobs not yet started are dropped, running ones finish.
  std::deque<BlockingJob> dropped;
  {
    std::unique_lock lock(pool_mutex_);
    pool_closed_ = true;
    dropped.swap(pool_queue_);
    pool_cv_.notify_all();
  }
  dropped.clear();
  {
    std::unique_lock lock(pool_mutex_);
    pool_done_cv_.wait(lock, [&] { return pool_threads_ == 0; });
    join_exited_pool_threads(lock);
  }
  // Every runtime thread has ended and its stack is free.
  if (hooks_.on_all_ended) hooks_.on_all_ended();

  // Connection tasks queued for the interpreter: no runner is left now
  // that the workers are gone.
  interpreter_queue_.close();

  // Coroutines parked on a foreign completion.
  for (WaitShard& shard : wait_shards_) {
    std::vector<std::weak_ptr<ForeignWaitBase>> waits;
    {
      std::lock_guard lock(shard.mutex);
      shard.closed = true;
      waits.swap(shard.waits);
    }
    for (auto& w : waits)
      if (auto p = w.lock()) p->drop_handler();
  }

  // Every task still alive is a handler queued in the io_context or parked
  // in one of its services; destroying the io_context destroys them, and
  // their sockets with them.
  io_.reset();
}

}  // namespace brovane::python::server

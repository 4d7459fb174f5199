#include "native/runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <new>
#include <string>
#include <system_error>

#include "native/forced_unwind.hpp"
#include "native/io_error_map.hpp"

namespace brovane::python::server {

namespace {

constexpr char kThreadName[] = "tokio-rt-worker";  // 15 characters: the kernel's limit

// How long a worker that has just run work keeps looking for more before it
// sleeps: a reply or a request that comes within it (a runner's answer, the
// next request of a busy connection) costs no wake-up. Under load a wake-up
// costs more than the look (measured against 30 us and none, at 16
// connections); once the load is gone each worker looks once, then sleeps.
constexpr std::int64_t kSpinNs = 100'000;

// Polls `io` for up to kSpinNs from `now`; whether it ran a handler.
bool spin_for_work(asio::io_context& io, std::int64_t now) {
  const std::int64_t until = now + kSpinNs;
  do {
    if (io.poll_one() > 0) return true;
  } while (Runtime::now_ns() < until && !io.stopped());
  return false;
}

constexpr std::int64_t kCoverNs = std::chrono::duration_cast<std::chrono::nanoseconds>(Runtime::kCover).count();

// The io_context this thread drives, and whether as its worker (home) or as
// a stand-in.
thread_local Core* t_core = nullptr;
thread_local bool t_home = false;

}  // namespace

std::string Runtime::cancelled_task_text(std::uint64_t task_id) {
  return "task " + std::to_string(task_id) + " was cancelled";
}

Runtime::Runtime(ThreadHooks hooks, PoolLimits limits) : hooks_(hooks), pool_limits_(limits) {
  ios_.push_back(std::make_unique<Core>());
}

Runtime::~Runtime() { shutdown(); }

std::expected<std::unique_ptr<Runtime>, protocol::IoError> Runtime::build(std::size_t workers, ThreadHooks hooks) {
  return build(workers, hooks, PoolLimits{});
}

std::expected<std::unique_ptr<Runtime>, protocol::IoError> Runtime::build(std::size_t workers, ThreadHooks hooks,
                                                                          PoolLimits limits) {
  std::unique_ptr<Runtime> rt(new Runtime(hooks, limits));
  // The count comes from the user; reserve no more than a sane share of it.
  rt->workers_.reserve(std::min<std::size_t>(workers, 1024));
  try {
    while (rt->ios_.size() < workers) rt->ios_.push_back(std::make_unique<Core>());
  } catch (const std::bad_alloc&) {
    rt->shutdown();
    return std::unexpected(protocol::IoError::from_kind(protocol::IoErrorKind::OutOfMemory));
  }
  for (std::size_t i = 0; i < workers; ++i) {
    try {
      if (rt->workers_.size() == rt->workers_.capacity()) rt->workers_.reserve(std::max<std::size_t>(1, 2 * rt->workers_.size()));
    } catch (const std::bad_alloc&) {
      rt->shutdown();
      return std::unexpected(protocol::IoError::from_kind(protocol::IoErrorKind::OutOfMemory));
    }
    auto started = NativeThread::start([r = rt.get(), c = rt->ios_[i].get()] { r->run_worker(*c); });
    if (!started) {
      rt->shutdown();
      return std::unexpected(client::io_error_from_errno(started.error()));
    }
    rt->workers_.push_back(std::move(*started));  // room reserved above
  }
  return rt;
}

asio::io_context* Runtime::current_io() noexcept { return t_core != nullptr ? &t_core->io : nullptr; }

Runtime::Placement Runtime::place_connection(Spread spread) noexcept {
  std::size_t n = ios_.size();
  if (spread == Spread::FewLoops) {
    const std::size_t most = std::min(n, kCoroutineWorkers);
    std::size_t live = 0;
    for (std::size_t i = 0; i < most; ++i) live += ios_[i]->connections.load(std::memory_order_relaxed);
    // Enough workers for two connections each, the new one included.
    n = std::clamp<std::size_t>((live + 2) / 2, 1, most);
  }
  const std::size_t start = next_io_.fetch_add(1, std::memory_order_relaxed);
  std::size_t best = start % n;
  std::size_t least = ios_[best]->connections.load(std::memory_order_relaxed);
  for (std::size_t i = 1; i < n && least > 0; ++i) {
    const std::size_t k = (start + i) % n;
    const std::size_t c = ios_[k]->connections.load(std::memory_order_relaxed);
    if (c < least) {
      least = c;
      best = k;
    }
  }
  Core& core = *ios_[best];
  // Counted before the drivers are looked at: a driver that steps away after
  // this sees the connection, one that stepped away before is seen here, and
  // the io_context is marked uncovered for the new connection.
  WorkerLease lease(core.connections);
  Rebalance r;
  {
    std::lock_guard lock(core.mutex);
    r = rebalance(core, true, now_ns());
  }
  act_on(core, r);
  return Placement{core.io, std::move(lease)};
}

Runtime::Rebalance Runtime::rebalance(Core& core, bool needed, std::int64_t now) noexcept {
  Rebalance r;
  // A stand-in asked to leave that stepped away meanwhile is not asked any
  // more: it leaves, if need be, once it is back.
  core.leaving = std::min(core.leaving, core.stand_ins);
  const std::size_t drivers = (core.home ? 1 : 0) + core.stand_ins - core.leaving;
  if (drivers == 0) {
    if (core.leaving > 0) {
      --core.leaving;  // one that was to leave stays
    } else if (needed && core.uncovered_since.load(std::memory_order_relaxed) == 0) {
      core.uncovered_since.store(now != 0 ? now : 1);  // seq_cst: against watch_armed_
      r.watch = true;
    }
    return r;
  }
  if (core.uncovered_since.load(std::memory_order_relaxed) != 0) core.uncovered_since.store(0, std::memory_order_relaxed);
  if (drivers > 1 && core.stand_ins > core.leaving) {
    ++core.leaving;
    r.wake = true;
  }
  return r;
}

void Runtime::act_on(Core& core, Rebalance r) noexcept {
  if (r.watch) watch();
  if (r.wake) {
    // The stand-ins wait inside the io_context; whichever takes this looks
    // at `leaving` as it comes out. A thread that steps back is inside a
    // handler, not waiting, so the wake-up goes to a stand-in (or, should
    // the worker come to it first, the stand-in leaves after the next
    // handler it runs).
    try {
      asio::post(core.io, [] {});
    } catch (const std::bad_alloc&) {
    }
  }
}

void Runtime::cover(Core& core) {
  {
    std::lock_guard lock(core.mutex);
    if (core.uncovered_since.load(std::memory_order_relaxed) == 0) return;
    core.uncovered_since.store(0, std::memory_order_relaxed);
    if (core.home || core.stand_ins > core.leaving) return;  // a driver is back
    ++core.stand_ins;  // on its way
  }
  bool started = false;
  try {
    started = try_spawn_blocking([this, &core] { stand_in(core); }, true);
  } catch (const std::bad_alloc&) {
  }
  if (started) return;
  // No thread for it now: uncovered again, and tried again after kCover
  // (unless the runtime is shutting down, when nothing is tried).
  std::lock_guard lock(core.mutex);
  --core.stand_ins;
  (void)rebalance(core, true, now_ns());
}

void Runtime::watch() noexcept {
  if (watch_armed_.load()) return;  // it looks at everything at its deadline
  bool start = false;
  {
    std::lock_guard lock(watch_mutex_);
    if (watch_closed_) return;
    watch_poked_ = true;
    if (!watch_running_) {
      watch_running_ = true;
      start = true;
    }
  }
  if (!start) {
    watch_cv_.notify_one();
    return;
  }
  bool started = false;
  try {
    started = try_spawn_blocking([this] { run_watch(); }, true);
  } catch (const std::bad_alloc&) {
  }
  if (!started) {
    // The pool takes no job: it is shutting down, or has no thread and can
    // start none. What is uncovered waits for its drivers.
    std::lock_guard lock(watch_mutex_);
    watch_running_ = false;
  }
}

std::int64_t Runtime::cover_what_is_due(std::int64_t now) {
  std::int64_t next = std::numeric_limits<std::int64_t>::max();
  for (const std::unique_ptr<Core>& core : ios_) {
    const std::int64_t since = core->uncovered_since.load();
    if (since == 0) continue;
    if (now - since >= kCoverNs) {
      cover(*core);
    } else {
      next = std::min(next, since + kCoverNs);
    }
  }
  const std::int64_t since = interpreter_queue_.uncovered_since();
  if (since != 0) {
    if (now - since < kCoverNs) {
      next = std::min(next, since + kCoverNs);
    } else if (interpreter_queue_.take_stall(now, kCoverNs)) {
      const StartStandby start = standby_starter_.load(std::memory_order_acquire);
      if (start != nullptr) {
        start(*this);
      } else {
        interpreter_queue_.standby_lost(now);
      }
      // A standby that could not be started leaves the queue uncovered again.
      if (const std::int64_t again = interpreter_queue_.uncovered_since(); again != 0) next = std::min(next, again + kCoverNs);
    }
  }
  return next;
}

BRV_CATCHES_THREAD_EXIT void Runtime::run_watch() {
  // While calls come, the watch looks every kCover, armed, so that the
  // threads entering calls need not poke it; it disarms after kQuietLooks
  // looks in a row found nothing uncovered, and ends after kWatchLinger
  // without a poke. A deadline is then met within 2 * kCover.
  constexpr int kQuietLooks = 50;
  constexpr auto kWatchLinger = std::chrono::milliseconds(20);
  int quiet = 0;
  std::unique_lock lock(watch_mutex_);
  for (;;) {
    if (watch_closed_) break;
    watch_poked_ = false;
    // Armed before the look: whatever becomes uncovered after it is seen by
    // this look or the next, without a poke.
    watch_armed_.store(true);
    lock.unlock();
    const std::int64_t now = now_ns();
    std::int64_t next = cover_what_is_due(now);
    if (next != std::numeric_limits<std::int64_t>::max()) {
      quiet = 0;
    } else if (++quiet < kQuietLooks) {
      next = now + kCoverNs;
    } else {
      // Disarmed, then one more look for what became uncovered while armed,
      // whose owners did not poke.
      watch_armed_.store(false);
      next = cover_what_is_due(now_ns());
      quiet = 0;
    }
    lock.lock();
    if (watch_closed_) break;
    if (next != std::numeric_limits<std::int64_t>::max()) {
      const auto until = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(next));
      watch_cv_.wait_until(lock, until, [&] { return watch_closed_ || watch_poked_; });
      continue;
    }
    if (watch_cv_.wait_for(lock, kWatchLinger, [&] { return watch_closed_ || watch_poked_; })) continue;
    break;  // nothing for a while: a poke starts a new job
  }
  watch_armed_.store(false);
  watch_running_ = false;
  watch_cv_.notify_all();  // for shutdown
}

void Runtime::step(Core& core, bool away, bool needed) noexcept {
  Rebalance r;
  {
    std::lock_guard lock(core.mutex);
    if (t_home) {
      core.home = !away;
    } else if (away) {
      --core.stand_ins;
    } else {
      ++core.stand_ins;
    }
    r = rebalance(core, needed, away ? now_ns() : 0);
  }
  act_on(core, r);
}

Runtime::CallScope::CallScope(Runtime& rt, bool own_connection) noexcept : rt_(rt), core_(t_core) {
  if (core_ != nullptr)
    rt_.step(*core_, true, core_->connections.load(std::memory_order_relaxed) > (own_connection ? 1u : 0u));
}

Runtime::CallScope::~CallScope() {
  if (core_ != nullptr) rt_.step(*core_, false, false);
}

// Thread bodies are not noexcept: a thread that the interpreter ends while
// it waits for the lock during finalization unwinds through them.
BRV_CATCHES_THREAD_EXIT void Runtime::run_worker(Core& own) {
  pthread_setname_np(pthread_self(), kThreadName);
  t_core = &own;
  t_home = true;
  if (hooks_.on_start) hooks_.on_start();
  asio::io_context& io = own.io;
  bool worked = false;  // the last pass ran a handler: look for more before sleeping
  while (!io.stopped()) {
    // A handler that lets an exception escape (only std::bad_alloc can) does
    // not end the worker: the failing task is gone, the others go on.
    try {
      if (worked && spin_for_work(io, now_ns())) continue;
      worked = io.run_one() > 0;
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
    }
  }
  if (hooks_.on_stop) hooks_.on_stop();
}

BRV_CATCHES_THREAD_EXIT void Runtime::stand_in(Core& core) {
  Core* const outer = t_core;
  const bool outer_home = t_home;
  t_core = &core;
  t_home = false;
  for (;;) {
    {
      std::lock_guard lock(core.mutex);
      if (core.leaving > 0 || core.io.stopped()) {
        if (core.leaving > 0) --core.leaving;
        --core.stand_ins;
        break;
      }
    }
    try {
      core.io.run_one();
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
    }
  }
  t_core = outer;
  t_home = outer_home;
}

void Runtime::run_blocking_thread() {
  pthread_setname_np(pthread_self(), kThreadName);
  bool started = false;  // the start hook has run
  bool worked = false;   // a job has run: it may have made a loop for this thread
  bool leaving = false;
  {
    std::unique_lock lock(pool_mutex_);
    for (;;) {
      if (!pool_queue_.empty()) {
        PoolJob job = std::move(pool_queue_.front());
        pool_queue_.pop_front();
        lock.unlock();
        if (!job.native && !started) {
          started = true;
          if (hooks_.on_start) hooks_.on_start();
        }
        worked = true;
        job.run();
        job.run = nullptr;  // the job's captures go before the lock is taken again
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
  // A thread that ran no job (another took the one it was started for) has
  // nothing to stop.
  if (worked && hooks_.on_stop) hooks_.on_stop();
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

bool Runtime::try_spawn_blocking(BlockingJob job, bool native) {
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
  pool_queue_.push_back(PoolJob{std::move(job), native});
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
  PoolJob lost = std::move(pool_queue_.back());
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

  // Workers: stop the io_contexts; each finishes the handler it is
  // running, then runs its stop hook.
  for (auto& w : ios_) {
    w->work.reset();
    w->io.stop();
  }
  for (NativeThread& t : workers_) t.join();
  workers_.clear();

  // The watch: a running job ends, a queued one is dropped with the pool's
  // queue below.
  {
    std::unique_lock lock(watch_mutex_);
    watch_closed_ = true;
    watch_cv_.notify_all();
  }

  // Blocking pool: jobs not yet started are dropped, running ones finish.
  std::deque<PoolJob> dropped;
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

  // Every task still alive is a handler queued in an io_context or parked
  // in one of its services; destroying the io_contexts destroys them, and
  // their sockets with them.
  ios_.clear();
}

}  // namespace brovane::python::server

// The server runtime on its own: worker and blocking-pool threads with their
// hooks and names, liveness while handlers block, idle sleep,
// spawn_blocking, ForeignWait, and what shutdown drops.
// The runtime has no interpreter in it: counting hooks stand in for the
// asyncio ones.
#include "native/runtime.hpp"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <latch>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <gtest/gtest.h>

namespace brovane::python::server {

namespace {

using namespace std::chrono_literals;

std::atomic<int> g_starts{0};
std::atomic<int> g_stops{0};
thread_local bool t_started = false;

void count_start() {
  t_started = true;
  ++g_starts;
}
void count_stop() { ++g_stops; }

class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_starts = 0;
    g_stops = 0;
  }
  static std::unique_ptr<Runtime> make(std::size_t workers) {
    auto rt = Runtime::build(workers, ThreadHooks{&count_start, &count_stop});
    EXPECT_TRUE(rt.has_value());
    return std::move(*rt);
  }
};

std::string current_thread_name() {
  char buf[32] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

// Runs `op` on the runtime and waits (bounded) for its result.
template <class T>
T run_on(Runtime& rt, asio::awaitable<T> op) {
  std::promise<T> p;
  auto f = p.get_future();
  asio::co_spawn(rt.io(), std::move(op), [&](std::exception_ptr e, T v) {
    if (e)
      p.set_exception(e);
    else
      p.set_value(std::move(v));
  });
  EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
  return f.get();
}

struct Sentinel {
  std::atomic<bool>* destroyed;
  ~Sentinel() { *destroyed = true; }
};

// Coroutines that outlive the statement that starts them take what they use
// as parameters (a lambda's captures would die with the lambda).
asio::awaitable<void> wait_for_others(Runtime* rt, std::latch* all_in, std::atomic<int>* done, int total,
                                      std::promise<void>* finished) {
  co_await rt->spawn_blocking([all_in] { all_in->arrive_and_wait(); });  // needs `total` threads at once
  if (++*done == total) finished->set_value();
}

asio::awaitable<void> park_on(std::shared_ptr<Runtime::ForeignWait<int>> w, std::atomic<bool>* destroyed,
                              std::atomic<bool>* resumed, std::promise<void>* parked) {
  Sentinel s{destroyed};
  parked->set_value();
  co_await w->wait();
  *resumed = true;
}

asio::awaitable<void> await_slow_job(Runtime* rt, std::atomic<bool>* started, std::atomic<bool>* finished,
                                     std::atomic<bool>* destroyed, std::atomic<bool>* resumed) {
  Sentinel s{destroyed};
  co_await rt->spawn_blocking([started, finished] {
    *started = true;
    std::this_thread::sleep_for(100ms);
    *finished = true;
  });
  *resumed = true;
}

asio::awaitable<void> job_then_park(Runtime* rt, std::shared_ptr<Runtime::ForeignWait<int>> w,
                                    std::atomic<bool>* destroyed) {
  Sentinel s{destroyed};
  co_await rt->spawn_blocking([] { return 1; });
  co_await w->wait();  // never completed
}

TEST_F(RuntimeTest, WorkersRunHooksAndCarryTheirName) {
  auto rt = make(3);
  EXPECT_EQ(rt->workers(), 3u);
  struct Seen {
    std::string name;
    bool started;
    bool in_io;
  };
  auto seen = run_on(*rt, [&]() -> asio::awaitable<Seen> {
    co_return Seen{current_thread_name(), t_started, rt->io().get_executor().running_in_this_thread()};
  }());
  EXPECT_EQ(seen.name, "tokio-rt-worker");
  EXPECT_TRUE(seen.started);
  EXPECT_TRUE(seen.in_io);
  rt->shutdown();
  EXPECT_EQ(g_starts.load(), 3);
  EXPECT_EQ(g_stops.load(), 3);
}

// The times the runtime's threads have slept on something and woken since
// they started: the voluntary context switches of every thread of this
// process with the runtime's name.
std::uint64_t runtime_thread_wakeups() {
  std::uint64_t total = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    if (name != "tokio-rt-worker") continue;
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("voluntary_ctxt_switches:")) total += std::stoull(line.substr(line.find(':') + 1));
    }
  }
  return total;
}

// Posts `n` handlers; whether all have run within 10 s.
bool run_handlers(Runtime& rt, std::size_t n) {
  auto left = std::make_shared<std::atomic<std::size_t>>(n);
  for (std::size_t i = 0; i < n; ++i) asio::post(rt.io(), [left] { --*left; });
  for (int i = 0; i < 1000 && *left > 0; ++i) std::this_thread::sleep_for(10ms);
  return *left == 0;
}

// Handlers that hold their threads until released, as Python handlers that
// block do: inside a CallScope, as the server's calls are.
class Blockers {
 public:
  // Posts `k` of them and waits (bounded) until all hold a thread.
  bool block(Runtime& rt, std::size_t k) {
    for (std::size_t i = 0; i < k; ++i) {
      asio::post(rt.io(), [this] {
        Runtime::CallScope call;
        ++inside_;
        released_.wait_for(20s);
      });
    }
    for (int i = 0; i < 1000 && inside_ < k; ++i) std::this_thread::sleep_for(10ms);
    return inside_ == k;
  }
  void release() { release_.set_value(); }

 private:
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  std::atomic<std::size_t> inside_{0};
};

TEST_F(RuntimeTest, WithKOfNThreadsBlockedInsideHandlersEveryOtherHandlerRuns) {
  // Ready handlers are run by any thread not inside a handler: with K of N
  // workers held, a stream of others (each posting the next, as a
  // connection's steps do) all run.
  for (std::size_t n : {2, 4, 8}) {
    for (std::size_t k = 1; k < n; k += (n > 4 ? 3 : 1)) {
      SCOPED_TRACE(::testing::Message() << k << " of " << n << " blocked");
      auto rt = make(n);
      Blockers held;
      ASSERT_TRUE(held.block(*rt, k));
      EXPECT_TRUE(run_handlers(*rt, 200));
      std::promise<int> chain_end;
      std::function<void(int)> step = [&](int left) {
        if (left == 0) return chain_end.set_value(1);
        asio::post(rt->io(), [&step, left] { step(left - 1); });
      };
      asio::post(rt->io(), [&step] { step(100); });
      EXPECT_EQ(chain_end.get_future().wait_for(10s), std::future_status::ready);
      held.release();
      rt->shutdown();
    }
  }
}

TEST_F(RuntimeTest, AHandlerThatBlocksRightAfterTheRuntimeWentIdleLeavesTheNextToAPeer) {
  // Every worker asleep; a handler that blocks wakes one, and the next one,
  // posted right behind it, must be run by another.
  for (std::size_t n : {2, 3}) {
    auto rt = make(n);
    for (int round = 0; round < 20; ++round) {
      SCOPED_TRACE(::testing::Message() << n << " workers, round " << round);
      ASSERT_TRUE(run_handlers(*rt, n));
      std::this_thread::sleep_for(5ms);  // all of them go back to sleep
      std::promise<void> release;
      std::shared_future<void> released = release.get_future().share();
      auto follower = std::make_shared<std::promise<void>>();
      std::future<void> ran = follower->get_future();
      asio::post(rt->io(), [released] {
        Runtime::CallScope call;
        released.wait_for(20s);
      });
      asio::post(rt->io(), [follower] { follower->set_value(); });
      EXPECT_EQ(ran.wait_for(10s), std::future_status::ready);
      release.set_value();
    }
    rt->shutdown();
  }
}

TEST_F(RuntimeTest, WithEveryThreadBlockedWorkWaitsAndRunsWhenOneIsFree) {
  auto rt = make(2);
  Blockers held;
  ASSERT_TRUE(held.block(*rt, 2));
  std::atomic<bool> ran{false};
  asio::post(rt->io(), [&ran] { ran = true; });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(ran.load());  // nobody is free to run it
  held.release();
  for (int i = 0; i < 1000 && !ran; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(ran.load());
  rt->shutdown();
}

TEST_F(RuntimeTest, IdleWorkersSleepUntilWorkComesAndSoDoTheFreeOnesWhileOneIsBlocked) {
  // Once their work is done, workers wait with no timeout: over half a
  // second none of them wakes (workers that woke every few milliseconds
  // would wake hundreds of times). The same holds with one held inside a
  // handler that blocks, and they still wake for work.
  for (std::size_t n : {1, 8, 32}) {
    SCOPED_TRACE(n);
    auto rt = make(n);
    for (int round = 0; round < 3; ++round) ASSERT_TRUE(run_handlers(*rt, n));
    std::this_thread::sleep_for(50ms);
    std::uint64_t before = runtime_thread_wakeups();
    std::this_thread::sleep_for(500ms);
    EXPECT_LT(runtime_thread_wakeups() - before, 4u);
    if (n > 1) {
      Blockers held;
      ASSERT_TRUE(held.block(*rt, 1));
      std::this_thread::sleep_for(50ms);
      before = runtime_thread_wakeups();
      std::this_thread::sleep_for(500ms);
      EXPECT_LT(runtime_thread_wakeups() - before, 4u);
      EXPECT_TRUE(run_handlers(*rt, n));
      held.release();
    }
    EXPECT_TRUE(run_handlers(*rt, n));
    rt->shutdown();
  }
}

TEST_F(RuntimeTest, SpawnBlockingRunsOnAPoolThreadAndResumesOnAWorker) {
  auto rt = make(1);
  struct Out {
    std::string job_thread;
    bool job_started_hook;
    bool job_in_io;
    int value;
    bool resumed_in_io;
  };
  Out out = run_on(*rt, [&]() -> asio::awaitable<Out> {
    Out o{};
    o.value = co_await rt->spawn_blocking([&] {
      o.job_thread = current_thread_name();
      o.job_started_hook = t_started;
      o.job_in_io = rt->io().get_executor().running_in_this_thread();
      return 42;
    });
    co_await rt->spawn_blocking([] {});  // a job without a result
    o.resumed_in_io = rt->io().get_executor().running_in_this_thread();
    co_return o;
  }());
  EXPECT_EQ(out.value, 42);
  EXPECT_EQ(out.job_thread, "tokio-rt-worker");
  EXPECT_TRUE(out.job_started_hook);
  EXPECT_FALSE(out.job_in_io);
  EXPECT_TRUE(out.resumed_in_io);
  rt->shutdown();
  // One worker and at least one pool thread, each with both hooks.
  EXPECT_GE(g_starts.load(), 2);
  EXPECT_EQ(g_starts.load(), g_stops.load());
}

TEST_F(RuntimeTest, PoolGrowsForJobsThatWaitOnEachOther) {
  auto rt = make(2);
  constexpr int kJobs = 6;
  std::latch all_in(kJobs);
  std::atomic<int> done{0};
  std::promise<void> finished;
  for (int i = 0; i < kJobs; ++i)
    asio::co_spawn(rt->io(), wait_for_others(rt.get(), &all_in, &done, kJobs, &finished), asio::detached);
  EXPECT_EQ(finished.get_future().wait_for(10s), std::future_status::ready);
  rt->shutdown();
}

void slow_stop() {
  std::this_thread::sleep_for(300ms);
  ++g_stops;
}

TEST_F(RuntimeTest, AJobQueuedWhileAFullPoolIsLeavingStillRuns) {
  // At most two pool threads, which leave after 50 ms idle and are slow to
  // stop: a job that comes while both are on their way out finds the pool
  // full, and must run all the same once they have gone.
  auto built = Runtime::build(1, ThreadHooks{&count_start, &slow_stop}, Runtime::PoolLimits{2, 50ms});
  ASSERT_TRUE(built.has_value());
  std::unique_ptr<Runtime> rt = std::move(*built);
  std::latch both(2);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(rt->try_spawn_blocking([&both] { both.arrive_and_wait(); }));
  std::this_thread::sleep_for(150ms);  // both idle past the keep-alive, in their stop hooks
  std::promise<void> ran;
  ASSERT_TRUE(rt->try_spawn_blocking([&ran] { ran.set_value(); }));
  EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
  rt->shutdown();
}

TEST_F(RuntimeTest, ForeignWaitResumesWithTheValueWhicheverComesFirst) {
  auto rt = make(1);
  auto early = rt->make_foreign_wait<int>();
  early->complete(7);  // before the wait
  EXPECT_EQ(run_on(*rt, early->wait()), 7);

  auto late = rt->make_foreign_wait<std::string>();
  std::thread completer([late] {
    std::this_thread::sleep_for(20ms);
    late->complete("done");
  });
  EXPECT_EQ(run_on(*rt, late->wait()), "done");
  completer.join();
  rt->shutdown();
}

TEST_F(RuntimeTest, ShutdownDropsParkedCoroutinesAndLaterCompletionsAreIgnored) {
  auto rt = make(2);
  auto w = rt->make_foreign_wait<int>();
  std::atomic<bool> destroyed{false}, resumed{false};
  std::promise<void> parked;
  asio::co_spawn(rt->io(), park_on(w, &destroyed, &resumed, &parked), asio::detached);
  ASSERT_EQ(parked.get_future().wait_for(10s), std::future_status::ready);
  std::this_thread::sleep_for(10ms);  // let it reach the wait
  rt->shutdown();
  EXPECT_TRUE(destroyed.load());
  EXPECT_FALSE(resumed.load());
  w->complete(1);  // the runtime is gone: nothing to resume, no crash
  rt.reset();
  w->complete(2);
}

TEST_F(RuntimeTest, ShutdownLetsARunningJobFinishButDropsItsCoroutine) {
  auto rt = make(1);
  std::atomic<bool> job_started{false}, job_finished{false}, destroyed{false}, resumed{false};
  asio::co_spawn(rt->io(), await_slow_job(rt.get(), &job_started, &job_finished, &destroyed, &resumed),
                 asio::detached);
  for (int i = 0; i < 1000 && !job_started; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(job_started.load());
  rt->shutdown();
  EXPECT_TRUE(job_finished.load());
  EXPECT_TRUE(destroyed.load());
  EXPECT_FALSE(resumed.load());
  EXPECT_EQ(g_starts.load(), g_stops.load());
}

TEST_F(RuntimeTest, ShutdownDropsSleepingTasksAndIsIdempotent) {
  auto rt = make(2);
  std::atomic<bool> destroyed{false};
  auto w = rt->make_foreign_wait<int>();
  asio::co_spawn(rt->io(), job_then_park(rt.get(), w, &destroyed), asio::detached);
  std::this_thread::sleep_for(50ms);
  rt->shutdown();
  rt->shutdown();
  EXPECT_TRUE(destroyed.load());
}

}  // namespace
}  // namespace brovane::python::server

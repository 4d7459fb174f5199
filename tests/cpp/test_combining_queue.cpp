// The combining queue's roles on their own, without an interpreter: who runs,
// who queues, when the queue is uncovered and a standby taken for it, and
// what closing drops. The last test plays the whole protocol with a mutex in
// the interpreter lock's place, calls that give it up while they block, a
// watch, and threads for standbys.
#include "native/combining_queue.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace brovane::python::server {
namespace {

using Queue = CombiningQueue;
using Push = Queue::Push;
using Leave = Queue::Leave;

// Work that records what happened to it.
struct Recorded final : QueuedWork {
  std::vector<std::string>* log;
  std::string name;
  Recorded(std::vector<std::string>& l, std::string n) : log(&l), name(std::move(n)) {}
  void run(bool locked) override { log->push_back(name + (locked ? "" : " unlocked")); }
  void finish() noexcept override { log->push_back(name + " finished"); }
  void drop() noexcept override { log->push_back(name + " dropped"); }
};

// Pops and runs everything queued, as a runner holding the lock does, at
// time `now`; how many pops left the queue uncovered.
int run_all(Queue& q, bool locked = true, std::int64_t now = 1) {
  int uncovered_pops = 0;
  QueuedWork* w = nullptr;
  bool uncovered = false;
  while (q.pop(w, now, uncovered)) {
    uncovered_pops += uncovered;
    w->run(locked);
    q.call_ends();
  }
  return uncovered_pops;
}

TEST(CombiningQueue, FirstThreadRunsOthersQueueInOrder) {
  Queue q;
  std::vector<std::string> log;
  ASSERT_TRUE(q.enter());
  EXPECT_FALSE(q.enter());  // someone runs
  Recorded a(log, "a"), b(log, "b");
  EXPECT_EQ(q.push(a, 1), Push::Queued);
  EXPECT_EQ(q.push(b, 1), Push::Queued);
  // The call of `a` begins with `b` behind it and no runner between calls:
  // the queue is uncovered until that call ends.
  EXPECT_EQ(run_all(q), 1);
  EXPECT_EQ(q.uncovered_since(), 0);
  EXPECT_EQ(log, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(q.leave(), Leave::Left);
  EXPECT_TRUE(q.enter());  // nobody runs now
}

TEST(CombiningQueue, PushWithoutARunnerMakesTheCallerOne) {
  Queue q;
  std::vector<std::string> log;
  Recorded a(log, "a");
  EXPECT_EQ(q.push(a, 1), Push::Run);
  EXPECT_EQ(run_all(q), 0);
  EXPECT_EQ(log, (std::vector<std::string>{"a"}));
  EXPECT_EQ(q.leave(), Leave::Left);
}

TEST(CombiningQueue, ARunnerLeavesOnlyAnEmptyQueue) {
  Queue q;
  std::vector<std::string> log;
  ASSERT_TRUE(q.enter());
  Recorded a(log, "a");
  EXPECT_EQ(q.push(a, 1), Push::Queued);
  EXPECT_EQ(q.leave(), Leave::Continue);  // nobody else would take `a`
  run_all(q);
  EXPECT_EQ(q.leave(), Leave::Left);
}

TEST(CombiningQueue, WorkBehindACallIsUncoveredUntilAStandbyIsTakenForIt) {
  Queue q;
  std::vector<std::string> log;
  Recorded a(log, "a"), b(log, "b"), c(log, "c");
  ASSERT_TRUE(q.enter());
  bool uncovered = true;
  q.call_begins(100, uncovered);  // its own call, nothing queued behind it
  EXPECT_FALSE(uncovered);
  // Work that comes while the only runner is inside a call leaves the queue
  // uncovered from then on; the first push says so, the next does not.
  EXPECT_EQ(q.push(a, 200), Push::Uncovered);
  EXPECT_EQ(q.push(b, 300), Push::Queued);
  EXPECT_EQ(q.uncovered_since(), 200);
  EXPECT_FALSE(q.enter());
  // Not yet for long enough; then a standby is taken, once.
  EXPECT_FALSE(q.take_stall(250, 100));
  EXPECT_TRUE(q.take_stall(300, 100));
  EXPECT_EQ(q.uncovered_since(), 0);
  EXPECT_FALSE(q.take_stall(1000, 100));
  // The standby takes the lock (the call gave it up) and runs what waits;
  // its first pop leaves `b` behind a call again, with no runner between
  // calls.
  q.standby_arrived();
  QueuedWork* w = nullptr;
  ASSERT_TRUE(q.pop(w, 400, uncovered));
  EXPECT_EQ(w, &a);
  EXPECT_TRUE(uncovered);
  EXPECT_EQ(q.uncovered_since(), 400);
  w->run(true);
  q.call_ends();  // covered again: the standby is between calls
  EXPECT_EQ(q.uncovered_since(), 0);
  EXPECT_EQ(run_all(q), 0);
  EXPECT_EQ(q.leave(), Leave::Left);
  // The first runner's call ends at last; nothing waits.
  q.call_ends();
  EXPECT_EQ(q.push(c, 500), Push::Queued);
  EXPECT_EQ(run_all(q), 0);
  EXPECT_EQ(q.leave(), Leave::Left);
  EXPECT_EQ(log, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(CombiningQueue, ARunnerLeavesTheQueueToAStandbyOnItsWay) {
  Queue q;
  std::vector<std::string> log;
  Recorded a(log, "a"), b(log, "b");
  ASSERT_TRUE(q.enter());
  bool uncovered = false;
  q.call_begins(1, uncovered);
  EXPECT_EQ(q.push(a, 1), Push::Uncovered);
  ASSERT_TRUE(q.take_stall(2, 1));
  q.call_ends();
  EXPECT_EQ(q.leave(), Leave::Left);  // the standby will run `a`
  EXPECT_EQ(q.push(b, 3), Push::Queued);
  q.standby_arrived();
  run_all(q);
  EXPECT_EQ(q.leave(), Leave::Left);
  // A standby that could not be started leaves the queue uncovered again,
  // from then on.
  Recorded c(log, "c");
  ASSERT_TRUE(q.enter());
  q.call_begins(10, uncovered);
  EXPECT_EQ(q.push(c, 10), Push::Uncovered);
  ASSERT_TRUE(q.take_stall(20, 5));
  q.standby_lost(30);
  EXPECT_EQ(q.uncovered_since(), 30);
  q.call_ends();
  EXPECT_EQ(q.leave(), Leave::Continue);
  run_all(q);
  EXPECT_EQ(q.leave(), Leave::Left);
}

TEST(CombiningQueue, CloseDropsQueuedWorkAndRefusesMore) {
  Queue q;
  std::vector<std::string> log;
  Recorded a(log, "a"), b(log, "b"), c(log, "c");
  ASSERT_TRUE(q.enter());
  EXPECT_EQ(q.push(a, 1), Push::Queued);
  EXPECT_EQ(q.push(b, 1), Push::Queued);
  q.close();
  EXPECT_EQ(log, (std::vector<std::string>{"a dropped", "b dropped"}));
  EXPECT_EQ(q.push(c, 1), Push::Closed);
  EXPECT_FALSE(q.enter());
}

// The whole protocol on threads: a mutex stands for the interpreter lock,
// a call that blocks gives it up while it waits (as a blocking call of
// Python does), a watch thread takes a standby for a queue uncovered for
// 100 us, and each standby is a thread of its own. Every work item runs
// exactly once, and calls that block never hold up the others: the blocked
// ones are released only once every other call has run.
class Harness {
 public:
  struct Work final : QueuedWork {
    Harness* h;
    bool blocks = false;
    std::atomic<int> runs{0};
    std::atomic<bool> finished{false};
    void run(bool) override {
      ++runs;
      if (blocks) h->block();
      ++h->ran;
    }
    void finish() noexcept override { finished = true; }
    void drop() noexcept override {}
  };

  void block() {
    lock.unlock();
    {
      std::unique_lock l(release_mutex);
      release_cv.wait_for(l, std::chrono::seconds(20), [&] { return released; });
    }
    lock.lock();
  }
  void release() {
    std::lock_guard l(release_mutex);
    released = true;
    release_cv.notify_all();
  }

  // A runner's turns, as the server's runner does them.
  void runner(Work* own, bool standby) {
    for (;;) {
      std::vector<Work*> done;
      {
        std::unique_lock l(lock);
        if (standby) {
          q.standby_arrived();
          standby = false;
        }
        bool uncovered = false;  // the watch looks at the queue anyway
        if (own != nullptr) {
          q.call_begins(now(), uncovered);
          own->run(true);
          q.call_ends();
          done.push_back(own);
          own = nullptr;
        }
        QueuedWork* w = nullptr;
        while (q.pop(w, now(), uncovered)) {
          w->run(true);
          q.call_ends();
          done.push_back(static_cast<Work*>(w));
        }
      }
      for (Work* w : done) w->finish();
      if (q.leave() == Leave::Left) return;
    }
  }

  // A thread with a call: runs it itself or queues it.
  void submit(Work& w) {
    if (q.enter()) return runner(&w, false);
    switch (q.push(w, now())) {
      case Push::Queued:
      case Push::Uncovered:
      case Push::Closed: return;
      case Push::Run: return runner(nullptr, false);
    }
  }

  static std::int64_t now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  // Until stopped: every 50 us, a standby for a queue uncovered for 100 us.
  void watch() {
    while (!stop_watch) {
      if (q.take_stall(now(), 100'000)) start_standby();
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }

  void start_standby() {
    std::lock_guard l(threads_mutex);
    threads.emplace_back([this] { runner(nullptr, true); });
  }

  void join_all() {
    for (;;) {
      std::thread t;
      {
        std::lock_guard l(threads_mutex);
        if (threads.empty()) return;
        t = std::move(threads.front());
        threads.pop_front();
      }
      t.join();
    }
  }

  Queue q;
  std::mutex lock;  // the interpreter lock's stand-in
  std::atomic<int> ran{0};
  std::mutex release_mutex;
  std::condition_variable release_cv;
  bool released = false;
  std::mutex threads_mutex;
  std::deque<std::thread> threads;
  std::atomic<bool> stop_watch{false};
};

TEST(CombiningQueue, CallsThatBlockNeverHoldUpTheOthers) {
  // Eight threads take calls from one list, as workers take requests; K of
  // the calls block until every other call has run, so at most K of the
  // eight are ever held up and a free one always remains.
  constexpr int kThreads = 8;
  constexpr int kCalls = 1600;
  for (int blocking : {1, 4, 7}) {
    SCOPED_TRACE(blocking);
    Harness h;
    std::vector<std::unique_ptr<Harness::Work>> works;
    for (int i = 0; i < kCalls; ++i) {
      works.push_back(std::make_unique<Harness::Work>());
      works.back()->h = &h;
      works.back()->blocks = i % (kCalls / blocking) == 7;  // spread over the list
    }
    std::thread watch([&h] { h.watch(); });
    std::atomic<int> next{0};
    std::vector<std::thread> submitters;
    for (int t = 0; t < kThreads; ++t) {
      submitters.emplace_back([&] {
        for (int i; (i = next++) < kCalls;) h.submit(*works[i]);
      });
    }
    // Every call that does not block runs, though blocked ones hold their
    // threads: counted, with a wide bound on the wait.
    const int others = kCalls - blocking;
    for (int i = 0; i < 2000 && h.ran.load() < others; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(h.ran.load(), others);
    h.release();
    for (std::thread& t : submitters) t.join();
    h.join_all();
    h.stop_watch = true;
    watch.join();
    h.join_all();
    int blocked_seen = 0;
    for (const auto& w : works) {
      EXPECT_EQ(w->runs.load(), 1);
      EXPECT_TRUE(w->finished.load());
      blocked_seen += w->blocks;
    }
    EXPECT_EQ(blocked_seen, blocking);
    EXPECT_EQ(h.ran.load(), kCalls);
    EXPECT_TRUE(h.q.enter()) << "nobody is left running";
  }
}

}  // namespace
}  // namespace brovane::python::server

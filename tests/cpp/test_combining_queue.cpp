// The combining queue's roles on their own, without an interpreter: who runs,
// who queues, when a standby is asked for, and what closing drops. The last
// test plays the whole protocol with a mutex in the interpreter lock's place,
// calls that give it up while they block, and threads for standbys.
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

// Pops and runs everything queued, as a runner holding the lock does. A
// standby asked for arrives at once, and waits for the lock: the number of
// them, each of which leaves in turn at the end.
int run_all(Queue& q, bool locked = true) {
  int standbys = 0;
  QueuedWork* w = nullptr;
  bool standby = false;
  while (q.pop(w, standby)) {
    if (standby) {
      ++standbys;
      q.standby_arrived();
    }
    w->run(locked);
    q.call_ends();
  }
  return standbys;
}

// The runner and `standbys` more leave: all of them find nothing to do.
void all_leave(Queue& q, int standbys) {
  for (int i = 0; i <= standbys; ++i) EXPECT_EQ(q.leave(), Leave::Left);
}

TEST(CombiningQueue, FirstThreadRunsOthersQueueInOrder) {
  Queue q;
  std::vector<std::string> log;
  ASSERT_TRUE(q.enter());
  EXPECT_FALSE(q.enter());  // someone runs
  Recorded a(log, "a"), b(log, "b");
  EXPECT_EQ(q.push(a), Push::Queued);
  EXPECT_EQ(q.push(b), Push::Queued);
  // The call of `a` begins with `b` behind it and no runner between calls:
  // a standby is asked for, in case `a` blocks. No more after that.
  EXPECT_EQ(run_all(q), 1);
  EXPECT_EQ(log, (std::vector<std::string>{"a", "b"}));
  all_leave(q, 1);
  EXPECT_TRUE(q.enter());  // nobody runs now
}

TEST(CombiningQueue, PushWithoutARunnerMakesTheCallerOne) {
  Queue q;
  std::vector<std::string> log;
  Recorded a(log, "a");
  EXPECT_EQ(q.push(a), Push::Run);
  EXPECT_EQ(run_all(q), 0);
  EXPECT_EQ(log, (std::vector<std::string>{"a"}));
  EXPECT_EQ(q.leave(), Leave::Left);
}

TEST(CombiningQueue, ARunnerLeavesOnlyAnEmptyQueue) {
  Queue q;
  std::vector<std::string> log;
  ASSERT_TRUE(q.enter());
  Recorded a(log, "a");
  EXPECT_EQ(q.push(a), Push::Queued);
  EXPECT_EQ(q.leave(), Leave::Continue);  // nobody else would take `a`
  all_leave(q, run_all(q));
}

TEST(CombiningQueue, ACallWithWorkBehindItAndNoOtherRunnerAsksForOneStandby) {
  Queue q;
  std::vector<std::string> log;
  Recorded a(log, "a"), b(log, "b"), c(log, "c");
  ASSERT_TRUE(q.enter());
  bool standby = true;
  q.call_begins(standby);  // its own call, nothing queued behind it
  EXPECT_FALSE(standby);
  // Work that comes while the only runner is inside a call asks for a
  // standby, once.
  EXPECT_EQ(q.push(a), Push::Standby);
  EXPECT_EQ(q.push(b), Push::Queued);
  EXPECT_FALSE(q.enter());
  // The standby takes the lock (the call gave it up) and runs what waits;
  // its pops ask for nobody, the first runner still being inside its call
  // but the standby not.
  q.standby_arrived();
  QueuedWork* w = nullptr;
  ASSERT_TRUE(q.pop(w, standby));
  EXPECT_EQ(w, &a);
  EXPECT_TRUE(standby) << "b waits behind a, and no runner is between calls";
  q.standby_arrived();  // the second standby
  w->run(true);
  q.call_ends();
  EXPECT_EQ(run_all(q), 0);
  EXPECT_EQ(q.leave(), Leave::Left);  // the second standby is between calls
  EXPECT_EQ(q.leave(), Leave::Left);
  // The first runner's call ends at last; nothing waits.
  q.call_ends();
  EXPECT_EQ(q.push(c), Push::Queued);
  EXPECT_EQ(run_all(q), 0);
  EXPECT_EQ(q.leave(), Leave::Left);
  EXPECT_EQ(log, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(CombiningQueue, ARunnerLeavesTheQueueToAStandbyOnItsWay) {
  Queue q;
  std::vector<std::string> log;
  Recorded a(log, "a"), b(log, "b");
  ASSERT_TRUE(q.enter());
  bool standby = false;
  q.call_begins(standby);
  EXPECT_EQ(q.push(a), Push::Standby);
  q.call_ends();
  EXPECT_EQ(q.leave(), Leave::Left);  // the standby will run `a`
  EXPECT_EQ(q.push(b), Push::Queued);
  q.standby_arrived();
  all_leave(q, run_all(q));
  // A standby that could not be started is forgotten: the next push makes
  // its caller a runner.
  Recorded c(log, "c");
  ASSERT_TRUE(q.enter());
  q.call_begins(standby);
  EXPECT_EQ(q.push(c), Push::Standby);
  q.standby_lost();
  q.call_ends();
  EXPECT_EQ(q.leave(), Leave::Continue);
  all_leave(q, run_all(q));
}

TEST(CombiningQueue, CloseDropsQueuedWorkAndRefusesMore) {
  Queue q;
  std::vector<std::string> log;
  Recorded a(log, "a"), b(log, "b"), c(log, "c");
  ASSERT_TRUE(q.enter());
  EXPECT_EQ(q.push(a), Push::Queued);
  EXPECT_EQ(q.push(b), Push::Queued);
  q.close();
  EXPECT_EQ(log, (std::vector<std::string>{"a dropped", "b dropped"}));
  EXPECT_EQ(q.push(c), Push::Closed);
  EXPECT_FALSE(q.enter());
}

// The whole protocol on threads: a mutex stands for the interpreter lock,
// a call that blocks gives it up while it waits (as a blocking call of
// Python does), and each standby asked for is a thread of its own. Every
// work item runs exactly once, and calls that block never hold up the
// others: the blocked ones are released only once every other call has run.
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
        bool ask = false;
        if (own != nullptr) {
          q.call_begins(ask);
          if (ask) start_standby();
          own->run(true);
          q.call_ends();
          done.push_back(own);
          own = nullptr;
        }
        QueuedWork* w = nullptr;
        while (q.pop(w, ask)) {
          if (ask) start_standby();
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
    switch (q.push(w)) {
      case Push::Queued:
      case Push::Closed: return;
      case Push::Run: return runner(nullptr, false);
      case Push::Standby: return start_standby();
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

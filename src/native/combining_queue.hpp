// Work that needs one lock that many threads want (the interpreter lock),
// combined on the thread that holds it. A thread with work becomes a runner
// when nobody else is: it takes the lock, does its own work, then whatever
// was queued meanwhile. Otherwise it queues its work and goes on with other
// things. At load one thread takes the lock once for many calls, and the
// others never sleep on it.
//
// A call may itself give the lock up and wait for something else (a sleep, a
// socket), for as long as it likes. So the queue keeps one rule: while work
// is queued, some runner is between calls (it will pop it), or the queue is
// uncovered: every runner is inside a call and no standby is on its way. The
// queue records since when, and says so to the thread that made it so (push
// and pop); the runtime then starts a standby (a thread that waits for the
// lock and then runs as a runner) once the queue has stayed uncovered for a
// set span (take_stall). A call that blocks gives the lock up, the standby
// takes it and runs what waits; a call that ends within the span costs no
// standby, its runner goes on.
//
// Knows nothing of the lock itself: runners take and release it around the
// calls below. Times are given by the callers, in nanoseconds of a steady
// clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <atomic>
#include <mutex>

namespace brovane::python::server {

// One piece of queued work. It lives with whoever queued it, which waits
// until finish() or drop() and must not touch it before.
struct QueuedWork {
  // By a runner, once: with true holding the lock, or with false when the
  // lock could not be taken (the work must then complete without it). Must
  // not throw anything but a forced unwinding.
  virtual void run(bool locked) = 0;
  // After run(), once the runner has let the lock go: hands the outcome back.
  // The work may be gone as soon as this starts; it must not throw.
  virtual void finish() noexcept = 0;
  // Instead of both, when the queue closes with the work still in it.
  virtual void drop() noexcept = 0;

  QueuedWork* next = nullptr;  // the queue's link

 protected:
  ~QueuedWork() = default;
};

class CombiningQueue {
 public:
  CombiningQueue() = default;
  CombiningQueue(const CombiningQueue&) = delete;
  CombiningQueue& operator=(const CombiningQueue&) = delete;

  // A thread with work of its own: a runner (it runs its work first, with
  // call_begins/call_ends around it) when nobody else runs or is coming;
  // else false, and it queues the work with push.
  bool enter();

  enum class Push : std::uint8_t {
    Queued,     // a runner or the standby will run it
    Uncovered,  // queued, and the queue is uncovered from `now` on: tell the runtime
    Run,        // nobody ran: the caller is a runner now, its work queued first
    Closed,     // refused: the work is still the caller's
  };
  Push push(QueuedWork& work, std::int64_t now);

  // Runner, holding the lock: the oldest queued work into `work` and its call
  // begun, false when none is queued. `uncovered`: the queue is uncovered
  // from `now` on, and the runtime is to be told.
  bool pop(QueuedWork*& work, std::int64_t now, bool& uncovered);
  // Runner, holding the lock: its own work's call begins (enter() gave it
  // the role); `uncovered` as for pop.
  void call_begins(std::int64_t now, bool& uncovered);
  // The call has ended; the runner is between calls again.
  void call_ends();
  // Since when the queue has been uncovered; 0 when it is not.
  std::int64_t uncovered_since() const noexcept { return uncovered_since_.load(); }
  // True when the queue has been uncovered since `span` before `now` or
  // longer: the caller is to start a standby, which is counted as on its way
  // from now on.
  bool take_stall(std::int64_t now, std::int64_t span);
  // The standby holds the lock now and is a runner.
  void standby_arrived();
  // A standby asked for could not be started.
  void standby_lost(std::int64_t now);

  enum class Leave : std::uint8_t {
    Left,      // no longer a runner: nothing queued, or another runner or the standby takes it
    Continue,  // work waits and nobody else takes it: take the lock again
  };
  // Runner, after letting the lock go.
  Leave leave();


  // Refuses work from now on and drops what is queued. Call it once no
  // runner is left.
  void close();

 private:
  bool empty() const noexcept { return head_ == nullptr; }
  // Under the mutex, after the runners changed: records whether the queue
  // is uncovered, and returns true when it has just become so.
  bool note_cover(std::int64_t now) noexcept;

  std::mutex mutex_;
  QueuedWork* head_ = nullptr;  // oldest first
  QueuedWork* tail_ = nullptr;
  std::size_t between_ = 0;  // runners between calls (holding or taking the lock)
  std::size_t calling_ = 0;  // runners inside a call
  bool standby_ = false;     // a standby is on its way
  bool closed_ = false;
  std::atomic<std::int64_t> uncovered_since_{0};
};

inline bool CombiningQueue::enter() {
  std::lock_guard lock(mutex_);
  if (between_ != 0 || calling_ != 0 || standby_ || closed_) return false;
  between_ = 1;
  return true;
}

inline bool CombiningQueue::note_cover(std::int64_t now) noexcept {
  const bool uncovered = !empty() && between_ == 0 && !standby_;
  const std::int64_t since = uncovered_since_.load(std::memory_order_relaxed);
  if (!uncovered) {
    if (since != 0) uncovered_since_.store(0, std::memory_order_relaxed);
    return false;
  }
  if (since != 0) return false;
  uncovered_since_.store(now != 0 ? now : 1);  // seq_cst: against the runtime's watch flag
  return true;
}

inline CombiningQueue::Push CombiningQueue::push(QueuedWork& work, std::int64_t now) {
  std::lock_guard lock(mutex_);
  if (closed_) return Push::Closed;
  work.next = nullptr;
  if (tail_ != nullptr) {
    tail_->next = &work;
  } else {
    head_ = &work;
  }
  tail_ = &work;
  if (between_ == 0 && calling_ == 0 && !standby_) {
    between_ = 1;
    return Push::Run;
  }
  return note_cover(now) ? Push::Uncovered : Push::Queued;
}

inline bool CombiningQueue::pop(QueuedWork*& work, std::int64_t now, bool& uncovered) {
  std::lock_guard lock(mutex_);
  if (empty()) return false;
  work = head_;
  head_ = work->next;
  if (head_ == nullptr) tail_ = nullptr;
  --between_;
  ++calling_;
  uncovered = note_cover(now);
  return true;
}

inline void CombiningQueue::call_begins(std::int64_t now, bool& uncovered) {
  std::lock_guard lock(mutex_);
  --between_;
  ++calling_;
  uncovered = note_cover(now);
}

inline void CombiningQueue::call_ends() {
  std::lock_guard lock(mutex_);
  --calling_;
  ++between_;
  note_cover(0);
}

inline bool CombiningQueue::take_stall(std::int64_t now, std::int64_t span) {
  std::lock_guard lock(mutex_);
  const std::int64_t since = uncovered_since_.load(std::memory_order_relaxed);
  if (since == 0 || now - since < span || closed_) return false;
  standby_ = true;
  note_cover(0);
  return true;
}

inline void CombiningQueue::standby_arrived() {
  std::lock_guard lock(mutex_);
  standby_ = false;
  ++between_;
  note_cover(0);
}

inline void CombiningQueue::standby_lost(std::int64_t now) {
  std::lock_guard lock(mutex_);
  standby_ = false;
  note_cover(now);  // uncovered again, from now on: the runtime tries again later
}

inline CombiningQueue::Leave CombiningQueue::leave() {
  std::lock_guard lock(mutex_);
  // Another runner between calls, or the standby, runs what is queued once
  // it has the lock, which this runner has just let go. A runner inside a
  // call may be waiting for something else, so it is not counted on.
  if (empty() || between_ > 1 || standby_) {
    --between_;
    return Leave::Left;
  }
  return Leave::Continue;
}

inline void CombiningQueue::close() {
  QueuedWork* dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped = head_;
    head_ = tail_ = nullptr;
    uncovered_since_.store(0, std::memory_order_relaxed);
  }
  while (dropped != nullptr) {
    QueuedWork* next = dropped->next;
    dropped->drop();
    dropped = next;
  }
}

}  // namespace brovane::python::server

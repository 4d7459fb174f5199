// What `serve` hands its serve thread, and the thread itself: the accept
// loop with its three wake-up sources (the server's stop notification,
// SIGINT and a new connection), then the shutdown of the runtime.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "native/runtime.hpp"
#include "python/server/context.hpp"
#include "python/types/descriptors.hpp"
#include "python/types/service.hpp"

namespace brovane::python::server {

// The stop notification of one server. Each stop() counts; an accept loop
// compares the count with the one its serve() saw, so a stop reaches every
// loop started before it, even one that was binding or spawning a task at
// that moment, and never a loop started after it.
class ShutdownNotify {
 public:
  // Recorded for the child of a fork for as long as it exists.
  ShutdownNotify() noexcept;
  ~ShutdownNotify();
  ShutdownNotify(const ShutdownNotify&) = delete;
  ShutdownNotify& operator=(const ShutdownNotify&) = delete;

  std::uint64_t stops() const noexcept { return stops_.load(std::memory_order_seq_cst); }
  // Counts a stop and wakes the loops waiting now.
  void notify() noexcept;

  // A loop's wake-up eventfd, registered while the loop runs.
  void add_waiter(int fd);
  void remove_waiter(int fd) noexcept;

 private:
  friend void serves_after_fork_in_child() noexcept;
  // In a forked child, where none of the loops registered here exists: as
  // if no loop had ever started.
  void forget_loops() noexcept;

  ShutdownNotify* fork_prev_ = nullptr;  // the records' list, under its lock
  ShutdownNotify* fork_next_ = nullptr;
  std::atomic<std::uint64_t> stops_{0};
  std::mutex mutex_;
  std::vector<int> waiters_;
};

// One serve's state, shared by its serve thread and the server object (while
// that serve is the object's latest). A serve that is starting counts as one
// in progress, so a second serve is refused until the first has ended, and
// the state of an earlier serve, ending late, never overwrites a later one's.
enum class ServeState : std::uint8_t { Starting, Running, Ended };
using ServeStateRef = std::shared_ptr<std::atomic<ServeState>>;

struct AcceptCtx {
  std::string addr;  // "{host}:{port}", as given
  std::uint16_t port = 0;  // the port of `addr`
  std::shared_ptr<const types::PyThriftService> service;
  std::shared_ptr<const HandlerMap> handlers;
  types::StructMap struct_map;
  ServeStateRef running;
  std::shared_ptr<ShutdownNotify> shutdown;
  std::uint64_t stops_seen = 0;  // shutdown->stops() when serve ran
  std::uint8_t transport = 0;
  std::uint8_t protocol = 0;
  // Packed on few workers when any handler is a coroutine function.
  Runtime::Spread spread = Runtime::Spread::AllWorkers;
};

// Waits until no serve of this process that has ended (by stop(), Ctrl+C
// or a failed bind) still holds a listener on `port`, or is still to bind
// one there; at most `limit`. A serve() right after a stop() thus binds the
// address that the stopped loop lets go of a moment later, whichever server
// object that loop served. Nothing to wait for on port 0. Without the
// interpreter lock.
void wait_ended_listeners_closed(std::uint16_t port, std::chrono::milliseconds limit) noexcept;

// Fork. The serves in progress and every server's stop notification are
// recorded, under one lock that a fork takes first (before_fork) and lets go
// in both processes after it. In the child, which has none of the serve
// threads, every recorded serve has ended: its listener and its accepted
// connections are closed there (the parent's port is not held by the child,
// and a peer is never left with a connection nobody serves), the records
// are forgotten (a serve in the child waits for none of the parent's
// listeners), and every stop notification forgets the loops it woke, so
// that a copy of a server can be served again at once.
void serves_before_fork() noexcept;
void serves_after_fork_in_parent() noexcept;
void serves_after_fork_in_child() noexcept;

// Starts the detached serve thread, which runs the accept loop and then shuts
// the runtime down. On success both arguments have been moved into it; false
// when the thread could not be started (both are left to the caller).
[[nodiscard]] bool start_serve_thread(std::unique_ptr<Runtime>& runtime, AcceptCtx& ctx);

}  // namespace brovane::python::server

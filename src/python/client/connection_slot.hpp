// A client's connection slot: the connection and the lock that guards it,
// and what becomes of them when the lock may never be let go.
//
// A slot belongs to the process that made it. A forked child has only the
// forking thread: the slot's lock may stay held for ever there by a thread of
// the parent that the child lacks, and the connection's socket is shared
// with the parent. So in the child the inherited slot is neither locked nor
// shut down: the client's first use there puts an empty slot of the child's
// own in its place (the copy acts as a client that is not open, and open()
// connects afresh) and closes the child's descriptor and nothing more;
// dropping the client does the same.
//
// Once the interpreter is finalizing, the thread that holds a slot's lock may
// never let it go either: a daemon thread waiting for a reply that a server
// worker of this same process, stopped by finalization inside its handler,
// will never send. A wait for a busy lock then lasts at most
// kFinalizingWait; past it the slot is given up (left to its holder, never
// freed) and the client gets an empty one.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "native/client_connection.hpp"
#include "python/core/fork_generation.hpp"

namespace brovane::python::client {

// The longest that one wait of a client lasts once the interpreter is
// finalizing: for a busy connection lock, and for each send and receive of a
// call.
inline constexpr std::chrono::seconds kFinalizingWait{1};

// The lock guards the connection and every exchange of messages on it. No
// thread waits for it while holding the interpreter lock, nor for the
// interpreter lock while holding it.
struct ConnectionSlot {
  std::timed_mutex mutex;
  std::unique_ptr<Connection> conn;  // absent while the client is closed
  const std::uint64_t generation = core::fork_generation();  // of the process that made the slot
};

// Deletes a slot of this process. Of a slot inherited across a fork only the
// child's descriptor is closed and the connection's memory freed: the slot
// itself, whose lock a thread of the parent may hold, is never destroyed.
struct SlotRelease {
  void operator()(ConnectionSlot* slot) const noexcept;
};
using SlotPtr = std::unique_ptr<ConnectionSlot, SlotRelease>;

SlotPtr new_slot();

[[gnu::cold]] void replace_inherited_slot(SlotPtr& slot);

// The client's slot, one of this process's own: an inherited one is replaced
// first. Under the interpreter lock, which orders the replacement with every
// other use of the client; a caller that lets that lock go keeps the
// reference it got here, not `slot`.
inline ConnectionSlot& own_slot(SlotPtr& slot) {
  if (slot->generation != core::fork_generation()) [[unlikely]]
    replace_inherited_slot(slot);
  return *slot;
}

// Waits for the lock that `lock` holds no claim on yet (see lock_slot).
void wait_for_slot(std::unique_lock<std::timed_mutex>& lock);

// The slot's lock, taken without the interpreter lock. The wait has no limit
// unless the interpreter is finalizing; then it ends after kFinalizingWait,
// and the lock comes back not owned.
inline std::unique_lock<std::timed_mutex> lock_slot(ConnectionSlot& slot) {
  std::unique_lock lock(slot.mutex, std::try_to_lock);
  if (!lock.owns_lock()) [[unlikely]]
    wait_for_slot(lock);
  return lock;
}

// Puts an empty slot in place of `busy`, whose lock a wait while finalizing
// could not take, unless that was done already. `busy` stays allocated for
// the thread that holds it. Under the interpreter lock.
[[gnu::cold]] void give_up_slot(SlotPtr& slot, ConnectionSlot& busy);

}  // namespace brovane::python::client

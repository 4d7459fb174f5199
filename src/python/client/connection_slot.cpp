#include "python/client/connection_slot.hpp"

#include <utility>

#include "python/core/gil.hpp"

namespace brovane::python::client {

void SlotRelease::operator()(ConnectionSlot* slot) const noexcept {
  if (slot->generation == core::fork_generation()) [[likely]] {
    delete slot;
    return;
  }
  // Destroying a lock that is held is undefined, and no thread of this
  // process can tell whether a thread of the parent's held it at the fork.
  // The connection is whole whatever that thread was doing: it changes
  // `conn` by one pointer store, and the child sees the old value or the new.
  if (slot->conn) slot->conn->socket.close_descriptor();
  slot->conn.reset();
}

SlotPtr new_slot() { return SlotPtr(new ConnectionSlot()); }

void replace_inherited_slot(SlotPtr& slot) {
  SlotPtr inherited = std::exchange(slot, new_slot());
}  // `inherited` goes here: only the child's descriptor is closed

void wait_for_slot(std::unique_lock<std::timed_mutex>& lock) {
  // A wait that began before finalization is never the finalizing thread's:
  // that thread has left the program's code by then.
  if (!core::interpreter_finalizing()) {
    lock.lock();
  } else {
    (void)lock.try_lock_for(kFinalizingWait);
  }
}

void give_up_slot(SlotPtr& slot, ConnectionSlot& busy) {
  if (slot.get() != &busy) return;
  (void)std::exchange(slot, new_slot()).release();
}

}  // namespace brovane::python::client

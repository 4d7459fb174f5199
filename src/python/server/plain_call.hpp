// A plain (non-coroutine) handler's call, made by a connection task. The
// interpreter lock is held for the call (argument conversion, the call, the
// reply's encoding unless PlainReply defers it), on a runtime thread. Calls
// that arrive while another thread is running Python are combined on that
// thread (combining_queue.hpp): it runs them under the one lock it holds and
// resumes each connection with its reply, instead of every worker sleeping
// on the lock in turn.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "native/combining_queue.hpp"
#include "python/serde/native.hpp"
#include "python/server/context.hpp"
#include "python/server/handler.hpp"
#include "python/types/service.hpp"

namespace brovane::python::server {

class Runtime;

// One call: the request's parts, all owned by the connection task, which
// waits for the call to run and outlives it.
struct PlainCall final : QueuedWork {
  PlainCall(const ConnectionContext& c, const types::PyThriftMethod& m, const std::string& n, std::int32_t s,
            serde::NativeStructValue& v) noexcept
      : ctx(c), method(m), name(n), seqid(s), values(v) {}

  const ConnectionContext& ctx;
  const types::PyThriftMethod& method;
  const std::string& name;
  std::int32_t seqid;
  serde::NativeStructValue& values;  // taken apart by the call
  // Once run: the reply (a Reply, or an Exception of type 6), finished by
  // the connection without the interpreter lock, or nothing when the
  // interpreter can no longer be entered and the connection is to end
  // quietly.
  std::optional<PlainReply> reply;
  // Queued: resumes the waiting connection task (on the io_context).
  std::move_only_function<void()> resume;

  void run(bool locked) override;
  void finish() noexcept override;
  void drop() noexcept override;
};

// Runs `call` on this thread and returns true, when no other thread is
// running calls or coming to (this thread then runs a few of the calls
// queued meanwhile as well). False when the call is to be queued with
// queue_plain_call; nothing has happened then.
bool run_plain_call_here(PlainCall& call);

// The runtime's standby starter (Runtime::set_standby_starter): a thread
// that waits for the lock and then runs the queued calls. A pool thread, so
// that no worker sleeps on the lock (or, should none be had, a worker).
void start_standby(Runtime& rt);

// Hands `call` to the thread that runs calls and resumes when it has run, on
// any worker thread. A runtime shutting down destroys the waiting connection
// task instead.
asio::awaitable<void> queue_plain_call(PlainCall& call);

}  // namespace brovane::python::server

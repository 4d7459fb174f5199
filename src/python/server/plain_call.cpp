#include "python/server/plain_call.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <new>
#include <utility>
#include <variant>

#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "native/combining_queue.hpp"
#include "native/runtime.hpp"
#include "python/server/handler.hpp"

namespace brovane::python::server {

namespace {

// Calls a runner runs under one hold of the lock before it lets the lock go
// to resume their connections: their replies are not held back for long
// behind later calls, and the lock is taken once for several.
constexpr std::size_t kBatch = 64;

// The call under the interpreter lock (`locked`), or its quiet end when the
// interpreter could not be entered. Throws nothing, so the runner's role
// survives whatever one call does; not noexcept only so that a thread that
// the finalizing interpreter ends in here unwinds to the runner's park.
void run_call(PlainCall& call, bool locked) {
  if (!locked) [[unlikely]] {
    call.reply.reset();
    return;
  }
  try {
    const auto protocol = static_cast<types::ProtocolType>(call.ctx.protocol);
    const CallContext context{call.ctx.struct_map, *call.ctx.handlers, protocol};
    core::Result<PlainReply> outcome =
        invoke_plain_handler(call.method, context, call.name, std::move(call.values), call.seqid);
    if (outcome) [[likely]] {
      call.reply.emplace(std::move(*outcome));
      return;
    }
    std::string text = python_error_display_text(outcome.error());
    call.reply.emplace(build_exception_reply(protocol, call.name, call.seqid, kInternalError, text));
  } catch (const std::bad_alloc&) {
    call.reply.reset();  // out of memory: this connection ends, the others go on
  }
}

void run_as_runner(Runtime& rt, PlainCall* own, bool standby);

constexpr auto now_ns = &Runtime::now_ns;

}  // namespace

void start_standby(Runtime& rt) {
  try {
    if (rt.try_spawn_blocking([&rt] { run_as_runner(rt, nullptr, true); }, true)) return;
    asio::post(rt.io(), [&rt] { run_as_runner(rt, nullptr, true); });
  } catch (const std::bad_alloc&) {
    rt.interpreter_queue().standby_lost(now_ns());
  }
}

namespace {

// A runner's turns: each takes the lock, runs `own` alone (its outcome left
// in it for the caller) or else queued calls, at most kBatch, and lets the
// lock go, until nothing is left for it. A standby first waits for the lock.
// A queued call's outcome is handed back before the next call begins (which
// may block: no reply waits behind it), and the last one's after the lock
// has been let go. With `own` done and more queued, the role is handed to a
// runner posted to the io_context, so that `own`'s connection (whose task is
// running this) goes on with its reply.
void run_as_runner(Runtime& rt, PlainCall* own, bool standby) {
  CombiningQueue& queue = rt.interpreter_queue();
  // Any call may wait for long: the io_context this thread drives, if any,
  // is driven by a stand-in meanwhile when it needs one.
  const Runtime::CallScope away(rt, own != nullptr);
  for (;;) {
    QueuedWork* last = nullptr;  // run, its outcome not yet handed back
    const bool had_own = own != nullptr;
    // Inside a park: a finalizing interpreter may end this thread in there.
    core::park_if_ended([&] {
      RuntimeThreadGil gil;
      if (standby) {
        queue.standby_arrived();
        standby = false;
      }
      const bool locked = static_cast<bool>(gil);
      bool uncovered = false;
      std::size_t ran = 0;
      if (own != nullptr) {
        queue.call_begins(now_ns(), uncovered);
        if (uncovered) rt.queue_uncovered();
        run_call(*own, locked);
        queue.call_ends();
        own = nullptr;
        ran = 1;
      }
      QueuedWork* work = nullptr;
      // Not behind `own`: its connection's reply would wait for them, and
      // any of them may block.
      for (; !had_own && ran < kBatch && queue.pop(work, now_ns(), uncovered); ++ran) {
        if (uncovered) rt.queue_uncovered();
        if (last != nullptr) std::exchange(last, nullptr)->finish();
        work->run(locked);
        queue.call_ends();
        last = work;
      }
    });
    if (last != nullptr) last->finish();  // `last` may be gone from here on
    if (queue.leave() == CombiningQueue::Leave::Left) return;
    if (had_own) {
      try {
        // Dropped unrun at shutdown, it leaves the queue to the runtime,
        // which drops what is queued. This thread runs it once its
        // connection has gone on, or a driver of the same io_context does.
        asio::io_context* here = Runtime::current_io();
        asio::post(here != nullptr ? *here : rt.io(), [&rt] { run_as_runner(rt, nullptr, false); });
        return;
      } catch (const std::bad_alloc&) {
        // Nobody to hand over to: go on here.
      }
    }
  }
}

}  // namespace

void PlainCall::run(bool locked) { run_call(*this, locked); }

void PlainCall::finish() noexcept {
  std::move_only_function<void()> r = std::move(resume);
  try {
    r();
  } catch (const std::bad_alloc&) {
    // The resumption is lost: the connection task goes with its handler, as
    // at shutdown.
  }
}

void PlainCall::drop() noexcept {
  // The connection task, and this call inside it, go with the handler.
  std::move_only_function<void()> r = std::move(resume);
}

bool run_plain_call_here(PlainCall& call) {
  Runtime& rt = *call.ctx.runtime;
  if (!rt.interpreter_queue().enter()) return false;
  run_as_runner(rt, &call, false);
  return true;
}

asio::awaitable<void> queue_plain_call(PlainCall& call) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&call](auto handler) {
        Runtime& rt = *call.ctx.runtime;
        // On the connection's io_context. Posted, not run here: the runner
        // resumes it after letting the lock go.
        call.resume = [h = std::move(handler)]() mutable { asio::post(std::move(h)); };
        switch (rt.interpreter_queue().push(call, now_ns())) {
          case CombiningQueue::Push::Queued: return;
          case CombiningQueue::Push::Uncovered: rt.queue_uncovered(); return;
          case CombiningQueue::Push::Run: run_as_runner(rt, nullptr, false); return;
          case CombiningQueue::Push::Closed: {
            // The handler, and the connection task with it, go here.
            std::move_only_function<void()> dropped = std::move(call.resume);
            return;
          }
        }
      },
      asio::use_awaitable);
}

}  // namespace brovane::python::server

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
constexpr std::size_t kBatch = 8;

// How long a runner whose queue has run dry waits for more before it leaves
// (the role, and its pool thread's sleep): a call that comes within it costs
// no wake-up.
constexpr auto kLinger = std::chrono::microseconds(30);

// Whether work was queued within kLinger.
bool linger_for_work(const CombiningQueue& queue) {
  const auto until = std::chrono::steady_clock::now() + kLinger;
  do {
    for (int i = 0; i < 64; ++i) {
      if (queue.has_work()) return true;
      __builtin_ia32_pause();
    }
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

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
    core::Result<CallOutcome> outcome =
        invoke_python_handler(call.method, context, call.name, std::move(call.values), call.seqid);
    if (outcome) [[likely]] {
      // A plain function's outcome is always a finished reply.
      if (auto* reply = std::get_if<CallOutcome::Reply>(&outcome->v)) {
        call.reply.emplace(std::move(reply->bytes));
        return;
      }
    }
    std::string text = outcome ? std::string("RuntimeError: plain handler returned an awaitable")
                               : python_error_display_text(outcome.error());
    outcome = core::Result<CallOutcome>();  // its references go while the lock is held
    call.reply.emplace(build_exception_reply(protocol, call.name, call.seqid, kInternalError, text));
  } catch (const std::bad_alloc&) {
    call.reply.reset();  // out of memory: this connection ends, the others go on
  }
}

void run_as_runner(Runtime& rt, bool standby);

// A pool thread to run queued calls: a runner, or a standby that first waits
// for the lock. Should no pool thread be had, a worker, as a last resort.
void start_runner(Runtime& rt, bool standby) {
  if (rt.try_spawn_blocking([&rt, standby] { run_as_runner(rt, standby); })) return;
  try {
    asio::post(rt.io(), [&rt, standby] { run_as_runner(rt, standby); });
  } catch (const std::bad_alloc&) {
    if (standby) rt.interpreter_queue().standby_lost();
    // A runner that cannot be started leaves the role with nobody: the next
    // push finds it taken for good. Only memory running out gets here.
  }
}

// A runner's turns: each takes the lock, runs queued calls, at most kBatch,
// and lets the lock go, until nothing is left for it. A standby first waits
// for the lock. A call's outcome is handed back before the next call begins
// (which may block: no reply waits behind it), and the last one's after the
// lock has been let go.
void run_as_runner(Runtime& rt, bool standby) {
  CombiningQueue& queue = rt.interpreter_queue();
  for (;;) {
    QueuedWork* last = nullptr;  // run, its outcome not yet handed back
    // Inside a park: a finalizing interpreter may end this thread in there.
    core::park_if_ended([&] {
      RuntimeThreadGil gil;
      if (standby) {
        queue.standby_arrived();
        standby = false;
      }
      const bool locked = static_cast<bool>(gil);
      bool needs_standby = false;
      QueuedWork* work = nullptr;
      for (std::size_t ran = 0; ran < kBatch && queue.pop(work, needs_standby); ++ran) {
        if (needs_standby) start_runner(rt, true);
        if (last != nullptr) std::exchange(last, nullptr)->finish();
        work->run(locked);
        queue.call_ends();
        last = work;
      }
    });
    if (last != nullptr) last->finish();  // `last` may be gone from here on
    if (!queue.has_work() && linger_for_work(queue)) continue;
    if (queue.leave() == CombiningQueue::Leave::Left) return;
  }
}

// A worker's own connection's call, the only connection it serves, run on
// the worker itself. Calls queued meanwhile go to a pool runner: the worker
// runs no other connection's call, which might block while its own reply
// waits.
void run_solo(Runtime& rt, PlainCall& own) {
  CombiningQueue& queue = rt.interpreter_queue();
  core::park_if_ended([&] {
    RuntimeThreadGil gil;
    bool needs_standby = false;
    queue.call_begins(needs_standby);
    if (needs_standby) start_runner(rt, true);
    run_call(own, static_cast<bool>(gil));
    queue.call_ends();
  });
  if (queue.leave() == CombiningQueue::Leave::Continue) start_runner(rt, false);  // the role goes with it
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
  const WorkerLease& lease = call.ctx.lease;
  if (!lease.try_solo()) return false;
  Runtime& rt = *call.ctx.runtime;
  const bool ran = rt.interpreter_queue().enter();
  if (ran) run_solo(rt, call);
  lease.end_solo();
  return ran;
}

asio::awaitable<void> queue_plain_call(PlainCall& call) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&call](auto handler) {
        Runtime& rt = *call.ctx.runtime;
        // On the connection's io_context. Posted, not run here: the runner
        // resumes it after letting the lock go.
        call.resume = [h = std::move(handler)]() mutable { asio::post(std::move(h)); };
        switch (rt.interpreter_queue().push(call)) {
          case CombiningQueue::Push::Queued: return;
          case CombiningQueue::Push::Run: start_runner(rt, false); return;
          case CombiningQueue::Push::Standby: start_runner(rt, true); return;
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

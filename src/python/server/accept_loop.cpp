#include "python/server/accept_loop.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/ip/tcp.hpp>

#include "native/console.hpp"
#include "native/io_error_map.hpp"
#include "native/sigint.hpp"
#include "python/core/gil.hpp"
#include "python/server/accept_backoff.hpp"

namespace brovane::python::server {

using client::IoResult;
using protocol::IoError;
using protocol::IoErrorKind;

namespace {

// A serve from its start until its runtime has shut down, as a forked child
// must see it.
struct ServeRecord {
  ServeStateRef running;
  std::uint16_t port = 0;  // as asked for
  // Set once the loop has closed its listener, or ended without one.
  bool loop_done = false;
  // The listener and the loop's wake-up, while open, and the listener's
  // own address (which its accepted connections share).
  int listener = -1;
  int wake = -1;
  sockaddr_storage local{};
  socklen_t local_len = 0;
  ServeRecord* prev = nullptr;
  ServeRecord* next = nullptr;
};

// What a fork must find consistent: held by the forking thread across the
// fork (serves_before_fork), and by nothing that waits.
struct ForkRecords {
  std::mutex mutex;
  ShutdownNotify* notifies = nullptr;
  ServeRecord* serves = nullptr;
};
// Never destroyed: detached serve threads may outlive statics.
ForkRecords& g_fork = *new ForkRecords;

// Told whenever a loop is done with its listener, for the serves that wait
// for an ended loop to let its port go. A waiting serve holds its lock while
// it looks at the records (under their lock); nothing takes it while
// holding the records' lock.
struct LoopsDone {
  std::mutex mutex;
  std::condition_variable cv;
};
LoopsDone& g_loops_done = *new LoopsDone;  // never destroyed, as g_fork

void record_serve(ServeRecord& r) noexcept {
  std::lock_guard lock(g_fork.mutex);
  r.next = g_fork.serves;
  if (r.next != nullptr) r.next->prev = &r;
  g_fork.serves = &r;
}

void forget_serve(ServeRecord& r) noexcept {
  std::lock_guard lock(g_fork.mutex);
  (r.prev != nullptr ? r.prev->next : g_fork.serves) = r.next;
  if (r.next != nullptr) r.next->prev = r.prev;
  r.prev = r.next = nullptr;
}

}  // namespace

ShutdownNotify::ShutdownNotify() noexcept {
  std::lock_guard lock(g_fork.mutex);
  fork_next_ = g_fork.notifies;
  if (fork_next_ != nullptr) fork_next_->fork_prev_ = this;
  g_fork.notifies = this;
}

ShutdownNotify::~ShutdownNotify() {
  std::lock_guard lock(g_fork.mutex);
  (fork_prev_ != nullptr ? fork_prev_->fork_next_ : g_fork.notifies) = fork_next_;
  if (fork_next_ != nullptr) fork_next_->fork_prev_ = fork_prev_;
}

void ShutdownNotify::forget_loops() noexcept {
  // The parent's threads may have held the mutex; the waiters are the
  // parent's loops' descriptors. Both are made anew, the old ones left as
  // they are.
  new (&mutex_) std::mutex();
  new (&waiters_) std::vector<int>();
}

void ShutdownNotify::notify() noexcept {
  stops_.fetch_add(1, std::memory_order_seq_cst);
  std::lock_guard lock(mutex_);
  const std::uint64_t one = 1;
  for (int fd : waiters_) [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
}

void ShutdownNotify::add_waiter(int fd) {
  std::lock_guard lock(mutex_);
  waiters_.push_back(fd);
}

void ShutdownNotify::remove_waiter(int fd) noexcept {
  std::lock_guard lock(mutex_);
  std::erase(waiters_, fd);
}

namespace {

// Whether an ended serve still holds a listener on `port` or may still bind
// one there. A serve still starting or running is not waited for: its
// address is simply taken.
bool ended_listener_open(std::uint16_t port) noexcept {
  std::lock_guard lock(g_fork.mutex);
  for (const ServeRecord* r = g_fork.serves; r != nullptr; r = r->next)
    if (r->port == port && !r->loop_done && r->running->load(std::memory_order_seq_cst) == ServeState::Ended)
      return true;
  return false;
}

// The loop of `record` has closed its listener, or never had one.
void loop_done(ServeRecord& record) noexcept {
  {
    std::lock_guard lock(g_fork.mutex);
    record.loop_done = true;
  }
  // Taken once, so that a serve that found the listener open is already
  // waiting when told.
  { std::lock_guard lock(g_loops_done.mutex); }
  g_loops_done.cv.notify_all();
}

}  // namespace

void wait_ended_listeners_closed(std::uint16_t port, std::chrono::milliseconds limit) noexcept {
  if (port == 0) return;
  std::unique_lock lock(g_loops_done.mutex);
  g_loops_done.cv.wait_for(lock, limit, [&] { return !ended_listener_open(port); });
}

namespace {

constexpr int kBacklog = 128;

// How often the loop looks for a stop or a Ctrl+C when it cannot wait for
// them: without a wake-up descriptor of its own, or while poll itself fails.
constexpr int kLookAgainMs = 100;

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t len = 0;
};

// "{host}:{port}": an IPv4 literal or a bracketed IPv6 literal is used as it
// stands; any other host goes to the system's resolver.
IoResult<std::vector<SocketAddress>> resolve(const std::string& addr) {
  const std::size_t colon = addr.rfind(':');
  const std::string host = addr.substr(0, colon);
  std::uint16_t port = 0;
  const std::string_view port_text = std::string_view(addr).substr(colon + 1);
  std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);

  std::vector<SocketAddress> out;
  SocketAddress a;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a.storage);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    a.len = sizeof(sockaddr_in);
    out.push_back(a);
    return out;
  }
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
    const std::string inner = host.substr(1, host.size() - 2);
    if (::inet_pton(AF_INET6, inner.c_str(), &v6->sin6_addr) == 1) {
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(port);
      a.len = sizeof(sockaddr_in6);
      out.push_back(a);
      return out;
    }
  }
  if (host.find('\0') != std::string::npos)
    return std::unexpected(IoError{IoErrorKind::InvalidInput, "file name contained an unexpected NUL byte"});

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    if (rc == EAI_SYSTEM) return std::unexpected(client::io_error_from_errno(errno));
    return std::unexpected(client::io_error_from_gai(rc));
  }
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    SocketAddress r;
    std::memcpy(&r.storage, ai->ai_addr, ai->ai_addrlen);
    r.len = ai->ai_addrlen;
    if (r.storage.ss_family == AF_INET) {
      reinterpret_cast<sockaddr_in*>(&r.storage)->sin_port = htons(port);
    } else if (r.storage.ss_family == AF_INET6) {
      reinterpret_cast<sockaddr_in6*>(&r.storage)->sin6_port = htons(port);
    } else {
      continue;
    }
    out.push_back(r);
  }
  ::freeaddrinfo(list);
  return out;
}

// A non-blocking listening socket on the first address that binds and
// listens (address reuse on, backlog 128); else the last failure. Recorded
// in `record` as it is made, so that no fork sees it unrecorded.
IoResult<int> bind_listener(const std::string& addr, ServeRecord& record) {
  BRV_ASSIGN(std::vector<SocketAddress> addrs, resolve(addr));
  std::optional<IoError> last;
  std::lock_guard lock(g_fork.mutex);
  for (const SocketAddress& a : addrs) {
    const int fd = ::socket(a.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last = client::io_error_from_errno(errno);
      continue;
    }
    const int one = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&a.storage), a.len) != 0 || ::listen(fd, kBacklog) != 0) {
      last = client::io_error_from_errno(errno);
      ::close(fd);
      continue;
    }
    record.listener = fd;
    record.local_len = sizeof record.local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&record.local), &record.local_len) != 0)
      record.local_len = 0;  // its connections are then left open in a child
    return fd;
  }
  if (last) return std::unexpected(std::move(*last));
  return std::unexpected(IoError{IoErrorKind::InvalidInput, "could not resolve to any address"});
}

// A small per-thread generator for the order in which ready wake-ups are
// taken; only fairness depends on it.
std::uint32_t next_random() noexcept {
  thread_local std::uint64_t state = [] {
    std::uint64_t seed = 0;
    if (::getrandom(&seed, sizeof seed, GRND_NONBLOCK) != sizeof seed)
      seed = reinterpret_cast<std::uintptr_t>(&seed) ^ static_cast<std::uint64_t>(::getpid());
    return seed | 1;
  }();
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return static_cast<std::uint32_t>(state >> 32);
}

// The end of a connection task: its error on standard error, unless the
// peer simply went away.
struct ConnectionDone {
  void operator()(std::exception_ptr e, std::expected<void, IoError> r) const noexcept {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        print_stderr_line(std::string("connection error: ") + x.what());
      } catch (...) {
        print_stderr_line("connection error: unknown failure");
      }
      return;
    }
    if (r) return;
    switch (r.error().kind) {
      case IoErrorKind::UnexpectedEof:
      case IoErrorKind::ConnectionReset:
      case IoErrorKind::BrokenPipe: return;
      default: break;
    }
    try {
      print_stderr_line("connection error: " + r.error().text);
    } catch (...) {
    }
  }
};

void spawn_connection(Runtime& runtime, const AcceptCtx& ctx, int fd, int family) {
  // The worker that serves the connection for its whole life.
  Runtime::Placement worker = runtime.place_connection(ctx.spread);
  asio::ip::tcp::socket socket(worker.io);
  std::error_code ec;
  socket.assign(family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    print_stderr_line("accept error: " + client::io_error_from(ec).text);
    return;
  }
  ConnectionContext cc{ctx.service,  ctx.handlers, ctx.struct_map,
                       ctx.transport, ctx.protocol, &runtime, std::move(worker.lease)};
  asio::co_spawn(worker.io, handle_connection(std::move(socket), std::move(cc)), ConnectionDone{});
}

enum class Accepted { Connection, Nothing, Failed };

// Takes one connection off the listener. Nothing ready (another wake-up
// raced us, or the peer gave up) is not an error.
Accepted accept_one(Runtime& runtime, const AcceptCtx& ctx, int listener) {
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) return Accepted::Nothing;
    print_stderr_line("accept error: " + client::io_error_from_errno(err).text);
    return Accepted::Failed;
  }
  try {
    spawn_connection(runtime, ctx, fd, peer.ss_family);
  } catch (const std::exception& x) {
    // The socket, if made, closed the descriptor as it went.
    print_stderr_line(std::string("accept error: ") + x.what());
    return Accepted::Failed;
  }
  return Accepted::Connection;
}

void drain_eventfd(int fd) noexcept {
  std::uint64_t v;
  [[maybe_unused]] ssize_t n = ::read(fd, &v, sizeof v);
}

enum class Wake { Shutdown, Sigint, Accept };

void accept_loop(Runtime& runtime, AcceptCtx& ctx, ServeRecord& record) {
  auto bound = bind_listener(ctx.addr, record);
  if (!bound) {
    print_stderr_line("bind error on " + ctx.addr + ": " + bound.error().text);
    ctx.running->store(ServeState::Ended, std::memory_order_seq_cst);
    return;
  }
  const int listener = *bound;

  // Our own wake-up: stop() and a SIGINT that another loop picked up write
  // to it. Without one (no descriptors left) the loop looks every
  // kLookAgainMs.
  const int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake >= 0) {
    {
      std::lock_guard lock(g_fork.mutex);
      record.wake = wake;
    }
    ctx.shutdown->add_waiter(wake);
    register_sigint_waiter(wake);
  }
  const bool sigint_ok = install_sigint_handler();
  const std::uint64_t sigint_base = sigint_count();

  // Running once Ctrl+C reaches the loop. A stop() made meanwhile has ended
  // the state already; the loop sees the stop at its first wait.
  ServeState starting = ServeState::Starting;
  ctx.running->compare_exchange_strong(starting, ServeState::Running, std::memory_order_seq_cst);

  // After a failed accept the listener is left out of the wait for a while.
  AcceptBackoff backoff;
  for (;;) {
    bool ready[3] = {ctx.shutdown->stops() != ctx.stops_seen, !sigint_ok || sigint_count() != sigint_base, false};
    const auto now = AcceptBackoff::Clock::now();
    const bool paused = backoff.paused(now);
    pollfd fds[3] = {{wake, POLLIN, 0}, {sigint_ok ? sigint_fd() : -1, POLLIN, 0}, {paused ? -1 : listener, POLLIN, 0}};
    const int timeout = backoff.poll_timeout((ready[0] || ready[1]) ? 0 : (wake < 0 ? kLookAgainMs : -1), now);
    const int n = ::poll(fds, 3, timeout);
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;  // the next pass sees a Ctrl+C by its count
      print_stderr_line("accept error: " + client::io_error_from_errno(err).text);
      // Nothing can be waited for while poll fails (short of memory, say):
      // the loop looks again a while later, and meanwhile still sees a stop
      // or a Ctrl+C by their counts.
      std::this_thread::sleep_for(std::chrono::milliseconds(kLookAgainMs));
      for (pollfd& f : fds) f.revents = 0;
    }
    if (fds[0].revents & POLLIN) drain_eventfd(wake);
    if (fds[1].revents & POLLIN) drain_sigint_fd();
    ready[0] = ctx.shutdown->stops() != ctx.stops_seen;
    ready[1] = !sigint_ok || sigint_count() != sigint_base;
    ready[2] = (fds[2].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
    if (!ready[0] && !ready[1] && !ready[2]) continue;

    // When several are ready, any may win.
    const unsigned start = next_random() % 3;
    Wake w = Wake::Accept;
    for (unsigned i = 0; i < 3; ++i) {
      const unsigned k = (start + i) % 3;
      if (ready[k]) {
        w = static_cast<Wake>(k);
        break;
      }
    }
    if (w == Wake::Shutdown) {
      print_stdout_line("shutdown requested");
      break;
    }
    if (w == Wake::Sigint) {
      print_stdout_line("received Ctrl+C, shutting down");
      break;
    }
    switch (accept_one(runtime, ctx, listener)) {
      case Accepted::Connection: backoff.succeeded(); break;
      case Accepted::Failed: backoff.failed(AcceptBackoff::Clock::now()); break;
      case Accepted::Nothing: break;
    }
  }

  ctx.running->store(ServeState::Ended, std::memory_order_seq_cst);
  if (wake >= 0) {
    unregister_sigint_waiter(wake);
    ctx.shutdown->remove_waiter(wake);
  }
  // Closed under the records' lock: a child forked after this must not
  // close the numbers again, which may be new descriptors by then.
  std::lock_guard lock(g_fork.mutex);
  ::close(listener);
  record.listener = -1;
  if (wake >= 0) ::close(wake);
  record.wake = -1;
}

struct ServeThreadArgs {
  std::unique_ptr<Runtime> runtime;
  AcceptCtx ctx;
  ServeRecord record;
};

void serve(ServeThreadArgs* p) {
  std::unique_ptr<ServeThreadArgs> args(p);
  // Recorded until the runtime's connections are gone; forgotten also when
  // a finalizing interpreter ends this thread in the runtime's shutdown.
  struct Forget {
    ServeRecord& record;
    ~Forget() { forget_serve(record); }
  } forget{args->record};
  accept_loop(*args->runtime, args->ctx, args->record);
  loop_done(args->record);
  { AcceptCtx done = std::move(args->ctx); }
  // Drops every task still alive and joins every runtime thread.
  args->runtime.reset();
}

void* serve_thread_main(void* p) {
  // The runtime's shutdown runs Python code (the loops' ends): a finalizing
  // interpreter may end this thread in there.
  core::park_if_ended([p] { serve(static_cast<ServeThreadArgs*>(p)); });
  return nullptr;
}

}  // namespace

namespace {

// Whether `a` is the address of a connection that `listener` accepted (or
// the listener itself): the same family and port, and the same host unless
// the listener took every host.
bool same_endpoint(const sockaddr_storage& listener, const sockaddr_storage& a) noexcept {
  if (a.ss_family != listener.ss_family) return false;
  if (a.ss_family == AF_INET) {
    const auto& l4 = reinterpret_cast<const sockaddr_in&>(listener);
    const auto& a4 = reinterpret_cast<const sockaddr_in&>(a);
    return l4.sin_port == a4.sin_port &&
           (l4.sin_addr.s_addr == htonl(INADDR_ANY) || l4.sin_addr.s_addr == a4.sin_addr.s_addr);
  }
  if (a.ss_family == AF_INET6) {
    const auto& l6 = reinterpret_cast<const sockaddr_in6&>(listener);
    const auto& a6 = reinterpret_cast<const sockaddr_in6&>(a);
    return l6.sin6_port == a6.sin6_port &&
           (IN6_IS_ADDR_UNSPECIFIED(&l6.sin6_addr) || IN6_ARE_ADDR_EQUAL(&l6.sin6_addr, &a6.sin6_addr));
  }
  return false;
}

// Whether descriptor `fd` is a TCP socket accepted by a recorded listener.
bool accepted_by_a_recorded_listener(int fd) noexcept {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return false;  // not a socket
  if (a.ss_family != AF_INET && a.ss_family != AF_INET6) return false;
  int type = 0;
  socklen_t type_len = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_len) != 0 || type != SOCK_STREAM) return false;
  for (const ServeRecord* r = g_fork.serves; r != nullptr; r = r->next)
    if (r->local_len != 0 && same_endpoint(r->local, a)) return true;
  return false;
}

// In a forked child: closes the connections that the recorded listeners
// accepted, found among the open descriptors by their local address. Only
// system calls: a forked child may use nothing else before it execs.
void close_accepted_connections() noexcept {
  const int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;  // left open: the peers see their end once the child ends
  struct Entry {  // the kernel's linux_dirent64
    std::uint64_t ino;
    std::int64_t off;
    unsigned short reclen;
    unsigned char type;
    char name[1];
  };
  alignas(8) char buf[2048];
  for (;;) {
    const long n = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      const auto* e = reinterpret_cast<const Entry*>(buf + at);
      at += e->reclen;
      int fd = 0;
      const char* c = e->name;
      for (; *c >= '0' && *c <= '9'; ++c) fd = fd * 10 + (*c - '0');
      if (c == e->name || *c != '\0' || fd == dir) continue;  // "." and ".."
      if (accepted_by_a_recorded_listener(fd)) ::close(fd);
    }
  }
  ::close(dir);
}

}  // namespace

void serves_before_fork() noexcept { g_fork.mutex.lock(); }

void serves_after_fork_in_parent() noexcept { g_fork.mutex.unlock(); }

void serves_after_fork_in_child() noexcept {
  // The child has the lock (taken before the fork) and none of the serve
  // threads: every recorded serve has ended here. Its records stay with
  // the leaked state of those threads.
  bool bound = false;
  for (ServeRecord* r = g_fork.serves; r != nullptr; r = r->next) {
    r->running->store(ServeState::Ended, std::memory_order_seq_cst);
    if (r->listener >= 0) ::close(r->listener);
    if (r->wake >= 0) ::close(r->wake);
    r->listener = r->wake = -1;
    bound = bound || r->local_len != 0;
  }
  // The connections outlive the listener until the runtime has shut down.
  if (bound) close_accepted_connections();
  g_fork.serves = nullptr;
  // A thread of the parent's may have been waiting for a loop, holding
  // that wait's lock, at the fork.
  new (&g_loops_done.mutex) std::mutex();
  new (&g_loops_done.cv) std::condition_variable();
  for (ShutdownNotify* n = g_fork.notifies; n != nullptr; n = n->fork_next_) n->forget_loops();
  g_fork.mutex.unlock();
}

bool start_serve_thread(std::unique_ptr<Runtime>& runtime, AcceptCtx& ctx) {
  // Started by hand so that a failure leaves the runtime and the context
  // with the caller, who must shut the runtime down without the
  // interpreter lock.
  auto args = std::make_unique<ServeThreadArgs>(ServeThreadArgs{std::move(runtime), std::move(ctx), {}});
  args->record.running = args->ctx.running;
  args->record.port = args->ctx.port;
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) {
    runtime = std::move(args->runtime);
    ctx = std::move(args->ctx);
    return false;
  }
  // Recorded before the thread starts: a child forked from then on ends
  // this serve, bound or not.
  record_serve(args->record);
  ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int rc = ::pthread_create(&thread, &attr, &serve_thread_main, args.get());
  ::pthread_attr_destroy(&attr);
  if (rc != 0) {
    forget_serve(args->record);
    runtime = std::move(args->runtime);
    ctx = std::move(args->ctx);
    return false;
  }
  (void)args.release();  // the thread owns it now
  return true;
}

}  // namespace brovane::python::server

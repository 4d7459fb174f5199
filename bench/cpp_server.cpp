// Apache Thrift's own C++ servers for the benchmark service, the peers that
// bench/vs_cpp.py measures brovane's ThriftServer against. Built by that
// driver with the code `thrift --gen cpp` makes from the benchmark schema
// and Debian's libthrift (libthriftnb and libevent for the nonblocking one).
//
//   cpp_server threaded|nonblocking [PORT [IO_THREADS]]
//
//   threaded     TThreadedServer: one thread per connection, TFramedTransport,
//                TBinaryProtocol.
//   nonblocking  TNonblockingServer (always framed), TBinaryProtocol, with
//                IO_THREADS libevent I/O threads (4 by default) and no
//                ThreadManager: it runs without one, each I/O thread then
//                calls the handler for the requests it has read, which is
//                the cheapest way to serve handlers that never block.
//
// Listens on 127.0.0.1 (PORT 0, the default, picks a free port), prints the
// port on a line of its own once listening, and serves until killed.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/server/TNonblockingServer.h>
#include <thrift/server/TThreadedServer.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TNonblockingServerSocket.h>
#include <thrift/transport/TServerSocket.h>

#include "Bench.h"

namespace {

using apache::thrift::protocol::TBinaryProtocolFactory;
using apache::thrift::server::TNonblockingServer;
using apache::thrift::server::TServerEventHandler;
using apache::thrift::server::TThreadedServer;
using apache::thrift::transport::TFramedTransportFactory;
using apache::thrift::transport::TNonblockingServerSocket;
using apache::thrift::transport::TServerSocket;

class Handler : public BenchIf {
 public:
  void echo(Item& _return, const Item& item) override { _return = item; }
  void ping() override {}
  int64_t add(const int64_t a, const int64_t b) override { return a + b; }
};

// Print the bound port once the server listens: both servers call preServe
// after their socket is bound, so PORT 0 can be reported.
class ThreadedPortPrinter : public TServerEventHandler {
 public:
  explicit ThreadedPortPrinter(std::shared_ptr<TServerSocket> socket) : socket_(std::move(socket)) {}
  void preServe() override {
    std::printf("%d\n", socket_->getPort());
    std::fflush(stdout);
  }

 private:
  std::shared_ptr<TServerSocket> socket_;
};

class NonblockingPortPrinter : public TServerEventHandler {
 public:
  explicit NonblockingPortPrinter(std::shared_ptr<TNonblockingServerSocket> socket) : socket_(std::move(socket)) {}
  void preServe() override {
    std::printf("%d\n", socket_->getListenPort());
    std::fflush(stdout);
  }

 private:
  std::shared_ptr<TNonblockingServerSocket> socket_;
};

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const int port = argc > 2 ? std::atoi(argv[2]) : 0;
  const int io_threads = argc > 3 ? std::atoi(argv[3]) : 4;
  auto processor = std::make_shared<BenchProcessor>(std::make_shared<Handler>());
  auto protocol = std::make_shared<TBinaryProtocolFactory>();

  if (mode == "threaded") {
    auto socket = std::make_shared<TServerSocket>("127.0.0.1", port);
    TThreadedServer server(processor, socket, std::make_shared<TFramedTransportFactory>(), protocol);
    server.setServerEventHandler(std::make_shared<ThreadedPortPrinter>(socket));
    server.serve();
    return 0;
  }
  if (mode == "nonblocking" && io_threads > 0) {
    auto socket = std::make_shared<TNonblockingServerSocket>("127.0.0.1", port);
    TNonblockingServer server(processor, protocol, socket);
    server.setNumIOThreads(static_cast<std::size_t>(io_threads));
    server.setServerEventHandler(std::make_shared<NonblockingPortPrinter>(socket));
    server.serve();
    return 0;
  }
  std::fprintf(stderr, "usage: cpp_server threaded|nonblocking [PORT [IO_THREADS]]\n");
  return 2;
}

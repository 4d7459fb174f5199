// The server's at-fork handlers, installed with the ThriftServer class. A fork may
// come at any moment, from any thread: the handlers hold the server's
// process-wide locks across it, and in the child, which has only the
// forking thread, they end the serves that the parent's threads ran (their
// listeners and connections closed, their servers free to serve again) and
// let go of what those threads left behind.
#pragma once

namespace brovane::python::server {

// Installs the handlers once per process; false when there is no memory
// for them. Needs the interpreter lock.
bool install_fork_handlers() noexcept;

}  // namespace brovane::python::server

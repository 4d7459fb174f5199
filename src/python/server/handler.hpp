// Calling the registered Python callable of a request and turning what it
// does into the request's outcome: the finished bytes of a Reply, an
// awaitable still to run (coroutine functions), a plain function's Reply to
// be encoded after the interpreter lock is given up (PlainReply), or a
// Python error. Also the server's reply encoders and the text every type 6
// application exception made from a Python error carries.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "parser/ast.hpp"
#include "python/core/ref.hpp"
#include "python/core/status.hpp"
#include "python/serde/native.hpp"
#include "python/server/context.hpp"
#include "python/server/exception_text.hpp"
#include "python/server/interpreter_gate.hpp"
#include "python/types/descriptors.hpp"
#include "python/types/enums.hpp"
#include "python/types/service.hpp"

namespace brovane::python::server {

// Application exception types that the server writes.
inline constexpr std::int32_t kUnknownMethod = 1;
inline constexpr std::int32_t kInternalError = 6;

// The interpreter lock on a runtime thread for the guard's scope, through
// the server's interpreter gate (refused once the interpreter is closing:
// test the guard). The thread keeps one Python thread state for its whole
// life, made on first entry and deleted as the thread ends, so an entry
// costs a lock hand-over and nothing else.
class [[nodiscard]] RuntimeThreadGil {
 public:
  RuntimeThreadGil();
  RuntimeThreadGil(const RuntimeThreadGil&) = delete;
  RuntimeThreadGil& operator=(const RuntimeThreadGil&) = delete;

  explicit operator bool() const noexcept { return static_cast<bool>(*entry_); }

 private:
  std::optional<InterpreterEntry> entry_;
};

// The successful result of a handler call.
struct CallOutcome {
  // One encoded Reply message without framing: a plain function's result, or
  // a matched declared exception of any handler.
  struct Reply {
    std::string bytes;
  };
  // What a coroutine function's call returned (its coroutine, normally).
  struct Awaitable {
    core::Ref object;
  };
  std::variant<Reply, Awaitable> v;
};

// What a handler call reads besides the request itself.
struct CallContext {
  const types::StructMap& struct_map;
  const HandlerMap& handlers;
  types::ProtocolType protocol;
};

// Calls the handler registered under `name` with one keyword argument per
// declared argument of `method` (the decoded value, or None when the request
// lacks it; declared defaults are not used). A plain function's result is
// encoded into a Reply; a coroutine function's result is handed back unrun.
// An exception raised by the call whose class name matches a declared
// exception becomes a Reply carrying it. `values` is taken apart. Needs the
// interpreter lock; the handler must be registered.
core::Result<CallOutcome> invoke_python_handler(const types::PyThriftMethod& method, const CallContext& ctx,
                                                std::string_view name, serde::NativeStructValue&& values,
                                                std::int32_t seqid);

// What a plain function's call leaves for its connection to finish without
// the interpreter lock: the finished bytes of a message (a Reply, or the
// Exception message of a failure) or a Reply whose result is still to be
// encoded from native values, and the native values of the request's
// arguments, freed with it.
//
// The result is encoded later only when nothing but these values can decide
// its bytes: it is a struct instance of the declared result struct (the
// exact class, laid out by that struct's descriptor) that nothing else
// refers to once the call's arguments are released, and none of whose fields
// holds a Python object other than None (which leaves the field out). Its
// stored values are then moved out under the lock, and the instance, empty,
// goes there too. Every other result is encoded under the lock.
struct PlainReply {
  // A Reply of the declared result struct, its fields in the slots of the
  // descriptor's field names.
  struct DeferredResult {
    const parser::ast::ThriftType* return_type = nullptr;
    const types::ThriftStruct* descriptor = nullptr;
    const types::StructMapData* struct_map = nullptr;
    types::ProtocolType protocol = types::ProtocolType::Binary;
    std::string_view name;  // the request's, which outlives the reply
    std::int32_t seqid = 0;
    std::vector<std::optional<parser::ast::ThriftValue>> values;
  };

  PlainReply() = default;
  explicit PlainReply(std::string message) noexcept : bytes(std::move(message)) {}

  // The message: the finished bytes, or the deferred Reply encoded now, a
  // failure of which becomes the type 6 application exception that the
  // encoding under the lock would have made ("OSError: ..."). Frees every
  // native value held. Needs no interpreter lock. Nothing when memory runs
  // out, as under the lock.
  std::optional<std::string> finish() &&;

  std::string bytes;  // the message, unless `deferred` holds one
  std::optional<DeferredResult> deferred;
  // What the call left of the request's arguments, and the stored values of
  // argument instances that the call's end released for the last time.
  serde::NativeStructValue arguments;
  std::vector<parser::ast::ThriftValue> released;
};

// invoke_python_handler for a plain function, with the result's encoding
// left to PlainReply::finish where it can be (see PlainReply). A coroutine
// function fails with RuntimeError "plain handler returned an awaitable"
// once called. Needs the interpreter lock; the reply, none.
core::Result<PlainReply> invoke_plain_handler(const types::PyThriftMethod& method, const CallContext& ctx,
                                              std::string_view name, serde::NativeStructValue&& values,
                                              std::int32_t seqid);

// The Reply message of a result: header, field 0 by `return_type` (no field
// for void), end. Needs the interpreter lock.
core::Result<std::string> build_reply_body(const parser::ast::ThriftType& return_type, PyObject* result,
                                           const types::StructMap& struct_map, types::ProtocolType protocol,
                                           std::string_view name, std::int32_t seqid);

// The Exception message carrying an application exception (field 1 the
// message, field 2 the type). Needs no interpreter lock.
std::string build_exception_reply(types::ProtocolType protocol, std::string_view name, std::int32_t seqid,
                                  std::int32_t type, std::string_view message);

}  // namespace brovane::python::server

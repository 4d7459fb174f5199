#include "python/server/handler.hpp"

#include <array>
#include <expected>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "protocol/types.hpp"
#include "python/core/gil.hpp"
#include "python/serde/codec.hpp"
#include "python/serde/convert.hpp"
#include "python/serde/ttype.hpp"
#include "python/serde/write.hpp"
#include "python/serde/write_stored.hpp"
#include "python/server/handler_fork.hpp"
#include "python/types/instance_data.hpp"
#include "python/types/struct_instance.hpp"

namespace brovane::python::server {

namespace {

namespace ast = parser::ast;
using core::Ref;
using core::Result;
using protocol::MessageHeader;
using protocol::MessageType;
using protocol::TType;
using types::ProtocolType;
using types::PyThriftMethod;
using types::ThriftField;

constexpr std::size_t kResultReserve = 64;
constexpr std::size_t kDeclaredExceptionReserve = 128;
constexpr std::size_t kExceptionReserve = 64;

// Keyword arguments of up to this many declared arguments are passed from the
// stack.
constexpr std::size_t kStackArguments = 8;

template <class W>
inline constexpr bool kIsJson = std::is_same_v<W, protocol::JSONProtocolWriter>;

// A writer failure outside a value: OSError with its display text.
#define BRV_PROTO(expr)                                                \
  do {                                                                 \
    if (auto&& brv_proto_r_ = (expr); !brv_proto_r_) [[unlikely]]      \
      return core::os_error(brv_proto_r_.error().display());           \
  } while (0)

// The message header of a reply. A JSON body is one object: the struct
// frame that holds the fields is opened here and closed, together with the
// message, by write_message_end.
template <protocol::OutputProtocol W>
protocol::PStatus begin_reply(W& w, std::string_view name, MessageType type, std::int32_t seqid) {
  if (auto s = w.write_message_begin(MessageHeader{std::string(name), type, seqid}); !s) return s;
  if constexpr (kIsJson<W>) return w.write_struct_begin();
  return {};
}

template <protocol::OutputProtocol W>
protocol::PStatus end_reply(W& w) {
  if constexpr (kIsJson<W>) {
    return w.write_message_end();
  } else {
    return w.write_field_stop();
  }
}

bool is_void(const ast::ThriftType& t) noexcept {
  const auto* s = t.get_if<ast::ThriftType::Struct>();
  return s != nullptr && s->name == "void";
}

// The declared exception field that an exception class name selects: the
// first Struct-typed one whose name, or the part of it after its last ".",
// equals `class_name`.
const ThriftField* match_declared_exception(const PyThriftMethod& method, std::string_view class_name) {
  for (const ThriftField& f : method.exceptions) {
    const auto* s = f.field_type.get_if<ast::ThriftType::Struct>();
    if (s == nullptr) continue;
    std::string_view declared = s->name;
    if (declared == class_name) return &f;
    const std::size_t dot = declared.rfind('.');
    if (dot != std::string_view::npos && declared.substr(dot + 1) == class_name) return &f;
  }
  return nullptr;
}

// The dict a declared exception is written from: every field of its struct
// that the exception has as an attribute; a struct of one field that found
// none gets the exception's display text in it.
Result<Ref> declared_exception_fields(PyObject* exc, std::string_view struct_name, const types::StructMap& map) {
  BRV_ASSIGN(Ref d, core::checked(PyDict_New()));
  const auto it = map->find(struct_name);
  if (it == map->end()) return d;
  const types::FieldList& fields = it->second.fields;
  for (const ThriftField& f : fields) {
    const Ref held = Ref::steal(PyObject_GetAttr(exc, f.py_name));
    if (!held) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return core::py_error();
      PyErr_Clear();
      continue;
    }
    BRV_CHECK(core::checked_status(PyDict_SetItem(d.get(), f.py_name, held.get())));
  }
  if (PyDict_GET_SIZE(d.get()) == 0 && fields.size() == 1) {
    const std::string text = exception_display_text(exc);
    BRV_ASSIGN(Ref s, core::checked(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()),
                                                          "replace")));
    BRV_CHECK(core::checked_status(PyDict_SetItem(d.get(), fields[0].py_name, s.get())));
  }
  return d;
}

template <protocol::OutputProtocol W>
Result<std::string> encode_declared_exception(W& w, const ThriftField& f, PyObject* fields,
                                              const types::StructMap& map, std::string_view name,
                                              std::int32_t seqid) {
  BRV_PROTO(begin_reply(w, name, MessageType::Reply, seqid));
  BRV_PROTO(w.write_field_begin(protocol::FieldHeader{serde::thrift_type_to_ttype(f.field_type), f.id}));
  BRV_CHECK(serde::write_value_with_structs(w, f.field_type, fields, *map));
  BRV_PROTO(w.write_field_end());
  BRV_PROTO(end_reply(w));
  return w.take();
}

// The call raised the pending exception E: a Reply carrying it when its class
// name matches a declared exception, else E itself (left pending).
[[gnu::noinline]] Result<CallOutcome> map_raised_exception(const PyThriftMethod& method, const CallContext& ctx,
                                                           std::string_view name, std::int32_t seqid) {
  if (method.exceptions.empty()) return core::py_error();
  Ref exc = Ref::steal(PyErr_GetRaisedException());
  Ref class_name = Ref::steal(PyType_GetName(Py_TYPE(exc.get())));
  if (!class_name) return core::py_error();
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(class_name.get(), &n);
  if (p == nullptr) return core::py_error();
  const ThriftField* f = match_declared_exception(method, std::string_view(p, static_cast<std::size_t>(n)));
  if (f == nullptr) {
    PyErr_SetRaisedException(exc.release());
    return core::py_error();
  }
  const std::string_view struct_name = f->field_type.get_if<ast::ThriftType::Struct>()->name;
  BRV_ASSIGN(Ref fields, declared_exception_fields(exc.get(), struct_name, ctx.struct_map));
  BRV_ASSIGN(std::string bytes,
             serde::with_writer(ctx.protocol, kDeclaredExceptionReserve, {0}, [&](auto& w) -> Result<std::string> {
               return encode_declared_exception(w, *f, fields.get(), ctx.struct_map, name, seqid);
             }));
  return CallOutcome{CallOutcome::Reply{std::move(bytes)}};
}

// Converts the present values (None for the absent ones) into `out`, one per
// declared argument. `move` takes values apart, which is right only when no
// two arguments share a slot.
core::Status convert_arguments(const PyThriftMethod& method, serde::NativeStructValue& values,
                               const types::StructMap& map, bool move, PyObject** out) {
  std::size_t i = 0;
  for (const ThriftField& arg : method.arguments) {
    PyObject* v = nullptr;
    if (arg.slot < values.values.size() && values.values[arg.slot]) {
      ast::ThriftValue& stored = *values.values[arg.slot];
      v = move ? serde::thrift_value_to_py(std::move(stored), map) : serde::thrift_value_to_py(stored, map);
      if (v == nullptr) [[unlikely]]
        return core::py_error();
    } else {
      v = Py_NewRef(Py_None);
    }
    out[i++] = v;
  }
  return {};
}

static_assert(std::is_nothrow_move_constructible_v<ast::ThriftValue>);

// Moves the stored values of `o` to the end of `out` when `o` is a struct
// instance whose only reference the caller is about to drop: freed with
// `out`, later and without the interpreter lock, rather than by the drop.
// Anything else, or no memory for `out`, is left to the drop.
void keep_values_of_last_reference(PyObject* o, std::vector<ast::ThriftValue>& out) noexcept {
  if (o == nullptr || Py_REFCNT(o) != 1 || !Py_IS_TYPE(o, types::struct_instance_type())) return;
  if (core::must_leave_interpreter()) [[unlikely]]
    return;  // ended and unwound: the object is left alone
  types::ThriftStructInstanceObject* inst = types::as_struct_instance(o);
  core::ExclusiveBorrow borrow(inst->borrow);
  if (!borrow) return;
  std::size_t present = 0;
  for (const auto& v : inst->value.thrift_values) present += v.has_value();
  if (present == 0) return;
  try {
    out.reserve(out.size() + present);
  } catch (const std::bad_alloc&) {
    return;
  }
  for (auto& v : inst->value.thrift_values) {
    if (!v) continue;
    out.push_back(std::move(*v));
    v.reset();
  }
}

// Calls `handler` with the arguments as keywords. When every argument has a
// name of its own they go as a vectorcall with interned keyword names; a
// repeated name (the later value wins) goes through a dict. A handler that
// is still running when the interpreter finalizes leaves this thread parked
// inside the call. With `released`, the stored values of the argument
// instances that nothing else holds after the call are moved there. Inlined
// into both callers: left out of line, GCC 12 with the sanitizers reports the
// string of the CallOutcome that invoke_python_handler returns as maybe
// uninitialized.
[[gnu::always_inline]] inline Result<Ref> call_handler(PyObject* handler, const PyThriftMethod& method,
                                                       serde::NativeStructValue& values, const types::StructMap& map,
                                                       std::vector<ast::ThriftValue>* released) {
  const std::size_t n = method.arguments.size();
  if (n == 0) return core::checked(core::park_if_ended([&] { return PyObject_CallNoArgs(handler); }));

  const bool distinct = method.argument_names && method.argument_names->slot_count() == n;
  std::array<PyObject*, kStackArguments> stack{};
  std::vector<PyObject*> heap;
  PyObject** argv = stack.data();
  if (n > kStackArguments) {
    heap.assign(n, nullptr);
    argv = heap.data();
  }
  struct Release {
    PyObject** argv;
    std::size_t n;
    std::vector<ast::ThriftValue>* released;
    ~Release() {
      for (std::size_t i = 0; i < n; ++i) {
        if (released != nullptr) keep_values_of_last_reference(argv[i], *released);
        core::drop_reference(argv[i]);
      }
    }
  } release{argv, n, released};
  BRV_CHECK(convert_arguments(method, values, map, distinct, argv));

  if (distinct) {
    BRV_ASSIGN(Ref kwnames, core::checked(PyTuple_New(static_cast<Py_ssize_t>(n))));
    for (std::size_t i = 0; i < n; ++i)
      PyTuple_SET_ITEM(kwnames.get(), static_cast<Py_ssize_t>(i), Py_NewRef(method.arguments[i].py_name));
    return core::checked(
        core::park_if_ended([&] { return PyObject_Vectorcall(handler, argv, 0, kwnames.get()); }));
  }
  BRV_ASSIGN(Ref kwargs, core::checked(PyDict_New()));
  for (std::size_t i = 0; i < n; ++i)
    BRV_CHECK(core::checked_status(PyDict_SetItem(kwargs.get(), method.arguments[i].py_name, argv[i])));
  return core::checked(core::park_if_ended([&] { return PyObject_VectorcallDict(handler, nullptr, 0, kwargs.get()); }));
}

template <protocol::OutputProtocol W>
Result<std::string> encode_result(W& w, const ast::ThriftType& return_type, PyObject* result,
                                  const types::StructMapData& map, std::string_view name, std::int32_t seqid) {
  BRV_PROTO(begin_reply(w, name, MessageType::Reply, seqid));
  if (!is_void(return_type)) {
    BRV_PROTO(w.write_field_begin(protocol::FieldHeader{serde::thrift_type_to_ttype(return_type), 0}));
    BRV_CHECK(serde::write_value_with_structs(w, return_type, result, map));
    BRV_PROTO(w.write_field_end());
  }
  BRV_PROTO(end_reply(w));
  return w.take();
}

template <protocol::OutputProtocol W>
protocol::PResult<std::string> encode_exception(W& w, std::string_view name, std::int32_t seqid, std::int32_t type,
                                                std::string_view message) {
  BRV_TRY_VOID(begin_reply(w, name, MessageType::Exception, seqid));
  BRV_TRY_VOID(w.write_field_begin(protocol::FieldHeader{TType::String, 1}));
  BRV_TRY_VOID(w.write_string(message));
  BRV_TRY_VOID(w.write_field_end());
  BRV_TRY_VOID(w.write_field_begin(protocol::FieldHeader{TType::I32, 2}));
  BRV_TRY_VOID(w.write_i32(type));
  BRV_TRY_VOID(w.write_field_end());
  BRV_TRY_VOID(end_reply(w));
  return w.take();
}

// The stored values of `result` by slot, moved out, when its Reply may be
// encoded from them alone (see PlainReply): nothing else refers to it, it is
// of the exact instance class with the slots of `d`, and no field holds a
// Python object but None, whose field keeps its stored value (the field is
// left out). Nothing, and `result` unchanged, otherwise.
std::optional<std::vector<std::optional<ast::ThriftValue>>> take_result_values(PyObject* result,
                                                                                const types::ThriftStruct& d) {
  if (Py_REFCNT(result) != 1 || !Py_IS_TYPE(result, types::struct_instance_type())) return std::nullopt;
  types::ThriftStructInstanceObject* inst = types::as_struct_instance(result);
  core::ExclusiveBorrow borrow(inst->borrow);
  if (!borrow) return std::nullopt;
  types::InstanceData& data = inst->value;
  if (!d.field_names || data.field_names().get() != d.field_names.get()) return std::nullopt;
  const std::size_t slots = d.field_names->slot_count();
  if (data.thrift_values.size() != slots || data.py_values.size() != slots) return std::nullopt;
  for (PyObject* o : data.py_values)
    if (o != nullptr && o != Py_None) return std::nullopt;
  std::optional<std::vector<std::optional<ast::ThriftValue>>> values;
  try {
    values.emplace(slots);
  } catch (const std::bad_alloc&) {
    return std::nullopt;  // encoded under the lock, as if it were not taken
  }
  for (std::size_t s = 0; s < slots; ++s) {
    if (data.py_values[s] != nullptr || !data.thrift_values[s]) continue;
    (*values)[s] = std::move(data.thrift_values[s]);
    data.thrift_values[s].reset();
  }
  return values;
}

// The text of the OSError that a writer failure raises under the lock: the
// error's text, after `prefix`, with ill-formed UTF-8 replaced.
std::string os_error_display_text(std::string_view prefix, std::string_view text) {
  std::string out = "OSError: ";
  out += prefix;
  append_lossy_utf8(out, text);
  return out;
}

constexpr std::string_view kWriteErrorPrefix = "Write error: ";

// The Reply of a deferred result, written by the same writer operations in
// the same order as encode_result writes an instance of the declared struct
// whose fields hold stored values only; a failure is the display text of
// the OSError that encoding would have raised.
template <protocol::OutputProtocol W>
std::expected<std::string, std::string> encode_deferred(W& w, const PlainReply::DeferredResult& r) {
#define BRV_DEFERRED(expr, prefix)                                                                \
  do {                                                                                            \
    if (auto&& brv_deferred_r_ = (expr); !brv_deferred_r_) [[unlikely]]                           \
      return std::unexpected(os_error_display_text((prefix), brv_deferred_r_.error().display())); \
  } while (0)
  BRV_DEFERRED(begin_reply(w, r.name, MessageType::Reply, r.seqid), "");
  BRV_DEFERRED(w.write_field_begin(protocol::FieldHeader{serde::thrift_type_to_ttype(*r.return_type), 0}), "");
  BRV_DEFERRED(w.write_struct_begin(), "");
  for (const ThriftField& f : r.descriptor->fields) {
    if (f.slot >= r.values.size() || !r.values[f.slot]) continue;
    const ast::ThriftValue& v = *r.values[f.slot];
    BRV_DEFERRED(w.write_field_begin(protocol::FieldHeader{serde::thrift_type_to_ttype(f.field_type), f.id}),
                 kWriteErrorPrefix);
    if (auto s = serde::write_thrift_value(w, v, *r.struct_map); !s) [[unlikely]]
      return std::unexpected(os_error_display_text(kWriteErrorPrefix, s.error().text));
  }
  BRV_DEFERRED(w.write_field_stop(), "");
  BRV_DEFERRED(w.write_struct_end(), "");
  BRV_DEFERRED(w.write_field_end(), "");
  BRV_DEFERRED(end_reply(w), "");
#undef BRV_DEFERRED
  return w.take();
}

// A runtime thread's Python thread state, kept from its first entry to the
// thread's end: one PyGILState_Ensure left unmatched keeps the state alive
// between entries, which would otherwise make and delete one each time.
struct KeptThreadState {
  bool kept = false;
  ~KeptThreadState() {
    if (!kept) return;
    InterpreterEntry entry;
    // Refused: the process is going away, and the state with it.
    if (entry) PyGILState_Release(PyGILState_LOCKED);  // the kept count; the entry's release deletes the state
  }
};
thread_local KeptThreadState t_kept_thread_state;

// call_handler watched for a fork: in a child forked inside the handler, the
// process ends here, and the call's outcome is nobody's.
[[gnu::always_inline]] inline Result<Ref> call_watched(PyObject* handler, const PyThriftMethod& method,
                                                      serde::NativeStructValue& values,
                                                      const types::StructMap& struct_map,
                                                      std::vector<ast::ThriftValue>* released) {
  const ForkWatch watch;
  Result<Ref> result = call_handler(handler, method, values, struct_map, released);
  watch.end_if_forked();
  return result;
}

}  // namespace

RuntimeThreadGil::RuntimeThreadGil() {
  if (!t_kept_thread_state.kept) [[unlikely]] {
    InterpreterEntry first;
    if (first) {
      PyGILState_Ensure();
      t_kept_thread_state.kept = true;
    }
  }
  entry_.emplace();
}

Result<std::string> build_reply_body(const ast::ThriftType& return_type, PyObject* result,
                                     const types::StructMap& struct_map, ProtocolType protocol, std::string_view name,
                                     std::int32_t seqid) {
  return serde::with_writer(protocol, kResultReserve, {0}, [&](auto& w) -> Result<std::string> {
    return encode_result(w, return_type, result, *struct_map, name, seqid);
  });
}

std::string build_exception_reply(ProtocolType protocol, std::string_view name, std::int32_t seqid,
                                  std::int32_t type, std::string_view message) {
  auto r = serde::with_writer(protocol, kExceptionReserve + name.size() + message.size(), {0},
                              [&](auto& w) { return encode_exception(w, name, seqid, type, message); });
  // The writers fail only on misuse (a JSON end without a begin), which
  // encode_exception never does.
  return r ? std::move(*r) : std::string();
}

Result<CallOutcome> invoke_python_handler(const PyThriftMethod& method, const CallContext& ctx, std::string_view name,
                                          serde::NativeStructValue&& values, std::int32_t seqid) {
  const auto it = ctx.handlers.find(name);
  if (it == ctx.handlers.end()) [[unlikely]]
    return core::panic("handler checked above");
  const Ref handler = Ref::borrow(it->second.handler);
  const bool is_async = it->second.is_async;

  Result<Ref> result = call_watched(handler.get(), method, values, ctx.struct_map, nullptr);
  if (!result) [[unlikely]] {
    if (result.error().kind != core::ErrorKind::PyErrSet) return std::unexpected(std::move(result).error());
    return map_raised_exception(method, ctx, name, seqid);
  }
  if (is_async) return CallOutcome{CallOutcome::Awaitable{std::move(*result)}};
  BRV_ASSIGN(std::string bytes, build_reply_body(method.return_type, result->get(), ctx.struct_map, ctx.protocol,
                                                 name, seqid));
  return CallOutcome{CallOutcome::Reply{std::move(bytes)}};
}

Result<PlainReply> invoke_plain_handler(const PyThriftMethod& method, const CallContext& ctx, std::string_view name,
                                        serde::NativeStructValue&& values, std::int32_t seqid) {
  const auto it = ctx.handlers.find(name);
  if (it == ctx.handlers.end()) [[unlikely]]
    return core::panic("handler checked above");
  const Ref handler = Ref::borrow(it->second.handler);

  PlainReply reply;
  Result<Ref> result = call_watched(handler.get(), method, values, ctx.struct_map, &reply.released);
  reply.arguments = std::move(values);
  if (!result) [[unlikely]] {
    if (result.error().kind != core::ErrorKind::PyErrSet) return std::unexpected(std::move(result).error());
    BRV_ASSIGN(CallOutcome mapped, map_raised_exception(method, ctx, name, seqid));
    reply.bytes = std::move(std::get<CallOutcome::Reply>(mapped.v).bytes);
    return reply;
  }
  if (it->second.is_async) [[unlikely]]
    return core::runtime_error("plain handler returned an awaitable");

  const ast::ThriftType& return_type = method.return_type;
  if (const auto* s = return_type.get_if<ast::ThriftType::Struct>(); s != nullptr && !is_void(return_type)) {
    const types::StructMapData& map = *ctx.struct_map;
    if (const auto d = map.find(s->name); d != map.end()) {
      if (auto taken = take_result_values(result->get(), d->second)) {
        reply.deferred.emplace(PlainReply::DeferredResult{&return_type, &d->second, &map, ctx.protocol, name, seqid,
                                                          std::move(*taken)});
        return reply;  // the emptied instance goes here, under the lock
      }
    }
  }
  BRV_ASSIGN(std::string bytes, build_reply_body(return_type, result->get(), ctx.struct_map, ctx.protocol, name,
                                                 seqid));
  reply.bytes = std::move(bytes);
  return reply;
}

std::optional<std::string> PlainReply::finish() && {
  // Taken over, so that every native value held goes by the end of this
  // call; lists of numbers are freed whole, as an instance's store does.
  PlainReply self(std::move(*this));
  struct Free {
    PlainReply& r;
    ~Free() {
      if (r.deferred)
        for (auto& v : r.deferred->values)
          if (v) types::drop_plain_items(*v);
      for (auto& v : r.released) types::drop_plain_items(v);
    }
  } freed{self};
  try {
    if (!self.deferred) return std::move(self.bytes);
    const DeferredResult& r = *self.deferred;
    auto encoded = serde::with_writer(r.protocol, kResultReserve, {0}, [&](auto& w) { return encode_deferred(w, r); });
    if (encoded) [[likely]]
      return std::move(*encoded);
    return build_exception_reply(r.protocol, r.name, r.seqid, kInternalError, encoded.error());
  } catch (const std::bad_alloc&) {
    return std::nullopt;  // out of memory: the connection ends, as under the lock
  }
}

}  // namespace brovane::python::server

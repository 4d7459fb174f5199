#include "python/server/exception_text.hpp"

#include <cstdint>
#include <string_view>

#include "protocol/types.hpp"
#include "python/core/ref.hpp"

namespace brovane::python::server {

void append_lossy_utf8(std::string& out, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto err = protocol::validate_utf8(bytes);
    if (!err) {
      out.append(bytes);
      break;
    }
    out.append(bytes.substr(0, err->valid_up_to));
    out.append("\xEF\xBF\xBD");
    const std::size_t skip = err->error_len ? *err->error_len : bytes.size() - err->valid_up_to;
    bytes.remove_prefix(err->valid_up_to + skip);
  }
}

namespace {

using core::Ref;

// How a str without a UTF-8 form (lone surrogates) is written.
enum class Repair : std::uint8_t {
  replacement_characters,  // its surrogate-passing UTF-8, each ill-formed part as U+FFFD
  question_marks,          // each character without a UTF-8 form as "?"
};

// What a form writes where the text cannot be had as it is.
struct Form {
  Repair repair;
  // Whether a type name without a UTF-8 form is repaired as str() is;
  // otherwise it reads as `unnamed`.
  bool repair_name;
  const char* unnamed;       // for a type name that cannot be had
  const char* no_exception;  // for no exception at all
};

constexpr Form kApplicationException{Repair::replacement_characters, true, "",
                                     "SystemError: error return without exception set"};
constexpr Form kConsoleLine{Repair::question_marks, false, "<unknown>", "unknown error"};

// Appends `s` as UTF-8, or as `repair` writes it when it has no UTF-8 form;
// nothing when even that fails.
void append_utf8(std::string& out, PyObject* s, Repair repair) {
  Py_ssize_t n = 0;
  if (const char* p = PyUnicode_AsUTF8AndSize(s, &n)) [[likely]] {
    out.append(p, static_cast<std::size_t>(n));
    return;
  }
  PyErr_Clear();
  const bool questions = repair == Repair::question_marks;
  Ref bytes = Ref::steal(PyUnicode_AsEncodedString(s, "utf-8", questions ? "replace" : "surrogatepass"));
  if (!bytes) {
    PyErr_Clear();
    return;
  }
  std::string_view rest(PyBytes_AS_STRING(bytes.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
  if (questions) {
    out.append(rest);
    return;
  }
  append_lossy_utf8(out, rest);
}

void append_type_name(std::string& out, PyObject* exc, const Form& form) {
  Ref qualname = Ref::steal(PyType_GetQualName(Py_TYPE(exc)));
  if (qualname && form.repair_name) return append_utf8(out, qualname.get(), form.repair);
  // Taken as a C string, which ends at a NUL.
  if (const char* name = qualname ? PyUnicode_AsUTF8(qualname.get()) : nullptr) {
    out += name;
    return;
  }
  PyErr_Clear();
  out += form.unnamed;
}

std::string display_text(PyObject* exc, const Form& form) {
  std::string text;
  append_type_name(text, exc, form);
  text += ": ";
  Ref str = Ref::steal(PyObject_Str(exc));
  if (!str) {
    PyErr_Clear();
    text += "<exception str() failed>";
    return text;
  }
  append_utf8(text, str.get(), form.repair);
  return text;
}

std::string pending_error_text(const Form& form) {
  Ref exc = Ref::steal(PyErr_GetRaisedException());
  if (!exc) return form.no_exception;
  return display_text(exc.get(), form);
}

}  // namespace

std::string exception_display_text(PyObject* exc) { return display_text(exc, kApplicationException); }

std::string pending_error_display_text() { return pending_error_text(kApplicationException); }

std::string python_error_display_text(const core::Error& error) {
  if (error.kind != core::ErrorKind::PyErrSet) core::set_python_error(error);
  return pending_error_display_text();
}

std::string pending_error_console_text() { return pending_error_text(kConsoleLine); }

}  // namespace brovane::python::server

// The one-line text of a Python exception that the server shows: the
// qualified name of the exception's type, ": ", and str() of the exception,
// or "<exception str() failed>" when str() raises. It is written in two
// forms, which differ only where the text cannot be had as it is:
//  - an application exception's message (a type 6 reply, the only field of
//    a declared exception): a str without a UTF-8 form (lone surrogates) is
//    written as a lossy decoder writes its surrogate-passing encoding, each
//    ill-formed part as U+FFFD, and so is the type's name; a name that
//    cannot be had is left out; no exception at all reads "SystemError:
//    error return without exception set";
//  - a console line ("python asyncio worker init error: {}"): each
//    character without a UTF-8 form is "?", as str.encode(errors="replace")
//    writes it; a type name that cannot be had, or has no UTF-8 form, reads
//    "<unknown>" (and ends at a NUL); no exception at all reads "unknown
//    error".
// Each needs the interpreter lock, and may run Python code (str()).
#pragma once

#include <Python.h>

#include <string>
#include <string_view>

#include "python/core/status.hpp"

namespace brovane::python::server {

// An application exception's message for a Python error, which is consumed
// (a pending exception is cleared).
std::string python_error_display_text(const core::Error& error);
// The same for the pending exception, which is cleared.
std::string pending_error_display_text();
// The same for an exception object.
std::string exception_display_text(PyObject* exception);

// A console line's text for the pending exception, which is cleared.
std::string pending_error_console_text();

// Appends `bytes` with each ill-formed part of UTF-8 replaced by U+FFFD, as
// the interpreter's lenient UTF-8 decoder does. Needs no interpreter lock.
void append_lossy_utf8(std::string& out, std::string_view bytes);

}  // namespace brovane::python::server

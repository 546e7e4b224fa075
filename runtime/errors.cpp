#include "runtime/errors.hpp"

#include <cstdarg>
#include <utility>

#include "runtime/calls.hpp"
#include "runtime/detail/texts.hpp"

namespace rt {

// ----- raising -----
void raise(PyObject* type, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  PyErr_FormatV(type, format, ap);
  va_end(ap);
  throw Error{};
}

void raise_message(PyObject* type, Str format, ...) {
  const char* text = PyUnicode_AsUTF8(string_at(format));
  if (text == nullptr) fail();
  va_list ap;
  va_start(ap, format);
  PyErr_FormatV(type, text, ap);
  va_end(ap);
  throw Error{};
}

Ref formatted(Str format, ...) {
  const char* text = PyUnicode_AsUTF8(string_at(format));
  if (text == nullptr) fail();
  va_list ap;
  va_start(ap, format);
  PyObject* message = PyUnicode_FromFormatV(text, ap);
  va_end(ap);
  return Ref::steal(message);
}

namespace {
// What `raise exception` raises: the class and the instance. A class is
// called with no arguments and must give an exception instance.
struct Raised {
  PyObject* type;
  Ref value;
};

Raised to_raise(Obj exception) {
  PyObject* e = exception.get();
  if (PyExceptionInstance_Check(e)) return {reinterpret_cast<PyObject*>(Py_TYPE(e)), Ref::borrow(e)};
  if (!PyExceptionClass_Check(e)) raise(PyExc_TypeError, "%s", text(T::raise_bad));
  Ref instance = exception();
  if (!PyExceptionInstance_Check(instance.get())) {
    raise(PyExc_TypeError, text(T::raise_class), e, reinterpret_cast<PyObject*>(Py_TYPE(instance.get())));
  }
  return {e, std::move(instance)};
}

[[noreturn]] void raise_raised(const Raised& r) {
  PyErr_SetObject(r.type, r.value.get());
  throw Error{};
}
}  // namespace

void raise_object(Obj exception) { raise_raised(to_raise(exception)); }

void raise_from(Obj exception, Obj cause) {
  Raised r = to_raise(exception);
  // As the interpreter takes a cause: a class is called (its result taken
  // as it is), None sets none, anything else but an instance is refused.
  PyObject* c = cause.get();
  Ref fixed;
  if (PyExceptionClass_Check(c)) {
    fixed = cause();
  } else if (PyExceptionInstance_Check(c)) {
    fixed = Ref::borrow(c);
  } else if (c != Py_None) {
    raise(PyExc_TypeError, "%s", text(T::raise_bad));
  }
  PyException_SetCause(r.value.get(), fixed.release());
  raise_raised(r);
}

// ----- the assert statement -----
// sys.flags.optimize: read on every assert, as the interpreter's own flag.
bool assertions_enabled() { return Py_OptimizeFlag == 0; }

// The message is the one argument of the instance, whatever it is (a tuple
// set as the pending value would be spread into the arguments).
void raise_assertion(Obj message) { raise_object(Obj(PyExc_AssertionError)(message)); }

// ----- local variables -----
Obj assigned(const Ref& local, Str name) {
  if (local.empty()) raise(PyExc_UnboundLocalError, text(T::unbound_local), string_at(name));
  return local;
}

Ref declared_list(Ref value) {
  PyObject* p = value.get();
  if (p != Py_None && !PyList_CheckExact(p)) raise(PyExc_TypeError, text(T::declared_list), Py_TYPE(p)->tp_name);
  return value;
}

}  // namespace rt

#include "runtime/errors.hpp"

#include <cstdarg>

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

void raise_object(Obj exception) {
  PyObject* e = exception.get();
  if (PyExceptionInstance_Check(e)) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(e)), e);
    throw Error{};
  }
  if (PyExceptionClass_Check(e)) {
    Ref instance = exception();
    if (!PyExceptionInstance_Check(instance.get())) {
      raise(PyExc_TypeError, text(T::raise_class), e, reinterpret_cast<PyObject*>(Py_TYPE(instance.get())));
    }
    PyErr_SetObject(e, instance.get());
    throw Error{};
  }
  raise(PyExc_TypeError, "%s", text(T::raise_bad));
}

void raise_from(Obj exception, Obj cause) {
  Ref instance = Ref::borrow(exception.get());
  if (PyExceptionClass_Check(exception.get())) instance = exception();
  if (!PyExceptionInstance_Check(instance.get())) raise_object(instance);
  PyException_SetCause(instance.get(), Ref::borrow(cause.get()).release());
  raise_object(instance);
}

// ----- the assert statement -----
// sys.flags.optimize: read on every assert, as the interpreter's own flag.
bool assertions_enabled() { return Py_OptimizeFlag == 0; }

void raise_assertion(Obj message) {
  PyErr_SetObject(PyExc_AssertionError, message.get());
  throw Error{};
}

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

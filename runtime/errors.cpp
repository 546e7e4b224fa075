#include "runtime/errors.hpp"

#include <cstdarg>

#include "runtime/detail/texts.hpp"

namespace rt {

Obj assigned(const Ref& local, Str name) {
  if (local.empty()) raise(PyExc_UnboundLocalError, text(T::unbound_local), string_at(name));
  return local;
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

}  // namespace rt

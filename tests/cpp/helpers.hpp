// Small helpers of the runtime tests.
#pragma once
#include <string>

#include "runtime/runtime.hpp"

namespace testing_rt {
// The pending exception as "TypeName: message", cleared; "" when none.
inline std::string take_error() {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  if (type == nullptr) return "";
  PyErr_NormalizeException(&type, &value, &tb);
  PyObject* text = PyObject_Str(value);
  std::string out = reinterpret_cast<PyTypeObject*>(type)->tp_name;
  out += ": ";
  out += text != nullptr ? PyUnicode_AsUTF8(text) : "?";
  Py_XDECREF(text);
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
  return out;
}

// The value of a Python expression, evaluated in a fresh namespace.
inline rt::Ref evaluate(const char* source) {
  rt::Ref globals = rt::dict();
  return rt::Ref::steal(PyRun_String(source, Py_eval_input, globals.get(), globals.get()));
}

// Runs f; returns the error it raised ("" when it returned normally).
template <class F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const rt::Error&) {
    return take_error();
  }
  return "";
}
}  // namespace testing_rt

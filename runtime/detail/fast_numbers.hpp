// Arithmetic and comparisons of exact ints and floats without the number
// protocol. Each gives exactly what the interpreter's own operation gives,
// and declines (returns null / false) for anything else: other types, int
// and float subclasses (bool included), ints beyond one digit, a zero
// divisor. The caller then takes the general path.
#pragma once
#include "runtime/detail/private_api.hpp"

namespace rt::fast {

// The result of a + b, a - b, a * b, a / b, and of a // b and a % b (ints
// only), as a new reference, or null when the fast path declines; null
// never means an error.
PyObject* add(PyObject* a, PyObject* b);
PyObject* subtract(PyObject* a, PyObject* b);
PyObject* multiply(PyObject* a, PyObject* b);
PyObject* true_divide(PyObject* a, PyObject* b);
PyObject* floor_divide(PyObject* a, PyObject* b);
PyObject* remainder(PyObject* a, PyObject* b);

// The rich comparison `a op b` of exact ints and floats: true when taken,
// with the outcome in *result.
bool compare(PyObject* a, PyObject* b, int op, bool* result);

// An exact int of at most one digit, as a C long: the one test of every
// fast path of ints (inline: each starts here).
inline bool small_int(PyObject* p, long* out) {
  if (!PyLong_CheckExact(p)) return false;
  Py_ssize_t size = Py_SIZE(p);
  if (size < -1 || size > 1) return false;
  long digit = size == 0 ? 0 : static_cast<long>(reinterpret_cast<PyLongObject*>(p)->ob_digit[0]);
  *out = size < 0 ? -digit : digit;
  return true;
}

}  // namespace rt::fast

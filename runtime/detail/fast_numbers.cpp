#include "runtime/detail/fast_numbers.hpp"

namespace rt::fast {

namespace {
// An exact float, or a one-digit exact int (exactly representable as a
// double, as the interpreter converts it for mixed arithmetic).
bool as_double(PyObject* p, double* out) {
  if (PyFloat_CheckExact(p)) {
    *out = PyFloat_AS_DOUBLE(p);
    return true;
  }
  long v;
  if (!small_int(p, &v)) return false;
  *out = static_cast<double>(v);
  return true;
}

// Both operands usable, and at least one of them a float: the float result.
bool float_operands(PyObject* a, PyObject* b, double* x, double* y) {
  if (!PyFloat_CheckExact(a) && !PyFloat_CheckExact(b)) return false;
  return as_double(a, x) && as_double(b, y);
}

template <class Op>
bool compare_values(Op x, Op y, int op) {
  switch (op) {
    case Py_LT:
      return x < y;
    case Py_LE:
      return x <= y;
    case Py_EQ:
      return x == y;
    case Py_NE:
      return x != y;
    case Py_GT:
      return x > y;
    default:
      return x >= y;
  }
}
}  // namespace

PyObject* add(PyObject* a, PyObject* b) {
  long x, y;
  if (small_int(a, &x) && small_int(b, &y)) return PyLong_FromLong(x + y);
  double u, v;
  if (float_operands(a, b, &u, &v)) return PyFloat_FromDouble(u + v);
  return nullptr;
}

PyObject* subtract(PyObject* a, PyObject* b) {
  long x, y;
  if (small_int(a, &x) && small_int(b, &y)) return PyLong_FromLong(x - y);
  double u, v;
  if (float_operands(a, b, &u, &v)) return PyFloat_FromDouble(u - v);
  return nullptr;
}

PyObject* multiply(PyObject* a, PyObject* b) {
  long x, y;
  // Two digits of 30 bits: the product fits a 64-bit long.
  if (small_int(a, &x) && small_int(b, &y)) return PyLong_FromLong(x * y);
  double u, v;
  if (float_operands(a, b, &u, &v)) return PyFloat_FromDouble(u * v);
  return nullptr;
}

PyObject* true_divide(PyObject* a, PyObject* b) {
  // Ints of one digit divide as their exact doubles, as the interpreter's
  // own fast path does; a zero divisor raises there.
  double u, v;
  if (!as_double(a, &u) || !as_double(b, &v) || v == 0.0) return nullptr;
  return PyFloat_FromDouble(u / v);
}

PyObject* floor_divide(PyObject* a, PyObject* b) {
  long x, y;
  if (!small_int(a, &x) || !small_int(b, &y) || y == 0) return nullptr;
  // Rounded toward minus infinity, as the interpreter's // rounds.
  long q = x / y;
  if (x % y != 0 && ((x < 0) != (y < 0))) --q;
  return PyLong_FromLong(q);
}

PyObject* remainder(PyObject* a, PyObject* b) {
  long x, y;
  if (!small_int(a, &x) || !small_int(b, &y) || y == 0) return nullptr;
  // The sign of the divisor, as the interpreter's % gives it.
  long r = x % y;
  if (r != 0 && ((r < 0) != (y < 0))) r += y;
  return PyLong_FromLong(r);
}

bool compare(PyObject* a, PyObject* b, int op, bool* result) {
  long x, y;
  if (small_int(a, &x) && small_int(b, &y)) {
    *result = compare_values(x, y, op);
    return true;
  }
  double u, v;
  if (float_operands(a, b, &u, &v)) {
    *result = compare_values(u, v, op);
    return true;
  }
  return false;
}

}  // namespace rt::fast

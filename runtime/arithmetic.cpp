#include "runtime/arithmetic.hpp"

namespace rt {

namespace {
PyObject* int_one() {
  static PyObject* one = nullptr;
  return made_once(one, [] { return PyLong_FromLong(1); });
}
}  // namespace

Ref subtract_one(Obj x) {
  long v;
  if (detail::small_long(x.get(), &v)) return integer(v - 1);
  if (PyFloat_CheckExact(x.get())) return number(PyFloat_AS_DOUBLE(x.get()) - 1.0);
  return Ref::steal(PyNumber_Subtract(x.get(), int_one()));
}

Ref one_minus(Obj x) {
  long v;
  if (detail::small_long(x.get(), &v)) return integer(1 - v);
  if (PyFloat_CheckExact(x.get())) return number(1.0 - PyFloat_AS_DOUBLE(x.get()));
  return Ref::steal(PyNumber_Subtract(int_one(), x.get()));
}

Ref remainder(Obj a, Obj b) {
  long x, y;
  if (detail::small_long(a.get(), &x) && detail::small_long(b.get(), &y) && y != 0) {
    long r = x % y;
    if (r != 0 && (r < 0) != (y < 0)) r += y;  // the sign of the divisor, as int % int
    return integer(r);
  }
  return Ref::steal(PyNumber_Remainder(a.get(), b.get()));
}
Ref floor_divide(Obj a, Obj b) { return Ref::steal(PyNumber_FloorDivide(a.get(), b.get())); }
Ref bit_and(Obj a, Obj b) { return Ref::steal(PyNumber_And(a.get(), b.get())); }

}  // namespace rt

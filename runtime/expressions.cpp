#include "runtime/expressions.hpp"

#include "runtime/detail/fast_numbers.hpp"
#include "runtime/detail/state.hpp"

namespace rt {

namespace {
// Whether an exact int or float equals `value`, in *equal; false when `p`
// is of any other type (its own operator must answer).
bool exact_number_equals(PyObject* p, long value, bool* equal) {
  long small = 0;
  if (fast::small_int(p, &small)) {
    *equal = small == value;
    return true;
  }
  if (PyLong_CheckExact(p)) {
    int overflow = 0;
    long v = PyLong_AsLongAndOverflow(p, &overflow);
    if (v == -1 && PyErr_Occurred()) fail();
    *equal = overflow == 0 && v == value;
    return true;
  }
  if (PyFloat_CheckExact(p)) {
    // NaN is unequal to everything, so != of a NaN is true.
    *equal = PyFloat_AS_DOUBLE(p) == static_cast<double>(value);
    return true;
  }
  return false;
}
}  // namespace

bool eq_int(Obj o, Obj constant, long value) {
  if (o.is(constant)) return true;
  bool equal = false;
  if (exact_number_equals(o.get(), value, &equal)) return equal;
  return truth(compare(o, constant, Py_EQ));
}

bool ne_int(Obj o, Obj constant, long value) {
  if (o.is(constant)) return false;
  bool equal = false;
  if (exact_number_equals(o.get(), value, &equal)) return !equal;
  return truth(compare(o, constant, Py_NE));
}

Ref floordiv_inplace(Obj a, Obj b) {
  // Ints have no in-place floor division of their own: the fast path of //.
  if (PyObject* r = fast::floor_divide(a.get(), b.get())) return Ref::steal(r);
  if (PyErr_Occurred()) fail();
  return Ref::steal(PyNumber_InPlaceFloorDivide(a.get(), b.get()));
}

void append(Obj list, Obj item) {
  if (PyList_Append(list.get(), item.get()) < 0) fail();
}

Ref format(Obj o) {
  PyObject* p = o.get();
  if (PyUnicode_CheckExact(p)) return Ref::borrow(p);
  if (PyLong_CheckExact(p) || PyFloat_CheckExact(p)) return str_of(o);
  return Ref::steal(PyObject_Format(p, state().empty_string));
}

}  // namespace rt

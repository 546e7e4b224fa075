#include "runtime/expressions.hpp"

#include "runtime/fast_numbers.hpp"
#include "runtime/state.hpp"

namespace rt {

bool eq_int(Obj o, Obj constant, long value) {
  PyObject* p = o.get();
  if (p == constant.get()) return true;
  if (PyLong_CheckExact(p)) {
    int overflow = 0;
    long v = PyLong_AsLongAndOverflow(p, &overflow);
    if (v == -1 && PyErr_Occurred()) fail();
    return overflow == 0 && v == value;
  }
  if (PyFloat_CheckExact(p)) return PyFloat_AS_DOUBLE(p) == static_cast<double>(value);
  return truth(compare(o, constant, Py_EQ));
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

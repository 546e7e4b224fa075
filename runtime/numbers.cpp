#include "runtime/numbers.hpp"

#include "runtime/detail/fast_numbers.hpp"

namespace rt {

// ----- arithmetic -----
// The fast path's null is a decline, never an error (see
// detail/fast_numbers.hpp), so the general operation follows.
namespace {
template <PyObject* (*Fast)(PyObject*, PyObject*), PyObject* (*General)(PyObject*, PyObject*)>
Ref binary(Obj a, Obj b) {
  if (PyObject* r = Fast(a.get(), b.get())) return Ref::steal(r);
  if (PyErr_Occurred()) fail();
  return Ref::steal(General(a.get(), b.get()));
}
}  // namespace

Ref operator+(Obj a, Obj b) { return binary<fast::add, PyNumber_Add>(a, b); }
Ref operator-(Obj a, Obj b) { return binary<fast::subtract, PyNumber_Subtract>(a, b); }
Ref operator*(Obj a, Obj b) { return binary<fast::multiply, PyNumber_Multiply>(a, b); }
Ref operator/(Obj a, Obj b) { return binary<fast::true_divide, PyNumber_TrueDivide>(a, b); }
Ref operator-(Obj a) { return Ref::steal(PyNumber_Negative(a.get())); }
Ref power(Obj a, Obj b) { return Ref::steal(PyNumber_Power(a.get(), b.get(), Py_None)); }
Ref floor_divide(Obj a, Obj b) { return binary<fast::floor_divide, PyNumber_FloorDivide>(a, b); }
Ref remainder(Obj a, Obj b) { return binary<fast::remainder, PyNumber_Remainder>(a, b); }
Ref bit_and(Obj a, Obj b) { return Ref::steal(PyNumber_And(a.get(), b.get())); }

// Ints and floats have no in-place operations of their own: the same fast
// paths.
Ref& operator+=(Ref& a, Obj b) { return a = binary<fast::add, PyNumber_InPlaceAdd>(a, b); }
Ref floor_divide_inplace(Obj a, Obj b) { return binary<fast::floor_divide, PyNumber_InPlaceFloorDivide>(a, b); }

// ----- arithmetic with an int literal -----
Ref add_int(Obj x, long n) {
  long v;
  if (fast::small_int(x.get(), &v)) return integer(v + n);
  if (PyFloat_CheckExact(x.get())) return number(PyFloat_AS_DOUBLE(x.get()) + static_cast<double>(n));
  Ref rhs = integer(n);
  return Ref::steal(PyNumber_Add(x.get(), rhs.get()));
}

Ref subtract_int(Obj x, long n) {
  long v;
  if (fast::small_int(x.get(), &v)) return integer(v - n);
  if (PyFloat_CheckExact(x.get())) return number(PyFloat_AS_DOUBLE(x.get()) - static_cast<double>(n));
  Ref rhs = integer(n);
  return Ref::steal(PyNumber_Subtract(x.get(), rhs.get()));
}

Ref int_subtract(long n, Obj x) {
  long v;
  if (fast::small_int(x.get(), &v)) return integer(n - v);
  if (PyFloat_CheckExact(x.get())) return number(static_cast<double>(n) - PyFloat_AS_DOUBLE(x.get()));
  Ref lhs = integer(n);
  return Ref::steal(PyNumber_Subtract(lhs.get(), x.get()));
}

// ----- conversions -----
Ref int_of(Obj o) {
  if (PyLong_CheckExact(o.get())) return Ref::borrow(o.get());
  return Ref::steal(PyNumber_Long(o.get()));
}

// ----- comparisons -----
Ref compare(Obj a, Obj b, int op) {
  bool outcome;
  if (fast::compare(a.get(), b.get(), op, &outcome)) return boolean(outcome);
  return Ref::steal(PyObject_RichCompare(a.get(), b.get(), op));
}

static bool compare_truth(Obj a, Obj b, int op) {
  bool outcome;
  if (fast::compare(a.get(), b.get(), op, &outcome)) return outcome;
  Ref r = Ref::steal(PyObject_RichCompare(a.get(), b.get(), op));
  return truth(r);
}
bool lt(Obj a, Obj b) { return compare_truth(a, b, Py_LT); }
bool le(Obj a, Obj b) { return compare_truth(a, b, Py_LE); }
bool gt(Obj a, Obj b) { return compare_truth(a, b, Py_GT); }
bool ge(Obj a, Obj b) { return compare_truth(a, b, Py_GE); }

namespace {
// Whether an exact int or float equals `value`, in *equal; false when `p`
// is of any other type (its own operator must answer), or a float against
// a value no double holds exactly.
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
  // A literal beyond 2 ** 53 may have no double of its own: the
  // interpreter's exact comparison decides.
  constexpr long kExactInDouble = 1L << 53;
  if (PyFloat_CheckExact(p) && value >= -kExactInDouble && value <= kExactInDouble) {
    // NaN is unequal to everything, so != of a NaN is true.
    *equal = PyFloat_AS_DOUBLE(p) == static_cast<double>(value);
    return true;
  }
  return false;
}

// Whether x equals y where that needs no comparison call (the same object,
// two exact strings, None against a string): 1 or 0; -1 otherwise.
int known_equal(PyObject* x, PyObject* y) {
  if (x == y) return 1;
  if (PyUnicode_CheckExact(x) && PyUnicode_CheckExact(y)) {
    if (PyUnicode_GET_LENGTH(x) != PyUnicode_GET_LENGTH(y)) return 0;
    Py_hash_t hx = reinterpret_cast<PyASCIIObject*>(x)->hash;
    Py_hash_t hy = reinterpret_cast<PyASCIIObject*>(y)->hash;
    if (hx != -1 && hy != -1 && hx != hy) return 0;
    if (PyUnicode_KIND(x) != PyUnicode_KIND(y)) return 0;
    return PyUnicode_Compare(x, y) == 0 ? 1 : 0;
  }
  if ((x == Py_None && PyUnicode_CheckExact(y)) || (y == Py_None && PyUnicode_CheckExact(x))) return 0;
  return -1;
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

bool strings_equal(Obj a, Obj b) {
  int known = known_equal(a.get(), b.get());
  return known >= 0 ? known == 1 : compare_truth(a, b, Py_EQ);
}

bool strings_differ(Obj a, Obj b) {
  int known = known_equal(a.get(), b.get());
  return known >= 0 ? known == 0 : compare_truth(a, b, Py_NE);
}

}  // namespace rt

#include "runtime/object.hpp"

#include <vector>

#include "runtime/errors.hpp"
#include "runtime/detail/state.hpp"
#include "runtime/detail/texts.hpp"

namespace rt {

void fail() {
  if (!PyErr_Occurred()) {
    PyErr_SetString(PyExc_SystemError, text(T::no_exception));
  }
  throw Error{};
}

static void check(int rc) {
  if (rc < 0) fail();
}

// ----- values -----
Ref tuple(std::initializer_list<Obj> items) {
  Ref t = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
  Py_ssize_t i = 0;
  for (Obj o : items) {
    Py_INCREF(o.get());
    PyTuple_SET_ITEM(t.get(), i++, o.get());
  }
  return t;
}

Ref list(std::initializer_list<Obj> items) {
  Ref l = Ref::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
  Py_ssize_t i = 0;
  for (Obj o : items) {
    Py_INCREF(o.get());
    PyList_SET_ITEM(l.get(), i++, o.get());
  }
  return l;
}

Ref list_of(Obj o) { return Ref::steal(PySequence_List(o.get())); }

Ref dict() { return Ref::steal(PyDict_New()); }
Ref set(std::initializer_list<Obj> items) {
  Ref s = Ref::steal(PySet_New(nullptr));
  for (Obj o : items) check(PySet_Add(s.get(), o.get()));
  return s;
}
Ref slice(Obj start, Obj stop, Obj step) {
  return Ref::steal(PySlice_New(start.get(), stop.get(), step.get()));
}

// ----- truth and type -----
bool truth(Obj o) {
  PyObject* p = o.get();
  if (p == Py_True) return true;
  if (p == Py_False || p == Py_None) return false;
  int r = PyObject_IsTrue(p);
  check(r);
  return r == 1;
}

bool isinstance(Obj o, Obj cls) {
  int r = PyObject_IsInstance(o.get(), cls.get());
  check(r);
  return r == 1;
}

// ----- builtins-like helpers -----
Ref str_of(Obj o) { return Ref::steal(PyObject_Str(o.get())); }

Ref format(Obj o) {
  PyObject* p = o.get();
  if (PyUnicode_CheckExact(p)) return Ref::borrow(p);
  if (PyLong_CheckExact(p) || PyFloat_CheckExact(p)) return str_of(o);
  return Ref::steal(PyObject_Format(p, state().empty_string));
}

Py_ssize_t length(Obj o) {
  Py_ssize_t n = PyObject_Length(o.get());
  if (n < 0) fail();
  return n;
}

void append(Obj list, Obj item) {
  if (PyList_Append(list.get(), item.get()) < 0) fail();
}

Ref iterate(Obj o) { return Ref::steal(PyObject_GetIter(o.get())); }

Ref next(Obj iterator) {
  PyObject* v = PyIter_Next(iterator.get());
  if (v == nullptr && PyErr_Occurred()) fail();
  return Ref::maybe(v);
}

namespace {
// The n items of an exact tuple or list of that size, each owned.
inline void take_items(PyObject* p, Py_ssize_t n, Ref* out) {

  PyObject** items = PyTuple_CheckExact(p) ? &PyTuple_GET_ITEM(p, 0) : reinterpret_cast<PyListObject*>(p)->ob_item;
  for (Py_ssize_t i = 0; i < n; ++i) out[i] = Ref::borrow(items[i]);
}

bool all_empty(const Ref* out, Py_ssize_t n) {
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (!out[i].empty()) return false;
  }
  return true;
}
}  // namespace

void unpack(Obj o, Py_ssize_t n, Ref* out) {
  PyObject* p = o.get();
  bool sequence = PyTuple_CheckExact(p) || PyList_CheckExact(p);
  if (sequence) {
    Py_ssize_t size = Py_SIZE(p);
    if (size > n) raise(PyExc_ValueError, text(T::unpack_too_many), n);
    if (size < n) raise(PyExc_ValueError, text(T::unpack_too_few), n, size);
    // Outputs that hold nothing take the items in place: taking a reference
    // runs no code, and nothing is released.
    if (all_empty(out, n)) {
      take_items(p, n, out);
      return;
    }
  }
  // Every item is owned before any output is replaced: releasing an old
  // output can run code (a __del__) that changes `o`, and a failed unpack
  // leaves the outputs as they were.
  Ref small[8];
  std::vector<Ref> large;
  Ref* got = small;
  if (n > 8) {
    large.resize(static_cast<size_t>(n));
    got = large.data();
  }
  if (sequence) {
    take_items(p, n, got);
  } else {
    Ref it = iterate(o);
    for (Py_ssize_t i = 0; i < n; ++i) {
      got[i] = next(it);
      if (got[i].empty()) raise(PyExc_ValueError, text(T::unpack_too_few), n, i);
    }
    if (!next(it).empty()) raise(PyExc_ValueError, text(T::unpack_too_many), n);
  }
  for (Py_ssize_t i = 0; i < n; ++i) out[i] = std::move(got[i]);
}

}  // namespace rt

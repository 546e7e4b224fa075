#include "runtime/object.hpp"

#include <vector>

#include "runtime/detail/state.hpp"
#include "runtime/detail/texts.hpp"
#include "runtime/errors.hpp"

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
Ref tuple_of(Obj o) { return Ref::steal(PySequence_Tuple(o.get())); }

Ref dict() { return Ref::steal(PyDict_New()); }
Ref set(std::initializer_list<Obj> items) {
  Ref s = Ref::steal(PySet_New(nullptr));
  for (Obj o : items) check(PySet_Add(s.get(), o.get()));
  return s;
}
Ref slice(Obj start, Obj stop, Obj step) { return Ref::steal(PySlice_New(start.get(), stop.get(), step.get())); }

// ----- truth and type -----
bool truth(Obj o) {
  PyObject* p = o.get();
  if (p == Py_True) return true;
  if (p == Py_False || p == Py_None) return false;
  // An object whose type has neither __bool__ nor __len__ is true.
  PyTypeObject* t = Py_TYPE(p);
  if ((t->tp_as_number == nullptr || t->tp_as_number->nb_bool == nullptr) &&
      (t->tp_as_mapping == nullptr || t->tp_as_mapping->mp_length == nullptr) &&
      (t->tp_as_sequence == nullptr || t->tp_as_sequence->sq_length == nullptr)) {
    return true;
  }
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

}  // namespace rt

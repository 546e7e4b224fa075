#include "runtime/defaults.hpp"

#include "runtime/texts.hpp"

namespace rt {

namespace {

struct HolderObject {
  PyObject_HEAD
  PyObject* value;
};

HolderObject* as_holder(PyObject* o) { return reinterpret_cast<HolderObject*>(o); }

int holder_traverse(PyObject* o, visitproc visit, void* arg) {
  Py_VISIT(as_holder(o)->value);
  return 0;
}

int holder_clear(PyObject* o) {
  Py_CLEAR(as_holder(o)->value);
  return 0;
}

void holder_dealloc(PyObject* o) {
  PyObject_GC_UnTrack(o);
  holder_clear(o);
  Py_TYPE(o)->tp_free(o);
}

PyTypeObject& holder_type() {
  static PyTypeObject type{};
  if (!(type.tp_flags & Py_TPFLAGS_READY)) {
    type.tp_name = text(T::defaults_type_name);
    type.tp_basicsize = sizeof(HolderObject);
    type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    type.tp_new = PyType_GenericNew;
    type.tp_dealloc = holder_dealloc;
    type.tp_traverse = holder_traverse;
    type.tp_clear = holder_clear;
    Py_SET_REFCNT(&type, 1);
    if (PyType_Ready(&type) < 0) fail();
  }
  return type;
}

}  // namespace

Ref new_defaults_holder() {
  Obj type = reinterpret_cast<PyObject*>(&holder_type());
  return type();
}

void hold_default(Obj holder, Obj value) {
  Py_INCREF(value.get());
  Py_XSETREF(as_holder(holder.get())->value, value.get());
}

Ref defaults_from(Obj holder, std::initializer_list<Obj> leading) {
  PyObject* held = as_holder(holder.get())->value;
  if (held == nullptr) fail();
  Ref defaults = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(leading.size()) + 1));
  Py_ssize_t i = 0;
  for (Obj o : leading) {
    Py_INCREF(o.get());
    PyTuple_SET_ITEM(defaults.get(), i++, o.get());
  }
  Py_INCREF(held);
  PyTuple_SET_ITEM(defaults.get(), i, held);
  return defaults;
}

}  // namespace rt

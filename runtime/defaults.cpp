#include "runtime/defaults.hpp"

#include "runtime/detail/texts.hpp"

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
  return defaults_from(holder, std::span<const Obj>(leading.begin(), leading.size()), {});
}

Ref defaults_from(Obj holder, std::span<const Obj> leading, std::span<const Obj> trailing) {
  PyObject* held = as_holder(holder.get())->value;
  if (held == nullptr) fail();
  Ref defaults = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(leading.size() + 1 + trailing.size())));
  Py_ssize_t i = 0;
  auto put = [&](PyObject* o) {
    Py_INCREF(o);
    PyTuple_SET_ITEM(defaults.get(), i++, o);
  };
  for (Obj o : leading) put(o.get());
  put(held);
  for (Obj o : trailing) put(o.get());
  return defaults;
}

}  // namespace rt

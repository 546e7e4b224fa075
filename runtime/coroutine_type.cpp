// The type of the coroutine object of module coroutine functions: its
// lifetime, attributes and methods, the iterator its __await__ gives, and
// the making of one for a call.
#include "runtime/coroutine.hpp"

#include <structmember.h>

#include <cstddef>
#include <new>

#include "runtime/access.hpp"
#include "runtime/detail/coroutine_object.hpp"
#include "runtime/detail/texts.hpp"
#include "runtime/errors.hpp"

namespace rt {
namespace detail {

namespace {

using State = CoroutineState;

struct WrapperObject {
  PyObject_HEAD
  PyObject* coroutine;
};

PyTypeObject* wrapper_type = nullptr;

void coroutine_finalize(PyObject* self) {
  CoroutineObject* co = as_coroutine(self);
  if (co->state == State::finished) return;
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  if (co->state == State::fresh) {
    if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, text(T::coroutine_never_awaited), co->qualname) < 0) {
      PyErr_WriteUnraisable(self);
    }
  } else {
    Ref closed = Ref::maybe(coroutine_close(self, nullptr));
    if (closed.empty()) PyErr_WriteUnraisable(self);
  }
  PyErr_Restore(type, value, tb);
}

int coroutine_traverse(PyObject* self, visitproc visit, void* arg) {
  CoroutineObject* co = as_coroutine(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(co->function);
  Py_VISIT(co->arguments);
  Py_VISIT(co->delegate);
  Py_VISIT(co->yielded);
  Py_VISIT(co->resumed);
  return 0;
}

int coroutine_clear(PyObject* self) {
  CoroutineObject* co = as_coroutine(self);
  finish(co);
  Py_CLEAR(co->function);
  return 0;
}

void coroutine_dealloc(PyObject* self) {
  CoroutineObject* co = as_coroutine(self);
  // Weak references end first, as a native coroutine's do, before it is
  // closed; the collector must not see it while their callbacks run.
  if (co->weakrefs != nullptr) {
    PyObject_GC_UnTrack(self);
    PyObject_ClearWeakRefs(self);
    PyObject_GC_Track(self);
  }
  if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  coroutine_clear(self);
  Py_CLEAR(co->name);
  Py_CLEAR(co->qualname);
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* coroutine_repr(PyObject* self) {
  return PyUnicode_FromFormat(text(T::coroutine_repr), as_coroutine(self)->qualname, self);
}

PyObject* coroutine_await(PyObject* self) {
  if (refuse_second_awaiter(as_coroutine(self))) return nullptr;
  WrapperObject* w = PyObject_GC_New(WrapperObject, wrapper_type);
  if (w == nullptr) return nullptr;
  Py_INCREF(self);
  w->coroutine = self;
  PyObject_GC_Track(w);
  return reinterpret_cast<PyObject*>(w);
}

// A new reference to p, or to None when p is null.
PyObject* or_none(PyObject* p) {
  PyObject* r = p != nullptr ? p : Py_None;
  Py_INCREF(r);
  return r;
}
PyObject* get_name(PyObject* self, void*) { return or_none(as_coroutine(self)->name); }
PyObject* get_qualname(PyObject* self, void*) { return or_none(as_coroutine(self)->qualname); }
PyObject* get_await(PyObject* self, void*) { return or_none(as_coroutine(self)->delegate); }
PyObject* get_running(PyObject* self, void*) { return PyBool_FromLong(as_coroutine(self)->state == State::running); }
PyObject* get_code(PyObject* self, void*) { return or_none(as_coroutine(self)->frame.def->code); }
PyObject* get_frame(PyObject*, void*) { Py_RETURN_NONE; }

PyGetSetDef coroutine_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"cr_running", get_running, nullptr, nullptr, nullptr},
    {"cr_code", get_code, nullptr, nullptr, nullptr},
    {"cr_frame", get_frame, nullptr, nullptr, nullptr},
    {nullptr, get_await, nullptr, nullptr, nullptr},  // cr_await, named when the type is made
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef coroutine_members[] = {
    {"__weaklistoffset__", T_PYSSIZET, offsetof(CoroutineObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyMethodDef coroutine_methods[] = {
    {"send", coroutine_send, METH_O, nullptr},
    {"throw", coroutine_throw, METH_VARARGS, nullptr},
    {"close", coroutine_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot coroutine_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(coroutine_dealloc)},
    {Py_tp_finalize, reinterpret_cast<void*>(coroutine_finalize)},
    {Py_tp_traverse, reinterpret_cast<void*>(coroutine_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(coroutine_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(coroutine_repr)},
    {Py_am_await, reinterpret_cast<void*>(coroutine_await)},
    {Py_am_send, reinterpret_cast<void*>(coroutine_am_send)},
    {Py_tp_getset, coroutine_getset},
    {Py_tp_members, coroutine_members},
    {Py_tp_methods, coroutine_methods},
    {0, nullptr},
};

PyType_Spec coroutine_spec = {
    nullptr,  // named when it is made
    sizeof(CoroutineObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    coroutine_slots,
};

// ----- the iterator that __await__ gives -----
PyObject* wrapped(PyObject* self) { return reinterpret_cast<WrapperObject*>(self)->coroutine; }

PySendResult wrapper_am_send(PyObject* self, PyObject* value, PyObject** result) {
  return coroutine_am_send(wrapped(self), value, result);
}
PyObject* wrapper_next(PyObject* self) { return coroutine_send(wrapped(self), Py_None); }
PyObject* wrapper_send(PyObject* self, PyObject* value) { return coroutine_send(wrapped(self), value); }
PyObject* wrapper_throw(PyObject* self, PyObject* args) { return coroutine_throw(wrapped(self), args); }
PyObject* wrapper_close(PyObject* self, PyObject*) { return coroutine_close(wrapped(self), nullptr); }

int wrapper_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(wrapped(self));
  return 0;
}
// No tp_clear: the wrapper's one reference must stay valid while the
// wrapper lives (every method forwards through it); a cycle through it is
// broken by the coroutine's own clear.
void wrapper_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  Py_CLEAR(reinterpret_cast<WrapperObject*>(self)->coroutine);
  type->tp_free(self);
  Py_DECREF(type);
}

PyMethodDef wrapper_methods[] = {
    {"send", wrapper_send, METH_O, nullptr},
    {"throw", wrapper_throw, METH_VARARGS, nullptr},
    {"close", wrapper_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot wrapper_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(wrapper_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(wrapper_traverse)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(wrapper_next)},
    {Py_am_send, reinterpret_cast<void*>(wrapper_am_send)},
    {Py_tp_methods, wrapper_methods},
    {0, nullptr},
};

PyType_Spec wrapper_spec = {
    nullptr,
    sizeof(WrapperObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    wrapper_slots,
};

// The coroutine object type of this module, made on first use.
PyTypeObject* coroutine_type() {
  if (coroutine_object_type == nullptr) {
    coroutine_spec.name = text(T::coroutine_type_name);
    wrapper_spec.name = text(T::coroutine_wrapper_name);
    for (PyGetSetDef& d : coroutine_getset) {
      if (d.get == get_await) d.name = text(T::attr_cr_await);
    }
    if (wrapper_type == nullptr) {
      wrapper_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&wrapper_spec));
      if (wrapper_type == nullptr) fail();
    }
    coroutine_object_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&coroutine_spec));
    if (coroutine_object_type == nullptr) fail();
  }
  return coroutine_object_type;
}

}  // namespace

PyTypeObject* coroutine_object_type = nullptr;

Ref new_coroutine(const Frame& f, std::initializer_list<Obj> arguments) {
  PyTypeObject* type = coroutine_type();
  Ref name = Ref::borrow(string_at(f.def->name));
  Ref qualname = Ref::borrow(string_at(f.def->qualname));
  Ref held = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(arguments.size())));
  Py_ssize_t i = 0;
  for (Obj a : arguments) {
    PyObject* value = a.get() != nullptr ? a.get() : Py_None;
    Py_INCREF(value);
    PyTuple_SET_ITEM(held.get(), i++, value);
  }
  CoroutineObject* co = PyObject_GC_New(CoroutineObject, type);
  if (co == nullptr) fail();
  new (&co->frame) Frame(f);
  co->frame.at(f.def->line);  // where a failure before the first statement is reported
  co->function = f.function;
  Py_INCREF(co->function);
  co->name = name.release();
  co->qualname = qualname.release();
  co->arguments = held.release();
  co->body = nullptr;
  co->delegate = co->yielded = co->resumed = co->weakrefs = nullptr;
  co->resume_failed = false;
  co->state = State::fresh;
  PyObject_GC_Track(co);
  return Ref::steal(reinterpret_cast<PyObject*>(co));
}

Frame& coroutine_frame(Obj coroutine) { return as_coroutine(coroutine.get())->frame; }

Obj coroutine_argument(Obj coroutine, size_t index) {
  return PyTuple_GET_ITEM(as_coroutine(coroutine.get())->arguments, static_cast<Py_ssize_t>(index));
}

void attach_body(Obj coroutine, Async body) {
  CoroutineObject* co = as_coroutine(coroutine.get());
  Async::Handle h = body.release();
  if (!h) {
    co->state = State::finished;
    PyErr_NoMemory();
    fail();
  }
  h.promise().owner = coroutine.get();
  co->body = h;
}

void mark_coroutine_function(Obj function) {
  // Fetched once and kept; a fetch that failed is tried again.
  static PyObject* marker = nullptr;
  if (marker == nullptr) {
    Ref module = Ref::steal(PyImport_ImportModule(text(T::coroutine_marker_module)));
    marker = module.attr(text_name(T::coroutine_marker)).release();
  }
  function.set_attr(text_name(T::coroutine_marker), marker);
}

}  // namespace detail
}  // namespace rt
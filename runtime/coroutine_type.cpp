// The type of the coroutine object of module coroutine functions: its
// lifetime, attributes and methods, the iterator its __await__ gives, and
// the making of one for a call.
//
// What inspect and asyncio read of a native coroutine it has too (cr_frame,
// cr_origin, a settable __name__ and __qualname__). Two refusals stay
// where a native coroutine differs: __await__() refuses while another
// coroutine awaits this one (an await of a non-native object reaches only
// __await__, so that is where a second awaiter is stopped), and `yield
// from` in a generator-based coroutine refuses it as an object without
// __iter__.
#include "runtime/coroutine.hpp"

#include <structmember.h>

#include <algorithm>
#include <cstddef>
#include <new>

#include "runtime/access.hpp"
#include "runtime/detail/coroutine_object.hpp"
#include "runtime/detail/private_api.hpp"
#include "runtime/detail/state.hpp"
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

// warnings._warn_unawaited_coroutine, or empty, with an error pending only
// when the look-up failed otherwise than by its absence.
Ref unawaited_warner() {
  try {
    PyObject* name = text_name(T::warnings_module);
    // Late in shutdown only a module already loaded is used.
    Ref module = Ref::maybe(_Py_IsFinalizing() ? PyImport_GetModule(name) : PyImport_Import(name));
    if (module.empty()) {
      if (PyErr_ExceptionMatches(PyExc_ImportError)) PyErr_Clear();
      return Ref();
    }
    return attr_if_present(module, text_name(T::warn_unawaited));
  } catch (const Error&) {
    return Ref();
  }
}

// The warning of a coroutine dropped before it started, as the interpreter
// gives it for its own: the warnings module's, which tells where it was
// made (cr_origin) and passes it as the source; the plain warning when that
// function cannot be had. A warning made an error is reported unraisable.
void warn_never_awaited(PyObject* self) {
  bool warned = false;
  if (Ref warner = unawaited_warner(); !warner.empty()) {
    Ref done = Ref::maybe(PyObject_CallOneArg(warner.get(), self));
    warned = !done.empty() || PyErr_ExceptionMatches(PyExc_RuntimeWarning);
  }
  if (PyErr_Occurred() != nullptr) PyErr_WriteUnraisable(self);
  if (!warned &&
      PyErr_WarnFormat(PyExc_RuntimeWarning, 1, text(T::coroutine_never_awaited), as_coroutine(self)->qualname) < 0) {
    PyErr_WriteUnraisable(self);
  }
}

// A coroutine dropped while suspended is closed; one never started warns.
void coroutine_finalize(PyObject* self) {
  CoroutineObject* co = as_coroutine(self);
  if (co->state == State::finished) return;
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  if (co->state == State::fresh) {
    warn_never_awaited(self);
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
  Py_VISIT(co->shown_frame);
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
  Py_CLEAR(co->origin);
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

PyObject* get_name(PyObject* self, void*) { return or_none(as_coroutine(self)->name); }
PyObject* get_qualname(PyObject* self, void*) { return or_none(as_coroutine(self)->qualname); }
PyObject* get_await(PyObject* self, void*) { return or_none(as_coroutine(self)->delegate); }
PyObject* get_running(PyObject* self, void*) { return PyBool_FromLong(as_coroutine(self)->state == State::running); }
PyObject* get_code(PyObject* self, void*) { return or_none(as_coroutine(self)->frame.def->code); }
PyObject* get_origin(PyObject* self, void*) { return or_none(as_coroutine(self)->origin); }

// __name__ and __qualname__ take any str, as a native coroutine's do; any
// other value, or a deletion, is refused.
int set_str(PyObject*& slot, PyObject* value, int attr) {
  if (value == nullptr || !PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, text(T::attr_not_str), text(attr));
    return -1;
  }
  Py_XSETREF(slot, Ref::borrow(value).release());
  return 0;
}
int set_name(PyObject* self, PyObject* value, void*) { return set_str(as_coroutine(self)->name, value, T::attr_name); }
int set_qualname(PyObject* self, PyObject* value, void*) {
  return set_str(as_coroutine(self)->qualname, value, T::attr_qualname);
}

// The frame cr_frame gives: one of the function's code (cr_code), made on
// the first read and kept until the body ends. Its locals are the
// parameters, as the body got them; what the body keeps in C++ locals it
// cannot show. Null on failure. The making may run a collection, and with
// it code that ends the body, which lets the arguments go: they are held
// here until the frame holds them.
PyObject* new_shown_frame(CoroutineObject* co) {
  auto* code = reinterpret_cast<PyCodeObject*>(co->frame.def->code);
  Ref arguments = Ref::borrow(co->arguments);
  PyFrameObject* f = PyFrame_New(PyThreadState_Get(), code, state().ns, nullptr);
  if (f == nullptr) return nullptr;
  Py_CLEAR(f->f_back);  // a suspended coroutine's frame has no caller
  Py_ssize_t n = std::min<Py_ssize_t>(PyTuple_GET_SIZE(arguments.get()), code->co_nlocals);
  for (Py_ssize_t i = 0; i < n; ++i) f->f_localsplus[i] = Ref::borrow(PyTuple_GET_ITEM(arguments.get(), i)).release();
  return reinterpret_cast<PyObject*>(f);
}

// None once the body has ended (or when the function has no code).
PyObject* get_frame(PyObject* self, void*) {
  CoroutineObject* co = as_coroutine(self);
  if (co->state == State::finished || co->frame.def->code == nullptr) Py_RETURN_NONE;
  if (co->shown_frame == nullptr) {
    PyObject* made = new_shown_frame(co);
    if (made == nullptr) return nullptr;
    // Code run while it was made may have read cr_frame too: one is kept.
    Py_XSETREF(co->shown_frame, made);
  }
  update_shown_frame(co);
  return Ref::borrow(co->shown_frame).release();
}

PyGetSetDef coroutine_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"cr_running", get_running, nullptr, nullptr, nullptr},
    {"cr_code", get_code, nullptr, nullptr, nullptr},
    {"cr_frame", get_frame, nullptr, nullptr, nullptr},
    {"cr_origin", get_origin, nullptr, nullptr, nullptr},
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

// cr_origin as the interpreter makes it while origin tracking is on: (file,
// line, function) of each calling frame up to the tracking depth, the
// innermost first. Empty while tracking is off.
Ref creation_origin() {
  int depth = _PyEval_GetCoroutineOriginTrackingDepth();
  if (depth <= 0) return Ref();
  Py_ssize_t count = 0;
  for (PyFrameObject* f = PyEval_GetFrame(); f != nullptr && count < depth; f = f->f_back) ++count;
  Ref origin = Ref::steal(PyTuple_New(count));
  PyFrameObject* f = PyEval_GetFrame();
  for (Py_ssize_t i = 0; i < count; ++i, f = f->f_back) {
    Ref entry = Ref::steal(Py_BuildValue("OiO", f->f_code->co_filename, PyFrame_GetLineNumber(f), f->f_code->co_name));
    PyTuple_SET_ITEM(origin.get(), i, entry.release());
  }
  return origin;
}

}  // namespace

PyTypeObject* coroutine_object_type = nullptr;

void update_shown_frame(CoroutineObject* co) {
  if (co->shown_frame == nullptr) return;
  auto* f = reinterpret_cast<PyFrameObject*>(co->shown_frame);
  // inspect tells a coroutine not yet started by f_lasti -1.
  f->f_lasti = co->state == State::fresh ? -1 : 0;
  // A line set on the frame is what f_lineno and tracebacks read.
  f->f_lineno = co->frame.line;
}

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
  Ref origin = creation_origin();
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
  co->delegate = co->yielded = co->resumed = co->weakrefs = co->shown_frame = nullptr;
  co->origin = origin.release();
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
  made_once(marker, [] {
    Ref module = Ref::steal(PyImport_ImportModule(text(T::coroutine_marker_module)));
    return module.attr(text_name(T::coroutine_marker)).release();
  });
  function.set_attr(text_name(T::coroutine_marker), marker);
}

}  // namespace detail
}  // namespace rt
// The coroutine object of module coroutine functions, its __await__
// iterator, and `co_await` on any awaitable.
#include "runtime/coroutine.hpp"

#include <structmember.h>

#include <cstddef>
#include <new>

#include "runtime/control.hpp"
#include "runtime/access.hpp"
#include "runtime/calls.hpp"
#include "runtime/errors.hpp"
#include "runtime/detail/texts.hpp"

namespace rt {

namespace {

enum class State : uint8_t { fresh, suspended, running, finished };

struct CoroutineObject {
  PyObject_HEAD
  Frame frame;           // the routine and the line it is at
  PyObject* function;    // the function object called (keeps frame.function alive)
  PyObject* name;        // the routine's name and qualified name
  PyObject* qualname;
  PyObject* arguments;   // tuple of the bound arguments the body reads
  Async::Handle body;    // null once finished
  // The awaited iterator while the await is pending. A send takes it out
  // for the time it runs: the coroutine then runs, and the interpreter's
  // cr_await and its refusal of a second awaiter see no await.
  PyObject* delegate;
  PyObject* yielded;     // what the delegate yielded, until it is handed out
  PyObject* resumed;     // the awaited value, until the body takes it
  PyObject* weakrefs;
  bool resume_failed;    // the await raises the pending exception instead
  State state;
};

struct WrapperObject {
  PyObject_HEAD
  PyObject* coroutine;
};

PyTypeObject* own_type = nullptr;
PyTypeObject* wrapper_type = nullptr;

CoroutineObject* as_coroutine(PyObject* o) { return reinterpret_cast<CoroutineObject*>(o); }

// The work of a slot the interpreter calls: a C++ exception never unwinds
// into it, but becomes its error, and the slot gives `failure`.
template <class R, class Work>
R at_boundary(R failure, Work&& work) noexcept {
  try {
    return work();
  } catch (...) {
    detail::set_error_from_current_exception();
    return failure;
  }
}

// Ends the body for good; what it still held is released.
void finish(CoroutineObject* co) {
  co->state = State::finished;
  if (Async::Handle body = std::exchange(co->body, nullptr)) body.destroy();
  Py_CLEAR(co->delegate);
  Py_CLEAR(co->yielded);
  Py_CLEAR(co->resumed);
  Py_CLEAR(co->arguments);
}

PySendResult running_error() {
  PyErr_SetString(PyExc_ValueError, text(T::coroutine_running));
  return PYGEN_ERROR;
}

PySendResult reused_error() {
  PyErr_SetString(PyExc_RuntimeError, text(T::coroutine_reused));
  return PYGEN_ERROR;
}

// A coroutine whose await is pending has its awaiter: a second one is
// refused, whatever kind of awaiter it is.
bool refuse_second_awaiter(CoroutineObject* co) {
  if (co->delegate == nullptr) return false;
  PyErr_SetString(PyExc_RuntimeError, text(T::coroutine_awaited_already));
  return true;
}

// What the await of a finished delegate gives the body: its return value,
// or the pending exception.
void settle_await(CoroutineObject* co, PySendResult r, PyObject* value) {
  co->resume_failed = r == PYGEN_ERROR;
  co->resumed = r == PYGEN_ERROR ? nullptr : value;
}

// The body left by the pending exception: its traceback entry, and a
// StopIteration made a RuntimeError caused by it, since the caller would
// read a StopIteration as the return.
PySendResult body_failed(CoroutineObject* co) {
  co->frame.failed();
  if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
    _PyErr_FormatFromCause(PyExc_RuntimeError, "%s", text(T::coroutine_stop));
  }
  return PYGEN_ERROR;
}

// Runs the body from where it stopped until its next suspension or its end.
PySendResult run_body(CoroutineObject* co, PyObject** result) {
  co->state = State::running;
  co->body.resume();
  if (!co->body.done()) {
    co->state = State::suspended;
    *result = std::exchange(co->yielded, nullptr);
    return PYGEN_NEXT;
  }
  Async::promise_type& p = co->body.promise();
  bool failed = p.failed;
  Ref value = std::move(p.result);
  finish(co);
  *result = nullptr;
  if (failed) return body_failed(co);
  *result = value.release();
  return PYGEN_RETURN;
}

// The await is over with the outcome (r, value): the awaited iterator is let
// go while the coroutine still counts as running, so that nothing its
// release runs can resume the body, and the body goes on.
PySendResult end_await(CoroutineObject* co, Ref iterator, PySendResult r, PyObject* value, PyObject** result) {
  co->state = State::running;
  iterator = Ref();
  settle_await(co, r, value);
  return run_body(co, result);
}

PyObject* as_call(PySendResult r, PyObject* value);

// The awaited iterator, taken out of the coroutine.
Ref take_delegate(CoroutineObject* co) { return Ref::maybe(std::exchange(co->delegate, nullptr)); }

// end_await for a pending await that a throw() ended, as the call gives it.
PyObject* end_await_for_throw(CoroutineObject* co, PySendResult r, PyObject* value) {
  PyObject* out;
  PySendResult s = end_await(co, take_delegate(co), r, value, &out);
  return as_call(s, out);
}

PySendResult send_value(CoroutineObject* co, PyObject* value, PyObject** result) {
  *result = nullptr;
  switch (co->state) {
    case State::running:
      return running_error();
    case State::finished:
      return reused_error();
    case State::fresh:
      if (value != Py_None) {
        PyErr_SetString(PyExc_TypeError, text(T::coroutine_fresh_value));
        co->frame.failed();
        return PYGEN_ERROR;
      }
      return run_body(co, result);
    case State::suspended:
      break;
  }
  Ref delegate = take_delegate(co);
  co->state = State::running;
  PyObject* out;
  PySendResult r = PyIter_Send(delegate.get(), value, &out);
  if (r != PYGEN_NEXT) return end_await(co, std::move(delegate), r, out, result);
  co->delegate = delegate.release();
  co->state = State::suspended;
  *result = out;
  return PYGEN_NEXT;
}

PySendResult coroutine_am_send(PyObject* self, PyObject* value, PyObject** result) {
  return at_boundary(PYGEN_ERROR, [&] { return send_value(as_coroutine(self), value, result); });
}

// The outcome of a send as a method call gives it: the yielded value, or
// StopIteration carrying the return value.
PyObject* as_call(PySendResult r, PyObject* value) {
  if (r == PYGEN_NEXT) return value;
  if (r == PYGEN_RETURN) {
    // On failure its own error is pending: the call fails either way.
    if (value == Py_None) {
      PyErr_SetNone(PyExc_StopIteration);
    } else {
      _PyGen_SetStopIterationValue(value);
    }
    Py_DECREF(value);
  }
  return nullptr;
}

PyObject* coroutine_send(PyObject* self, PyObject* value) {
  PyObject* out;
  PySendResult r = coroutine_am_send(self, value, &out);
  return as_call(r, out);
}

// The delegate's method `name`: empty when it has none; Error when the
// look-up fails.
Ref delegate_method(CoroutineObject* co, int name) {
  PyObject* found;
  if (_PyObject_LookupAttr(co->delegate, text_name(name), &found) < 0) fail();
  return Ref::maybe(found);
}

// GeneratorExit reaching the await: the delegate's close(), if it has one,
// is called (an error of its look-up is only reported); -1 with what
// close() raised.
int close_delegate(CoroutineObject* co) {
  Ref close;
  try {
    close = delegate_method(co, T::method_close);
  } catch (const Error&) {
    PyErr_WriteUnraisable(co->delegate);
  }
  if (close.empty()) return 0;
  co->state = State::running;
  Ref done = Ref::maybe(PyObject_CallNoArgs(close.get()));
  co->state = State::suspended;
  return done.empty() ? -1 : 0;
}

// throw(type[, value[, traceback]]) made into the pending exception, as a
// raise statement would make it; false with TypeError for other objects.
bool set_thrown(PyObject* type, PyObject* value, PyObject* tb) {
  if (tb == Py_None) {
    tb = nullptr;
  } else if (tb != nullptr && !PyTraceBack_Check(tb)) {
    PyErr_SetString(PyExc_TypeError, text(T::throw_traceback));
    return false;
  }
  Ref instance_traceback;
  bool is_class = PyExceptionClass_Check(type);
  if (!is_class) {
    if (!PyExceptionInstance_Check(type)) {
      PyErr_Format(PyExc_TypeError, text(T::throw_bad), Py_TYPE(type)->tp_name);
      return false;
    }
    if (value != nullptr && value != Py_None) {
      PyErr_SetString(PyExc_TypeError, text(T::throw_instance_value));
      return false;
    }
    value = type;
    type = reinterpret_cast<PyObject*>(Py_TYPE(value));
    if (tb == nullptr) {
      instance_traceback = Ref::maybe(PyException_GetTraceback(value));
      tb = instance_traceback.get();
    }
  }
  PyObject* t = Ref::borrow(type).release();
  PyObject* v = value != nullptr ? Ref::borrow(value).release() : nullptr;
  PyObject* b = tb != nullptr ? Ref::borrow(tb).release() : nullptr;
  if (is_class) PyErr_NormalizeException(&t, &v, &b);
  PyErr_Restore(t, v, b);
  return true;
}

// The thrown exception raised where the body is: at its await, or before
// its first statement. A throw the interpreter would refuse leaves the
// coroutine as it was.
PyObject* raise_in_body(CoroutineObject* co, PyObject* type, PyObject* value, PyObject* tb) {
  if (!set_thrown(type, value, tb)) return nullptr;
  switch (co->state) {
    case State::running:
      PyErr_Clear();
      running_error();
      return nullptr;
    case State::finished:
      PyErr_Clear();
      reused_error();
      return nullptr;
    case State::fresh:
      // Before the first statement no handler of the body can see it.
      finish(co);
      body_failed(co);
      return nullptr;
    case State::suspended:
      break;
  }
  return end_await_for_throw(co, PYGEN_ERROR, nullptr);
}

// throw() while the await is pending, handed on as the interpreter hands
// it: GeneratorExit closes the delegate (what close() raises is raised at
// the await instead); anything else goes, with the arguments as they were
// given, to the delegate's throw() when it has one. What that throw()
// yields is yielded; its end ends the await.
PyObject* throw_at_await(CoroutineObject* co, PyObject* type, PyObject* value, PyObject* tb) {
  if (PyErr_GivenExceptionMatches(type, PyExc_GeneratorExit)) {
    if (close_delegate(co) < 0) return end_await_for_throw(co, PYGEN_ERROR, nullptr);
    return raise_in_body(co, type, value, tb);
  }
  Ref method = delegate_method(co, T::method_throw);
  if (method.empty()) return raise_in_body(co, type, value, tb);
  co->state = State::running;
  // The argument list ends at the first one not given.
  PyObject* yielded = PyObject_CallFunctionObjArgs(method.get(), type, value, tb, nullptr);
  method = Ref();  // the delegate goes with the await, not later
  if (yielded != nullptr) {
    co->state = State::suspended;
    return yielded;
  }
  PyObject* returned;
  PySendResult r = _PyGen_FetchStopIterationValue(&returned) == 0 ? PYGEN_RETURN : PYGEN_ERROR;
  return end_await_for_throw(co, r, r == PYGEN_RETURN ? returned : nullptr);
}

PyObject* coroutine_throw(PyObject* self, PyObject* args) {
  return at_boundary<PyObject*>(nullptr, [&]() -> PyObject* {
    PyObject *type, *value = nullptr, *tb = nullptr;
    if (!PyArg_UnpackTuple(args, text(T::method_throw), 1, 3, &type, &value, &tb)) return nullptr;
    CoroutineObject* co = as_coroutine(self);
    if (co->state == State::suspended) return throw_at_await(co, type, value, tb);
    return raise_in_body(co, type, value, tb);
  });
}

PyObject* close_coroutine(CoroutineObject* co) {
  switch (co->state) {
    case State::running:
      running_error();
      return nullptr;
    case State::fresh:
    case State::finished:
      finish(co);
      Py_RETURN_NONE;
    case State::suspended:
      break;
  }
  if (close_delegate(co) == 0) PyErr_SetNone(PyExc_GeneratorExit);
  PyObject* out;
  PySendResult r = end_await(co, take_delegate(co), PYGEN_ERROR, nullptr, &out);
  if (r == PYGEN_NEXT) {
    Py_DECREF(out);
    PyErr_SetString(PyExc_RuntimeError, text(T::coroutine_ignored_exit));
    return nullptr;
  }
  if (r == PYGEN_RETURN) {
    Py_DECREF(out);
    Py_RETURN_NONE;
  }
  if (PyErr_ExceptionMatches(PyExc_StopIteration) || PyErr_ExceptionMatches(PyExc_GeneratorExit)) {
    PyErr_Clear();
    Py_RETURN_NONE;
  }
  return nullptr;
}

PyObject* coroutine_close(PyObject* self, PyObject*) {
  return at_boundary<PyObject*>(nullptr, [&] { return close_coroutine(as_coroutine(self)); });
}

// A coroutine dropped while suspended is closed; one never started warns.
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
    sizeof(CoroutineObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION, coroutine_slots,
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
    nullptr, sizeof(WrapperObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION, wrapper_slots,
};

// ----- awaiting -----
// A generator made a coroutine (types.coroutine): awaited directly.
bool iterable_coroutine(PyObject* o) {
  if (!PyGen_CheckExact(o)) return false;
  PyObject* code = reinterpret_cast<PyGenObject*>(o)->gi_code;
  return (reinterpret_cast<PyCodeObject*>(code)->co_flags & CO_ITERABLE_COROUTINE) != 0;
}

bool is_coroutine(PyObject* o) {
  return Py_TYPE(o) == own_type || PyCoro_CheckExact(o) || iterable_coroutine(o);
}

// The iterator an `await` drives for `o`, as the interpreter's await takes
// it. A coroutine is driven itself, and refused when another awaiter has
// it already (the interpreter asks a native coroutine, not a generator).
Ref awaited_iterator(Obj o) {
  PyObject* p = o.get();
  if (Py_TYPE(p) == own_type) {
    if (refuse_second_awaiter(as_coroutine(p))) fail();
    return Ref::borrow(p);
  }
  if (PyCoro_CheckExact(p) && !getattr(o, text_name(T::attr_cr_await), Py_None).is_none()) {
    raise(PyExc_RuntimeError, "%s", text(T::coroutine_awaited_already));
  }
  if (is_coroutine(p)) return Ref::borrow(p);
  PyTypeObject* type = Py_TYPE(p);
  unaryfunc get = type->tp_as_async != nullptr ? type->tp_as_async->am_await : nullptr;
  if (get == nullptr) raise(PyExc_TypeError, text(T::not_awaitable), type->tp_name);
  Ref iterator = Ref::steal(get(p));
  if (is_coroutine(iterator.get())) raise(PyExc_TypeError, "%s", text(T::await_gave_coroutine));
  if (!PyIter_Check(iterator.get())) {
    raise(PyExc_TypeError, text(T::await_not_iterator), Py_TYPE(iterator.get())->tp_name);
  }
  return iterator;
}

}  // namespace

void Async::promise_type::unhandled_exception() {
  // The body is resumed from the interpreter: nothing may unwind into it.
  detail::set_error_from_current_exception();
  failed = true;
}

void* Async::promise_type::operator new(size_t size) noexcept { return PyMem_Malloc(size); }
void Async::promise_type::operator delete(void* p) noexcept { PyMem_Free(p); }

bool Awaiting::await_suspend(Async::Handle body) noexcept {
  owner_ = body.promise().owner;
  CoroutineObject* co = as_coroutine(owner_);
  PyObject* value;
  PySendResult r = PyIter_Send(iterator_.get(), Py_None, &value);
  if (r == PYGEN_NEXT) {
    co->delegate = iterator_.release();
    co->yielded = value;
    return true;
  }
  iterator_ = Ref();  // let go before the body goes on
  settle_await(co, r, value);
  return false;
}

Ref Awaiting::await_resume() {
  CoroutineObject* co = as_coroutine(owner_);
  if (co->resume_failed) {
    co->resume_failed = false;
    fail();
  }
  return Ref::steal(std::exchange(co->resumed, nullptr));
}

Awaiting operator co_await(const Obj& awaitable) { return Awaiting(awaited_iterator(awaitable)); }

Awaiting operator co_await(Ref&& awaitable) {
  Ref taken = std::move(awaitable);
  return Awaiting(awaited_iterator(taken));
}

PyTypeObject* coroutine_type() {
  if (own_type == nullptr) {
    coroutine_spec.name = text(T::coroutine_type_name);
    wrapper_spec.name = text(T::coroutine_wrapper_name);
    for (PyGetSetDef& d : coroutine_getset) {
      if (d.get == get_await) d.name = text(T::attr_cr_await);
    }
    if (wrapper_type == nullptr) {
      wrapper_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&wrapper_spec));
      if (wrapper_type == nullptr) fail();
    }
    own_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&coroutine_spec));
    if (own_type == nullptr) fail();
  }
  return own_type;
}

namespace detail {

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

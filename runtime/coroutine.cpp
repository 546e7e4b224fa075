// The protocol of the coroutine object of module coroutine functions:
// send, throw and close, which run the body and the await it is suspended
// in (coroutine_type.cpp has the type, awaiting.cpp `co_await`).
#include "runtime/coroutine.hpp"

#include "runtime/access.hpp"
#include "runtime/detail/coroutine_object.hpp"
#include "runtime/detail/texts.hpp"
#include "runtime/errors.hpp"

namespace rt {
namespace detail {

namespace {

using State = CoroutineState;

PySendResult running_error() {
  PyErr_SetString(PyExc_ValueError, text(T::coroutine_running));
  return PYGEN_ERROR;
}

PySendResult reused_error() {
  PyErr_SetString(PyExc_RuntimeError, text(T::coroutine_reused));
  return PYGEN_ERROR;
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
PySendResult resume_body(CoroutineObject* co, PyObject** result) {
  co->state = State::running;
  update_shown_frame(co);
  co->body.resume();
  if (!co->body.done()) {
    co->state = State::suspended;
    update_shown_frame(co);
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
  return resume_body(co, result);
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
      return resume_body(co, result);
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

// The delegate's method `name`: empty when it has none; Error when the
// look-up fails.
Ref delegate_method(CoroutineObject* co, int name) { return attr_if_present(co->delegate, text_name(name)); }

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

}  // namespace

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

// Ends the body for good; what it still held is released.
void finish(CoroutineObject* co) {
  co->state = State::finished;
  if (Async::Handle body = std::exchange(co->body, nullptr)) body.destroy();
  Py_CLEAR(co->delegate);
  Py_CLEAR(co->yielded);
  Py_CLEAR(co->resumed);
  Py_CLEAR(co->arguments);
  Py_CLEAR(co->shown_frame);
}

PySendResult coroutine_am_send(PyObject* self, PyObject* value, PyObject** result) {
  return at_boundary([&] { return send_value(as_coroutine(self), value, result); }, [] { return PYGEN_ERROR; });
}

PyObject* coroutine_send(PyObject* self, PyObject* value) {
  PyObject* out;
  PySendResult r = coroutine_am_send(self, value, &out);
  return as_call(r, out);
}

PyObject* coroutine_throw(PyObject* self, PyObject* args) {
  return at_boundary(
      [&]() -> PyObject* {
        PyObject *type, *value = nullptr, *tb = nullptr;
        if (!PyArg_UnpackTuple(args, text(T::method_throw), 1, 3, &type, &value, &tb)) return nullptr;
        CoroutineObject* co = as_coroutine(self);
        if (co->state == State::suspended) return throw_at_await(co, type, value, tb);
        return raise_in_body(co, type, value, tb);
      },
      []() -> PyObject* { return nullptr; });
}

PyObject* coroutine_close(PyObject* self, PyObject*) {
  return at_boundary([&] { return close_coroutine(as_coroutine(self)); }, []() -> PyObject* { return nullptr; });
}

}  // namespace detail

void Async::promise_type::unhandled_exception() {
  // The body is resumed from the interpreter: nothing may unwind into it.
  detail::set_error_from_current_exception();
  failed = true;
}

void* Async::promise_type::operator new(size_t size) noexcept { return PyMem_Malloc(size); }
void Async::promise_type::operator delete(void* p) noexcept { PyMem_Free(p); }

}  // namespace rt

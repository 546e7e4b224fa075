// `co_await` on any awaitable inside an Async body: the iterator an await
// drives, and the suspension and resumption of the body around it.
#include "runtime/access.hpp"
#include "runtime/coroutine.hpp"
#include "runtime/detail/coroutine_object.hpp"
#include "runtime/detail/texts.hpp"
#include "runtime/errors.hpp"

namespace rt {

using detail::as_coroutine;
using detail::CoroutineObject;

namespace {
// A generator made a coroutine (types.coroutine): awaited directly.
bool iterable_coroutine(PyObject* o) {
  if (!PyGen_CheckExact(o)) return false;
  PyObject* code = reinterpret_cast<PyGenObject*>(o)->gi_code;
  return (reinterpret_cast<PyCodeObject*>(code)->co_flags & CO_ITERABLE_COROUTINE) != 0;
}

bool is_coroutine(PyObject* o) {
  return Py_TYPE(o) == detail::coroutine_object_type || PyCoro_CheckExact(o) || iterable_coroutine(o);
}

// The iterator an `await` drives for `o`, as the interpreter's await takes
// it. A coroutine is driven itself, and refused when another awaiter has
// it already (the interpreter asks a native coroutine, not a generator).
Ref awaited_iterator(Obj o) {
  PyObject* p = o.get();
  if (Py_TYPE(p) == detail::coroutine_object_type) {
    if (detail::refuse_second_awaiter(as_coroutine(p))) fail();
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
  detail::settle_await(co, r, value);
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

Awaiting operator co_await(Ref&& awaitable) {
  Ref taken = std::move(awaitable);
  return Awaiting(awaited_iterator(taken));
}

}  // namespace rt

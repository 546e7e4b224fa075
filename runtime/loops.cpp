#include "runtime/loops.hpp"

#include <vector>

#include "runtime/calls.hpp"
#include "runtime/detail/texts.hpp"
#include "runtime/errors.hpp"

namespace rt {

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

namespace detail {
Walk::Walk(Obj iterable) {
  PyObject* p = iterable.get();
  if (PyList_CheckExact(p) || PyTuple_CheckExact(p)) {
    sequence_ = Ref::borrow(p);
  } else {
    iterator_ = iterate(iterable);
  }
}

bool Walk::next(Ref& item) {
  if (sequence_.empty()) {
    Ref got = rt::next(iterator_);
    if (got.empty()) return false;
    item = std::move(got);
    return true;
  }
  PyObject* s = sequence_.get();
  if (PyList_CheckExact(s)) {
    if (index_ >= PyList_GET_SIZE(s)) return false;
    item = Ref::borrow(PyList_GET_ITEM(s, index_++));
    return true;
  }
  if (index_ >= PyTuple_GET_SIZE(s)) return false;
  item = Ref::borrow(PyTuple_GET_ITEM(s, index_++));
  return true;
}

ItemWalk::ItemWalk(Obj mapping) {
  if (PyDict_CheckExact(mapping.get())) {
    dict_ = Ref::borrow(mapping.get());
    size_ = PyDict_GET_SIZE(mapping.get());
  } else {
    items_ = iterate(mapping.method(text_name(T::items_method)));
  }
}

bool ItemWalk::next(Ref& key, Ref& value) {
  if (!dict_.empty()) {
    if (PyDict_GET_SIZE(dict_.get()) != size_) raise(PyExc_RuntimeError, text(T::dict_changed_size));
    PyObject *k, *v;
    if (!PyDict_Next(dict_.get(), &position_, &k, &v)) return false;
    // Both owned before the previous pair is released: releasing it can run
    // code that removes this entry, and the body may remove it too.
    Ref next_key = Ref::borrow(k), next_value = Ref::borrow(v);
    key = std::move(next_key);
    value = std::move(next_value);
    return true;
  }
  Ref item = rt::next(items_);
  if (item.empty()) return false;
  Ref pair[2];
  unpack(item, 2, pair);
  key = std::move(pair[0]);
  value = std::move(pair[1]);
  return true;
}
}  // namespace detail

namespace {
// The next result of the map over the tuple, or empty at its end (the end
// of the tuple, or a StopIteration raised by fn, as PyIter_Next takes it).
Ref map_step(Obj fn, PyObject* items, Py_ssize_t i) {
  if (i >= PyTuple_GET_SIZE(items)) return Ref();
  PyObject* argv[2] = {nullptr, PyTuple_GET_ITEM(items, i)};
  try {
    return detail::vectorcall(fn.get(), argv + 1, 1, nullptr);
  } catch (const Error&) {
    if (!PyErr_ExceptionMatches(PyExc_StopIteration)) throw;
    PyErr_Clear();
    return Ref();
  }
}

constexpr Py_ssize_t kMostDirect = 8;
}  // namespace

void unpack_map(Obj map_callable, Obj fn, Obj items, Py_ssize_t n, Ref* out) {
  if (map_callable.get() != reinterpret_cast<PyObject*>(&PyMap_Type) || !PyTuple_CheckExact(items.get()) ||
      n > kMostDirect) {
    unpack(map_callable(fn, items), n, out);
    return;
  }
  // As unpack does: the outputs are replaced only once every result is in.
  Ref got[kMostDirect];
  for (Py_ssize_t i = 0; i < n; ++i) {
    got[i] = map_step(fn, items.get(), i);
    if (got[i].empty()) raise(PyExc_ValueError, text(T::unpack_too_few), n, i);
  }
  if (!map_step(fn, items.get(), n).empty()) raise(PyExc_ValueError, text(T::unpack_too_many), n);
  for (Py_ssize_t i = 0; i < n; ++i) out[i] = std::move(got[i]);
}

}  // namespace rt

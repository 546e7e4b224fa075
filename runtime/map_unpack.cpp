#include "runtime/map_unpack.hpp"

#include "runtime/calls.hpp"
#include "runtime/errors.hpp"
#include "runtime/detail/texts.hpp"

namespace rt {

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

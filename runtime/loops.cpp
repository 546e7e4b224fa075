#include "runtime/loops.hpp"

namespace rt {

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

}  // namespace rt

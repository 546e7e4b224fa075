#include "runtime/iteration.hpp"

#include "runtime/calls.hpp"
#include "runtime/errors.hpp"
#include "runtime/detail/texts.hpp"

namespace rt {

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

}  // namespace rt

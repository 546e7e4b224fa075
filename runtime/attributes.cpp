#include "runtime/attributes.hpp"

#include "runtime/texts.hpp"

namespace rt {

void delattr(Obj o, Obj name) {
  if (PyObject_DelAttr(o.get(), name.get()) < 0) fail();
}

Ref binder_of(Obj function) {
  static PyObject* const name = PyUnicode_InternFromString(text(T::bind_to));
  if (name == nullptr) fail();
  return function.attr(name);
}

}  // namespace rt

#include "runtime/attributes.hpp"

#include "runtime/detail/texts.hpp"

namespace rt {

void delattr(Obj o, Obj name) {
  if (PyObject_DelAttr(o.get(), name.get()) < 0) fail();
}

Ref binder_of(Obj function) {
  return function.attr(text_name(T::bind_to));
}

}  // namespace rt

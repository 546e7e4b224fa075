#include "runtime/numbers.hpp"

namespace rt {

Ref int_of(Obj o) {
  if (PyLong_CheckExact(o.get())) return Ref::borrow(o.get());
  return Ref::steal(PyNumber_Long(o.get()));
}

}  // namespace rt

#include "runtime/declared.hpp"

#include "runtime/detail/texts.hpp"

namespace rt {

Ref declared_list(Ref value) {
  PyObject* p = value.get();
  if (p != Py_None && !PyList_CheckExact(p)) raise(PyExc_TypeError, text(T::declared_list), Py_TYPE(p)->tp_name);
  return value;
}

}  // namespace rt

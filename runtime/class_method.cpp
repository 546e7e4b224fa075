/*
 * Picks the classmethod wrapper by the callable's kind, testing for a method descriptor first and
 * a bound method second.
 */
#include "runtime/class_method.hpp"

#include "runtime/detail/private_api.hpp"

namespace rt {

Ref class_method(Obj function) {
  PyObject* p = function.get();
  if (PyObject_TypeCheck(p, &PyMethodDescr_Type)) {
    auto* descriptor = reinterpret_cast<PyMethodDescrObject*>(p);
    return Ref::steal(PyDescr_NewClassMethod(descriptor->d_common.d_type, descriptor->d_method));
  }
  // The bound instance is dropped; the class takes its place.
  if (PyMethod_Check(p)) return Ref::steal(PyClassMethod_New(PyMethod_GET_FUNCTION(p)));
  return Ref::steal(PyClassMethod_New(p));
}

}  // namespace rt

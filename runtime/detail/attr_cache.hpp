// Attribute reads that skip the general protocol where its answer is known
// to be an entry of the object's own namespace: each function gives that
// entry (a new reference) or null, and null always leaves the read to the
// general protocol, which then decides (including every error).
#pragma once
#include "runtime/detail/private_api.hpp"

namespace rt::fast {

// The names these reads take: exact strings whose hash is computed (every
// constant of the module's table is one). Callers check before calling.
inline bool cacheable(PyObject* name) {
  return PyUnicode_CheckExact(name) && reinterpret_cast<PyASCIIObject*>(name)->hash != -1;
}

// An exact module's attribute whose name is not one of the module type's
// own (those all start with an underscore): the namespace entry, kept per
// name until the namespace changes, as module globals are.
PyObject* module_attr(PyObject* module, PyObject* name);

// An attribute of an instance whose type reads attributes generically: the
// entry of the instance's dict, or else a class attribute that is no
// descriptor. What the type holds under the name is kept per (type
// version, name), which holds until the type changes; the last instance
// dict's answer is kept until that dict changes.
PyObject* instance_attr(PyObject* object, PyObject* name);

// The callable that object.name(...) calls, as the interpreter's method
// call finds it for a type that reads attributes generically: with
// *with_self set, a function of the class (to be called with the object in
// front); otherwise an instance entry or a plain class attribute.
PyObject* instance_method(PyObject* object, PyObject* name, bool* with_self);

}  // namespace rt::fast

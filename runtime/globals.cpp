// Module-global look-up and the kept builtins.
#include "runtime/access.hpp"
#include "runtime/calls.hpp"
#include "runtime/detail/private_api.hpp"
#include "runtime/detail/state.hpp"
#include "runtime/detail/texts.hpp"
#include "runtime/errors.hpp"

namespace rt {

namespace {
[[noreturn]] void name_error(PyObject* key) { raise(PyExc_NameError, text(T::name_missing), key); }

// The attribute of the builtins module, or null (AttributeError cleared).
PyObject* from_builtins(ModuleState& m, PyObject* key) {
  PyObject* v = PyObject_GetAttr(m.builtins, key);
  if (v == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) fail();
    PyErr_Clear();
  }
  return v;
}
}  // namespace

GlobalCache* detail::global_caches = nullptr;
PyObject* const* detail::namespace_slot = nullptr;

// As the interpreter reads a global: the namespace, then the builtins
// module's dict (never its attribute hook). The answer is kept borrowed:
// the dict it came from holds it while that dict's version holds, and a
// value the namespace lets go is released as it would be without the read.
Ref detail::global_lookup(Str name) {
  ModuleState& m = state();
  GlobalCache& cache = m.globals[name.id];
  PyObject* key = string_at(name);
  Py_hash_t hash = reinterpret_cast<PyASCIIObject*>(key)->hash;
  uint64_t version = detail::dict_version(m.ns);
  PyObject* found = _PyDict_GetItem_KnownHash(m.ns, key, hash);
  PyObject* builtins_dict = nullptr;
  if (found == nullptr) {
    if (PyErr_Occurred()) fail();
    builtins_dict = PyModule_GetDict(m.builtins);
    uint64_t builtins_version = detail::dict_version(builtins_dict);
    found = _PyDict_GetItem_KnownHash(builtins_dict, key, hash);
    if (found == nullptr) {
      if (PyErr_Occurred()) fail();
      name_error(key);
    }
    cache.builtins_version = builtins_version;
  }
  cache.value = found;
  cache.version = version;
  cache.builtins_dict = builtins_dict;
  return Ref::borrow(found);
}

void set_global(Str name, Obj value) {
  if (PyDict_SetItem(state().ns, string_at(name), value.get()) < 0) fail();
}

Ref builtin(Str name) {
  ModuleState& m = state();
  PyObject*& kept = m.builtins_kept[name.id];
  if (kept == nullptr) {
    kept = from_builtins(m, string_at(name));
    if (kept == nullptr) name_error(string_at(name));
  }
  return Ref::borrow(kept);
}

}  // namespace rt

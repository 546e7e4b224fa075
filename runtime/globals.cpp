// Module-global look-up and the kept builtins.
#include "runtime/state.hpp"
#include "runtime/texts.hpp"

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

Ref detail::global_lookup(Str name) {
  ModuleState& m = state();
  GlobalCache& cache = m.globals[name.id];
  uint64_t version = detail::dict_version(m.ns);
  PyObject* key = string_at(name);
  PyObject* found = _PyDict_GetItem_KnownHash(m.ns, key, reinterpret_cast<PyASCIIObject*>(key)->hash);
  PyObject* builtins_dict = nullptr;
  if (found != nullptr) {
    Py_INCREF(found);
  } else {
    if (PyErr_Occurred()) fail();
    found = from_builtins(m, key);
    if (found == nullptr) name_error(key);
    builtins_dict = PyModule_GetDict(m.builtins);
  }
  Py_XSETREF(cache.value, found);
  cache.version = version;
  cache.builtins_dict = builtins_dict;
  cache.builtins_version = builtins_dict != nullptr ? detail::dict_version(builtins_dict) : 0;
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

// Absolute imports of module bodies and routines.
#include "runtime/access.hpp"
#include "runtime/calls.hpp"
#include "runtime/detail/state.hpp"
#include "runtime/detail/texts.hpp"
#include "runtime/errors.hpp"
#include "runtime/loops.hpp"

namespace rt {

namespace {
// The loaded module of that name, or null. A None entry means the module is
// blocked: it is not taken here, so the import function raises for it.
PyObject* loaded_module(PyObject* name) {
  PyObject* found = PyDict_GetItemWithError(PyImport_GetModuleDict(), name);
  if (found == nullptr && PyErr_Occurred()) fail();
  return found == Py_None ? nullptr : found;
}
}  // namespace

Ref import_module(Str name, std::initializer_list<Str> fromlist) {
  ModuleState& m = state();
  PyObject* key = string_at(name);
  if (PyObject* found = loaded_module(key)) {
    if (fromlist.size() == 0) {
      Py_ssize_t dot = PyUnicode_FindChar(key, '.', 0, PyUnicode_GET_LENGTH(key), 1);
      if (dot == -2) fail();
      if (dot == -1) return Ref::borrow(found);
      Ref top = Ref::steal(PyUnicode_Substring(key, 0, dot));
      if (PyObject* package = loaded_module(top.get())) return Ref::borrow(package);
    } else {
      bool complete = true;
      for (Str n : fromlist) complete = complete && hasattr(found, n);
      if (complete) return Ref::borrow(found);
    }
  }
  Ref names = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(fromlist.size())));
  Py_ssize_t i = 0;
  for (Str n : fromlist) {
    PyObject* s = string_at(n);
    Py_INCREF(s);
    PyTuple_SET_ITEM(names.get(), i++, s);
  }
  Ref locals = dict();
  return Ref::steal(PyImport_ImportModuleLevelObject(key, m.ns, locals.get(), names.get(), 0));
}

Ref import_name(Obj module, Str name) {
  Ref value = attr_if_present(module, name);
  if (!value.empty()) return value;
  // A submodule that is loaded but not yet an attribute of its package.
  Ref package = getattr(module, text_name(T::attr_name), Py_None);
  if (PyUnicode_Check(package.get())) {
    Ref full = Ref::steal(PyUnicode_FromFormat("%U.%U", package.get(), string_at(name)));
    if (PyObject* sub = loaded_module(full.get())) return Ref::borrow(sub);
  }
  if (!PyUnicode_Check(package.get())) package = Ref::steal(PyUnicode_FromString(text(T::unknown_module)));
  raise(PyExc_ImportError, text(T::import_missing), package.get(), string_at(name));
}

void import_from(Str module, std::initializer_list<Str> names) {
  Ref mod = import_module(module, names);
  for (Str n : names) set_global(n, import_name(mod, n));
}

namespace {
Ref interned(int id) { return Ref::borrow(text_name(id)); }
}  // namespace

void import_star(Str module) {
  ModuleState& m = state();
  Ref fromlist = tuple({interned(T::star_name)});
  Ref locals = dict();
  Ref source = Ref::steal(PyImport_ImportModuleLevelObject(string_at(module), m.ns, locals.get(), fromlist.get(), 0));
  Ref names = attr_if_present(source, interned(T::attr_all));
  bool public_only = names.empty();
  if (public_only) {
    Ref ns = attr_if_present(source, interned(T::attr_dict));
    if (ns.empty()) raise(PyExc_ImportError, text(T::star_no_names), string_at(module));
    names = Ref::steal(PyMapping_Keys(ns.get()));
  }
  Obj target = m.module;
  detail::Walk walk(names);
  Ref name;
  while (walk.next(name)) {
    if (!PyUnicode_Check(name.get())) {
      raise(PyExc_TypeError, text(T::star_name_type), string_at(module), name.get(), Py_TYPE(name.get())->tp_name);
    }
    if (public_only && PyUnicode_GET_LENGTH(name.get()) > 0 && PyUnicode_READ_CHAR(name.get(), 0) == '_') continue;
    target.set_attr(name, source.attr(name));
  }
}

}  // namespace rt

// Class statements of module bodies.
#include <vector>

#include "runtime/access.hpp"
#include "runtime/calls.hpp"
#include "runtime/detail/state.hpp"
#include "runtime/detail/texts.hpp"
#include "runtime/errors.hpp"

namespace rt {

namespace {
Ref text_object(int id) { return Ref::borrow(text_name(id)); }

// Bases that are not classes are replaced through their __mro_entries__.
Ref resolve_bases(Obj bases, bool* replaced) {
  *replaced = false;
  Py_ssize_t n = PyTuple_GET_SIZE(bases.get());
  Ref hook_name = text_object(T::attr_mro_entries);
  std::vector<Ref> resolved;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* base = PyTuple_GET_ITEM(bases.get(), i);
    // A class skips the hook look-up; a non-class without the hook stays in the tuple as it is.
    Ref hook = PyType_Check(base) ? Ref() : attr_if_present(base, hook_name);
    if (hook.empty()) {
      resolved.push_back(Ref::borrow(base));
      continue;
    }
    // The hook gets the whole original tuple. Its result may hold any number of entries: for (A,
    // x) with x giving (), the resolved bases are (A,).
    Ref entries = hook(bases);
    if (!PyTuple_Check(entries.get())) raise(PyExc_TypeError, "%s", text(T::bases_not_tuple));
    for (Py_ssize_t j = 0; j < PyTuple_GET_SIZE(entries.get()); ++j) {
      resolved.push_back(Ref::borrow(PyTuple_GET_ITEM(entries.get(), j)));
    }
    *replaced = true;
  }
  if (!*replaced) return Ref::borrow(bases.get());
  Ref result = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(resolved.size())));
  for (size_t i = 0; i < resolved.size(); ++i) {
    // PyTuple_SET_ITEM takes over the reference, so release() gives up the vector's ownership.
    PyTuple_SET_ITEM(result.get(), static_cast<Py_ssize_t>(i), resolved[i].release());
  }
  return result;
}

// The most derived metaclass of the bases; TypeError on a conflict.
PyTypeObject* choose_metaclass(Obj bases) {
  PyTypeObject* winner = &PyType_Type;
  Py_ssize_t n = PyTuple_GET_SIZE(bases.get());
  // A base that is not a class takes part with its own type too. For bases of types (type, M), M
  // deriving from type, the winner starts as type and becomes M; with no bases it stays type.
  if (n > 0) winner = Py_TYPE(PyTuple_GET_ITEM(bases.get(), 0));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyTypeObject* t = Py_TYPE(PyTuple_GET_ITEM(bases.get(), i));
    if (PyType_IsSubtype(winner, t)) continue;
    if (PyType_IsSubtype(t, winner)) {
      winner = t;
      continue;
    }
    raise(PyExc_TypeError, "%s", text(T::metaclass_conflict));
  }
  return winner;
}
}  // namespace

ClassBuilder::ClassBuilder(Str name, Str qualname, Obj bases) : name_(name) {
  ModuleState& m = state();
  bool replaced = false;
  bases_ = resolve_bases(bases, &replaced);
  // This needs the resolved bases, as the type of a replaced base must not count.
  metaclass_ = Ref::borrow(reinterpret_cast<PyObject*>(choose_metaclass(bases_)));
  Ref prepare = attr_if_present(metaclass_, text_object(T::attr_prepare));
  namespace_ = prepare.empty() ? dict() : prepare(name, bases_);
  // Set before any add(), so a class body that assigns the same name overrides the value.
  namespace_.set_item(text_object(T::attr_module), m.module_name);
  namespace_.set_item(text_object(T::attr_qualname), qualname);
  if (replaced) namespace_.set_item(text_object(T::attr_orig_bases), bases);
}

// Goes through item assignment because the prepare hook may have supplied a mapping of its own.
void ClassBuilder::add(Str name, Obj value) { namespace_.set_item(name, value); }

Ref ClassBuilder::finish() {
  // The global is bound only once the metaclass call has succeeded; a failure leaves it as it was.
  Ref cls = metaclass_(name_, bases_, namespace_);
  set_global(name_, cls);
  return cls;
}

}  // namespace rt

#include "runtime/star_import.hpp"

#include "runtime/loops.hpp"
#include "runtime/detail/state.hpp"
#include "runtime/detail/texts.hpp"

namespace rt {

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
  for_each(names, [&](Obj name) {
    if (!PyUnicode_Check(name.get())) {
      raise(PyExc_TypeError, text(T::star_name_type), string_at(module), name.get(), Py_TYPE(name.get())->tp_name);
    }
    if (public_only && PyUnicode_GET_LENGTH(name.get()) > 0 && PyUnicode_READ_CHAR(name.get(), 0) == '_') return;
    target.set_attr(name, source.attr(name));
  });
}

}  // namespace rt

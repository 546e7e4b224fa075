// What a module's body uses: start-up, globals, imports and classes.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <utility>

#include "runtime/function.hpp"
#include "runtime/object.hpp"

namespace rt {

struct StringTable;  // the packed table the build step emits for a module

// A module of this system. Boot text 0 of its table is the module's import
// name and boot text 1 its source file name.
struct ModuleSpec {
  const StringTable& strings;
  // The numeric constants and constant tuples, each kept with keep(), or
  // null. Run by the start-up after the registered constants (constants.hpp)
  // until one run gets through; never again after.
  void (*constants)();
  void (*body)(Frame& f);  // the statements of the module, in source order
};

// The module entry: returns the definition for multi-phase initialisation.
PyObject* module_init(const ModuleSpec& spec);

// Keeps a constant of the module's constants() (or a registered constant,
// see constants.hpp) for the life of the process: the returned pointer
// stays valid. A run of the start-up's constants that fails releases what
// it kept, so that the next run makes them afresh.
PyObject* keep(Ref value);

// The module namespace (borrowed; lives as long as the module).
PyObject* module_namespace();

namespace detail {
// The answer of a module-level name, kept until the namespace changes (and,
// for an answer from the builtins, until the builtins change).
struct GlobalCache {
  uint64_t version = 0;
  PyObject* value = nullptr;          // borrowed: its dict holds it while the versions hold
  PyObject* builtins_dict = nullptr;  // borrowed: set when the answer came from there
  uint64_t builtins_version = 0;
};
inline uint64_t dict_version(PyObject* dict) { return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag; }
extern GlobalCache* global_caches;  // by Str id
extern PyObject* const* namespace_slot;
Ref global_lookup(Str name);
}  // namespace detail

// A module-level name: the namespace, then the builtins; NameError when in
// neither. The answer is kept per name until the dict it came from (or the
// namespace in front of it) changes.
inline Ref global(Str name) {
  const detail::GlobalCache& c = detail::global_caches[name.id];
  if (c.value != nullptr && c.version == detail::dict_version(*detail::namespace_slot) &&
      (c.builtins_dict == nullptr || c.builtins_version == detail::dict_version(c.builtins_dict))) {
    return Ref::borrow(c.value);
  }
  return detail::global_lookup(name);
}
void set_global(Str name, Obj value);
// A builtin fetched once and kept for the life of the module.
Ref builtin(Str name);

// import <name>: the module (for a dotted name, its top-level package).
Ref import_module(Str name, std::initializer_list<Str> fromlist = {});
// One name of an imported module: its attribute, else its loaded submodule.
Ref import_name(Obj module, Str name);
// from <module> import <names...>: each name is bound as soon as it is read.
void import_from(Str module, std::initializer_list<Str> names);
// from <module> import *: imports `module` (absolute) and sets each of its
// public names as an attribute of this module: the names of its __all__
// when it has one, otherwise the keys of its namespace that do not begin
// with an underscore. A name that is not a str is a TypeError.
void import_star(Str module);

// A class statement of the module body: the constructor resolves the bases,
// chooses the metaclass and prepares the namespace; add() stores the body's
// entries; finish() makes the class and binds it under its name.
class ClassBuilder {
 public:
  ClassBuilder(Str name, Str qualname, Obj bases);
  void add(Str name, Obj value);
  Ref finish();

 private:
  Str name_;
  Ref bases_;
  Ref metaclass_;
  Ref namespace_;
};

}  // namespace rt

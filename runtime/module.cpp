// Module start-up: the entry, the create step and the exec step.
#include "runtime/module.hpp"

#include "runtime/access.hpp"
#include "runtime/calls.hpp"
#include "runtime/constants.hpp"
#include "runtime/detail/state.hpp"
#include "runtime/detail/texts.hpp"
#include "runtime/errors.hpp"
#include "runtime/scope.hpp"

namespace rt {

// Never destroyed: see ModuleState.
ModuleState* const detail::the_state = new ModuleState();

PyObject* module_namespace() { return state().ns; }

PyObject* keep(Ref value) {
  state().constants.push_back(value.get());
  return value.release();
}

void make_constants(ModuleState& m) {
  if (m.constants_made) return;
  try {
    detail::make_registered_constants();
    if (m.spec->constants != nullptr) m.spec->constants();
  } catch (...) {
    // Nothing has read them yet: the body runs after them.
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    for (; !m.constants.empty(); m.constants.pop_back()) Py_DECREF(m.constants.back());
    detail::forget_registered_constants();
    PyErr_Restore(type, value, tb);
    throw;
  }
  m.constants_made = true;
}

namespace {

// Copies a module spec attribute into the namespace under the name the
// import system uses; a missing attribute is skipped.
void copy_spec_attribute(Obj spec, Obj ns, int from, int to, bool skip_none) {
  Ref value = attr_if_present(spec, text_name(from));
  if (value.empty() || (skip_none && value.is_none())) return;
  ns.set_item(text_name(to), value);
}

PyObject* create_step(PyObject* spec, PyModuleDef*) {
  ModuleState& m = state();
  int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (id == -1) return nullptr;
  if (m.first_interpreter == -1) {
    m.first_interpreter = id;
  } else if (id != m.first_interpreter) {
    PyErr_Format(PyExc_ImportError, text(T::second_interpreter), m.import_name);
    return nullptr;
  }
  if (m.module != nullptr) {
    Py_INCREF(m.module);
    return m.module;
  }
  return detail::at_boundary(
      [&] {
        Ref name = Obj(spec).attr(text_name(T::spec_name));
        Ref module = Ref::steal(PyModule_NewObject(name.get()));
        Obj ns = PyModule_GetDict(module.get());  // a new module always has one
        copy_spec_attribute(spec, ns, T::spec_loader, T::attr_loader, false);
        copy_spec_attribute(spec, ns, T::spec_origin, T::attr_file, false);
        copy_spec_attribute(spec, ns, T::spec_parent, T::attr_package, false);
        copy_spec_attribute(spec, ns, T::spec_search, T::attr_path, true);
        return module.release();
      },
      []() -> PyObject* { return nullptr; });
}

// Removes the module-table entry that a failed exec step added itself, so
// that no half-built module stays importable; the pending error is kept.
void forget_module_entry(ModuleState& m) {
  if (!m.added_to_modules) return;
  m.added_to_modules = false;
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyObject* modules = PyImport_GetModuleDict();
  PyObject* entry = m.module_name != nullptr ? PyDict_GetItemWithError(modules, m.module_name) : nullptr;
  if (entry == m.module && entry != nullptr) PyDict_DelItem(modules, m.module_name);
  PyErr_Clear();
  PyErr_Restore(type, value, tb);
}

// The interpreter gives a module a new state block before its exec step when
// it has none; for the module that the create step gives back, the caller of
// that step has just cleared the pointer, which leaves the block of the last
// import unreferenced. Freed here, once the module holds its new one.
void free_left_block(ModuleState& m) {
  void* now = PyModule_GetState(m.module);
  if (now == m.module_block) return;
  PyMem_Free(m.module_block);
  m.module_block = now;
}

void run_body(ModuleState& m, Frame& f) {
  // Held apart from the module: functions made by a body that failed later
  // may still be called, and read their globals from here.
  PyObject* ns = PyModule_GetDict(m.module);
  if (ns == nullptr) fail();
  Py_INCREF(ns);
  Py_XSETREF(m.ns, ns);
  m.module_block = PyModule_GetState(m.module);

  PyObject* builtins = PyImport_AddModule(text(T::builtins));
  if (builtins == nullptr) fail();
  Py_INCREF(builtins);
  Py_XSETREF(m.builtins, builtins);
  PyObject* registry = PyImport_AddModule(text(T::registry_module));
  if (registry == nullptr) fail();
  Py_INCREF(registry);
  Py_XSETREF(m.registry, registry);
  if (PyDict_SetItem(m.ns, text_name(T::attr_builtins), m.builtins) < 0) fail();

  static const uint32_t running = parse_version(Py_GetVersion());
  PyObject* name = PyDict_GetItemWithError(m.ns, text_name(T::attr_name));
  if (name == nullptr || !PyUnicode_Check(name)) fail();
  Py_INCREF(name);
  Py_XSETREF(m.module_name, name);
  const char* dotted = PyUnicode_AsUTF8(m.module_name);
  if (dotted == nullptr) fail();
  check_version(running, dotted);

  detail::made_once(m.empty_tuple, [] { return PyTuple_New(0); });
  detail::made_once(m.empty_bytes, [] { return PyBytes_FromStringAndSize(nullptr, 0); });
  detail::made_once(m.empty_string, [] { return PyUnicode_FromStringAndSize(nullptr, 0); });

  prepare_strings(m.spec->strings);
  unpack_segment(0);
  detail::made_once(m.file_name, [&m] { return PyUnicode_FromString(m.source_file); });
  detail::made_once(m.init_name, [] { return PyUnicode_FromString(text(T::module_init)); });
  make_constants(m);

  fetch_shared_types();
  ScopeType::ready_all();

  PyObject* modules = PyImport_GetModuleDict();
  int present = PyDict_Contains(modules, m.module_name);
  if (present < 0) fail();
  if (present == 0) {
    if (PyDict_SetItem(modules, m.module_name, m.module) < 0) fail();
    m.added_to_modules = true;
  }

  m.spec->body(f);

  f.at(1);
  Ref final_dict = dict();
  if (PyDict_SetItem(m.ns, text_name(T::final_module_dict), final_dict.get()) < 0) fail();
  m.added_to_modules = false;
}

int exec_step(PyObject* module) {
  ModuleState& m = state();
  if (m.module == module) {
    free_left_block(m);
    return 0;
  }
  if (m.module != nullptr) {
    PyErr_Format(PyExc_RuntimeError, text(T::other_module), m.import_name);
    return -1;
  }
  Py_INCREF(module);
  m.module = module;
  Frame f;
  f.line = 1;
  bool done = detail::at_boundary(
      [&] {
        run_body(m, f);
        return true;
      },
      [] { return false; });
  if (done) return 0;
  // Before the constant table is unpacked there is no name to report.
  if (!m.segment_ready.empty() && m.segment_ready[0]) f.failed();
  forget_module_entry(m);
  Py_CLEAR(m.module);
  m.module_block = nullptr;  // the module frees its own
  // A later import fetches the decompression function again: the one that
  // failed (or a stand-in since replaced) is not kept.
  Py_CLEAR(m.decompress);
  if (!PyErr_Occurred()) PyErr_Format(PyExc_ImportError, text(T::init_failed), m.import_name);
  return -1;
}

}  // namespace

PyObject* module_init(const ModuleSpec& spec) {
  ModuleState& m = state();
  if (m.spec == nullptr) {
    static BootTexts boot(spec.strings);
    m.spec = &spec;
    m.import_name = boot[0];
    m.source_file = boot[1];
    m.slots[0] = {Py_mod_create, reinterpret_cast<void*>(create_step)};
    m.slots[1] = {Py_mod_exec, reinterpret_cast<void*>(exec_step)};
    m.slots[2] = {0, nullptr};
    m.def = PyModuleDef{PyModuleDef_HEAD_INIT, m.import_name, nullptr, 0, nullptr, m.slots, nullptr, nullptr, nullptr};
  }
  return PyModuleDef_Init(&m.def);
}

}  // namespace rt

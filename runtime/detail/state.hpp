// The process-wide state of the one module of this shared object.
#pragma once
#include <cstdint>
#include <vector>

#include "runtime/detail/strings.hpp"
#include "runtime/detail/traceback.hpp"
#include "runtime/module.hpp"

namespace rt {

using detail::GlobalCache;

// Objects here are owned and live until the process ends: at exit the
// interpreter is gone, so nothing is released by a destructor.
struct ModuleState {
  const ModuleSpec* spec = nullptr;
  const char* import_name = "";  // deciphered boot text
  const char* source_file = "";
  PyModuleDef def{};
  PyModuleDef_Slot slots[3]{};

  PyObject* module = nullptr;    // the claimed module object
  void* module_block = nullptr;  // its per-module state block, as last given
  PyObject* ns = nullptr;        // its namespace (owned)
  PyObject* builtins = nullptr;
  PyObject* registry = nullptr;
  int64_t first_interpreter = -1;
  bool added_to_modules = false;

  PyObject* empty_tuple = nullptr;
  PyObject* empty_bytes = nullptr;
  PyObject* empty_string = nullptr;

  std::vector<PyObject*> constants;  // what the module's constants() kept
  bool constants_made = false;

  PyObject* decompress = nullptr;
  std::vector<PyObject*> strings;  // by Str id
  std::vector<bool> segment_ready;
  std::vector<GlobalCache> globals;      // by Str id
  std::vector<PyObject*> builtins_kept;  // by Str id

  PyObject* file_name = nullptr;    // source file name for tracebacks
  PyObject* module_name = nullptr;  // full dotted name
  PyObject* init_name = nullptr;    // the module body's traceback name
  CodeCache codes;
};

namespace detail {
extern ModuleState* const the_state;
}
inline ModuleState& state() { return *detail::the_state; }

// Makes the registered constants and runs the module's constants() unless a
// run got through before; a run that fails releases what it kept.
void make_constants(ModuleState& m);

// The shared types of the registry, fetched or made at start-up.
void fetch_shared_types();

// Packed interpreter version and the start-up check against 3.10.
uint32_t parse_version(const char* version);
// Issues the mismatch warning; throws Error when warnings are errors.
void check_version(uint32_t running, const char* module_name);

}  // namespace rt

// gridtimes: a class whose method registers two callbacks that switch a flag
// of the host on and off. The lines it stands for:
//
//  3  import flag_module
//  4  from base_module import override_base
//  5  from hook_module import hook_kinds
//  8  class gridtimes_override(override_base):
//  9      def gridtimes_override_install(self, registrar, extra_argument):
// 10          def set_flag_true(registrar):
// 11              flag_module.path_first.path_second.path_third.toggle_flag = True
// 12          def set_flag_false(registrar):
// 13              flag_module.path_first.path_second.path_third.toggle_flag = False
// 15          if hasattr(flag_module.path_first.path_second.path_third, "toggle_flag"):
// 16              registrar.add_hook(hook_kinds.true_hook_kind, set_flag_true)
// 17              registrar.add_hook(hook_kinds.false_hook_kind, set_flag_false)
//             else:
// 19              raise RuntimeError("the flag owner has no toggle_flag attribute, ...")
#include "gridtimes_strings.h"
#include "runtime/runtime.hpp"

namespace gridtimes {
namespace {
using namespace rt;

// flag_module.path_first.path_second.path_third, read afresh on every use.
Ref flag_owner() { return global(S::flag_module).attr(S::path_first).attr(S::path_second).attr(S::path_third); }

// set_flag_true and set_flag_false: the same statement with the value each
// sets, at its own source line.
template <bool value, int line>
Ref set_flag(Frame& f, Obj /*registrar*/) {
  f.at(line);
  flag_owner().set_attr(S::toggle_flag, value ? Py_True : Py_False);
  return none();
}

constexpr Str callback_locals[] = {S::registrar};

const FunctionDef set_true_def = define<set_flag<true, 11>>({
    .name = S::set_flag_true,
    .qualname = S::set_true_qualname,
    .line = 10,
    .sig = {.nargs = 1, .nrequired = 1},
    .locals = callback_locals,
});

const FunctionDef set_false_def = define<set_flag<false, 13>>({
    .name = S::set_flag_false,
    .qualname = S::set_false_qualname,
    .line = 12,
    .sig = {.nargs = 1, .nrequired = 1},
    .locals = callback_locals,
});

Ref gridtimes_override_install(Frame& f, Obj /*self*/, Obj registrar, Obj /*extra_argument*/) {
  f.at(10);
  Ref set_true = make_function(set_true_def);
  f.at(12);
  Ref set_false = make_function(set_false_def);
  f.at(15);
  if (!hasattr(flag_owner(), S::toggle_flag)) {
    f.at(19);
    raise_object(Obj(PyExc_RuntimeError)(S::flag_missing_message));
  }
  f.at(16);
  registrar.method(S::add_hook, global(S::hook_kinds).attr(S::true_hook_kind), set_true);
  f.at(17);
  registrar.method(S::add_hook, global(S::hook_kinds).attr(S::false_hook_kind), set_false);
  return none();
}

constexpr Str install_locals[] = {S::self, S::registrar, S::extra_argument, S::set_flag_true, S::set_flag_false};

const FunctionDef install_def = define<gridtimes_override_install>({
    .name = S::gridtimes_override_install,
    .qualname = S::install_qualname,
    .line = 9,
    .segment = Seg::gridtimes_override_install,
    .sig = {.nargs = 3, .nrequired = 3},
    .locals = install_locals,
});

void body(Frame& f) {
  make_code({&install_def, &set_true_def, &set_false_def});

  f.at(3);
  set_global(S::flag_module, import_module(S::flag_module));
  f.at(4);
  import_from(S::base_module, {S::override_base});
  f.at(5);
  import_from(S::hook_module, {S::hook_kinds});

  f.at(8);
  ClassBuilder cls(S::gridtimes_override, S::gridtimes_override, tuple({global(S::override_base)}));
  f.at(9);
  cls.add(S::gridtimes_override_install, make_function(install_def));
  f.at(8);
  cls.finish();
}

const ModuleSpec spec{string_table, nullptr, body};
}  // namespace
}  // namespace gridtimes

PyMODINIT_FUNC PyInit_gridtimes(void) { return rt::module_init(gridtimes::spec); }

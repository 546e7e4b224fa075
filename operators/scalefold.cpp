// scalefold: copies the kind and the dimension flag of a scale-table entry
// onto a target. The lines it stands for:
//
//  3  import kinds_module
//  5  def apply_scale_table(key_base, entry_table, target):
//  6      key = "{}.scale_weight".format(key_base)
//  7      if key in entry_table:
//  8          entry = entry_table.fetch_entry(key)
//  9          target.stored_kind = entry.entry_kind
// 10          if target.stored_kind == kinds_module.kind_to_replace:
// 11              target.stored_kind = kinds_module.replacement_kind
// 12          if entry.dimension_count() == 2:
// 13              target.flag_map["per_tensor_scale"] = False
//             else:
// 15              target.flag_map["per_tensor_scale"] = True
// 17      elif "*.scale_weight" in entry_table:
// 18          target.stored_kind = kinds_module.replacement_kind
// 19          target.flag_map["per_tensor_scale"] = True
#include "runtime/runtime.hpp"
#include "scalefold_strings.h"

namespace scalefold {
namespace {
using namespace rt;

void set_flag(Obj target, Obj value) { target.attr(S::flag_map).set_item(S::flag_key, value); }

Ref apply_scale_table(Frame& f, Obj key_base, Obj entry_table, Obj target) {
  f.at(6);
  Ref key = Obj(S::key_pattern).method(S::key_method, key_base);
  f.at(7);
  if (entry_table.contains(key)) {
    f.at(8);
    Ref entry = entry_table.method(S::fetch_entry, key);
    f.at(9);
    target.set_attr(S::stored_kind, entry.attr(S::entry_kind));
    f.at(10);
    // The value the target holds now, which its own attribute logic may
    // have changed on the way in.
    Ref stored = target.attr(S::stored_kind);
    Ref to_replace = global(S::kinds_module).attr(S::kind_to_replace);
    if (truth(compare(stored, to_replace, Py_EQ))) {
      f.at(11);
      target.set_attr(S::stored_kind, global(S::kinds_module).attr(S::replacement_kind));
    }
    f.at(12);
    if (eq_int(entry.method(S::dimension_count), int_constant<2>, 2)) {
      f.at(13);
      set_flag(target, Py_False);
    } else {
      f.at(15);
      set_flag(target, Py_True);
    }
    return none();
  }
  f.at(17);
  if (entry_table.contains(S::fallback_key)) {
    f.at(18);
    target.set_attr(S::stored_kind, global(S::kinds_module).attr(S::replacement_kind));
    f.at(19);
    set_flag(target, Py_True);
  }
  return none();
}

constexpr Str apply_locals[] = {S::key_base, S::entry_table, S::target, S::key, S::entry};

const FunctionDef apply_def = define<apply_scale_table>({
    .name = S::apply_scale_table,
    .qualname = S::apply_scale_table,
    .line = 5,
    .segment = Seg::apply_scale_table,
    .sig = {.nargs = 3, .nrequired = 3},
    .locals = apply_locals,
});

void body(Frame& f) {
  make_code(apply_def);
  f.at(3);
  set_global(S::kinds_module, import_module(S::kinds_module));
  f.at(5);
  set_global(S::apply_scale_table, make_function(apply_def));
}

const ModuleSpec spec{string_table, nullptr, body};
}  // namespace
}  // namespace scalefold

PyMODINIT_FUNC PyInit_scalefold(void) { return rt::module_init(scalefold::spec); }

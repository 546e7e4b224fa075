// Module body of keepstep1: imports, the step factor table, the set-up class
// and the cached forward routines. The lines it stands for:
//
//   1  (the start-up: string table, constants, shared types, code records)
//   4  import tensor_lib
//   5  import array_lib_ext as array_lib
//   6  from tensor_lib import tensor_type
//   7  from layout_source import layout_function
//   8  from setup_target_source import setup_target
//  10  import parent_package
//  11  import parent_package_sub                   # bound as parent_package again
//  12  import support_package as support_module    # its part support_part
//  13  from encoder_source import value_encoder
//  14  from step_encoding_source import step_encoding
//  16  from capability_source import capability_check
//  17  from base_class_source import base_class
//  20  step_factor_table = {
//  21      kind_primary_a: array_lib.make_array([leading_factor, ...]),
//  ..      ...                                     # one row per kind
//  44      kind_981_b: array_lib.make_array([leading_factor, ...])}
//  53  class multi_step_cache(base_class):
//  54      def setup_step_cache(self, model_handle, cache_config): ...
// 184  def cached_forward_primary(..., options={}, ...): ...
//      # and the routines of lines 343, 497, 637, 736, 844 and 981, each with its options default
#include "factor_rows.hpp"
#include "keepstep1.hpp"

namespace keepstep1 {
using namespace rt;

namespace {
constexpr Str setup_vars[] = {S::override, S::component, S::model_kind};
constexpr Str block_var[] = {S::block};
}  // namespace

ScopeType setup_scope{setup_vars, 1};
ScopeType primary_scope{block_var};
ScopeType secondary_scope{block_var};

// The top-level routines in the order the module body defines them.
// Adding a routine is one entry here and its own source unit.
namespace {
const Routine* const routines[] = {
    &primary_routine, &secondary_routine, &routine_497, &routine_637, &routine_736, &routine_844, &routine_981,
};

void imports(Frame& f) {
  f.at(4);
  set_global(S::tensor_lib, import_module(S::tensor_lib));
  f.at(5);
  set_global(S::array_lib, import_module(S::array_lib_ext));
  f.at(6);
  import_from(S::tensor_lib, {S::tensor_type});
  f.at(7);
  import_from(S::layout_source, {S::layout_function});
  f.at(8);
  import_from(S::setup_target_source, {S::setup_target});
  f.at(10);
  set_global(S::parent_package, import_module(S::parent_package));
  f.at(11);
  set_global(S::parent_package, import_module(S::parent_package_sub));
  f.at(12);
  set_global(S::support_module, import_name(import_module(S::support_package), S::support_part));
  f.at(13);
  import_from(S::encoder_source, {S::value_encoder});
  f.at(14);
  import_from(S::step_encoding_source, {S::step_encoding});
  f.at(16);
  import_from(S::capability_source, {S::capability_check});
  f.at(17);
  import_from(S::base_class_source, {S::base_class});
}

// Lines 20-44: every model kind's row of step factors, each made an array
// by the array library; the table is bound only when every row is made.
void step_factor_table(Frame& f) {
  f.at(21);
  Ref table = dict();
  for (int r = 0; r < factor_row_count; ++r) {
    const FactorRow& row = factor_rows[r];
    f.at(row.line);
    Ref make_array = global(S::array_lib).attr(S::make_array);
    Ref values = list({});
    for (int i = 0; i < row.leading; ++i) append(values, leading_factor);
    for (int i = 0; i < row.count; ++i) append(values, factor_values[factor_cells[row.first + i]]);
    Ref array = make_array(values);
    f.at(21);
    table.set_item(row.key, array);
  }
  f.at(20);
  set_global(S::step_factor_table, table);
}

// The routine's function object, with its options default made now and
// shared by every call that omits it.
void define_routine(Frame& f, const Routine& r) {
  f.at(r.def.line);
  Ref annotations;
  if (r.annotate != nullptr) {
    annotations = dict();
    r.annotate(annotations);
  }
  Ref holder = new_defaults_holder();
  f.at(r.options_line);
  Ref options = dict();
  f.at(r.def.line);
  hold_default(holder, options);
  std::vector<Obj> nones(static_cast<size_t>(r.nones_before + r.nones_after), Obj(Py_None));
  std::span<const Obj> all(nones);
  Ref defaults = defaults_from(holder, all.first(r.nones_before), all.subspan(r.nones_before));
  FunctionParts parts{.defaults = defaults};
  if (!annotations.empty()) parts.annotations = annotations;
  set_global(r.def.name, make_function(r.def, parts));
}

void body(Frame& f) {
  // The code records, nested functions first, in one batch.
  std::vector<const FunctionDef*> defs{&step_function_def};
  for (const Routine* r : routines) defs.insert(defs.end(), r->nested.begin(), r->nested.end());
  defs.push_back(&setup_def);
  for (const Routine* r : routines) defs.push_back(&r->def);
  make_code(defs);
  builtin(S::grid_span_builtin);

  imports(f);
  step_factor_table(f);

  f.at(53);
  ClassBuilder setup(S::multi_step_cache, S::multi_step_cache, tuple({global(S::base_class)}));
  f.at(54);
  setup.add(S::setup_step_cache, make_function(setup_def));
  f.at(53);
  setup.finish();

  for (const Routine* r : routines) define_routine(f, *r);
}

const ModuleSpec spec{string_table, nullptr, body};
}  // namespace

void annotate_tensors(Obj annotations, std::initializer_list<Str> names, bool with_return) {
  for (Str name : names) annotations.set_item(name, S::tensor_type);
  if (with_return) annotations.set_item(S::return_key, S::tensor_type);
}

}  // namespace keepstep1

PyMODINIT_FUNC PyInit_keepstep1(void) { return rt::module_init(keepstep1::spec); }

// Module body of keepstep0. The lines it stands for:
//
//   4  import steparray
//   5  import stepcurves as curves
//   6  from stepmask import prepare_mask
//   7  from stepaccess import model_access
//   8  from stepinterrupt import interrupts
//  10  import stepops
//  11  import stepops.tokens
//  12  from stepsetup import SetupBase
//  15  COEFFICIENT_TABLE = {
//  16      "classic": [<5 floats>],
//  17      "flow": [<5 floats>],
//  18      "flow-turbo": [<5 floats>],
//  19      "flow-lite": [<5 floats>]}
//  22  class step_cache_setup(SetupBase):
//  23      def configure_step_cache(target, holder, source): ...
// 106  def compute_step_score(coefficients, x): ...
// 112  def cached_forward_step(self, latent: Tensor, timestep: Tensor, pooled: Tensor | None = None,
//                          guidance: Tensor | None = None, context=None, concat=None, reserved=None,
// 121                          options={}) -> Tensor: ...
#include "keepstep0.hpp"

namespace keepstep0 {
using namespace rt;

namespace {
constexpr Str configure_vars[] = {S::second_value, S::third_value, S::holder_result, S::cache_host};
constexpr Str forward_vars[] = {S::threshold, S::coefficients};
}  // namespace

ScopeType configure_scope{configure_vars, 1};
ScopeType forward_scope{forward_vars};

namespace {

// Polynomial coefficients of the step score, highest power first: the score
// of a relative input change r is about r for small r and grows faster for
// large ones. Fitted per family of models.
// Rows in the order of COEFFICIENT_TABLE.
const Constant coefficients[4][5] = {
    {310.0, -92.0, 9.6, 0.88, 0.004},   // classic
    {118.0, -34.5, 4.1, 1.22, -0.002},  // flow
    {246.0, -61.0, 6.2, 1.48, -0.003},  // flow-turbo
    {61.0, -18.4, 2.55, 1.04, -0.001},  // flow-lite
};

// A new list of the five coefficient constants of a preset.
Ref coefficient_row(int preset) {
  const auto& values = coefficients[preset];
  return list({values[0], values[1], values[2], values[3], values[4]});
}

Ref forward_annotations() {
  Ref annotations = dict();
  annotations.set_item(S::latent, S::annotation_tensor);
  annotations.set_item(S::timestep, S::annotation_tensor);
  annotations.set_item(S::pooled, S::annotation_optional);
  annotations.set_item(S::guidance, S::annotation_optional);
  annotations.set_item(S::return_key, S::annotation_tensor);
  return annotations;
}

// Five None and one dict made here, shared by every call that omits the
// options.
Ref forward_defaults() {
  Ref holder = new_defaults_holder();
  hold_default(holder, dict());
  return defaults_from(holder, {Py_None, Py_None, Py_None, Py_None, Py_None});
}

void body(Frame& f) {
  make_code({&configure_def, &wrapper_def, &score_def, &forward_def, &update_def});

  f.at(4);
  set_global(S::steparray, import_module(S::steparray));
  f.at(5);
  set_global(S::curves, import_module(S::stepcurves));
  f.at(6);
  import_from(S::stepmask, {S::prepare_mask});
  f.at(7);
  import_from(S::stepaccess, {S::model_access});
  f.at(8);
  import_from(S::stepinterrupt, {S::interrupts});
  f.at(10);
  set_global(S::stepops, import_module(S::stepops));
  f.at(11);
  set_global(S::stepops, import_module(S::stepops_tokens));
  f.at(12);
  import_from(S::stepsetup, {S::SetupBase});

  f.at(15);
  Ref table = dict();
  f.at(16);
  table.set_item(S::classic, coefficient_row(0));
  f.at(17);
  table.set_item(S::flow, coefficient_row(1));
  f.at(18);
  table.set_item(S::flow_turbo, coefficient_row(2));
  f.at(19);
  table.set_item(S::flow_lite, coefficient_row(3));
  f.at(15);
  set_global(S::COEFFICIENT_TABLE, table);

  f.at(22);
  ClassBuilder setup(S::step_cache_setup, S::step_cache_setup, tuple({global(S::SetupBase)}));
  f.at(23);
  setup.add(S::configure_step_cache, make_function(configure_def));
  f.at(22);
  setup.finish();

  f.at(106);
  set_global(S::compute_step_score, make_function(score_def));
  f.at(112);
  Ref annotations = forward_annotations();
  f.at(121);
  Ref defaults = forward_defaults();
  f.at(112);
  set_global(S::cached_forward_step, make_function(forward_def, {.defaults = defaults, .annotations = annotations}));
}

const ModuleSpec spec{string_table, nullptr, body};
}  // namespace
}  // namespace keepstep0

PyMODINIT_FUNC PyInit_keepstep0(void) { return rt::module_init(keepstep0::spec); }

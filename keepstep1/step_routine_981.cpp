// step_routine_981: one step of a model that prepares its inputs through a
// chain of stage methods, runs one list of blocks over the joined token
// sequence and lays the result out as an image. Each variant key of the
// options has its own cache state, a mapping in the model's keyed state.
// The lines it stands for:
//
//  981  def step_routine_981(self, hidden, step_value, context, repeat_value, item_list=None, adapter_input=None,
//                            options={}, **extra_keywords):
//  993      change_threshold = options.get(change_threshold)
//  994      max_consecutive_skips = options.get(max_consecutive_skips)
//  995      variant_keys = options.get(variant_keys)
//  996      step_factors = options.get(step_factors)
//  997      cache_enabled = options.get(cache_enabled, True)
//  998      step_index = options.get(step_index)
// 1001      _, _, height, width = hidden.extents
// 1002      prepared = parent_package.ops_module.ops_namespace.pair_op(hidden, (self.pair_size, self.pair_size))
// 1003      _, _, p_height, p_width = prepared.extents
// 1004      keep_weight = 1.0 - step_value
// 1008      prepared_aux = prepared.element_type
// 1010      stage_a, stage_b = self.first_stage(keep_weight, context, prepared[0].placement)
// 1013      (patch_tokens, patch_positions, grid_height, grid_width,
//            image_scale, context_scale, image_extra, context_extra) = (
// 1017          self.second_stage(prepared, item_list))
// 1020      context_weight, image_gate, image_bias, block_context, block_extra_a, block_extra_b = (
// 1022          self.third_stage(
// 1023              patch_tokens.extents[0], stage_b.extents[1], [repeat_value] * stage_b.extents[0],
//                   image_scale, context_scale, image_extra, context_extra, prepared_aux))
//           refined_context = stage_b
// 1028      for refiner in self.stage_callables:
// 1029          refined_context = refiner(refined_context, adapter_input, context_weight, options=options)
// 1031      token_count = patch_tokens.extents[1]
// 1032      image = self.fourth_stage(patch_tokens, patch_positions, grid_height, grid_width, image_bias, image_gate,
//                                     image_scale, context_scale, stage_a, options=options)
// 1041      tokens = tensor_lib.join([refined_context, image], axis=1)
// 1044      if not hasattr(self, keyed_state):
// 1045          self.keyed_state = {
// 1046              0: {skip_step: False, step_scale: 1, accumulated_change: tensor_lib.scalar_constructor(0.0),
//                       step_counter: 0, cached_residual: None},
// 1047              1: {...}}                               # the same entries, its own scalar
// 1050      variant_key = variant_keys[-1]
// 1051      if variant_key not in self.keyed_state:
// 1052          self.keyed_state[variant_key] = {...}       # the same entries
// 1054      def update_cache_state(state, position): ...
// 1067      update_cache_state(self.keyed_state[variant_key], step_index)
// 1070      use_cached = (cache_enabled and step_index != 0
// 1071                    and self.keyed_state[variant_key][cached_residual] is not None
// 1072                    and self.keyed_state[variant_key][skip_step])
// 1073      if use_cached:
// 1074          tokens += self.keyed_state[variant_key][cached_residual].convert_to(tokens.element_type)
//           else:
// 1076          tokens_before = tokens.snapshot()
// 1078          for block in self.combined_blocks:
// 1079              tokens = block(tokens, adapter_input, block_context, stage_a, options=options)
// 1081          self.keyed_state[variant_key][cached_residual] = (tokens - tokens_before).convert_to(
//                   support_module.default_dtype())
// 1084      finished = self.final_stage(tokens, stage_a)
// 1086      patch_size = self.pair_size
// 1087      cropped_output = layout_function(finished[:, -token_count:], token_layout_pattern,
//                                            grid_rows=p_height // patch_size, grid_cols=p_width // patch_size,
//                                            patch_rows=patch_size, patch_cols=patch_size)[:, :, :height, :width]
// 1089      return -cropped_output
//
// 1054  def update_cache_state(state, position):       # in the routine above
// 1055      if not cache_enabled:
//               return None
// 1056      factor = step_factors[position]
// 1057      state[step_scale] = state[step_scale] * factor
// 1058      state[step_counter] = state[step_counter] + 1
// 1059      state[accumulated_change] += array_lib.magnitude(1 - state[step_scale])
// 1060      if state[accumulated_change] <= change_threshold and state[step_counter] <= max_consecutive_skips:
// 1061          state[skip_step] = True
//           else:
// 1063          state[skip_step] = False
// 1064          state[step_scale] = 1.0
// 1065          state[step_counter] = 0
// 1066          state[accumulated_change] = tensor_lib.scalar_constructor(0.0)
#include "keepstep1.hpp"

namespace keepstep1 {
namespace {
using namespace rt;

enum Var981 { kThreshold, kSkipLimit, kFactors, kEnabled };
constexpr Str vars_981[] = {S::change_threshold, S::max_consecutive_skips, S::step_factors, S::cache_enabled};
ScopeType scope_981{vars_981};

// update_cache_state(state, position), made by every call: the cache
// decision of the call's variant; a reset starts the change from a scalar
// of the tensor library.
constexpr StateUpdate update_981{.gate = 1055,
                                 .factor = 1056,
                                 .scale = 1057,
                                 .counter = 1058,
                                 .change = 1059,
                                 .decision = 1060,
                                 .skip = 1061,
                                 .compute = 1063,
                                 .reset_scale = 1064,
                                 .reset_counter = 1065,
                                 .reset_change = 1066,
                                 .skips_position_zero = false,
                                 .cache_enabled = kEnabled,
                                 .step_factors = kFactors,
                                 .change_threshold = kThreshold,
                                 .max_skip_steps = kSkipLimit,
                                 .scalar_change = true};
Ref update_cache_state_981(Frame& f, Obj state, Obj position) {
  return update_cache_state(f, update_981, state, position);
}

const FunctionDef update_981_def = define<update_cache_state_981>({
    .name = S::update_cache_state,
    .qualname = S::update_981_qualname,
    .line = 1054,
    .segment = Seg::step_routine_981,
    .sig = {.nargs = 2, .nrequired = 2},
    .locals = update_state_locals,
});

// What the stages of one call hand each other.
struct Step {
  Ref variant_keys, step_index;
  Ref height, width;      // of the input
  Ref p_height, p_width;  // of the padded input
  Ref stage_a;            // the conditioning of the blocks and the last stage
  Ref block_context;      // the fourth value of the block stage
  Ref token_count;        // image tokens: the last ones of the output
  Ref tokens;             // the joined token sequence
};

// Lines 993-998. Four of the options are the cache update's closure.
void read_options(Frame& f, Obj options, const Scope& cells, Step& s) {
  f.at(993);
  cells.set(kThreshold, options.method(S::get, S::change_threshold));
  f.at(994);
  cells.set(kSkipLimit, options.method(S::get, S::max_consecutive_skips));
  f.at(995);
  s.variant_keys = options.method(S::get, S::variant_keys);
  f.at(996);
  cells.set(kFactors, options.method(S::get, S::step_factors));
  f.at(997);
  cells.set(kEnabled, options.method(S::get, S::cache_enabled, Py_True));
  f.at(998);
  s.step_index = options.method(S::get, S::step_index);
}

// Lines 1001-1041: the padded input, the stages and the joined tokens.
void prepare(Frame& f, Obj self, Obj hidden, Obj step_value, Obj context, Obj repeat_value, Obj item_list,
             Obj adapter_input, Obj options, Step& s) {
  f.at(1001);
  Ref size[4];
  unpack(hidden.attr(S::extents), 4, size);
  s.height = size[2];
  s.width = size[3];
  f.at(1002);
  Ref ops = global(S::parent_package).attr(S::ops_module).attr(S::ops_namespace);
  Ref pair = tuple({self.attr(S::pair_size), self.attr(S::pair_size)});
  Ref prepared = ops.method(S::pair_op, hidden, pair);
  f.at(1003);
  Ref p_size[4];
  unpack(prepared.attr(S::extents), 4, p_size);
  s.p_height = p_size[2];
  s.p_width = p_size[3];
  f.at(1004);
  Ref keep_weight = leading_factor - step_value;
  f.at(1008);
  Ref prepared_aux = prepared.attr(S::element_type);
  f.at(1010);
  Ref stage[2];
  unpack(self.method(S::first_stage, keep_weight, context, prepared.item(0).attr(S::placement)), 2, stage);
  s.stage_a = stage[0];
  Ref stage_b = stage[1];
  // patch tokens and positions, grid height and width, image and context
  // scales, two values for the later stages
  f.at(1017);
  Ref second = self.method(S::second_stage, prepared, item_list);
  f.at(1013);
  Ref v[8];
  unpack(second, 8, v);
  f.at(1023);
  Ref rows = v[0].attr(S::extents).item(0);
  Ref context_tokens = stage_b.attr(S::extents).item(1);
  Ref repeated = list({repeat_value}) * stage_b.attr(S::extents).item(0);
  f.at(1022);
  Ref third = self.method(S::third_stage, rows, context_tokens, repeated, v[4], v[5], v[6], v[7], prepared_aux);
  // context weight, image gate and bias, block context, two spare values
  f.at(1020);
  Ref b[6];
  unpack(third, 6, b);
  s.block_context = b[3];
  Ref refined_context = stage_b;
  f.at(1028);
  for_each(f, 1028, self.attr(S::stage_callables), [&](Obj refiner) {
    f.at(1029);
    refined_context = call_kw(refiner, {refined_context, adapter_input, b[0], options}, keywords<S::options>);
  });
  f.at(1031);
  s.token_count = v[0].attr(S::extents).item(1);
  f.at(1032);
  Ref image = method_kw(self, S::fourth_stage, {v[0], v[1], v[2], v[3], b[2], b[1], v[4], v[5], s.stage_a, options},
                        keywords<S::options>);
  // The statement ends at line 1041, which a failing look-up of the join
  // reports.
  f.at(1041);
  Ref join = global(S::tensor_lib).attr(S::join);
  Ref parts = list({refined_context, image});
  s.tokens = call_kw(join, {parts, int_constant<1>}, keywords<S::axis>);
}

// A new cache state of one variant (lines 1046, 1047 and 1052).
Ref new_variant_state() {
  Ref state = dict();
  state.set_item(S::skip_step, Py_False);
  state.set_item(S::step_scale, int_constant<1>);
  state.set_item(S::accumulated_change, global(S::tensor_lib).method(S::scalar_constructor, deviation_start));
  state.set_item(S::step_counter, int_constant<0>);
  state.set_item(S::cached_residual, Py_None);
  return state;
}

// Lines 1044-1052: the key of this call's variant, whose state is made on
// its first use.
Ref variant_key_of(Frame& f, Obj self, const Step& s) {
  f.at(1044);
  if (!hasattr(self, S::keyed_state)) {
    Ref states = dict();
    f.at(1046);
    states.set_item(int_constant<0>, new_variant_state());
    f.at(1047);
    states.set_item(int_constant<1>, new_variant_state());
    f.at(1045);
    self.set_attr(S::keyed_state, states);
  }
  f.at(1050);
  Ref variant_key = s.variant_keys.item(-1);
  f.at(1051);
  if (!self.attr(S::keyed_state).contains(variant_key)) {
    f.at(1052);
    Ref state = new_variant_state();
    self.attr(S::keyed_state).set_item(variant_key, state);
  }
  return variant_key;
}

Ref variant_state(Obj self, Obj variant_key) { return self.attr(S::keyed_state).item(variant_key); }

// Lines 1054-1073: the update decides; the step reuses only a residual its
// variant has stored, and never on step 0.
bool reuses(Frame& f, Obj self, Obj scope, Obj variant_key, const Step& s) {
  f.at(1054);
  Ref update_cache_state = make_function(update_981_def, {.scope = scope});
  f.at(1067);
  update_cache_state(variant_state(self, variant_key), s.step_index);
  f.at(1070);
  if (!truth(Scope(scope).get(kEnabled)) || !ne_int(s.step_index, int_constant<0>, 0)) return false;
  f.at(1071);
  if (variant_state(self, variant_key).item(S::cached_residual).is_none()) return false;
  f.at(1072);
  Ref skip = variant_state(self, variant_key).item(S::skip_step);
  f.at(1073);
  return truth(skip);
}

Ref step_routine_981(Frame& f, Obj self, Obj hidden, Obj step_value, Obj context, Obj repeat_value, Obj item_list,
                     Obj adapter_input, Obj options, Obj /*extra_keywords*/) {
  Ref scope = scope_981.make();
  Step s;
  read_options(f, options, Scope(scope), s);
  prepare(f, self, hidden, step_value, context, repeat_value, item_list, adapter_input, options, s);
  Ref variant_key = variant_key_of(f, self, s);
  if (reuses(f, self, scope, variant_key, s)) {
    f.at(1074);
    Ref residual = variant_state(self, variant_key).item(S::cached_residual);
    s.tokens += residual.method(S::convert_to, s.tokens.attr(S::element_type));
  } else {
    f.at(1076);
    Ref tokens_before = s.tokens.method(S::snapshot);
    f.at(1078);
    for_each(f, 1078, self.attr(S::combined_blocks), [&](Obj block) {
      f.at(1079);
      s.tokens = call_kw(block, {s.tokens, adapter_input, s.block_context, s.stage_a, options}, keywords<S::options>);
    });
    f.at(1081);
    Ref residual = (s.tokens - tokens_before).method(S::convert_to, global(S::support_module).method(S::default_dtype));
    variant_state(self, variant_key).set_item(S::cached_residual, residual);
  }
  f.at(1084);
  Ref finished = self.method(S::final_stage, s.tokens, s.stage_a);
  f.at(1086);
  Ref patch_size = self.attr(S::pair_size);
  f.at(1087);
  Ref layout = global(S::layout_function);
  Ref image_tokens = finished.item(tuple({full_slice, slice(-s.token_count, Py_None, Py_None)}));
  Ref grid_rows = floor_divide(s.p_height, patch_size);
  Ref grid_cols = floor_divide(s.p_width, patch_size);
  Ref image = call_kw(layout, {image_tokens, S::token_layout_pattern, grid_rows, grid_cols, patch_size, patch_size},
                      keywords<S::grid_rows, S::grid_cols, S::patch_rows, S::patch_cols>);
  Ref cropped_output =
      image.item(tuple({full_slice, full_slice, slice(Py_None, s.height, Py_None), slice(Py_None, s.width, Py_None)}));
  f.at(1089);
  return -cropped_output;
}

constexpr Str locals[] = {
    S::self,
    S::hidden,
    S::step_value,
    S::context,
    S::repeat_value,
    S::item_list,
    S::adapter_input,
    S::options,
    S::extra_keywords,
    S::change_threshold,
    S::max_consecutive_skips,
    S::variant_keys,
    S::step_factors,
    S::cache_enabled,
    S::step_index,
    S::discarded,
    S::height,
    S::width,
    S::prepared,
    S::p_height,
    S::p_width,
    S::keep_weight,
    S::prepared_aux,
    S::stage_a,
    S::stage_b,
    S::patch_tokens,
    S::patch_positions,
    S::grid_height,
    S::grid_width,
    S::image_scale,
    S::context_scale,
    S::image_extra,
    S::context_extra,
    S::context_weight,
    S::image_gate,
    S::image_bias,
    S::block_context,
    S::block_extra_a,
    S::block_extra_b,
    S::refined_context,
    S::refiner,
    S::token_count,
    S::tokens,
    S::variant_key,
    S::update_cache_state,
    S::use_cached,
    S::tokens_before,
    S::block,
    S::finished,
    S::patch_size,
    S::cropped_output,
};
static_assert(sizeof(locals) / sizeof(locals[0]) == 51);

const FunctionDef routine_981_def = define<step_routine_981>({
    .name = S::step_routine_981,
    .qualname = S::step_routine_981,
    .line = 981,
    .segment = Seg::step_routine_981,
    .sig = {.nargs = 8, .nrequired = 5, .star_kwargs = true, .ignore_unknown = true},
    .locals = locals,
});

const FunctionDef* const nested_981[] = {&update_981_def};
void annotate_981(Obj annotations) { annotate_tensors(annotations, {}, true); }
}  // namespace

const Routine routine_981{.def = routine_981_def,
                          .options_line = 989,
                          .nones_before = 2,
                          .nones_after = 0,
                          .annotate = annotate_981,
                          .nested = nested_981};
}  // namespace keepstep1

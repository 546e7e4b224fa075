// step_routine_844: one step of a model that runs two streams through its
// blocks, joins them and runs the joined stream through a second set of
// blocks. Two interleaved series of calls (even and odd call indices) keep
// their cache states apart: every state attribute of the model holds one
// item per parity, k = self.call_index % 2, worked out afresh at each use.
// The lines it stands for:
//
// 844  def step_routine_844(self, main_states, main_positions, aux_states, aux_positions, step_value, extra_value=None,
//                           block_additions=None, options={}, block_options=None, **extra_keywords):
// 857      replacement_groups = options.get(replacement_groups, {})
// 858      change_threshold = options.get(change_threshold)
// 859      max_consecutive_skips = options.get(max_consecutive_skips)
// 860      step_factors = options.get(step_factors)
// 861      cache_enabled = options.get(cache_enabled, False)
// 862      extra_option = options.get(extra_option)
// 864      if main_states.dimension_count != 3 or aux_states.dimension_count != 3:
// 865          raise ValueError(input_rank_message)
// 868      main_states = self.prepare_input(main_states)
//          # like_main(v): v.convert_to(main_states.element_type, main_states.placement)
// 872      first_code = like_main(value_encoder(step_value.first_view().snapshot(), 6))
// 873      second_code = like_main(value_encoder(step_value.first_view().snapshot(), 4))
// 874      reference_code = like_main(value_encoder(
//              tensor_lib.scalar_attr(step_value, 344, element_type=main_states.element_type), 4))
// 876      guide_code = like_main(tensor_lib.join([reference_code, second_code]))
// 877      step_features = like_main(tensor_lib.join([first_code, guide_code]))
// 881      step_codes = tensor_lib.join((first_code, second_code))
// 882      prepared_steps = self.prepare_steps(step_codes)
// 883      replacements = replacement_groups.get(block_replacements, {})
// 886      if not hasattr(self, accumulated_change):
// 888          self.accumulated_change = [0.0, 0.0]
// 889          self.step_scale = [1.0, 1.0]
// 890          self.step_counter = [0, 0]
// 891          self.cached_residual = [None, None]
// 894      if cache_enabled and self.call_index != 0:
// 895          ratio = step_factors[self.call_index]
// 896          self.step_scale[k] = self.step_scale[k] * ratio
// 897          self.step_counter[k] = self.step_counter[k] + 1
// 898          deviation = array_lib.magnitude(1 - self.step_scale[k])
// 899          self.accumulated_change[k] += deviation
// 900          if (self.accumulated_change[k] < change_threshold and self.step_counter[k] <= max_consecutive_skips
// 908                  and self.cached_residual[k] is not None):    # reused once this parity stored one
//                  pass
//              else:
// 903              self.accumulated_change[k] = 0
// 904              self.step_counter[k] = 0
// 905              self.step_scale[k] = 1.0
//          if reused:
// 908          main_states += self.cached_residual[k].convert_to(main_states.element_type)
//          else:
// 910          residual_base = main_states.snapshot()
// 911          for block_index, block in enumerate(self.stream_blocks):
// 912              if block_index in self.skipped_blocks:
//                      continue
// 914              pair_conditioning = (self.conditioning_for(step_features, first_role_a, block_index=block_index),
// 915                                   self.conditioning_for(step_features, first_role_b, block_index=block_index))
// 917              if (paired_block_kind, block_index) in replacements:
// 918                  def block_adapter(inputs): ...
// 926                  replaced = replacements[(paired_block_kind, block_index)](
//                          {main_states: main_states, aux_states: aux_states, conditioning: pair_conditioning,
//                           position_embedding: prepared_steps, block_options: block_options},
// 931                      {run_block: block_adapter})
// 932                  aux_states = replaced[aux_states]
// 933                  main_states = replaced[main_states]
//                  else:
// 935                  main_states, aux_states = block(
//                          main_states=main_states, aux_states=aux_states, conditioning=pair_conditioning,
//                          position_embedding=prepared_steps, block_options=block_options)
//                  if block_additions is not None:
// 941                  additions = block_additions.get(paired_additions)
// 942                  if block_index < len(additions):
// 943                      addition = additions[block_index]
//                          if addition is not None:
// 945                          main_states += addition
// 947          main_states = tensor_lib.join((aux_states, main_states), 1)
// 948          for block_index, block in enumerate(self.joint_blocks):
// 949              if block_index in self.skipped_joint_blocks:
//                      continue
// 950              joint_conditioning = self.conditioning_for(step_features, joint_role, block_index=block_index)
// 951              if (single_block_kind, block_index) in replacements:
// 952                  def block_adapter(inputs): ...
// 959                  replaced = replacements[(single_block_kind, block_index)](
//                          {main_states: main_states, conditioning: joint_conditioning,
//                           position_embedding: prepared_steps, block_options: block_options},
// 963                      {run_block: block_adapter})
// 964                  main_states = replaced[main_states]
//                  else:
// 966                  main_states = block(main_states, conditioning=joint_conditioning,
//                                          position_embedding=prepared_steps, block_options=block_options)
//                  if block_additions is not None:
// 968                  additions = block_additions.get(single_additions)
// 969                  if block_index < len(additions):
// 970                      addition = additions[block_index]
//                          if addition is not None:
// 972                          main_states[:, aux_states.extents[1]:, ...] += addition
// 974          main_states = main_states[:, aux_states.extents[1]:, ...]
// 975          self.cached_residual[k] = (main_states - residual_base).convert_to(support_module.default_dtype())
// 976      self.call_index = self.call_index + 1
// 977      output_conditioning = self.conditioning_for(step_features, output_role)
// 978      return self.finish_output(main_states, conditioning=output_conditioning)
//
//      # the adapters (those of cached_forward_primary, at their own lines)
// 918  def block_adapter(inputs):                     # a block of the first pass
// 919      result = {}
// 920      result[main_states], result[aux_states] = block(main_states=inputs[main_states],
// 921                                                      aux_states=inputs[aux_states],
// 922                                                      conditioning=inputs[conditioning],
// 923                                                      position_embedding=inputs[position_embedding],
// 924                                                      block_options=inputs.get(block_options))
//          return result
// 952  def block_adapter(inputs):                     # a block of the second pass
// 953      result = {}
// 954      result[main_states] = block(inputs[main_states],
// 955                                  conditioning=inputs[conditioning],
// 956                                  position_embedding=inputs[position_embedding],
// 957                                  block_options=inputs.get(block_options))
//          return result
#include "keepstep1.hpp"

namespace keepstep1 {
namespace {
using namespace rt;

constexpr Str vars_844[] = {S::block};
ScopeType scope_844{vars_844};

// The two widths the step value is encoded at, and the fixed step encoded
// beside it.
constexpr auto first_code_width = int_constant<6>;
constexpr auto second_code_width = int_constant<4>;
constexpr auto reference_step = int_constant<344>;

// The blocks of both passes are called as those of cached_forward_primary:
// the same adapters, at their own lines.
Ref first_pass_adapter(Frame& f, Obj inputs) {
  return paired_block_adapter(f,
                              {.result = 919,
                               .call = 920,
                               .aux_states = 921,
                               .conditioning = 922,
                               .position_embedding = 923,
                               .block_options = 924},
                              inputs);
}

Ref second_pass_adapter(Frame& f, Obj inputs) {
  return single_block_adapter(
      f, {.result = 953, .call = 954, .conditioning = 955, .position_embedding = 956, .block_options = 957}, inputs);
}

const FunctionDef adapter_844_first_def = define<first_pass_adapter>({
    .name = S::block_adapter,
    .qualname = S::adapter_844_qualname,
    .line = 918,
    .sig = {.nargs = 1, .nrequired = 1},
    .locals = block_adapter_locals,
});

const FunctionDef adapter_844_second_def = define<second_pass_adapter>({
    .name = S::block_adapter,
    .qualname = S::adapter_844_qualname,
    .line = 952,
    .sig = {.nargs = 1, .nrequired = 1},
    .locals = block_adapter_locals,
});

// What the stages of one call hand each other.
struct Step {
  Ref replacement_groups, change_threshold, max_consecutive_skips, step_factors, cache_enabled;
  Ref main;            // the prepared main stream
  Ref step_features;   // line 877: what every conditioning is made from
  Ref prepared_steps;  // line 882: the blocks' step context
  Ref replacements;
};

// The item of a per-parity state list that serves the current call.
Ref variant_of(Obj self) { return remainder(self.attr(S::call_index), int_constant<2>); }

// self.<name>[k] and self.<name>[k] = value: the list and k are read afresh
// for each use, the list first.
Ref state_item(Obj self, Str name) {
  Ref items = self.attr(name);
  return items.item(variant_of(self));
}

void set_state_item(Obj self, Str name, Obj value) {
  Ref items = self.attr(name);
  items.set_item(variant_of(self), value);
}

// Lines 857-862.
void read_options(Frame& f, Obj options, Step& s) {
  f.at(857);
  s.replacement_groups = options.method(S::get, S::replacement_groups, dict());
  f.at(858);
  s.change_threshold = options.method(S::get, S::change_threshold);
  f.at(859);
  s.max_consecutive_skips = options.method(S::get, S::max_consecutive_skips);
  f.at(860);
  s.step_factors = options.method(S::get, S::step_factors);
  f.at(861);
  s.cache_enabled = options.method(S::get, S::cache_enabled, Py_False);
  f.at(862);
  options.method(S::get, S::extra_option);
}

// value.convert_to(main.element_type, main.placement)
Ref like_main(Obj value, Obj main) {
  Ref element_type = main.attr(S::element_type);
  return value.method(S::convert_to, element_type, main.attr(S::placement));
}

// Lines 872-873: the step value encoded at one width.
Ref encoded_step(Obj step_value, Obj width, Obj main) {
  Ref encoder = global(S::value_encoder);
  Ref value = step_value.method(S::first_view).method(S::snapshot);
  return like_main(encoder(value, width), main);
}

// Lines 868-883: the prepared main stream, the step values and the
// replacement mapping.
void prepare(Frame& f, Obj self, Obj main_states, Obj step_value, Step& s) {
  f.at(868);
  s.main = self.method(S::prepare_input, main_states);
  f.at(872);
  Ref first_code = encoded_step(step_value, first_code_width, s.main);
  f.at(873);
  Ref second_code = encoded_step(step_value, second_code_width, s.main);
  // A fixed reference step, encoded like the second code: joined with it,
  // it tells the conditioning how far the step is from the reference.
  f.at(874);
  Ref encoder = global(S::value_encoder);
  Ref scalar_attr = global(S::tensor_lib).attr(S::scalar_attr);
  Ref reference =
      call_kw(scalar_attr, {step_value, reference_step, s.main.attr(S::element_type)}, keywords<S::element_type>);
  Ref reference_code = like_main(encoder(reference, second_code_width), s.main);
  f.at(876);
  Ref guide_code = like_main(global(S::tensor_lib).method(S::join, list({reference_code, second_code})), s.main);
  f.at(877);
  s.step_features = like_main(global(S::tensor_lib).method(S::join, list({first_code, guide_code})), s.main);
  f.at(881);
  Ref step_codes = global(S::tensor_lib).method(S::join, tuple({first_code, second_code}));
  f.at(882);
  s.prepared_steps = self.method(S::prepare_steps, step_codes);
  f.at(883);
  s.replacements = s.replacement_groups.method(S::get, S::block_replacements, dict());
}

// Lines 886-892: the per-parity state, made on the first call.
void ensure_state(Frame& f, Obj self) {
  f.at(886);
  if (hasattr(self, S::accumulated_change)) return;
  f.at(888);
  self.set_attr(S::accumulated_change, list({deviation_start, deviation_start}));
  f.at(889);
  self.set_attr(S::step_scale, list({leading_factor, leading_factor}));
  f.at(890);
  self.set_attr(S::step_counter, list({int_constant<0>, int_constant<0>}));
  f.at(891);
  self.set_attr(S::cached_residual, list({Py_None, Py_None}));
}

// Lines 894-905: whether this call may add the stored residual of its
// parity instead of running the blocks. A parity that has computed no step
// yet has no residual to add: it computes, and its state starts afresh as
// after any computed step.
bool reuses(Frame& f, Obj self, const Step& s) {
  f.at(894);
  if (!truth(s.cache_enabled) || !ne_int(self.attr(S::call_index), int_constant<0>, 0)) return false;
  f.at(895);
  Ref ratio = s.step_factors.item(self.attr(S::call_index));
  // Lines 896-897 read their item and store it back as two uses; line 899
  // is an augmented assignment, which reads the list and k once.
  f.at(896);
  Ref scale = state_item(self, S::step_scale) * ratio;
  set_state_item(self, S::step_scale, scale);
  f.at(897);
  Ref counter = add_int(state_item(self, S::step_counter), 1);
  set_state_item(self, S::step_counter, counter);
  f.at(898);
  Ref measure = global(S::array_lib).attr(S::magnitude);
  Ref deviation = measure(int_subtract(1, state_item(self, S::step_scale)));
  f.at(899);
  Ref changes = self.attr(S::accumulated_change);
  Ref variant = variant_of(self);
  Ref change = changes.item(variant);
  change += deviation;
  changes.set_item(variant, change);
  f.at(900);
  bool reuse = lt(state_item(self, S::accumulated_change), s.change_threshold);
  if (reuse) reuse = le(state_item(self, S::step_counter), s.max_consecutive_skips);
  if (reuse) {
    f.at(908);
    if (!state_item(self, S::cached_residual).is_none()) return true;
  }
  f.at(903);
  set_state_item(self, S::accumulated_change, int_constant<0>);
  f.at(904);
  set_state_item(self, S::step_counter, int_constant<0>);
  f.at(905);
  set_state_item(self, S::step_scale, leading_factor);
  return false;
}

// Line 908: the stored residual of this parity stands in for the blocks.
void reuse(Frame& f, Obj self, Step& s) {
  f.at(908);
  Ref residual = state_item(self, S::cached_residual);
  s.main += residual.method(S::convert_to, s.main.attr(S::element_type));
}

// (:, aux_tokens:, ...): the joined stream's part that came from the main
// stream.
Ref main_part(Obj aux) {
  return tuple({full_slice, slice(aux.attr(S::extents).item(1), Py_None, Py_None), Py_Ellipsis});
}

// Lines 910-975: both block passes, the join, the cut and the residual of
// this parity.
void compute(Frame& f, Obj self, Obj aux_states, Obj block_additions, Obj block_options, Obj scope, Step& s) {
  f.at(910);
  Ref residual_base = s.main.method(S::snapshot);
  Ref aux = Ref::borrow(aux_states.get());

  for_each_block(f, 911, self, S::stream_blocks, scope, [&](Obj block, Obj block_index) {
    f.at(912);
    if (self.attr(S::skipped_blocks).contains(block_index)) return;
    f.at(914);
    Ref main_conditioning =
        method_kw(self, S::conditioning_for, {s.step_features, S::first_role_a, block_index}, keywords<S::block_index>);
    f.at(915);
    Ref aux_conditioning =
        method_kw(self, S::conditioning_for, {s.step_features, S::first_role_b, block_index}, keywords<S::block_index>);
    f.at(914);
    Ref pair_conditioning = tuple({main_conditioning, aux_conditioning});
    Ref replaced = replaced_block(f, {.test = 917, .adapter = 918, .call = 926, .extras = 931}, s.replacements,
                                  S::paired_block_kind, block_index, adapter_844_first_def, scope,
                                  {{S::main_states, s.main},
                                   {S::aux_states, aux},
                                   {S::conditioning, pair_conditioning},
                                   {S::position_embedding, s.prepared_steps},
                                   {S::block_options, block_options}});
    if (!replaced.empty()) {
      f.at(932);
      aux = replaced.item(S::aux_states);
      f.at(933);
      s.main = replaced.item(S::main_states);
    } else {
      f.at(935);
      Ref streams[2];
      unpack(call_kw(block, {s.main, aux, pair_conditioning, s.prepared_steps, block_options},
                     keywords<S::main_states, S::aux_states, S::conditioning, S::position_embedding, S::block_options>),
             2, streams);
      s.main = streams[0];
      aux = streams[1];
    }
    if (block_additions.is_none()) return;
    Ref addition =
        addition_for(f, {.get = 941, .test = 942, .item = 943}, block_additions, S::paired_additions, block_index);
    if (addition.is_none()) return;
    f.at(945);
    s.main += addition;
  });

  // The auxiliary stream leads the joined one; the cut below takes it off.
  f.at(947);
  s.main = global(S::tensor_lib).method(S::join, tuple({aux, s.main}), int_constant<1>);

  for_each_block(f, 948, self, S::joint_blocks, scope, [&](Obj block, Obj block_index) {
    f.at(949);
    if (self.attr(S::skipped_joint_blocks).contains(block_index)) return;
    f.at(950);
    Ref joint_conditioning =
        method_kw(self, S::conditioning_for, {s.step_features, S::joint_role, block_index}, keywords<S::block_index>);
    Ref replaced = replaced_block(f, {.test = 951, .adapter = 952, .call = 959, .extras = 963}, s.replacements,
                                  S::single_block_kind, block_index, adapter_844_second_def, scope,
                                  {{S::main_states, s.main},
                                   {S::conditioning, joint_conditioning},
                                   {S::position_embedding, s.prepared_steps},
                                   {S::block_options, block_options}});
    if (!replaced.empty()) {
      f.at(964);
      s.main = replaced.item(S::main_states);
    } else {
      f.at(966);
      s.main = call_kw(block, {s.main, joint_conditioning, s.prepared_steps, block_options},
                       keywords<S::conditioning, S::position_embedding, S::block_options>);
    }
    if (block_additions.is_none()) return;
    Ref addition =
        addition_for(f, {.get = 968, .test = 969, .item = 970}, block_additions, S::single_additions, block_index);
    if (addition.is_none()) return;
    f.at(972);
    add_to_item(s.main, main_part(aux), addition);
  });

  f.at(974);
  s.main = s.main.item(main_part(aux));
  f.at(975);
  Ref residual = (s.main - residual_base).method(S::convert_to, global(S::support_module).method(S::default_dtype));
  set_state_item(self, S::cached_residual, residual);
}

Ref step_routine_844(Frame& f, Obj self, Obj main_states, Obj /*main_positions*/, Obj aux_states, Obj /*aux_positions*/,
                     Obj step_value, Obj /*extra_value*/, Obj block_additions, Obj options, Obj block_options,
                     Obj /*extra_keywords*/) {
  Ref scope = scope_844.make();
  Step s;
  read_options(f, options, s);
  check_ranks(f, {.test = 864, .raise = 865}, main_states, aux_states);
  prepare(f, self, main_states, step_value, s);
  ensure_state(f, self);
  if (reuses(f, self, s)) {
    reuse(f, self, s);
  } else {
    compute(f, self, aux_states, block_additions, block_options, scope, s);
  }
  f.at(976);
  self.set_attr(S::call_index, add_int(self.attr(S::call_index), 1));
  f.at(977);
  Ref output_conditioning = self.method(S::conditioning_for, s.step_features, S::output_role);
  f.at(978);
  return method_kw(self, S::finish_output, {s.main, output_conditioning}, keywords<S::conditioning>);
}

constexpr Str locals[] = {
    S::self,
    S::main_states,
    S::main_positions,
    S::aux_states,
    S::aux_positions,
    S::step_value,
    S::extra_value,
    S::block_additions,
    S::options,
    S::block_options,
    S::extra_keywords,
    S::replacement_groups,
    S::change_threshold,
    S::max_consecutive_skips,
    S::step_factors,
    S::cache_enabled,
    S::extra_option,
    S::first_code,
    S::second_code,
    S::reference,
    S::reference_code,
    S::guide_code,
    S::step_features,
    S::step_codes,
    S::prepared_steps,
    S::replacements,
    S::variant,
    S::ratio,
    S::deviation,
    S::residual_base,
    S::block_index,
    S::block,
    S::main_conditioning,
    S::aux_conditioning,
    S::pair_conditioning,
    S::first_adapter,
    S::second_adapter,
    S::replaced,
    S::additions,
    S::addition,
    S::joint_conditioning,
    S::residual,
    S::output_conditioning,
};
static_assert(sizeof(locals) / sizeof(locals[0]) == 43);

const FunctionDef routine_844_def = define<step_routine_844>({
    .name = S::step_routine_844,
    .qualname = S::step_routine_844,
    .line = 844,
    .segment = Seg::step_routine_844,
    .sig = {.nargs = 10, .nrequired = 6, .star_kwargs = true, .ignore_unknown = true},
    .locals = locals,
});

const FunctionDef* const nested_844[] = {&adapter_844_first_def, &adapter_844_second_def};
void annotate_844(Obj annotations) {
  annotate_tensors(annotations,
                   {S::main_states, S::main_positions, S::aux_states, S::aux_positions, S::step_value, S::extra_value,
                    S::block_options},
                   true);
}
}  // namespace

const Routine routine_844{.def = routine_844_def,
                          .options_line = 853,
                          .nones_before = 2,
                          .nones_after = 1,
                          .annotate = annotate_844,
                          .nested = nested_844};
}  // namespace keepstep1

// step_routine_736: one model step of a paired branch model, to which it is
// bound as a method. Like step_routine_637, with a second input stream whose
// parts the paired blocks refine and weigh into the main stream. The lines
// it stands for (the nested functions of lines 792 and 820 are in
// branch_steps.cpp):
//
// 736  def step_routine_736(self, hidden, step_input, context, paired_input, branch_weights, extra_input=None,
//                           aux_input=None, options={}, **extra_keywords):
// 748      replacement_root = options.get(replacement_groups, {})
// 749      replacement_mapping = replacement_root.get(block_replacements, {})
// 750      change_threshold = options.get(change_threshold)
// 751      max_skip_steps = options.get(max_consecutive_skips)
// 752      branch_keys = options.get(branch_keys)
// 753      cache_enabled = options.get(cache_enabled, True)
// 754      step_index = options.get(step_index)
// 755      scale_table = options.get(step_factors)
// 757      hidden = self.input_layer(hidden.prepare()).convert_to(hidden.element_type)
// 758      grid_shape = hidden.extents[2:]
// 759      hidden = hidden.collapse(2).exchange(1, 2)
// 762      step_embedding = self.step_layer(
// 763          step_encoding(self.encoding_width, step_input).convert_to(element_type=hidden[0].element_type))
// 764      step_modulation = self.modulation_layer(step_embedding).expand_axis(1, (6, self.dimension))
// 767      context = self.context_layer(context)
//          extra_length = None
//          if extra_input is not None:
// 771          if self.extra_layer is not None:
// 772              extra_context = self.extra_layer(extra_input)
// 773              context = tensor_lib.join([extra_context, context], axis=1)
// 774          extra_length = extra_input.extents[-2]
// 776      shape_list = list(paired_input.extents)
// 777      paired_input = paired_input.fold_axes(0, 1).reshape_to([-1] + shape_list[2:])
// 778      paired_parts = list(self.paired_input_layer(paired_input.prepare()).convert_to(paired_input.element_type)
// 779                          .collapse(2).exchange(1, 2)
// 780                          .spread(shape_list[0], axis=0))
// 786      if not hasattr(self, keyed_state):
// 787          self.keyed_state = {0: {skip_step: False, step_scale: 1, accumulated_change: 0, step_counter: 0,
//                                      cached_residual: None},
//                                  1: {...}}                   # the same entries
// 791      batch_share = int(float(len(hidden)) / float(len(branch_keys)))
// 792      def update_cache_state(state, position): ...
// 806      for branch_position, branch_key in enumerate(branch_keys):
// 807          update_cache_state(self.keyed_state[branch_key], step_index * 2 + branch_position)
// 808      skip_compute = False
// 809      if cache_enabled:
// 810          for branch_key in branch_keys:
// 811              skip_compute = skip_compute or self.keyed_state[branch_key][skip_step]
// 813      if skip_compute:                    # and every branch holds a residual: the update leaves
//                                              # position 0 alone, so a fresh branch 0 has none yet
// 814          for branch_position, branch_key in enumerate(branch_keys):
// 815              if self.keyed_state[branch_key][cached_residual] is not None:
// 816                  hidden[branch_position * batch_share:(branch_position + 1) * batch_share] += (
//                          self.keyed_state[branch_key][cached_residual].convert_to(hidden.placement))
//          else:
//              block_hidden = hidden
// 818          for block_index, block in enumerate(self.blocks):
// 819              if (block_kind, block_index) in replacement_mapping:
// 820                  def block_adapter(block_inputs): ...
// 824                  block_output = replacement_mapping[(block_kind, block_index)](
//                          {main_key: block_hidden, context_key: context, modulation_key: step_modulation,
//                           aux_key: aux_input},
//                          {run_block: block_adapter})
// 825                  block_hidden = block_output[main_key]
//                  else:
// 827                  block_hidden = block(block_hidden, modulation=step_modulation, aux=aux_input, context=context,
//                                           extra_length=extra_length)
// 829              paired_block_index = self.paired_block_slots.get(block_index, None)
// 830              if paired_block_index is not None:
// 831                  for paired_position in range(len(paired_parts)):
// 832                      paired_parts[paired_position], paired_weight = self.paired_blocks[paired_block_index](
//                              paired_parts[paired_position], hidden=hidden, modulation=step_modulation,
//                              aux=aux_input, context=context, extra_length=extra_length)
// 833                      block_hidden += paired_weight * branch_weights[paired_position]
// 834                  del paired_weight
// 835          for branch_position, branch_key in enumerate(branch_keys):
// 836              self.keyed_state[branch_key][cached_residual] = (block_hidden - hidden)[
//                      branch_position * batch_share:(branch_position + 1) * batch_share].convert_to(
//                          support_module.default_dtype())
//              hidden = block_hidden
// 838      hidden = self.output_layer(hidden, step_embedding)
// 841      return self.restore_layout(hidden, grid_shape)
#include "branch_steps.hpp"

namespace keepstep1 {
namespace {
using namespace rt;

// Lines 776-780: the second stream through its own input layer, in parts.
Ref paired_parts_of(Frame& f, Obj self, Obj paired_input) {
  f.at(776);
  Ref shape_list = list_of(paired_input.attr(S::extents));
  f.at(777);
  Ref folded = paired_input.method(S::fold_axes, int_constant<0>, int_constant<1>);
  Ref target = list({leading_extent}) + shape_list.item(from_two);
  Ref paired = folded.method(S::reshape_to, target);
  f.at(778);
  Ref laid_out = self.method(S::paired_input_layer, paired.method(S::prepare));
  Ref converted = laid_out.method(S::convert_to, paired.attr(S::element_type));
  f.at(779);
  Ref collapsed = converted.method(S::collapse, int_constant<2>).method(S::exchange, int_constant<1>, int_constant<2>);
  f.at(780);
  Ref parts = shape_list.item(0);
  return list_of(method_kw(collapsed, S::spread, {parts, int_constant<0>}, keywords<S::axis>));
}

// Lines 806-813: each branch's state advanced (position 0 excepted, see
// the update); whether the step is served from the stored residuals.
bool decide(Frame& f, Obj self, Obj branch_keys, Obj step_index, Obj update, const Scope& cells) {
  for_each_branch(f, 806, branch_keys, [&](Obj position, Obj key) {
    f.at(807);
    Ref state = branch_state(self, key);
    update(state, step_index * Obj(int_constant<2>) + position);
  });
  f.at(808);
  Ref skip = boolean(false);
  f.at(809);
  if (truth(cells.get(kCacheEnabled))) {
    for_each(f, 810, branch_keys, [&](Obj key) {
      f.at(811);
      if (!truth(skip)) skip = branch_state(self, key).item(S::skip_step);
    });
  }
  f.at(813);
  if (!truth(skip)) return false;
  // Branch 0 is never advanced at step 0, so a fresh state may ask for a
  // reuse before any residual was stored: compute until every branch
  // holds one.
  return !for_each(f, 813, branch_keys, [&](Obj key) {
    return branch_state(self, key).item(S::cached_residual).is_none() ? Loop::stop : Loop::go_on;
  });
}

// Lines 829-834: the paired blocks of this block's slot refine every part
// of the second stream and add their weighted contributions.
void paired_pass(Frame& f, Obj self, Obj block_index, Obj hidden, Ref& block_hidden, Obj paired_parts,
                 Obj branch_weights, Obj step_modulation, Obj aux_input, Obj context, Obj extra_length) {
  f.at(829);
  Ref slot = self.attr(S::paired_block_slots).method(S::get, block_index, Py_None);
  f.at(830);
  if (slot.is_none()) return;
  f.at(831);
  Py_ssize_t count = length(paired_parts);
  Ref paired_weight;
  for (Py_ssize_t i = 0; i < count; ++i) {
    Ref position = integer(static_cast<long>(i));
    f.at(832);
    Ref paired_block = self.attr(S::paired_blocks).item(slot);
    Ref part = paired_parts.item(position);
    Ref result = call_kw(paired_block, {part, hidden, step_modulation, aux_input, context, extra_length},
                         keywords<S::hidden, S::modulation, S::aux, S::context, S::extra_length>);
    Ref refined[2];
    unpack(result, 2, refined);
    paired_parts.set_item(position, refined[0]);
    paired_weight = refined[1];
    f.at(833);
    Ref weight = branch_weights.item(position);
    block_hidden += paired_weight * weight;
  }
  f.at(834);
  assigned(paired_weight, S::paired_weight);
}

// Lines 818-836: every block runs, directly or through its replacement,
// then its paired pass, on block_hidden, which starts as the input object
// itself (no copy: a block that hands its input back leaves the in-place
// additions in `hidden` too); each branch keeps the rows of what the blocks
// added.
Ref compute(Frame& f, Obj self, Obj scope, Obj hidden, Obj context, Obj aux_input, Obj step_modulation,
            Obj replacement_mapping, Obj paired_parts, Obj branch_weights, Obj branch_keys, Obj batch_share) {
  Scope cells(scope);
  Ref block_hidden = Ref::borrow(hidden.get());
  const BranchBlocks loop{
      .at = {.replacement = {.test = 819, .adapter = 820, .call = 824, .extras = 824}, .output = 825, .direct = 827},
      .adapter = adapter_736_def,
      .scope = scope,
      .context = context,
      .aux_input = aux_input,
      .step_modulation = step_modulation,
      .replacement_mapping = replacement_mapping,
      .options = nullptr};
  for_each_block(f, 818, self, S::blocks, scope, [&](Obj block, Obj block_index) {
    block_hidden = run_branch_block(f, loop, block, block_index, block_hidden);
    paired_pass(f, self, block_index, hidden, block_hidden, paired_parts, branch_weights, step_modulation, aux_input,
                context, cells.get(kExtraLength));
  });
  store_residuals(f, {.loop = 835, .store = 836}, self, block_hidden, hidden, branch_keys, batch_share);
  return block_hidden;
}

Ref step_routine_736(Frame& f, Obj self, Obj hidden, Obj step_input, Obj context, Obj paired_input, Obj branch_weights,
                     Obj extra_input, Obj aux_input, Obj options) {
  Ref scope = branch_736_scope.make();
  Scope cells(scope);
  f.at(748);
  Ref replacement_root = options.method(S::get, S::replacement_groups, dict());
  f.at(749);
  Ref replacement_mapping = replacement_root.method(S::get, S::block_replacements, dict());
  f.at(750);
  cells.set(kChangeThreshold, options.method(S::get, S::change_threshold));
  f.at(751);
  cells.set(kMaxSkipSteps, options.method(S::get, S::max_consecutive_skips));
  f.at(752);
  Ref branch_keys = options.method(S::get, S::branch_keys);
  f.at(753);
  cells.set(kCacheEnabled, options.method(S::get, S::cache_enabled, Py_True));
  f.at(754);
  Ref step_index = options.method(S::get, S::step_index);
  f.at(755);
  cells.set(kScaleTable, options.method(S::get, S::step_factors));

  constexpr StreamLines stream_lines{.input = 757,
                                     .grid_shape = 758,
                                     .collapse = 759,
                                     .step_layer = 762,
                                     .step_encoding = 763,
                                     .modulation = 764,
                                     .context = 767,
                                     .extra_test = 771,
                                     .extra_layer = 772,
                                     .join = 773,
                                     .extra_length = 774};
  BranchStreams s = prepare_streams(f, stream_lines, self, hidden, step_input, context, extra_input, cells);
  Ref paired_parts = paired_parts_of(f, self, paired_input);
  ensure_branch_states(f, {.test = 786, .store = 787}, self);
  f.at(791);
  Ref batch_share = batch_share_of(s.hidden, branch_keys);
  f.at(792);
  Ref update = make_function(update_736_def, {.scope = scope});

  Ref out;
  if (decide(f, self, branch_keys, step_index, update, cells)) {
    add_stored_residuals(f, {.loop = 814, .test = 815, .add = 816}, self, s.hidden, branch_keys, batch_share);
    out = s.hidden;
  } else {
    out = compute(f, self, scope, s.hidden, s.context, aux_input, s.step_modulation, replacement_mapping, paired_parts,
                  branch_weights, branch_keys, batch_share);
  }
  f.at(838);
  out = self.method(S::output_layer, out, s.step_embedding);
  f.at(841);
  return self.method(S::restore_layout, out, s.grid_shape);
}

constexpr Str locals[] = {
    S::self,
    S::hidden,
    S::step_input,
    S::context,
    S::paired_input,
    S::branch_weights,
    S::extra_input,
    S::aux_input,
    S::options,
    S::extra_keywords,
    S::replacement_root,
    S::replacement_mapping,
    S::change_threshold,
    S::max_skip_steps,
    S::branch_keys,
    S::cache_enabled,
    S::step_index,
    S::scale_table,
    S::grid_shape,
    S::step_embedding,
    S::step_modulation,
    S::extra_length,
    S::extra_context,
    S::shape_list,
    S::paired_parts,
    S::batch_share,
    S::update_cache_state,
    S::branch_position,
    S::branch_key,
    S::skip_compute,
    S::block_index,
    S::block,
    S::block_hidden,
    S::block_adapter,
    S::block_output,
    S::paired_block_index,
    S::paired_position,
    S::paired_weight,
    S::residual,
};
static_assert(sizeof(locals) / sizeof(locals[0]) == 39);

const FunctionDef def = define<step_routine_736>({
    .name = S::step_routine_736,
    .qualname = S::step_routine_736,
    .line = 736,
    .segment = Seg::step_routine_736,
    .sig = {.nargs = 9, .nrequired = 6, .star_kwargs = true, .ignore_unknown = true},
    .locals = locals,
});
}  // namespace

const Routine routine_736{
    .def = def, .options_line = 745, .nones_before = 2, .nones_after = 0, .annotate = nullptr, .nested = nested_736};
}  // namespace keepstep1

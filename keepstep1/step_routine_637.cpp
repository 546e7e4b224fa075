// step_routine_637: one model step of a branch model, to which it is bound
// as a method. Each branch of the batch keeps its own cache state; when one
// of them may reuse its residual (and the step is not the first), every
// branch's stored residual stands in for the blocks. The lines it stands for
// (the nested functions of lines 684 and 718 are in branch_steps.cpp):
//
// 637  def step_routine_637(self, hidden, step_input, context, extra_input=None, aux_input=None, options={},
//                           **extra_keywords):
// 647      replacement_root = options.get(replacement_groups, {})
// 648      change_threshold = options.get(change_threshold)
// 649      max_skip_steps = options.get(max_consecutive_skips)
// 650      branch_keys = options.get(branch_keys)
// 652      cache_enabled = options.get(cache_enabled, True)
// 653      step_index = options.get(step_index)
// 654      scale_table = options.get(step_factors)
// 656      hidden = self.input_layer(hidden.prepare()).convert_to(hidden.element_type)
// 657      grid_shape = hidden.extents[2:]
// 658      hidden = hidden.collapse(2).exchange(1, 2)
// 661      step_embedding = self.step_layer(
// 662          step_encoding(self.encoding_width, step_input).convert_to(element_type=hidden[0].element_type))
// 663      step_modulation = self.modulation_layer(step_embedding).expand_axis(1, (6, self.dimension))
// 666      context = self.context_layer(context)
//          extra_length = None
//          if extra_input is not None:
// 670          if self.extra_layer is not None:
// 671              extra_context = self.extra_layer(extra_input)
// 672              context = tensor_lib.join([extra_context, context], axis=1)
// 673          extra_length = extra_input.extents[-2]
// 675      replacement_mapping = replacement_root.get(block_replacements, {})
// 678      if not hasattr(self, keyed_state):
// 679          self.keyed_state = {0: {skip_step: False, step_scale: 1, accumulated_change: 0, step_counter: 0,
//                                      cached_residual: None},
//                                  1: {...}}                   # the same entries
// 684      def update_cache_state(state, position): ...
// 698      batch_share = int(float(len(hidden)) / float(len(branch_keys)))
// 700      for branch_position, branch_key in enumerate(branch_keys):
// 701          update_cache_state(self.keyed_state[branch_key], step_index * 2 + branch_position)
//          skip_compute = False
// 703      if cache_enabled and step_index != 0:
// 705          for branch_key in branch_keys:
// 706              skip_compute = skip_compute or self.keyed_state[branch_key][skip_step]
// 710      if skip_compute:
// 711          for branch_position, branch_key in enumerate(branch_keys):
// 712              if self.keyed_state[branch_key][cached_residual] is not None:
// 713                  hidden[branch_position * batch_share:(branch_position + 1) * batch_share] += (
//                          self.keyed_state[branch_key][cached_residual].convert_to(hidden.placement))
//          else:
// 715          hidden_before_blocks = hidden.snapshot()
// 716          for block_index, block in enumerate(self.blocks):
// 717              if (block_kind, block_index) in replacement_mapping:
// 718                  def block_adapter(block_inputs): ...
// 722                  block_output = replacement_mapping[(block_kind, block_index)](
//                          {main_key: hidden, context_key: context, modulation_key: step_modulation,
//                           aux_key: aux_input},
//                          {run_block: block_adapter, options: options})
// 723                  hidden = block_output[main_key]
//                  else:
// 725                  hidden = block(hidden, modulation=step_modulation, aux=aux_input, context=context,
//                                     extra_length=extra_length)
// 726          for branch_position, branch_key in enumerate(branch_keys):
// 727              self.keyed_state[branch_key][cached_residual] = (hidden - hidden_before_blocks)[
//                      branch_position * batch_share:(branch_position + 1) * batch_share].convert_to(
//                          support_module.default_dtype())
// 730      hidden = self.output_layer(hidden, step_embedding)
// 733      return self.restore_layout(hidden, grid_shape)
#include "branch_steps.hpp"

namespace keepstep1 {
namespace {
using namespace rt;

// Lines 700-710: each branch's state advanced by one step; whether the
// step is served from the stored residuals.
bool decide(Frame& f, Obj self, Obj branch_keys, Obj step_index, Obj update, const Scope& cells) {
  for_each_branch(f, 700, branch_keys, [&](Obj position, Obj key) {
    f.at(701);
    Ref state = branch_state(self, key);
    update(state, step_index * Obj(int_constant<2>) + position);
  });
  f.at(703);
  if (!truth(cells.get(kCacheEnabled)) || !ne_int(step_index, int_constant<0>, 0)) return false;
  Ref skip = boolean(false);
  for_each(f, 705, branch_keys, [&](Obj key) {
    f.at(706);
    if (!truth(skip)) skip = branch_state(self, key).item(S::skip_step);
  });
  f.at(710);
  return truth(skip);
}

// Lines 715-727: every block runs, directly or through its replacement;
// each branch keeps the rows of what the blocks added.
Ref compute(Frame& f, Obj self, Obj scope, Obj hidden_in, Obj context, Obj aux_input, Obj options, Obj step_modulation,
            Obj replacement_mapping, Obj branch_keys, Obj batch_share) {
  f.at(715);
  Ref hidden = Ref::borrow(hidden_in.get());
  Ref before = hidden.method(S::snapshot);
  const BranchBlocks loop{
      .at = {.replacement = {.test = 717, .adapter = 718, .call = 722, .extras = 722}, .output = 723, .direct = 725},
      .adapter = adapter_637_def,
      .scope = scope,
      .context = context,
      .aux_input = aux_input,
      .step_modulation = step_modulation,
      .replacement_mapping = replacement_mapping,
      .options = &options};
  for_each_block(f, 716, self, S::blocks, scope,
                 [&](Obj block, Obj block_index) { hidden = run_branch_block(f, loop, block, block_index, hidden); });
  store_residuals(f, {.loop = 726, .store = 727}, self, hidden, before, branch_keys, batch_share);
  return hidden;
}

Ref step_routine_637(Frame& f, Obj self, Obj hidden, Obj step_input, Obj context, Obj extra_input, Obj aux_input,
                     Obj options) {
  Ref scope = branch_637_scope.make();
  Scope cells(scope);
  f.at(647);
  Ref replacement_root = options.method(S::get, S::replacement_groups, dict());
  f.at(648);
  cells.set(kChangeThreshold, options.method(S::get, S::change_threshold));
  f.at(649);
  cells.set(kMaxSkipSteps, options.method(S::get, S::max_consecutive_skips));
  f.at(650);
  Ref branch_keys = options.method(S::get, S::branch_keys);
  f.at(652);
  cells.set(kCacheEnabled, options.method(S::get, S::cache_enabled, Py_True));
  f.at(653);
  Ref step_index = options.method(S::get, S::step_index);
  f.at(654);
  cells.set(kScaleTable, options.method(S::get, S::step_factors));

  constexpr StreamLines stream_lines{.input = 656,
                                     .grid_shape = 657,
                                     .collapse = 658,
                                     .step_layer = 661,
                                     .step_encoding = 662,
                                     .modulation = 663,
                                     .context = 666,
                                     .extra_test = 670,
                                     .extra_layer = 671,
                                     .join = 672,
                                     .extra_length = 673};
  BranchStreams s = prepare_streams(f, stream_lines, self, hidden, step_input, context, extra_input, cells);
  f.at(675);
  Ref replacement_mapping = replacement_root.method(S::get, S::block_replacements, dict());
  ensure_branch_states(f, {.test = 678, .store = 679}, self);
  f.at(684);
  Ref update = make_function(update_637_def, {.scope = scope});
  f.at(698);
  Ref batch_share = batch_share_of(s.hidden, branch_keys);

  Ref out;
  if (decide(f, self, branch_keys, step_index, update, cells)) {
    add_stored_residuals(f, {.loop = 711, .test = 712, .add = 713}, self, s.hidden, branch_keys, batch_share);
    out = s.hidden;
  } else {
    out = compute(f, self, scope, s.hidden, s.context, aux_input, options, s.step_modulation, replacement_mapping,
                  branch_keys, batch_share);
  }
  f.at(730);
  out = self.method(S::output_layer, out, s.step_embedding);
  f.at(733);
  return self.method(S::restore_layout, out, s.grid_shape);
}

constexpr Str locals[] = {
    S::self,
    S::hidden,
    S::step_input,
    S::context,
    S::extra_input,
    S::aux_input,
    S::options,
    S::extra_keywords,
    S::replacement_root,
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
    S::replacement_mapping,
    S::update_cache_state,
    S::batch_share,
    S::branch_position,
    S::branch_key,
    S::skip_compute,
    S::hidden_before_blocks,
    S::block_index,
    S::block,
    S::block_adapter,
    S::block_output,
    S::residual,
};
static_assert(sizeof(locals) / sizeof(locals[0]) == 32);

const FunctionDef def = define<step_routine_637>({
    .name = S::step_routine_637,
    .qualname = S::step_routine_637,
    .line = 637,
    .segment = Seg::step_routine_637,
    .sig = {.nargs = 7, .nrequired = 4, .star_kwargs = true, .ignore_unknown = true},
    .locals = locals,
});
}  // namespace

const Routine routine_637{
    .def = def, .options_line = 644, .nones_before = 2, .nones_after = 0, .annotate = nullptr, .nested = nested_637};
}  // namespace keepstep1

// step_routine_637(self, hidden, step_input, context, extra_input=None,
// aux_input=None, options={}, **extra_keywords): one model step of a branch
// model, to which it is bound as a method. Each branch of the batch keeps
// its own cache state; when one of them may reuse its residual (and the
// step is not the first), every branch's stored residual stands in for the
// blocks.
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
Ref compute(Frame& f, Obj self, Obj scope, Obj hidden_in, Obj context, Obj aux_input, Obj options,
            Obj step_modulation, Obj replacement_mapping, Obj branch_keys, Obj batch_share) {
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
  for_each_block(f, 716, self, S::blocks, scope, [&](Obj block, Obj block_index) {
    hidden = run_branch_block(f, loop, block, block_index, hidden);
  });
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
    S::self,          S::hidden,        S::step_input,     S::context,          S::extra_input,     S::aux_input,
    S::options,       S::extra_keywords, S::replacement_root, S::change_threshold, S::max_skip_steps,
    S::branch_keys,   S::cache_enabled, S::step_index,     S::scale_table,      S::grid_shape,   S::step_embedding,
    S::step_modulation, S::extra_length, S::extra_context, S::replacement_mapping, S::update_cache_state,
    S::batch_share,   S::branch_position, S::branch_key,   S::skip_compute,     S::hidden_before_blocks,
    S::block_index,   S::block,         S::block_adapter,  S::block_output,     S::residual,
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

const Routine routine_637{.def = def,
                            .options_line = 644,
                            .nones_before = 2,
                            .nones_after = 0,
                            .annotate = nullptr,
                            .nested = nested_637};
}  // namespace keepstep1

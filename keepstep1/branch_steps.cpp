// The statements that step_routine_637 and step_routine_736 have in common,
// and their nested functions. The lines these stand for (the copies in
// step_routine_736 stand at 792-804 and 820-822):
//
// 684  def update_cache_state(state, position):
// 685      if not cache_enabled:               # step_routine_736: ... or not position != 0
//              return None
// 686      factor = scale_table[position]
// 687      state[step_scale] = state[step_scale] * factor
// 688      state[step_counter] = state[step_counter] + 1
// 689      state[accumulated_change] += array_lib.magnitude(1 - state[step_scale])
// 690      if state[accumulated_change] <= change_threshold and state[step_counter] <= max_skip_steps:
// 691          state[skip_step] = True
//          else:
// 693          state[skip_step] = False
// 694          state[step_scale] = 1.0
// 695          state[step_counter] = 0
// 696          state[accumulated_change] = 0
// 718  def block_adapter(block_inputs):
// 719      result = {}
// 720      result[main_key] = block(block_inputs[main_key], context=block_inputs[context_key],
//                                   modulation=block_inputs[modulation_key], aux=block_inputs[aux_key],
//                                   extra_length=extra_length)
//          return result
#include "branch_steps.hpp"

namespace keepstep1 {
using namespace rt;

namespace {
// How many parts the step modulation is expanded into.
constexpr auto modulation_parts = int_constant<6>;

// The names stand in the order of the BranchVar enumerators, block first. The helpers below reach
// the variables only through those enumerators, so a name added or moved here needs the same
// change in the enum.
constexpr Str branch_vars[] = {S::block,       S::extra_length,   S::cache_enabled,
                               S::scale_table, S::max_skip_steps, S::change_threshold};
}  // namespace

// Both routines use one list of names, so the shared helpers can read either scope with the same
// enumerators.
ScopeType branch_637_scope{branch_vars};
ScopeType branch_736_scope{branch_vars};

// The steps build on each other through s.hidden, which is replaced several times, so their order
// matters. Besides the returned streams, extra_length is left in `cells`, where run_branch_block
// and the adapters pick it up later.
BranchStreams prepare_streams(Frame& f, const StreamLines& at, Obj self, Obj hidden, Obj step_input, Obj context,
                              Obj extra_input, const Scope& cells) {
  BranchStreams s;
  f.at(at.input);
  Ref laid_out = self.method(S::input_layer, hidden.method(S::prepare));
  // The element type comes from the `hidden` passed in, not from what the input layer gave back.
  s.hidden = laid_out.method(S::convert_to, hidden.attr(S::element_type));
  f.at(at.grid_shape);
  // Read before the collapse below replaces s.hidden, while the axes behind the first two are
  // still separate: extents (2, 16, 4, 8, 8) give (4, 8, 8).
  s.grid_shape = s.hidden.attr(S::extents).item(from_two);
  f.at(at.collapse);
  s.hidden = s.hidden.method(S::collapse, int_constant<2>).method(S::exchange, int_constant<1>, int_constant<2>);
  f.at(at.step_layer);
  // The layer is looked up before its argument is made, as Python evaluates a call, so a missing
  // attribute is reported ahead of any failure in the encoding.
  Ref step_layer = self.attr(S::step_layer);
  f.at(at.step_encoding);
  Ref encoded = global(S::step_encoding)(self.attr(S::encoding_width), step_input);
  Ref value_type = s.hidden.item(0).attr(S::element_type);
  Ref converted = method_kw(encoded, S::convert_to, {value_type}, keywords<S::element_type>);
  // The call itself belongs to the line of the layer, so the position goes back there after the
  // argument has been made.
  f.at(at.step_layer);
  s.step_embedding = step_layer(converted);
  f.at(at.modulation);
  Ref modulation = self.method(S::modulation_layer, s.step_embedding);
  s.step_modulation =
      modulation.method(S::expand_axis, int_constant<1>, tuple({modulation_parts, self.attr(S::dimension)}));
  f.at(at.context);
  s.context = self.method(S::context_layer, context);
  // Set first on every call, so that a step without extra input hands the blocks None and not the
  // length of an earlier input.
  cells.set(kExtraLength, Py_None);
  if (!extra_input.is_none()) {
    f.at(at.extra_test);
    // A model without an extra layer keeps its context unchanged, yet extra_length below is still
    // set from the extra input.
    if (!self.attr(S::extra_layer).is_none()) {
      f.at(at.extra_layer);
      Ref extra_context = self.method(S::extra_layer, extra_input);
      f.at(at.join);
      // The extra part goes in front of the context along axis 1, so the order of this list
      // matters.
      s.context = method_kw(global(S::tensor_lib), S::join, {list({extra_context, s.context}), int_constant<1>},
                            keywords<S::axis>);
    }
    f.at(at.extra_length);
    // Taken from the raw extra input, not from the layer's output: extents (1, 257, 1280) give
    // 257.
    cells.set(kExtraLength, extra_input.attr(S::extents).item(-2));
  }
  return s;
}

namespace {
// A branch's cache state as a new run starts it.
Ref new_cache_state() {
  // Each call makes its own dict, so the branches never share a state. The scale starts at 1
  // because it is multiplied by factors, the change at 0 because it is summed, and a residual of
  // None tells add_stored_residuals that nothing is stored yet.
  Ref state = dict();
  state.set_item(S::skip_step, Py_False);
  state.set_item(S::step_scale, int_constant<1>);
  state.set_item(S::accumulated_change, int_constant<0>);
  state.set_item(S::step_counter, int_constant<0>);
  state.set_item(S::cached_residual, Py_None);
  return state;
}

// The rows of a branch: [position * share : (position + 1) * share].
Ref branch_rows(Obj position, Obj share) {
  // With a share of 2, position 0 gives rows 0:2 and position 1 gives rows 2:4.
  Ref start = position * share;
  Ref stop = add_int(position, 1) * share;
  return slice(start, stop, Py_None);
}
}  // namespace

void ensure_branch_states(Frame& f, const BranchStateLines& at, Obj self) {
  f.at(at.test);
  // The states must outlive a single step, so existing ones are left untouched, whatever they
  // hold.
  if (hasattr(self, S::keyed_state)) return;
  f.at(at.store);
  Ref states = dict();
  states.set_item(int_constant<0>, new_cache_state());
  states.set_item(int_constant<1>, new_cache_state());
  self.set_attr(S::keyed_state, states);
}

// The quotient is cut to a whole number: 4 rows over 2 keys give 2, and 5 rows give 2.5, cut to 2.
// The key list must not be empty, since its length is the divisor.
Ref batch_share_of(Obj hidden, Obj branch_keys) {
  Ref rows = number(static_cast<double>(length(hidden)));
  Ref branches = number(static_cast<double>(length(branch_keys)));
  return int_of(rows / branches);
}

// The lookup goes by the branch's key, while branch_rows goes by its position in the list. With
// keys [1, 0], rows 0:share belong to state 1. The result is the stored dict itself, so
// store_residuals can write through it.
Ref branch_state(Obj self, Obj key) { return self.attr(S::keyed_state).item(key); }

void add_stored_residuals(Frame& f, const ResidualAddLines& at, Obj self, Obj hidden, Obj branch_keys,
                          Obj batch_share) {
  for_each_branch(f, at.loop, branch_keys, [&](Obj position, Obj key) {
    f.at(at.test);
    // This leaves only the current branch: its rows stay as they are and the loop goes on with the
    // next key.
    if (branch_state(self, key).item(S::cached_residual).is_none()) return;
    f.at(at.add);
    Ref rows = branch_rows(position, batch_share);
    Ref share = hidden.item(rows);
    Ref residual = branch_state(self, key).item(S::cached_residual);
    // The residual may have been stored elsewhere, so it is brought to where `hidden` lies before
    // the sum.
    share += residual.method(S::convert_to, hidden.attr(S::placement));
    // Written back explicitly, as Python does for an augmented item assignment. The caller's
    // `hidden` is changed in place, and nothing is returned.
    hidden.set_item(rows, share);
  });
}

void store_residuals(Frame& f, const ResidualStoreLines& at, Obj self, Obj after, Obj before, Obj branch_keys,
                     Obj batch_share) {
  for_each_branch(f, at.loop, branch_keys, [&](Obj position, Obj key) {
    f.at(at.store);
    // The full difference is made anew for each branch and then cut to its rows. The rows must be
    // split as in add_stored_residuals, or a residual would later meet rows of another branch or
    // size.
    Ref share = (after - before).item(branch_rows(position, batch_share));
    Ref stored = share.method(S::convert_to, global(S::support_module).method(S::default_dtype));
    // Replaces the residual of the last computed step, so one per branch is kept.
    branch_state(self, key).set_item(S::cached_residual, stored);
  });
}

// An empty output, which is not the same as None, means that no replacement took this block, and
// the block is then called directly. A replacement has to return its value under main_key.
Ref run_branch_block(Frame& f, const BranchBlocks& loop, Obj block, Obj block_index, Obj value) {
  Ref output = replaced_block(f, loop.at.replacement, loop.replacement_mapping, S::block_kind, block_index,
                              loop.adapter, loop.scope,
                              {{S::main_key, value},
                               {S::context_key, loop.context},
                               {S::modulation_key, loop.step_modulation},
                               {S::aux_key, loop.aux_input}},
                              loop.options);
  if (!output.empty()) {
    f.at(loop.at.output);
    return output.item(S::main_key);
  }
  f.at(loop.at.direct);
  Ref extra_length = Scope(loop.scope).get(kExtraLength);
  // Four keywords for five values: `value` goes by position, and the other four pair with the
  // names in order. Reordering one list without the other would swap arguments silently.
  return call_kw(block, {value, loop.step_modulation, loop.aux_input, loop.context, extra_length},
                 keywords<S::modulation, S::aux, S::context, S::extra_length>);
}

// Lets a replacement run the block it stands in for. The inputs come from the dict it passes,
// which it may have altered, while the block and extra_length come from the closure scope.
Ref adapt_branch_block(Frame& f, const BranchAdapterLines& at, Obj block_inputs) {
  Scope cells(f.scope());
  f.at(at.result);
  Ref result = dict();
  f.at(at.call);
  // Read when the adapter runs, not when it is made, so this is the block the scope holds at that
  // moment.
  Ref block = cells.get(kBranchBlock);
  Ref main = block_inputs.item(S::main_key);
  Ref context = block_inputs.item(S::context_key);
  Ref modulation = block_inputs.item(S::modulation_key);
  Ref aux = block_inputs.item(S::aux_key);
  Ref extra_length = cells.get(kExtraLength);
  // The result goes under the same key that run_branch_block reads, so a replacement can hand this
  // dict back as its own output.
  result.set_item(S::main_key, call_kw(block, {main, context, modulation, aux, extra_length},
                                       keywords<S::context, S::modulation, S::aux, S::extra_length>));
  return result;
}

namespace {
// The line-736 member leaves the state of step position 0 as it is.
constexpr StateUpdate update_637{.gate = 685,
                                 .factor = 686,
                                 .scale = 687,
                                 .counter = 688,
                                 .change = 689,
                                 .decision = 690,
                                 .skip = 691,
                                 .compute = 693,
                                 .reset_scale = 694,
                                 .reset_counter = 695,
                                 .reset_change = 696,
                                 .skips_position_zero = false,
                                 .cache_enabled = kCacheEnabled,
                                 .step_factors = kScaleTable,
                                 .change_threshold = kChangeThreshold,
                                 .max_skip_steps = kMaxSkipSteps,
                                 .scalar_change = false};
// Apart from the line numbers, only skips_position_zero differs from update_637. The four k-names
// are places in the closure scope, not values.
constexpr StateUpdate update_736{.gate = 793,
                                 .factor = 794,
                                 .scale = 795,
                                 .counter = 796,
                                 .change = 797,
                                 .decision = 798,
                                 .skip = 799,
                                 .compute = 801,
                                 .reset_scale = 802,
                                 .reset_counter = 803,
                                 .reset_change = 804,
                                 .skips_position_zero = true,
                                 .cache_enabled = kCacheEnabled,
                                 .step_factors = kScaleTable,
                                 .change_threshold = kChangeThreshold,
                                 .max_skip_steps = kMaxSkipSteps,
                                 .scalar_change = false};
// define takes the function as a template argument, so each routine needs a function of its own to
// bind its table of lines.
Ref update_cache_state_637(Frame& f, Obj state, Obj position) {
  return update_cache_state(f, update_637, state, position);
}
Ref update_cache_state_736(Frame& f, Obj state, Obj position) {
  return update_cache_state(f, update_736, state, position);
}
Ref block_adapter_637(Frame& f, Obj block_inputs) {
  return adapt_branch_block(f, {.result = 719, .call = 720}, block_inputs);
}
Ref block_adapter_736(Frame& f, Obj block_inputs) {
  return adapt_branch_block(f, {.result = 821, .call = 822}, block_inputs);
}

}  // namespace

// The two parameters come first, in call order, matching nargs in both definitions.
const Str update_state_locals[3] = {S::state, S::position, S::factor};

const FunctionDef update_637_def = define<update_cache_state_637>({
    .name = S::update_cache_state,
    .qualname = S::update_637_qualname,
    .line = 684,
    .sig = {.nargs = 2, .nrequired = 2},
    .locals = update_state_locals,
});
const FunctionDef update_736_def = define<update_cache_state_736>({
    .name = S::update_cache_state,
    .qualname = S::update_736_qualname,
    .line = 792,
    .sig = {.nargs = 2, .nrequired = 2},
    .locals = update_state_locals,
});
const FunctionDef adapter_637_def = define<block_adapter_637>({
    .name = S::block_adapter,
    .qualname = S::adapter_637_qualname,
    .line = 718,
    .sig = {.nargs = 1, .nrequired = 1},
    .locals = block_adapter_locals,
});
// The line here and those given in block_adapter_736 describe the same source statements and have
// to move together.
const FunctionDef adapter_736_def = define<block_adapter_736>({
    .name = S::block_adapter,
    .qualname = S::adapter_736_qualname,
    .line = 820,
    .sig = {.nargs = 1, .nrequired = 1},
    .locals = block_adapter_locals,
});

// The update comes first and the adapter second in both arrays, whose size is also fixed in the
// header.
const FunctionDef* const nested_637[2] = {&update_637_def, &adapter_637_def};
const FunctionDef* const nested_736[2] = {&update_736_def, &adapter_736_def};

}  // namespace keepstep1

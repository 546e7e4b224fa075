// What the cached forward routines share: the encoded step value and the
// leading part of the vector input, the rank check of their two streams, the cache decision over the state kept on the
// model object, the update of a state kept in a mapping, the per-block additions and the replacement of a block.
#include "keepstep1.hpp"

namespace keepstep1 {
using namespace rt;

Ref encoded_like(Obj value, Obj like) {
  Ref code = global(S::value_encoder)(value, encoding_size);
  return code.method(S::convert_to, like.attr(S::element_type));
}

Ref leading_vector(Obj self, Obj vector_input) {
  Ref width = self.attr(S::settings).attr(S::vector_width);
  return vector_input.item(tuple({full_slice, slice(Py_None, width, Py_None)}));
}

void check_ranks(Frame& f, const RankLines& at, Obj main_states, Obj aux_states) {
  f.at(at.test);
  if (ne_int(main_states.attr(S::dimension_count), int_constant<3>, 3) ||
      ne_int(aux_states.attr(S::dimension_count), int_constant<3>, 3)) {
    f.at(at.raise);
    raise_object(Obj(PyExc_ValueError)(S::input_rank_message));
  }
}

bool reuse_step(Frame& f, const DecisionLines& at, Obj self, const CacheOptions& o) {
  f.at(at.presence);
  if (!hasattr(self, S::accumulated_change)) {
    f.at(at.create_change);
    self.set_attr(S::accumulated_change, int_constant<0>);
    f.at(at.create_scale);
    self.set_attr(S::step_scale, int_constant<1>);
    f.at(at.create_counter);
    self.set_attr(S::step_counter, int_constant<0>);
  }
  f.at(at.gate);
  if (!truth(o.cache_enabled) || !ne_int(o.step_number, int_constant<0>, 0)) return false;
  if (at.closed_at_eleven && !ne_int(o.step_number, int_constant<11>, 11)) return false;
  f.at(at.factor);
  Ref step_factor = o.step_factors.item(o.step_number);
  f.at(at.scale);
  self.set_attr(S::step_scale, self.attr(S::step_scale) * step_factor);
  f.at(at.counter);
  Ref counter = self.attr(S::step_counter);
  counter += int_constant<1>;
  self.set_attr(S::step_counter, counter);
  f.at(at.change);
  Ref change;
  if (at.measure_before_argument) {
    Ref measure = global(S::array_lib).attr(S::magnitude);
    change = measure(int_subtract(1, self.attr(S::step_scale)));
  } else {
    Ref deviation = int_subtract(1, self.attr(S::step_scale));
    change = global(S::array_lib).method(S::magnitude, deviation);
  }
  f.at(at.accumulate);
  Ref accumulated = self.attr(S::accumulated_change);
  accumulated += change;
  self.set_attr(S::accumulated_change, accumulated);
  f.at(at.decision);
  bool reuse = lt(self.attr(S::accumulated_change), o.change_threshold) &&
               le(self.attr(S::step_counter), o.max_consecutive_skips);
  // A step can be reused only once a step has been computed.
  if (reuse) {
    f.at(at.residual);
    if (hasattr(self, S::cached_residual)) return true;
  }
  f.at(at.reset_change);
  self.set_attr(S::accumulated_change, int_constant<0>);
  f.at(at.reset_counter);
  self.set_attr(S::step_counter, int_constant<0>);
  f.at(at.reset_scale);
  self.set_attr(S::step_scale, leading_factor);
  return false;
}

Ref update_cache_state(Frame& f, const StateUpdate& u, Obj state, Obj position) {
  Scope cells(f.scope());
  f.at(u.gate);
  if (!truth(cells.get(u.cache_enabled))) return none();
  if (u.skips_position_zero && !ne_int(position, int_constant<0>, 0)) return none();
  f.at(u.factor);
  Ref factor = cells.get(u.step_factors).item(position);
  f.at(u.scale);
  state.set_item(S::step_scale, state.item(S::step_scale) * factor);
  f.at(u.counter);
  state.set_item(S::step_counter, add_int(state.item(S::step_counter), 1));
  f.at(u.change);
  Ref change = state.item(S::accumulated_change);
  Ref measure = global(S::array_lib).attr(S::magnitude);
  change += measure(int_subtract(1, state.item(S::step_scale)));
  state.set_item(S::accumulated_change, change);
  f.at(u.decision);
  Ref accumulated = state.item(S::accumulated_change);
  bool keep = le(accumulated, cells.get(u.change_threshold));
  if (keep) {
    Ref counter = state.item(S::step_counter);
    keep = le(counter, cells.get(u.max_skip_steps));
  }
  if (keep) {
    f.at(u.skip);
    state.set_item(S::skip_step, Py_True);
    return none();
  }
  f.at(u.compute);
  state.set_item(S::skip_step, Py_False);
  f.at(u.reset_scale);
  state.set_item(S::step_scale, leading_factor);
  f.at(u.reset_counter);
  state.set_item(S::step_counter, int_constant<0>);
  f.at(u.reset_change);
  if (u.scalar_change) {
    state.set_item(S::accumulated_change, global(S::tensor_lib).method(S::scalar_constructor, deviation_start));
  } else {
    state.set_item(S::accumulated_change, int_constant<0>);
  }
  return none();
}

Ref addition_for(Frame& f, const AdditionLines& at, Obj block_additions, Str key, Obj block_index) {
  f.at(at.get);
  Ref additions = block_additions.method(S::get, key);
  f.at(at.test);
  if (!lt(block_index, integer(static_cast<long>(length(additions))))) return none();
  f.at(at.item);
  return additions.item(block_index);
}

void add_to_item(Obj target, Obj index, Obj value) {
  Ref part = target.item(index);
  part += value;
  target.set_item(index, part);
}

Ref replaced_block(Frame& f, const ReplacementLines& at, Obj replacements, Str kind, Obj block_index,
                   const FunctionDef& adapter_def, Obj scope, BlockInputs inputs, const Obj* options) {
  f.at(at.test);
  if (!replacements.contains(tuple({kind, block_index}))) return Ref();
  f.at(at.adapter);
  Ref adapter = make_function(adapter_def, {.scope = scope});
  f.at(at.call);
  Ref replacement = replacements.item(tuple({kind, block_index}));
  Ref block_inputs = dict();
  for (const auto& [key, value] : inputs) block_inputs.set_item(key, value);
  f.at(at.extras);
  Ref extras = dict();
  extras.set_item(S::run_block, adapter);
  if (options != nullptr) extras.set_item(S::options, *options);
  f.at(at.call);
  return replacement(block_inputs, extras);
}

}  // namespace keepstep1

// cached_forward_primary: one step of the model object `self`, to which it
// is bound. The step either runs the paired blocks over both streams and the
// single blocks over the joined stream, storing what they added as the
// residual, or reuses the residual of the last computed step when the change
// of the step factors since then stays below the threshold. The lines it
// stands for (the adapters of lines 255 and 300 are in primary_adapters.cpp):
//
// 184  def cached_forward_primary(self, main_states, main_positions, aux_states, aux_positions, step_value,
//                                 vector_input, extra_value=None, block_additions=None, options={},
//                                 block_options=None, **extra_keywords):
// 198      replacement_groups = options.get(replacement_groups, {})
// 199      change_threshold = options.get(change_threshold)
// 200      max_consecutive_skips = options.get(max_consecutive_skips)
// 201      step_factors = options.get(step_factors)
// 202      cache_enabled = options.get(cache_enabled, False)
// 203      step_number = options.get(step_index)
// 205      if main_states.dimension_count != 3 or aux_states.dimension_count != 3:
// 206          raise ValueError(input_rank_message)
// 209      main_states = self.main_projection(main_states)
// 210      conditioning = self.step_projection(
//              value_encoder(step_value, encoding_size).convert_to(main_states.element_type))
// 211      if self.settings.uses_extra_value:
//              if extra_value is None:
// 213              raise ValueError(missing_extra_value_message)
// 214          conditioning = conditioning + self.extra_projection(
//                  value_encoder(extra_value, encoding_size).convert_to(main_states.element_type))
// 216      conditioning = conditioning + self.vector_projection(vector_input[:, :self.settings.vector_width])
// 217      aux_states = self.aux_projection(aux_states)
//          position_embedding = None
//          if main_positions is not None:
// 220          joined_positions = tensor_lib.join((aux_positions, main_positions), axis=1)
// 221          position_embedding = self.position_embedder(joined_positions)
// 225      replacements = replacement_groups.get(block_replacements, {})
// 229      if not hasattr(self, accumulated_change):
// 230          self.accumulated_change = 0
// 231          self.step_scale = 1
// 232          self.step_counter = 0
// 234      if cache_enabled and step_number != 0 and step_number != 11:
// 235          step_factor = step_factors[step_number]
// 236          self.step_scale = self.step_scale * step_factor
// 237          self.step_counter += 1
// 238          change = array_lib.magnitude(1 - self.step_scale)    # the argument made first
// 239          self.accumulated_change += change
// 240          if (self.accumulated_change < change_threshold and self.step_counter <= max_consecutive_skips
// 242                  and hasattr(self, cached_residual)):         # reused once a step stored one
// 242              residual = self.cached_residual
//              else:
// 244              self.accumulated_change = 0
// 245              self.step_counter = 0
// 246              self.step_scale = 1.0
//          if reused:
// 250          main_states += self.cached_residual.convert_to(main_states.placement)
//          else:
// 252          main_snapshot = main_states.snapshot()
// 253          for block_index, block in enumerate(self.paired_blocks):
// 254              if (paired_block_kind, block_index) in replacements:
// 255                  def block_adapter(inputs): ...
// 264                  replacement_output = replacements[(paired_block_kind, block_index)](
//                          {main_states: main_states, aux_states: aux_states, conditioning: conditioning,
//                           position_embedding: position_embedding, block_options: block_options},
// 269                      {run_block: block_adapter})
// 270                  aux_states = replacement_output[aux_states]
// 271                  main_states = replacement_output[main_states]
//                  else:
// 273                  main_states, aux_states = block(
//                          main_states=main_states, aux_states=aux_states, conditioning=conditioning,
//                          position_embedding=position_embedding, block_options=block_options)
//                  if block_additions is not None:
// 280                  additions = block_additions.get(paired_additions)
// 281                  if block_index < len(additions):
// 282                      addition = additions[block_index]
// 283                      if addition is not None:
// 284                          main_states += addition
// 287              if getattr(self, block_hooks, {}):
// 288                  if block_index % self.paired_hook_interval == 0:
// 290                      for hook_name, hook in self.block_hooks.items():
// 291                          if tensor_lib.mask_test((hook[range_high] >= step_value)
// 292                                                  & (step_value >= hook[range_low])):
// 293                              main_states += self.hook_state[n](hook[hook_payload], main_states)
//                                  # n: how many hooks this step has applied before
// 296          main_states = tensor_lib.join((aux_states, main_states), 1)
// 298          for block_index, block in enumerate(self.single_blocks):
// 299              if (single_block_kind, block_index) in replacements:
// 300                  def block_adapter(inputs): ...
// 308                  replacement_output = replacements[(single_block_kind, block_index)](
//                          {main_states: main_states, conditioning: conditioning,
//                           position_embedding: position_embedding, block_options: block_options},
// 312                      {run_block: block_adapter})
// 313                  main_states = replacement_output[main_states]
//                  else:
// 315                  main_states = block(main_states, conditioning=conditioning,
//                                          position_embedding=position_embedding, block_options=block_options)
//                  if block_additions is not None:
// 318                  additions = block_additions.get(single_additions)
// 319                  if block_index < len(additions):
// 320                      addition = additions[block_index]
// 321                      if addition is not None:
// 322                          main_states[:, aux_states.extents[1]:, ...] += addition
// 325              if getattr(self, block_hooks, {}):
// 326                  main_part, aux_states = (main_states[:, aux_states.extents[1]:, ...],
//                                               main_states[:, :aux_states.extents[1], ...])
// 327                  if block_index % self.single_hook_interval == 0:
// 329                      for hook_name, hook in self.block_hooks.items():
// 330                          if tensor_lib.mask_test((hook[range_high] >= step_value)
// 331                                                  & (step_value >= hook[range_low])):
// 332                              main_part += self.hook_state[n](hook[hook_payload], main_part)
// 334                  main_states = tensor_lib.join((aux_states, main_part), 1)
// 336          main_states = main_states[:, aux_states.extents[1]:, ...]
// 337          self.cached_residual = (main_states - main_snapshot).convert_to(support_module.default_dtype())
// 339      return self.output_projection(main_states, conditioning)
#include "keepstep1.hpp"

namespace keepstep1 {
namespace {
using namespace rt;

// What the stages of one call hand each other.
struct Step {
  Obj self;
  Ref main_states, aux_states, conditioning, position_embedding, replacements;
  Obj step_value, block_additions, block_options;
  Ref scope;
  long hooks_applied = 0;  // applying hook entries so far in this step
};

// Lines 205-221: the projected streams, the conditioning of the step and
// the embedding of the joined positions.
void prepare(Frame& f, Step& s, Obj main_positions, Obj aux_positions, Obj vector_input, Obj extra_value) {
  Obj self = s.self;
  check_ranks(f, {.test = 205, .raise = 206}, s.main_states, s.aux_states);
  f.at(209);
  s.main_states = self.method(S::main_projection, s.main_states);
  f.at(210);
  s.conditioning = self.method(S::step_projection, encoded_like(s.step_value, s.main_states));
  f.at(211);
  if (truth(self.attr(S::settings).attr(S::uses_extra_value))) {
    if (extra_value.is_none()) {
      f.at(213);
      raise_object(Obj(PyExc_ValueError)(S::missing_extra_value_message));
    }
    f.at(214);
    s.conditioning = s.conditioning + self.method(S::extra_projection, encoded_like(extra_value, s.main_states));
  }
  f.at(216);
  s.conditioning = s.conditioning + self.method(S::vector_projection, leading_vector(self, vector_input));
  f.at(217);
  s.aux_states = self.method(S::aux_projection, s.aux_states);
  s.position_embedding = none();
  if (!main_positions.is_none()) {
    f.at(220);
    Ref joined_positions = method_kw(global(S::tensor_lib), S::join,
                                     {tuple({aux_positions, main_positions}), int_constant<1>}, keywords<S::axis>);
    f.at(221);
    s.position_embedding = self.method(S::position_embedder, joined_positions);
  }
}

// Where a hook scan's statements stand: the walk, the range test (with its
// upper bound), the lower bound, and what an applying hook adds.
struct HookLines {
  int walk, test, low, apply;
};

// The hooks whose step range holds the step value add what their hook
// function makes of their payload and the stream.
void scan_hooks(Frame& f, const HookLines& at, Step& s, Ref& stream) {
  f.at(at.walk);
  Ref hooks = s.self.attr(S::block_hooks);
  for_each_item(f, at.walk, hooks, [&](Obj /*hook_name*/, Obj hook) {
    f.at(at.test);
    Ref mask_test = global(S::tensor_lib).attr(S::mask_test);
    Ref below_high = compare(hook.item(S::range_high), s.step_value, Py_GE);
    f.at(at.low);
    Ref above_low = compare(s.step_value, hook.item(S::range_low), Py_GE);
    f.at(at.test);
    if (truth(mask_test(bit_and(below_high, above_low)))) {
      f.at(at.apply);
      Ref hook_function = s.self.attr(S::hook_state).item(integer(s.hooks_applied));
      stream += hook_function(hook.item(S::hook_payload), stream);
      ++s.hooks_applied;
    }
  });
}

// Lines 253-294: the paired blocks over both streams.
void paired_loop(Frame& f, Step& s) {
  for_each_block(f, 253, s.self, S::paired_blocks, s.scope, [&](Obj block, Obj block_index) {
    Ref replacement_output =
        replaced_block(f, {.test = 254, .adapter = 255, .call = 264, .extras = 269}, s.replacements,
                       S::paired_block_kind, block_index, primary_pair_adapter_def, s.scope,
                       {{S::main_states, s.main_states},
                        {S::aux_states, s.aux_states},
                        {S::conditioning, s.conditioning},
                        {S::position_embedding, s.position_embedding},
                        {S::block_options, s.block_options}});
    if (!replacement_output.empty()) {
      f.at(270);
      s.aux_states = replacement_output.item(S::aux_states);
      f.at(271);
      s.main_states = replacement_output.item(S::main_states);
    } else {
      f.at(273);
      Ref streams[2];
      unpack(call_kw(block, {s.main_states, s.aux_states, s.conditioning, s.position_embedding, s.block_options},
                     keywords<S::main_states, S::aux_states, S::conditioning, S::position_embedding, S::block_options>),
             2, streams);
      s.main_states = streams[0];
      s.aux_states = streams[1];
    }
    if (!s.block_additions.is_none()) {
      Ref addition =
          addition_for(f, {.get = 280, .test = 281, .item = 282}, s.block_additions, S::paired_additions, block_index);
      if (!addition.is_none()) {
        f.at(284);
        s.main_states += addition;
      }
    }
    f.at(287);
    if (truth(getattr(s.self, S::block_hooks, dict()))) {
      f.at(288);
      if (eq_int(remainder(block_index, s.self.attr(S::paired_hook_interval)), int_constant<0>, 0)) {
        scan_hooks(f, {.walk = 290, .test = 291, .low = 292, .apply = 293}, s, s.main_states);
      }
    }
  });
}

// The index of the stream's part behind (tail) or before (front) the second
// stream, whose length is read afresh from it.
Ref part_index(Obj aux_states, bool tail) {
  Ref n = aux_states.attr(S::extents).item(1);
  Ref axis = tail ? slice(n, Py_None, Py_None) : slice(Py_None, n, Py_None);
  return tuple({full_slice, axis, Py_Ellipsis});
}

// Lines 296-334: the single blocks over the joined stream.
void single_loop(Frame& f, Step& s) {
  f.at(296);
  s.main_states = global(S::tensor_lib).method(S::join, tuple({s.aux_states, s.main_states}), int_constant<1>);
  for_each_block(f, 298, s.self, S::single_blocks, s.scope, [&](Obj block, Obj block_index) {
    Ref replacement_output =
        replaced_block(f, {.test = 299, .adapter = 300, .call = 308, .extras = 312}, s.replacements,
                       S::single_block_kind, block_index, primary_single_adapter_def, s.scope,
                       {{S::main_states, s.main_states},
                        {S::conditioning, s.conditioning},
                        {S::position_embedding, s.position_embedding},
                        {S::block_options, s.block_options}});
    if (!replacement_output.empty()) {
      f.at(313);
      s.main_states = replacement_output.item(S::main_states);
    } else {
      f.at(315);
      s.main_states = call_kw(block, {s.main_states, s.conditioning, s.position_embedding, s.block_options},
                              keywords<S::conditioning, S::position_embedding, S::block_options>);
    }
    if (!s.block_additions.is_none()) {
      Ref addition =
          addition_for(f, {.get = 318, .test = 319, .item = 320}, s.block_additions, S::single_additions, block_index);
      if (!addition.is_none()) {
        f.at(322);
        add_to_item(s.main_states, part_index(s.aux_states, true), addition);
      }
    }
    f.at(325);
    if (!truth(getattr(s.self, S::block_hooks, dict()))) return;
    f.at(326);
    Ref main_part = s.main_states.item(part_index(s.aux_states, true));
    Ref front = s.main_states.item(part_index(s.aux_states, false));
    s.aux_states = front;
    f.at(327);
    if (eq_int(remainder(block_index, s.self.attr(S::single_hook_interval)), int_constant<0>, 0)) {
      scan_hooks(f, {.walk = 329, .test = 330, .low = 331, .apply = 332}, s, main_part);
    }
    f.at(334);
    s.main_states = global(S::tensor_lib).method(S::join, tuple({s.aux_states, main_part}), int_constant<1>);
  });
}

Ref cached_forward_primary(Frame& f, Obj self, Obj main_states, Obj main_positions, Obj aux_states, Obj aux_positions,
                           Obj step_value, Obj vector_input, Obj extra_value, Obj block_additions, Obj options,
                           Obj block_options) {
  Step s{.self = self, .step_value = step_value, .block_additions = block_additions, .block_options = block_options};
  s.scope = primary_scope.make();
  s.main_states = Ref::borrow(main_states.get());
  s.aux_states = Ref::borrow(aux_states.get());
  f.at(198);
  Ref replacement_groups = options.method(S::get, S::replacement_groups, dict());
  f.at(199);
  Ref change_threshold = options.method(S::get, S::change_threshold);
  f.at(200);
  Ref max_consecutive_skips = options.method(S::get, S::max_consecutive_skips);
  f.at(201);
  Ref step_factors = options.method(S::get, S::step_factors);
  f.at(202);
  Ref cache_enabled = options.method(S::get, S::cache_enabled, Py_False);
  f.at(203);
  Ref step_number = options.method(S::get, S::step_index);

  prepare(f, s, main_positions, aux_positions, vector_input, extra_value);
  f.at(225);
  s.replacements = replacement_groups.method(S::get, S::block_replacements, dict());

  constexpr DecisionLines lines{.presence = 229,
                                .create_change = 230,
                                .create_scale = 231,
                                .create_counter = 232,
                                .gate = 234,
                                .factor = 235,
                                .scale = 236,
                                .counter = 237,
                                .change = 238,
                                .accumulate = 239,
                                .decision = 240,
                                .residual = 242,
                                .reset_change = 244,
                                .reset_counter = 245,
                                .reset_scale = 246,
                                .closed_at_eleven = true};
  if (reuse_step(f, lines, self, {change_threshold, max_consecutive_skips, step_factors, cache_enabled, step_number})) {
    f.at(242);
    Ref residual = self.attr(S::cached_residual);
    f.at(250);
    s.main_states += self.attr(S::cached_residual).method(S::convert_to, s.main_states.attr(S::placement));
  } else {
    f.at(252);
    Ref main_snapshot = s.main_states.method(S::snapshot);
    paired_loop(f, s);
    single_loop(f, s);
    f.at(336);
    s.main_states = s.main_states.item(part_index(s.aux_states, true));
    f.at(337);
    Ref difference = s.main_states - main_snapshot;
    Ref storage_kind = global(S::support_module).method(S::default_dtype);
    self.set_attr(S::cached_residual, difference.method(S::convert_to, storage_kind));
  }
  f.at(339);
  return self.method(S::output_projection, s.main_states, s.conditioning);
}

void annotate(Obj annotations) {
  annotate_tensors(annotations,
                   {S::main_states, S::main_positions, S::aux_states, S::aux_positions, S::step_value, S::vector_input,
                    S::extra_value, S::block_options},
                   true);
}

constexpr Str locals[] = {
    S::self,
    S::main_states,
    S::main_positions,
    S::aux_states,
    S::aux_positions,
    S::step_value,
    S::vector_input,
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
    S::step_number,
    S::conditioning,
    S::joined_positions,
    S::position_embedding,
    S::replacements,
    S::step_factor,
    S::change,
    S::residual,
    S::main_snapshot,
    S::block,
    S::block_index,
    S::paired_adapter,
    S::replacement_output,
    S::additions,
    S::addition,
    S::hook_name,
    S::hook,
    S::single_adapter,
    S::main_part,
};

const FunctionDef def = define<cached_forward_primary>({
    .name = S::cached_forward_primary,
    .qualname = S::cached_forward_primary,
    .line = 184,
    .segment = Seg::cached_forward_primary,
    .sig = {.nargs = 11, .nrequired = 7, .star_kwargs = true, .ignore_unknown = true},
    .locals = locals,
});
}  // namespace

const Routine primary_routine{.def = def,
                              .options_line = 194,
                              .nones_before = 2,
                              .nones_after = 1,
                              .annotate = annotate,
                              .nested = primary_adapters};
}  // namespace keepstep1

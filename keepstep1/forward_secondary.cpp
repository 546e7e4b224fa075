// cached_forward_secondary: one step of a model whose main stream is a
// sequence of grid cells, with an optional prefix stream and an optional
// second step value. Like the primary routine it computes the blocks or
// reuses the stored residual; its output is laid out like the input again.
// The lines it stands for (the adapters of lines 442 and 464 are in
// secondary_adapters.cpp):
//
// 343  def cached_forward_secondary(self, main_states, main_positions, aux_states, aux_positions, aux_mask, step_value,
//                                   vector_input, spare_input_9=None, spare_input_10=None, extra_value=None,
//                                   second_step_value=None, prefix_states=None, spare_input_14=None,
//                                   block_additions=None, options={}, **extra_keywords):
// 362      replacement_groups = options.get(replacement_groups, {})
// 363      change_threshold = options.get(change_threshold)
// 364      max_consecutive_skips = options.get(max_consecutive_skips)
// 365      step_factors = options.get(step_factors)
// 366      cache_enabled = options.get(cache_enabled, False)
// 367      step_number = options.get(step_index)
// 369      main_extents = list(main_states.extents)
// 371      main_states = self.main_projection(main_states)
// 372      conditioning = self.step_projection(
//              value_encoder(step_value, encoding_size, encoder_factor=1.0).convert_to(main_states.element_type))
//          if prefix_states is not None:
// 375          prefix_positions = self.main_positions(prefix_states)
// 376          prefix_states = self.main_projection(prefix_states)
// 377          main_states = tensor_lib.join([prefix_states, main_states], axis=1)
// 378          prefix_positions[..., 0] = -1
// 379          prefix_positions[..., 2] += main_extents[-1] // self.tile_extents[-1]
// 380          main_positions = tensor_lib.join([prefix_positions, main_positions], axis=1)
//          if second_step_value is not None:
// 383          second_step_embedding = self.step_projection(
//                  value_encoder(second_step_value, encoding_size, encoder_factor=1.0))
// 384          vector_embedding = self.vector_projection(vector_input[:, :self.settings.vector_width])
// 385          conditioning = tensor_lib.join([(vector_embedding + second_step_embedding).insert_axis(1),
//                                              (vector_embedding + conditioning).insert_axis(1)], axis=1)
// 386          tile_count = (main_extents[-1] // self.tile_extents[-1]) * (main_extents[-2] // self.tile_extents[-2])
// 387          single_extra = [(0, tile_count, 0), (tile_count, None, 1)]
// 388          paired_extra_second = [(0, None, 1)]
//          else:
// 390          conditioning = conditioning + self.vector_projection(vector_input[:, :self.settings.vector_width])
//              single_extra = paired_extra_second = None
// 394      if self.settings.uses_extra_value and extra_value is not None:
// 396          conditioning = conditioning + self.extra_projection(
//                  value_encoder(extra_value, encoding_size).convert_to(main_states.element_type))
// 398      if aux_mask is not None and not tensor_lib.is_prepared_mask(aux_mask):
// 399          aux_mask = ((aux_mask - 1).convert_to(main_states.element_type)
//                          * tensor_lib.type_info(main_states.element_type).type_bound)
// 401      aux_states = self.aux_projection(aux_states, step_value, aux_mask)
// 403      joined_positions = tensor_lib.join((main_positions, aux_positions), axis=1)
// 404      position_embedding = self.position_embedder(joined_positions)
// 406      prefix_length = main_states.extents[1]
//          block_options = None
//          if aux_mask is not None:
// 408          joined_length = prefix_length + aux_states.extents[1]
// 409          block_options = tensor_lib.new_tensor((1, 1, joined_length), element_type=main_states.element_type,
//                                                    placement=main_states.placement)
// 410          block_options[:, 0, prefix_length:] = aux_mask
// 414      replacements = replacement_groups.get(block_replacements, {})
// 417      if not hasattr(self, accumulated_change):
// 418          self.accumulated_change = 0
// 419          self.step_scale = 1
// 420          self.step_counter = 0
// 422      if cache_enabled and step_number != 0:
// 423          step_factor = step_factors[step_number]
// 424          self.step_scale = self.step_scale * step_factor
// 425          self.step_counter += 1
// 426          change = array_lib.magnitude(1 - self.step_scale)    # magnitude looked up first
// 427          self.accumulated_change += change
// 428          if (self.accumulated_change < change_threshold and self.step_counter <= max_consecutive_skips
// 430                  and hasattr(self, cached_residual)):         # reused once a step stored one
// 430              residual = self.cached_residual
//              else:
// 432              self.accumulated_change = 0
// 433              self.step_counter = 0
// 434              self.step_scale = 1.0
//          if reused:
// 437          main_states += self.cached_residual.convert_to(main_states.placement)
//          else:
// 439          main_snapshot = main_states.snapshot()
// 440          for i, block in enumerate(self.paired_blocks):
// 441              if (paired_block_kind, i) in replacements:
// 442                  def block_adapter(inputs): ...
// 447                  out = replacements[(paired_block_kind, i)](
//                          {main_states: main_states, aux_states: aux_states, conditioning: conditioning,
//                           position_embedding: position_embedding, block_settings: block_options,
//                           paired_extra_first: single_extra, paired_extra_second: paired_extra_second},
//                          {run_block: block_adapter})
// 448                  aux_states = out[aux_states]
// 449                  main_states = out[main_states]
//                  else:
// 451                  main_states, aux_states = block(
//                          main_states=main_states, aux_states=aux_states, conditioning=conditioning,
//                          position_embedding=position_embedding, block_options=block_options,
//                          paired_extra_first=single_extra, paired_extra_second=paired_extra_second)
// 453              if block_additions is not None:
// 454                  paired_add = block_additions.get(paired_additions)
// 455                  if i < len(paired_add):
// 456                      item = paired_add[i]
// 457                      if item is not None:
// 458                          main_states += item
// 460          main_states = tensor_lib.join((main_states, aux_states), 1)
// 462          for i, block in enumerate(self.single_blocks):
// 463              if (single_block_kind, i) in replacements:
// 464                  def block_adapter(inputs): ...
// 469                  out = replacements[(single_block_kind, i)](
//                          {main_states: main_states, conditioning: conditioning,
//                           position_embedding: position_embedding, block_settings: block_options,
//                           single_extra: single_extra},
//                          {run_block: block_adapter})
// 470                  main_states = out[main_states]
//                  else:
// 472                  main_states = block(main_states, conditioning=conditioning,
//                                          position_embedding=position_embedding, block_options=block_options,
//                                          single_extra=single_extra)
//                  if block_additions is not None:
// 475                  single_add = block_additions.get(single_additions)
// 476                  if i < len(single_add):
// 477                      item = single_add[i]
// 478                      if item is not None:
// 479                          main_states[:, :prefix_length] += item
// 481          main_states = main_states[:, :prefix_length]
// 482          self.cached_residual = (main_states - main_snapshot).convert_to(support_module.default_dtype())
// 485      if prefix_states is not None:
//              main_states = main_states[:, prefix_states.extents[1]:]
// 487      main_states = self.output_projection(main_states, conditioning, single_extra=single_extra)
// 489      extents = main_extents[-3:]
// 490      for i in range(len(extents)):
// 491          extents[i] = extents[i] // self.tile_extents[i]
// 492      main_states = main_states.reshape_to([main_states.extents[0]] + extents + [self.output_channels]
//                                               + self.tile_extents)
// 493      main_states = main_states.reorder_axes(0, 4, 1, 5, 2, 6, 3, 7)
// 494      return main_states.reshape_to(main_extents[0], self.output_channels, main_extents[2], main_extents[3],
//                                        main_extents[4])
#include "keepstep1.hpp"

namespace keepstep1 {
namespace {
using namespace rt;

// The factor the value encoder is given: the encoding unscaled.
const Constant unit_encoder_factor{1.0};
// The axis the prefix stream is joined on.
constexpr auto prefix_axis = int_constant<1>;
// The marker and the shifted column of the prefix positions.
const ConstantTuple marker_column{Py_Ellipsis, int_constant<0>};
const ConstantTuple shifted_column{Py_Ellipsis, int_constant<2>};
// The one token range of a paired block's second extra input.
const ConstantTuple whole_range{int_constant<0>, Py_None, int_constant<1>};
// The output's axes: the grid counts each before their tile extent.
const ConstantTuple axis_order{int_constant<0>, int_constant<4>, int_constant<1>, int_constant<5>,
                               int_constant<2>, int_constant<6>, int_constant<3>, int_constant<7>};

// What the stages of one call hand each other.
struct Step {
  Obj self;
  Ref main_states, main_positions, aux_states, aux_mask, prefix_states;
  Ref main_extents, conditioning, position_embedding, block_options;
  Ref single_extra, paired_extra_second, prefix_length, replacements;
  Ref scope;
};

Ref encode(Obj value) {
  return call_kw(global(S::value_encoder), {value, encoding_size, unit_encoder_factor}, keywords<S::encoder_factor>);
}

Ref join_on(Obj items, Obj axis) { return method_kw(global(S::tensor_lib), S::join, {items, axis}, keywords<S::axis>); }

// extents[k] // self.tile_extents[k], the extent read first
Ref grid_count(Obj self, Obj extents, Py_ssize_t k) {
  Ref extent = extents.item(k);
  return floor_divide(extent, self.attr(S::tile_extents).item(k));
}

// Lines 375-380: the prefix stream in front of the main stream, with its
// positions marked and shifted past the main stream's grid.
void join_prefix(Frame& f, Step& s) {
  f.at(375);
  Ref prefix_positions = s.self.method(S::main_positions, s.prefix_states);
  f.at(376);
  s.prefix_states = s.self.method(S::main_projection, s.prefix_states);
  f.at(377);
  s.main_states = join_on(list({s.prefix_states, s.main_states}), prefix_axis);
  f.at(378);
  prefix_positions.set_item(marker_column, leading_extent);
  f.at(379);
  Ref shifted = prefix_positions.item(shifted_column);
  shifted += grid_count(s.self, s.main_extents, -1);
  prefix_positions.set_item(shifted_column, shifted);
  f.at(380);
  s.main_positions = join_on(list({prefix_positions, s.main_positions}), prefix_axis);
}

// Lines 383-388: the conditioning of two step values side by side, and the
// ranges of tokens the blocks give to each.
void second_step(Frame& f, Step& s, Obj second_step_value, Obj vector_input) {
  f.at(383);
  Ref second_step_embedding = s.self.method(S::step_projection, encode(second_step_value));
  f.at(384);
  Ref vector_embedding = s.self.method(S::vector_projection, leading_vector(s.self, vector_input));
  f.at(385);
  Ref join = global(S::tensor_lib).attr(S::join);
  Ref first = (vector_embedding + second_step_embedding).method(S::insert_axis, int_constant<1>);
  Ref second = (vector_embedding + s.conditioning).method(S::insert_axis, int_constant<1>);
  s.conditioning = call_kw(join, {list({first, second}), int_constant<1>}, keywords<S::axis>);
  f.at(386);
  Ref tile_count = grid_count(s.self, s.main_extents, -1);
  tile_count = tile_count * grid_count(s.self, s.main_extents, -2);
  f.at(387);
  s.single_extra =
      list({tuple({int_constant<0>, tile_count, int_constant<0>}), tuple({tile_count, Py_None, int_constant<1>})});
  f.at(388);
  s.paired_extra_second = list({whole_range});
}

// Lines 362-410: the projected streams and positions, the conditioning and
// the block options made from the mask of the second stream.
void prepare(Frame& f, Step& s, Obj aux_positions, Obj step_value, Obj vector_input, Obj extra_value,
             Obj second_step_value) {
  Obj self = s.self;
  f.at(369);
  s.main_extents = list_of(s.main_states.attr(S::extents));
  f.at(371);
  s.main_states = self.method(S::main_projection, s.main_states);
  f.at(372);
  Ref step_code = encode(step_value).method(S::convert_to, s.main_states.attr(S::element_type));
  s.conditioning = self.method(S::step_projection, step_code);
  if (!s.prefix_states.is_none()) join_prefix(f, s);
  if (!second_step_value.is_none()) {
    second_step(f, s, second_step_value, vector_input);
  } else {
    f.at(390);
    s.conditioning = s.conditioning + self.method(S::vector_projection, leading_vector(self, vector_input));
    s.single_extra = none();
    s.paired_extra_second = none();
  }
  f.at(394);
  if (truth(self.attr(S::settings).attr(S::uses_extra_value)) && !extra_value.is_none()) {
    f.at(396);
    s.conditioning = s.conditioning + self.method(S::extra_projection, encoded_like(extra_value, s.main_states));
  }
  f.at(398);
  if (!s.aux_mask.is_none() && !truth(global(S::tensor_lib).method(S::is_prepared_mask, s.aux_mask))) {
    // A plain mask becomes additive: 0 where it holds, a large negative
    // bound of the element type where it does not.
    f.at(399);
    Ref shifted = subtract_int(s.aux_mask, 1).method(S::convert_to, s.main_states.attr(S::element_type));
    Ref type_info = global(S::tensor_lib).attr(S::type_info);
    Ref bound = type_info(s.main_states.attr(S::element_type)).attr(S::type_bound);
    s.aux_mask = shifted * bound;
  }
  f.at(401);
  s.aux_states = self.method(S::aux_projection, s.aux_states, step_value, s.aux_mask);
  f.at(403);
  Ref joined_positions = join_on(tuple({s.main_positions, aux_positions}), int_constant<1>);
  f.at(404);
  s.position_embedding = self.method(S::position_embedder, joined_positions);
  f.at(406);
  s.prefix_length = s.main_states.attr(S::extents).item(1);
  s.block_options = none();
  if (!s.aux_mask.is_none()) {
    f.at(408);
    Ref joined_length = s.prefix_length + s.aux_states.attr(S::extents).item(1);
    f.at(409);
    Ref new_tensor = global(S::tensor_lib).attr(S::new_tensor);
    Ref shape = tuple({int_constant<1>, int_constant<1>, joined_length});
    s.block_options =
        call_kw(new_tensor, {shape, s.main_states.attr(S::element_type), s.main_states.attr(S::placement)},
                keywords<S::element_type, S::placement>);
    f.at(410);
    s.block_options.set_item(tuple({full_slice, int_constant<0>, slice(s.prefix_length, Py_None, Py_None)}),
                             s.aux_mask);
  }
}

// all of axis 0, the first prefix_length positions of axis 1
Ref prefix_index(const Step& s) { return tuple({full_slice, slice(Py_None, s.prefix_length, Py_None)}); }

// Lines 439-482: the paired blocks, the join, the single blocks and the
// residual of the step.
void compute(Frame& f, Step& s, Obj block_additions) {
  f.at(439);
  Ref main_snapshot = s.main_states.method(S::snapshot);
  for_each_block(f, 440, s.self, S::paired_blocks, s.scope, [&](Obj block, Obj i) {
    Ref out = replaced_block(f, {.test = 441, .adapter = 442, .call = 447, .extras = 447}, s.replacements,
                             S::paired_block_kind, i, secondary_pair_adapter_def, s.scope,
                             {{S::main_states, s.main_states},
                              {S::aux_states, s.aux_states},
                              {S::conditioning, s.conditioning},
                              {S::position_embedding, s.position_embedding},
                              {S::block_settings, s.block_options},
                              {S::paired_extra_first, s.single_extra},
                              {S::paired_extra_second, s.paired_extra_second}});
    if (!out.empty()) {
      f.at(448);
      s.aux_states = out.item(S::aux_states);
      f.at(449);
      s.main_states = out.item(S::main_states);
    } else {
      f.at(451);
      Ref streams[2];
      unpack(call_kw(block,
                     {s.main_states, s.aux_states, s.conditioning, s.position_embedding, s.block_options,
                      s.single_extra, s.paired_extra_second},
                     keywords<S::main_states, S::aux_states, S::conditioning, S::position_embedding, S::block_options,
                              S::paired_extra_first, S::paired_extra_second>),
             2, streams);
      s.main_states = streams[0];
      s.aux_states = streams[1];
    }
    if (!block_additions.is_none()) {
      Ref item = addition_for(f, {.get = 454, .test = 455, .item = 456}, block_additions, S::paired_additions, i);
      if (!item.is_none()) {
        f.at(458);
        s.main_states += item;
      }
    }
  });
  f.at(460);
  s.main_states = global(S::tensor_lib).method(S::join, tuple({s.main_states, s.aux_states}), int_constant<1>);
  for_each_block(f, 462, s.self, S::single_blocks, s.scope, [&](Obj block, Obj i) {
    Ref out = replaced_block(f, {.test = 463, .adapter = 464, .call = 469, .extras = 469}, s.replacements,
                             S::single_block_kind, i, secondary_single_adapter_def, s.scope,
                             {{S::main_states, s.main_states},
                              {S::conditioning, s.conditioning},
                              {S::position_embedding, s.position_embedding},
                              {S::block_settings, s.block_options},
                              {S::single_extra, s.single_extra}});
    if (!out.empty()) {
      f.at(470);
      s.main_states = out.item(S::main_states);
    } else {
      f.at(472);
      s.main_states =
          call_kw(block, {s.main_states, s.conditioning, s.position_embedding, s.block_options, s.single_extra},
                  keywords<S::conditioning, S::position_embedding, S::block_options, S::single_extra>);
    }
    if (!block_additions.is_none()) {
      Ref item = addition_for(f, {.get = 475, .test = 476, .item = 477}, block_additions, S::single_additions, i);
      if (!item.is_none()) {
        f.at(479);
        add_to_item(s.main_states, prefix_index(s), item);
      }
    }
  });
  f.at(481);
  s.main_states = s.main_states.item(prefix_index(s));
  f.at(482);
  Ref difference = s.main_states - main_snapshot;
  Ref storage_kind = global(S::support_module).method(S::default_dtype);
  s.self.set_attr(S::cached_residual, difference.method(S::convert_to, storage_kind));
}

// Lines 485-494: the main stream without the prefix, projected, and laid
// out from grid cells back into the shape of the input.
Ref output(Frame& f, Step& s) {
  Obj self = s.self;
  f.at(485);
  if (!s.prefix_states.is_none()) {
    Ref start = s.prefix_states.attr(S::extents).item(1);
    s.main_states = s.main_states.item(tuple({full_slice, slice(start, Py_None, Py_None)}));
  }
  f.at(487);
  s.main_states =
      method_kw(self, S::output_projection, {s.main_states, s.conditioning, s.single_extra}, keywords<S::single_extra>);
  f.at(489);
  Ref extents = s.main_extents.item(slice(int_constant<-3>, Py_None, Py_None));
  f.at(490);
  Py_ssize_t n = length(extents);
  for (Py_ssize_t i = 0; i < n; ++i) {
    f.at(491);
    Ref count = grid_count(self, extents, i);
    extents.set_item(integer(static_cast<long>(i)), count);
  }
  f.at(492);
  Ref sizes = list({s.main_states.attr(S::extents).item(0)}) + extents;
  sizes = sizes + list({self.attr(S::output_channels)});
  sizes = sizes + self.attr(S::tile_extents);
  s.main_states = s.main_states.method(S::reshape_to, sizes);
  f.at(493);
  s.main_states = call_spread(s.main_states.attr(S::reorder_axes), axis_order, Py_None);
  f.at(494);
  const Ref& e = s.main_extents;
  Ref first = e.item(0);
  Ref channels = self.attr(S::output_channels);
  Ref e2 = e.item(2), e3 = e.item(3), e4 = e.item(4);
  return s.main_states.method(S::reshape_to, first, channels, e2, e3, e4);
}

Ref cached_forward_secondary(Frame& f, Obj self, Obj main_states, Obj main_positions, Obj aux_states, Obj aux_positions,
                             Obj aux_mask, Obj step_value, Obj vector_input, Obj /*spare_input_9*/,
                             Obj /*spare_input_10*/, Obj extra_value, Obj second_step_value, Obj prefix_states,
                             Obj /*spare_input_14*/, Obj block_additions, Obj options) {
  Step s{.self = self};
  s.scope = secondary_scope.make();
  s.main_states = Ref::borrow(main_states.get());
  s.main_positions = Ref::borrow(main_positions.get());
  s.aux_states = Ref::borrow(aux_states.get());
  s.aux_mask = Ref::borrow(aux_mask.get());
  s.prefix_states = Ref::borrow(prefix_states.get());
  f.at(362);
  Ref replacement_groups = options.method(S::get, S::replacement_groups, dict());
  f.at(363);
  Ref change_threshold = options.method(S::get, S::change_threshold);
  f.at(364);
  Ref max_consecutive_skips = options.method(S::get, S::max_consecutive_skips);
  f.at(365);
  Ref step_factors = options.method(S::get, S::step_factors);
  f.at(366);
  Ref cache_enabled = options.method(S::get, S::cache_enabled, Py_False);
  f.at(367);
  Ref step_number = options.method(S::get, S::step_index);

  prepare(f, s, aux_positions, step_value, vector_input, extra_value, second_step_value);
  f.at(414);
  s.replacements = replacement_groups.method(S::get, S::block_replacements, dict());

  constexpr DecisionLines lines{.presence = 417,
                                .create_change = 418,
                                .create_scale = 419,
                                .create_counter = 420,
                                .gate = 422,
                                .factor = 423,
                                .scale = 424,
                                .counter = 425,
                                .change = 426,
                                .accumulate = 427,
                                .decision = 428,
                                .residual = 430,
                                .reset_change = 432,
                                .reset_counter = 433,
                                .reset_scale = 434,
                                .measure_before_argument = true};
  if (reuse_step(f, lines, self, {change_threshold, max_consecutive_skips, step_factors, cache_enabled, step_number})) {
    f.at(430);
    Ref residual = self.attr(S::cached_residual);
    f.at(437);
    s.main_states += self.attr(S::cached_residual).method(S::convert_to, s.main_states.attr(S::placement));
  } else {
    compute(f, s, block_additions);
  }
  return output(f, s);
}

void annotate(Obj annotations) {
  annotate_tensors(annotations,
                   {S::main_states, S::main_positions, S::aux_states, S::aux_positions, S::aux_mask, S::step_value,
                    S::vector_input, S::extra_value},
                   true);
}

constexpr Str locals[] = {
    S::self,
    S::main_states,
    S::main_positions,
    S::aux_states,
    S::aux_positions,
    S::aux_mask,
    S::step_value,
    S::vector_input,
    S::spare_input_9,
    S::extra_input,
    S::extra_value,
    S::second_step_value,
    S::prefix_states,
    S::spare_input_14,
    S::block_additions,
    S::options,
    S::extra_keywords,
    S::replacement_groups,
    S::change_threshold,
    S::max_consecutive_skips,
    S::step_factors,
    S::cache_enabled,
    S::step_number,
    S::main_extents,
    S::conditioning,
    S::prefix_positions,
    S::second_step_embedding,
    S::vector_embedding,
    S::tile_count,
    S::single_extra,
    S::paired_extra_second,
    S::joined_positions,
    S::position_embedding,
    S::prefix_length,
    S::joined_length,
    S::block_options,
    S::replacements,
    S::step_factor,
    S::change,
    S::residual,
    S::main_snapshot,
    S::block,
    S::i,
    S::paired_adapter,
    S::out,
    S::paired_add,
    S::item,
    S::single_adapter,
    S::single_add,
    S::extents,
};

const FunctionDef def = define<cached_forward_secondary>({
    .name = S::cached_forward_secondary,
    .qualname = S::cached_forward_secondary,
    .line = 343,
    .segment = Seg::cached_forward_secondary,
    .sig = {.nargs = 16, .nrequired = 8, .star_kwargs = true, .ignore_unknown = true},
    .locals = locals,
});
}  // namespace

const Routine secondary_routine{.def = def,
                                .options_line = 359,
                                .nones_before = 7,
                                .nones_after = 0,
                                .annotate = annotate,
                                .nested = secondary_adapters};
}  // namespace keepstep1

// step_routine_497: one model step of a canvas model, to which it is bound
// as a method. Listed inputs are laid out on a canvas beside the main one
// and joined to its tokens; the blocks transform a main and a context
// stream, or, while the accumulated change stays small, the residual of the
// last computed step stands in for them. The cache state is kept as plain
// attributes of the model object. The lines it stands for:
//
// 497  def step_routine_497(self, hidden, step_value, context, adapter_input=None, extra_value=None, item_list=None,
//                           options={}, block_additions=None, **extra_keywords):
// 509      replacement_root = options.get(replacement_groups, {})
// 510      change_threshold = options.get(change_threshold)
// 511      max_skip_steps = options.get(max_consecutive_skips)
// 513      cache_enabled = options.get(cache_enabled, True)
// 514      step_index = options.get(step_index)
// 515      scale_table = options.get(step_factors)
// 520      prepared_main, prepared_second, prepared_third = self.prepare_inputs(hidden)
// 521      main_length = prepared_main.extents[1]
//          if item_list is not None:
//              tally_a = tally_b = tally_c = 0
// 527          selector_is_default = extra_keywords.get(selector_key, selector_default) == selector_default
// 528          for listed_input in item_list:
// 529              if selector_is_default:
// 530                  tally_c += 1
//                      offset_a = offset_b = 0
//                  else:
//                      tally_c, offset_a, offset_b = 1, 0, 0
// 537                  if listed_input.extents[-2] + tally_a > listed_input.extents[-1] + tally_b:
// 538                      offset_b = tally_b
//                      else:
// 540                      offset_a = tally_a
// 541                  tally_a = max(tally_a, listed_input.extents[-2] + offset_a)
// 542                  tally_b = max(tally_b, listed_input.extents[-1] + offset_b)
// 544              listed_main, listed_second, listed_third = self.prepare_inputs(
//                      listed_input, selector_default=tally_c, offset_a=offset_a, offset_b=offset_b)
// 545              prepared_main = tensor_lib.concatenate([prepared_main, listed_main], axis=1)
// 546              prepared_second = tensor_lib.concatenate([prepared_second, listed_second], axis=1)
// 548      h, w = ((hidden.extents[k] + self.cell_size // 2) // self.cell_size // 2 for k in (-2, -1))
//          grid_span = round(h if h > w else w)
// 549      position_values = tensor_lib.index_factory(grid_span, grid_span + context.extents[1],
//                                                     placement=hidden.placement).reshape_to(1, -1, 1).stretch(
//                                                         hidden.extents[0], 1, 3)
// 550      joined_positions = tensor_lib.concatenate((position_values, prepared_second), axis=1)
// 551      if capability_check(capability_name) is True:
// 553          aux_value = self.position_layer(joined_positions).convert_to(
//                  tensor_lib.position_value_type).finish_positions()
//          else:
// 555          aux_value = self.position_layer(joined_positions).insert_axis(1).widen(2).convert_to(
//                  hidden.element_type)
// 558      main_stream = self.main_layer(prepared_main)
// 559      context = self.context_prepare(context)
// 560      context_stream = self.context_projection(context)
//          if extra_value is not None:
// 563          extra_value = extra_value * 1000
//          if extra_value is None:
// 566          step_modulation = self.modulation_builder(step_value, main_stream)
//          else:
// 568          step_modulation = self.modulation_builder(step_value, extra_value, main_stream)
// 571      replacement_root = options.get(replacement_groups, {})
// 572      block_patches = options.get(block_patches, {})
// 573      replacement_mapping = replacement_root.get(block_replacements, {})
// 575      if not hasattr(self, accumulated_change):
// 576          self.accumulated_change = 0
// 577          self.step_scale = 1
// 578          self.step_counter = 0
// 580      if cache_enabled and step_index != 0:
// 581          step_factor = scale_table[step_index]
// 582          self.step_scale = self.step_scale * step_factor
// 583          self.step_counter += 1
// 584          change = array_lib.magnitude(1 - self.step_scale)    # magnitude looked up first
// 585          self.accumulated_change += change
// 586          if (self.accumulated_change < change_threshold and self.step_counter <= max_skip_steps
// 588                  and hasattr(self, cached_residual)):         # reused once a step stored one
//                  pass
//              else:
// 590              self.accumulated_change = 0
// 591              self.step_counter = 0
// 592              self.step_scale = 1.0
//          if reused:
// 595          main_stream += self.cached_residual.convert_to(main_stream.placement)
//          else:
// 597          hidden_before_blocks = main_stream.snapshot()
// 598          for block_index, block in enumerate(self.stream_blocks):
// 599              if (block_kind, block_index) in replacement_mapping:
// 600                  def block_adapter(block_inputs): ...
// 604                  block_output = replacement_mapping[(block_kind, block_index)](
//                          {main_key: main_stream, context_key: context_stream, modulation_key: step_modulation,
//                           aux_key: aux_value},
//                          {run_block: block_adapter})
// 605                  main_stream = block_output[main_key]
// 606                  context_stream = block_output[context_key]
//                  else:
// 608                  context_stream, main_stream = block(main_arg=main_stream, context_arg=context_stream,
//                                                          adapter_arg=adapter_input, modulation_arg=step_modulation,
//                                                          aux_arg=aux_value)
// 616              if block_kind in block_patches:
// 617                  for patch in block_patches[block_kind]:
// 618                      patched = patch({main_key: main_stream, context_key: context_stream, hidden: hidden,
//                                           block_index: block_index})
// 619                      main_stream = patched[main_key]
// 620                      context_stream = patched[context_key]
//                  if block_additions is not None:
// 623                  additions = block_additions.get(added_inputs)
// 624                  if block_index < len(additions):
// 625                      addition = additions[block_index]
// 626                      if addition is not None:
// 627                          main_stream[:, :addition.extents[1]] += addition
// 628          self.cached_residual = (main_stream - hidden_before_blocks).convert_to(support_module.default_dtype())
// 630      output = self.output_stage(main_stream, step_modulation)
// 631      output = self.finish_output(output)
// 633      output = output[:, :main_length].regroup(prepared_third[0], prepared_third[-2] // 2,
//                                                   prepared_third[-1] // 2, prepared_third[1], 2, 2)
// 634      output = output.reorder_axes(0, 3, 1, 4, 2, 5)
// 635      return output.reshape_to(prepared_third)[:, :, :, :hidden.extents[-2], :hidden.extents[-1]]
// 600  def block_adapter(block_inputs):                # in the loop above
// 601      result = {}
// 602      result[context_key], result[main_key] = block(
//              main_arg=block_inputs[main_key], context_arg=block_inputs[context_key], adapter_arg=adapter_input,
//              modulation_arg=block_inputs[modulation_key], aux_arg=block_inputs[aux_key])
//          return result
#include "keepstep1.hpp"

namespace keepstep1 {
namespace {
using namespace rt;

// The block where the block loop stores it.
enum CanvasVar { kCanvasBlock = kBlock, kAdapterInput };
constexpr Str canvas_vars[] = {S::block, S::adapter_input};
ScopeType canvas_scope{canvas_vars};

// The shape of the column of context positions, and the order of the axes
// that turns the output's patches back into rows and columns.
const ConstantTuple position_shape{int_constant<1>, leading_extent, int_constant<1>};
const ConstantTuple patch_axis_order{int_constant<0>, int_constant<3>, int_constant<1>,
                                     int_constant<4>, int_constant<2>, int_constant<5>};

// block_adapter_497(inputs): the block of the loop's current iteration
// called on the entries of a Block input dict; its two streams keyed.
Ref block_adapter_497(Frame& f, Obj block_inputs) {
  Scope cells(f.scope());
  f.at(601);
  Ref result = dict();
  f.at(602);
  Ref block = cells.get(kCanvasBlock);
  Ref main = block_inputs.item(S::main_key);
  Ref context = block_inputs.item(S::context_key);
  Ref adapter_input = cells.get(kAdapterInput);
  Ref modulation = block_inputs.item(S::modulation_key);
  Ref aux = block_inputs.item(S::aux_key);
  Ref streams[2];
  unpack(call_kw(block, {main, context, adapter_input, modulation, aux},
                 keywords<S::main_arg, S::context_arg, S::adapter_arg, S::modulation_arg, S::aux_arg>),
         2, streams);
  result.set_item(S::context_key, streams[0]);
  result.set_item(S::main_key, streams[1]);
  return result;
}

const FunctionDef adapter_def = define<block_adapter_497>({
    .name = S::block_adapter,
    .qualname = S::adapter_497_qualname,
    .line = 600,
    .sig = {.nargs = 1, .nrequired = 1},
    .locals = block_adapter_locals,
});
const FunctionDef* const nested[] = {&adapter_def};

// What the stages of one call hand each other.
struct Step {
  Ref change_threshold, max_skip_steps, cache_enabled, step_index, scale_table;
  Ref prepared[3];  // main tokens, their positions, the padded shape
  Ref main_length;
  Ref grid_span;
  Ref aux, main_stream, context_stream, step_modulation;
  Ref block_patches, replacement_mapping;
};

// Lines 522-546: each listed input prepared and joined to the main one, at
// its index, or at its place on the growing canvas.
void join_listed_inputs(Frame& f, Obj self, Obj item_list, Obj extra_keywords, Step& s) {
  Ref tally_a = integer(0), tally_b = integer(0), tally_c = integer(0);
  f.at(527);
  Ref selector = extra_keywords.method(S::get, S::selector_key, S::selector_default);
  Ref selector_is_default = compare(selector, S::selector_default, Py_EQ);
  for_each(f, 528, item_list, [&](Obj listed) {
    Ref offset_a = integer(0), offset_b = integer(0);
    f.at(529);
    if (truth(selector_is_default)) {
      f.at(530);
      tally_c += int_constant<1>;
    } else {
      tally_c = integer(1);
      f.at(537);
      Ref below = listed.attr(S::extents).item(-2) + tally_a;
      Ref right = listed.attr(S::extents).item(-1) + tally_b;
      if (gt(below, right)) {
        f.at(538);
        offset_b = tally_b;
      } else {
        f.at(540);
        offset_a = tally_a;
      }
      f.at(541);
      Ref height = listed.attr(S::extents).item(-2) + offset_a;
      if (gt(height, tally_a)) tally_a = height;
      f.at(542);
      Ref width = listed.attr(S::extents).item(-1) + offset_b;
      if (gt(width, tally_b)) tally_b = width;
    }
    f.at(544);
    Ref listed_prepared[3];
    unpack(method_kw(self, S::prepare_inputs, {listed, tally_c, offset_a, offset_b},
                     keywords<S::selector_default, S::offset_a, S::offset_b>),
           3, listed_prepared);
    f.at(545);
    s.prepared[0] = method_kw(global(S::tensor_lib), S::concatenate,
                              {list({s.prepared[0], listed_prepared[0]}), int_constant<1>}, keywords<S::axis>);
    f.at(546);
    s.prepared[1] = method_kw(global(S::tensor_lib), S::concatenate,
                              {list({s.prepared[1], listed_prepared[1]}), int_constant<1>}, keywords<S::axis>);
  });
}

// (extent + cell_size // 2) // cell_size // 2: the cells of one extent.
Ref cells_along(Obj self, Obj extent) {
  Ref half = floor_divide(self.attr(S::cell_size), int_constant<2>);
  Ref rounded = extent + half;
  Ref cells = floor_divide(rounded, self.attr(S::cell_size));
  return floor_divide(cells, int_constant<2>);
}

// Lines 548-573: the grid span, the position values of the context tokens
// joined with the main ones, the two streams and the step modulation.
void canvas_streams(Frame& f, Obj self, Obj hidden, Obj step_value, Obj context, Obj extra_value, Obj options,
                    Step& s) {
  f.at(548);
  Ref h = cells_along(self, hidden.attr(S::extents).item(-2));
  Ref w = cells_along(self, hidden.attr(S::extents).item(-1));
  s.grid_span = builtin(S::grid_span_builtin)(gt(h, w) ? h : w);
  f.at(549);
  // The function is read before its arguments, as the interpreter reads it.
  Ref index_factory = global(S::tensor_lib).attr(S::index_factory);
  Ref stop = s.grid_span + context.attr(S::extents).item(1);
  Ref indices = call_kw(index_factory, {s.grid_span, stop, hidden.attr(S::placement)}, keywords<S::placement>);
  Ref column = call_spread(indices.attr(S::reshape_to), position_shape, Py_None);
  // three position values per context token, for each row
  Ref position_values = column.method(S::stretch, hidden.attr(S::extents).item(0), int_constant<1>, int_constant<3>);
  f.at(550);
  Ref joined = method_kw(global(S::tensor_lib), S::concatenate,
                         {tuple({position_values, s.prepared[1]}), int_constant<1>}, keywords<S::axis>);
  f.at(551);
  // Only the object True itself selects the packed positions.
  if (global(S::capability_check)(S::capability_name).is(Py_True)) {
    f.at(553);
    Ref positions = self.method(S::position_layer, joined);
    Ref value_type = global(S::tensor_lib).attr(S::position_value_type);
    s.aux = positions.method(S::convert_to, value_type).method(S::finish_positions);
  } else {
    f.at(555);
    Ref positions = self.method(S::position_layer, joined)
                        .method(S::insert_axis, int_constant<1>)
                        .method(S::widen, int_constant<2>);
    s.aux = positions.method(S::convert_to, hidden.attr(S::element_type));
  }
  f.at(558);
  s.main_stream = self.method(S::main_layer, s.prepared[0]);
  f.at(559);
  Ref prepared_context = self.method(S::context_prepare, context);
  f.at(560);
  s.context_stream = self.method(S::context_projection, prepared_context);
  Ref factor = Ref::borrow(extra_value.get());
  if (!factor.is_none()) {
    f.at(563);
    factor = factor * int_constant<1000>;
  }
  // Tested again: the product is what decides (a host's * may give None).
  if (factor.is_none()) {
    f.at(566);
    s.step_modulation = self.method(S::modulation_builder, step_value, s.main_stream);
  } else {
    f.at(568);
    s.step_modulation = self.method(S::modulation_builder, step_value, factor, s.main_stream);
  }
  f.at(571);
  Ref replacement_root = options.method(S::get, S::replacement_groups, dict());
  f.at(572);
  s.block_patches = options.method(S::get, S::block_patches, dict());
  f.at(573);
  s.replacement_mapping = replacement_root.method(S::get, S::block_replacements, dict());
}

// Lines 597-628: the blocks (each directly or through its replacement),
// their patches and additions, and the residual they made.
void compute(Frame& f, Obj self, Obj scope, Obj hidden, Obj block_additions, Step& s) {
  Scope cells(scope);
  f.at(597);
  Ref before = s.main_stream.method(S::snapshot);
  for_each_block(f, 598, self, S::stream_blocks, scope, [&](Obj block, Obj block_index) {
    Ref output = replaced_block(f, {.test = 599, .adapter = 600, .call = 604, .extras = 604}, s.replacement_mapping,
                                S::block_kind, block_index, adapter_def, scope,
                                {{S::main_key, s.main_stream},
                                 {S::context_key, s.context_stream},
                                 {S::modulation_key, s.step_modulation},
                                 {S::aux_key, s.aux}});
    if (!output.empty()) {
      f.at(605);
      s.main_stream = output.item(S::main_key);
      f.at(606);
      s.context_stream = output.item(S::context_key);
    } else {
      f.at(608);
      Ref streams[2];
      unpack(call_kw(block, {s.main_stream, s.context_stream, cells.get(kAdapterInput), s.step_modulation, s.aux},
                     keywords<S::main_arg, S::context_arg, S::adapter_arg, S::modulation_arg, S::aux_arg>),
             2, streams);
      s.context_stream = streams[0];
      s.main_stream = streams[1];
    }
    f.at(616);
    if (s.block_patches.contains(S::block_kind)) {
      f.at(617);
      for_each(f, 617, s.block_patches.item(S::block_kind), [&](Obj patch) {
        f.at(618);
        Ref patch_inputs = dict();
        patch_inputs.set_item(S::main_key, s.main_stream);
        patch_inputs.set_item(S::context_key, s.context_stream);
        patch_inputs.set_item(S::hidden, hidden);
        patch_inputs.set_item(S::block_index, block_index);
        Ref patched = patch(patch_inputs);
        f.at(619);
        s.main_stream = patched.item(S::main_key);
        f.at(620);
        s.context_stream = patched.item(S::context_key);
      });
    }
    if (!block_additions.is_none()) {
      Ref addition =
          addition_for(f, {.get = 623, .test = 624, .item = 625}, block_additions, S::added_inputs, block_index);
      f.at(626);
      if (!addition.is_none()) {
        f.at(627);
        Ref rows = tuple({full_slice, slice(Py_None, addition.attr(S::extents).item(1), Py_None)});
        add_to_item(s.main_stream, rows, addition);
      }
    }
  });
  f.at(628);
  Ref residual = s.main_stream - before;
  Ref storage_kind = global(S::support_module).method(S::default_dtype);
  self.set_attr(S::cached_residual, residual.method(S::convert_to, storage_kind));
}

// Lines 630-635: the main tokens back to patches, and the patches back to
// the input's shape.
Ref output_of(Frame& f, Obj self, Obj hidden, const Step& s) {
  f.at(630);
  Ref output = self.method(S::output_stage, s.main_stream, s.step_modulation);
  f.at(631);
  output = self.method(S::finish_output, output);
  f.at(633);
  Ref main_tokens = output.item(tuple({full_slice, slice(Py_None, s.main_length, Py_None)}));
  Obj shape = s.prepared[2];
  Ref rows = shape.item(0);
  Ref height = floor_divide(shape.item(-2), int_constant<2>);
  Ref width = floor_divide(shape.item(-1), int_constant<2>);
  Ref channels = shape.item(1);
  output = main_tokens.method(S::regroup, rows, height, width, channels, int_constant<2>, int_constant<2>);
  f.at(634);
  output = call_spread(output.attr(S::reorder_axes), patch_axis_order, Py_None);
  f.at(635);
  output = output.method(S::reshape_to, shape);
  Ref crop_h = slice(Py_None, hidden.attr(S::extents).item(-2), Py_None);
  Ref crop_w = slice(Py_None, hidden.attr(S::extents).item(-1), Py_None);
  return output.item(tuple({full_slice, full_slice, full_slice, crop_h, crop_w}));
}

Ref step_routine_497(Frame& f, Obj self, Obj hidden, Obj step_value, Obj context, Obj adapter_input, Obj extra_value,
                     Obj item_list, Obj options, Obj block_additions, Obj extra_keywords) {
  Ref scope = canvas_scope.make();
  Scope cells(scope);
  Step s;
  f.at(509);
  options.method(S::get, S::replacement_groups, dict());
  f.at(510);
  s.change_threshold = options.method(S::get, S::change_threshold);
  f.at(511);
  s.max_skip_steps = options.method(S::get, S::max_consecutive_skips);
  f.at(513);
  s.cache_enabled = options.method(S::get, S::cache_enabled, Py_True);
  f.at(514);
  s.step_index = options.method(S::get, S::step_index);
  f.at(515);
  s.scale_table = options.method(S::get, S::step_factors);
  cells.set(kAdapterInput, adapter_input);
  f.at(520);
  unpack(self.method(S::prepare_inputs, hidden), 3, s.prepared);
  f.at(521);
  s.main_length = s.prepared[0].attr(S::extents).item(1);
  if (!item_list.is_none()) join_listed_inputs(f, self, item_list, extra_keywords, s);
  canvas_streams(f, self, hidden, step_value, context, extra_value, options, s);

  CacheOptions cache{s.change_threshold, s.max_skip_steps, s.scale_table, s.cache_enabled, s.step_index};
  constexpr DecisionLines lines{.presence = 575,
                                .create_change = 576,
                                .create_scale = 577,
                                .create_counter = 578,
                                .gate = 580,
                                .factor = 581,
                                .scale = 582,
                                .counter = 583,
                                .change = 584,
                                .accumulate = 585,
                                .decision = 586,
                                .residual = 588,
                                .reset_change = 590,
                                .reset_counter = 591,
                                .reset_scale = 592,
                                .measure_before_argument = true};
  if (reuse_step(f, lines, self, cache)) {
    f.at(595);
    Ref residual = self.attr(S::cached_residual).method(S::convert_to, s.main_stream.attr(S::placement));
    s.main_stream += residual;
  } else {
    compute(f, self, scope, hidden, block_additions, s);
  }
  return output_of(f, self, hidden, s);
}

constexpr Str locals[] = {
    S::self,
    S::hidden,
    S::step_value,
    S::context,
    S::adapter_input,
    S::extra_value,
    S::item_list,
    S::options,
    S::block_additions,
    S::extra_keywords,
    S::replacement_root,
    S::change_threshold,
    S::max_skip_steps,
    S::cache_enabled,
    S::step_index,
    S::scale_table,
    S::prepared_main,
    S::prepared_second,
    S::prepared_third,
    S::main_length,
    S::tally_a,
    S::tally_b,
    S::tally_c,
    S::selector_is_default,
    S::listed_input,
    S::offset_a,
    S::offset_b,
    S::listed_main,
    S::listed_second,
    S::listed_third,
    S::grid_span,
    S::position_values,
    S::joined_positions,
    S::aux_value,
    S::main_stream,
    S::context_stream,
    S::step_modulation,
    S::block_patches,
    S::replacement_mapping,
    S::step_factor,
    S::change,
    S::hidden_before_blocks,
    S::block_index,
    S::block,
    S::block_adapter,
    S::block_output,
    S::patch,
    S::patched,
    S::additions,
    S::addition,
    S::output,
    S::residual,
    S::out,
};
static_assert(sizeof(locals) / sizeof(locals[0]) == 53);

void annotate(Obj annotations) { annotations.set_item(S::extra_value, S::second_annotation_text); }

const FunctionDef def = define<step_routine_497>({
    .name = S::step_routine_497,
    .qualname = S::step_routine_497,
    .line = 497,
    .segment = Seg::step_routine_497,
    .sig = {.nargs = 9, .nrequired = 4, .star_kwargs = true},
    .locals = locals,
});
}  // namespace

const Routine routine_497{
    .def = def, .options_line = 505, .nones_before = 3, .nones_after = 1, .annotate = annotate, .nested = nested};
}  // namespace keepstep1

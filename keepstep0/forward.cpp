// cached_forward_step(self, latent, timestep, pooled=None, guidance=None,
// context=None, concat=None, reserved=None, options={}): one forward pass of
// the model object `self`, to which it is bound as a method. Every step the
// change of the blocks' input is scored per cache block (a range of rows of
// the working tensor); when no cache block needs computing, the residuals
// stored by the last computed step stand in for the blocks. The lines it
// stands for (rows(i) is the slice i * piece_len : (i + 1) * piece_len):
//
// 112  def cached_forward_step(self, latent, timestep, pooled=None, guidance=None, context=None, concat=None,
//                          reserved=None, options={}):
// 123      threshold = options.get("cache_threshold")
// 124      coefficients = options.get("cache_coefficients")
// 125      config = options.get("cache_config")
// 126      block_list = options.get("cache_blocks")
// 127      check_flags = options.get(*("cache_active", True))
// 128      split_arg = options.get("measure_stride")
// 130      rows, channels, height, width = latent.dims
// 132      if concat is not None: latent = steparray.join([latent, concat], join_axis=1)
// 133      h = stepops.tokens.precondition(self.step_source, (latent, timestep))
// 141      batch = h.dims[0]
// 142      kind = h.kind
// 145      time_features = self.time_features(timestep, kind, h.placement)
// 146      time_term = self.time_in(time_features, kind)
// 147      vector_term = self.vector_in(pooled)
// 148      modulation = time_term + vector_term
// 150      h, side_input, grid_info = self.prepare_inputs(h, self.input_config, None)
// 152      if side_input is None:
// 152          grid_h, grid_w = grid_info[0]
// 153          grid = steparray.create(grid_h, grid_w, 3, kind=h.kind)
// 154          grid[..., 1] = grid[..., 1] + steparray.convert(grid_h, kind=h.kind)[:, None]
// 155          grid[..., 2] = grid[..., 2] + steparray.convert(grid_w, kind=h.kind)[None, :]
// 156          image_ids = prepare_mask(grid, 3, scale=batch)
// 157      embedded = self.embed(h)
// 160      context_parts = context.make_range(*(1, 0))
// 161      entries = [context_parts[k] for k in self.entry_indices]
// 163      parts = entries
// 164      if self.entry_limit is not None:
// 165          parts = []
// 165          counter = 0
// 167          for entry in entries:
// 168              limit = self.entry_limit[counter]
// 169              limited = limit(entry)
// 170              part_width = limited.extent[-1]
// 171              fitted = limited.expand(batch, -1, part_width)
// 172              parts.append(fitted)
// 173              counter = counter + 1
// 176      text_tokens = parts[-1].extent[1] + parts[-2].extent[1] + parts[0].extent[1]
// 176      text_ids = steparray.create(batch, text_tokens, 3, kind=image_ids.kind, placement=image_ids.placement)
// 180      ids = steparray.combine((image_ids, text_ids), axis_flag=1)
// 181      positions = self.finish_inputs(ids)
// 184      pieces = (modulation if "measure_vector" in config else embedded).partition(split_arg)
// 185      if not hasattr(self, "cache_state"):
// 186          self.cache_state = <a fresh cache-state table>
// 191      def update_cache_state(state, value): ...
// 205      piece_len = int(len(embedded) / len(block_list))
// 207      for block_index, block_key in enumerate(block_list):
// 208          update_cache_state(self.cache_state[block_key], pieces[rows(block_index)])
// 210      if check_flags:
// 211          any_active = False
// 212          for block_key in block_list:
// 213              any_active = any_active or self.cache_state[block_key]["should_compute"]
//          else:
//              any_active = True
// 216      if not any_active and all(self.cache_state[k]["stored_residual"] is not None for k in block_list):
// 217          for block_index, block_key in enumerate(block_list):
// 218              rows_of_block = rows(block_index)
// 219              h[rows_of_block] += self.cache_state[block_key]["stored_residual"]
//          else:
// 222          block_input = steparray.copy(h)
// 223          counter = 0
// 224          replacements = options.get("block_replacements")
// 236          text_stream = self.context_in(steparray.join(parts, join_axis=1))
// 240          h = steparray.join([h, text_stream], join_axis=1)
// 241          stream_len = h.dims[1]
// 243          steparray.expect_length(text_stream.dims[1] + image_ids.dims[1], stream_len)
// 249          for block in self.blocks:
// 250              interrupts.check_interrupted()
// 251              key = ("block", counter)
// 251              if replacements is not None and key in replacements:
// 253                  update = replacements[key]({"tokens": h, "modulation": modulation, "positions": positions,
//                                              "text_tokens": text_stream.dims[1], "block_index": counter},
//                                             {"original_block": block})
//                  else:
// 255                  update = block(h, modulation, positions)
// 257              h[:, :] += update
// 258              counter = counter + 1
// 262          h = h[:, :stream_len - text_stream.dims[1]]
// 263          residual = h - block_input
// 264          if piece_len == 0: raise ValueError("%d rows cannot be shared by %d cache blocks" % ...)
// 265          for block_index, block_key in enumerate(block_list):
// 266              self.cache_state[block_key]["stored_residual"] = residual[rows(block_index)]
// 268      return self.to_latent(self.final_layer(h, modulation), height, width)
#include "keepstep0.hpp"

namespace keepstep0 {
namespace {
using namespace rt;

// The option read of the reuse check: its key and its default.
const ConstantTuple active_lookup{S::cache_active, Py_True};
// The arguments of the context's make_range: every part from the first.
const ConstantTuple range_arguments{int_constant<1>, int_constant<0>};
// Subscripts: the row and the column channel of the position grid ([..., 1],
// [..., 2]), the ids stood up as a column ([:, None]) or laid as a row
// ([None, :]), and every token of the stream ([:, :]).
const ConstantSlice everything{Py_None, Py_None, Py_None};
const ConstantTuple row_index{Py_Ellipsis, int_constant<1>};
const ConstantTuple column_index{Py_Ellipsis, int_constant<2>};
const ConstantTuple as_column{everything, Py_None};
const ConstantTuple as_row{Py_None, everything};
const ConstantTuple all_tokens{everything, everything};

// What one stage of the step hands to the next.
struct Step {
  Ref config, block_list, check_flags, split_arg;  // from the options
  Ref height, width;                               // of the latent
  Ref latent;                                      // joined with the concat input
  Ref h;                                           // the working tensor
  Ref batch, modulation;                           // lines 141-148
  Ref image_ids, embedded, parts, positions;       // lines 150-181
  Ref piece_len;                                   // rows per cache block
};

// The rows of a cache block: [index * piece_len : (index + 1) * piece_len].
Ref block_rows(Obj block_index, Obj piece_len) {
  Ref start = block_index * piece_len;
  Ref stop = add_int(block_index, 1) * piece_len;
  return slice(start, stop, Py_None);
}

// steparray.<name>, read before the call's arguments are, as the
// interpreter reads the function it calls.
Ref steparray_function(Str name) { return global(S::steparray).attr(name); }

// Lines 123-128: the cache options of this step.
void read_options(Frame& f, Obj options, const Scope& cells, Step& s) {
  f.at(123);
  cells.set(kThreshold, options.method(S::get, S::cache_threshold));
  f.at(124);
  cells.set(kCoefficients, options.method(S::get, S::cache_coefficients));
  f.at(125);
  s.config = options.method(S::get, S::cache_config);
  f.at(126);
  s.block_list = options.method(S::get, S::cache_blocks);
  f.at(127);
  s.check_flags = call_spread(options.attr(S::get), active_lookup, Py_None);
  f.at(128);
  s.split_arg = options.method(S::get, S::measure_stride);
}

// Lines 130-148: the working tensor and the modulation vector of the step.
void prepare(Frame& f, Obj self, Obj latent, Obj timestep, Obj pooled, Obj concat, Step& s) {
  f.at(130);
  Ref dims[4];
  unpack(latent.attr(S::dims), 4, dims);
  s.height = dims[2];
  s.width = dims[3];
  s.latent = Ref::borrow(latent.get());
  f.at(132);
  if (!concat.is_none()) {
    Ref join = steparray_function(S::join);
    s.latent = call_kw(join, {list({s.latent, concat}), int_constant<1>}, keywords<S::join_axis>);
  }
  f.at(133);
  Ref precondition = global(S::stepops).attr(S::tokens).attr(S::precondition);
  s.h = precondition(self.attr(S::step_source), tuple({s.latent, timestep}));
  f.at(141);
  s.batch = s.h.attr(S::dims).item(0);
  f.at(142);
  Ref kind = s.h.attr(S::kind);
  f.at(145);
  Ref features = self.method(S::time_features, timestep, kind, s.h.attr(S::placement));
  f.at(146);
  Ref time_term = self.method(S::time_in, features, kind);
  f.at(147);
  Ref vector_term = self.method(S::vector_in, pooled);
  f.at(148);
  s.modulation = time_term + vector_term;
}

// Lines 150-181: the image tokens, their positions and the text parts.
void step_inputs(Frame& f, Obj self, Obj context, Step& s) {
  f.at(150);
  Ref prepared[3];
  unpack(self.method(S::prepare_inputs, s.h, self.attr(S::input_config), Py_None), 3, prepared);
  s.h = prepared[0];
  Ref image_ids;
  f.at(152);
  if (prepared[1].is_none()) {
    // Without given positions each image token is at (0, row, column).
    Ref grid_size[2];
    unpack(prepared[2].item(0), 2, grid_size);
    f.at(153);
    Ref create = steparray_function(S::create);
    Ref grid = call_kw(create, {grid_size[0], grid_size[1], int_constant<3>, s.h.attr(S::kind)}, keywords<S::kind>);
    // Each channel of the grid is read before what is added to it.
    f.at(154);
    Ref row_channel = grid.item(row_index);
    Ref convert_rows = steparray_function(S::convert);
    Ref rows = call_kw(convert_rows, {grid_size[0], s.h.attr(S::kind)}, keywords<S::kind>);
    grid.set_item(row_index, row_channel + rows.item(as_column));
    f.at(155);
    Ref column_channel = grid.item(column_index);
    Ref convert_columns = steparray_function(S::convert);
    Ref columns = call_kw(convert_columns, {grid_size[1], s.h.attr(S::kind)}, keywords<S::kind>);
    grid.set_item(column_index, column_channel + columns.item(as_row));
    f.at(156);
    image_ids = call_kw(global(S::prepare_mask), {grid, int_constant<3>, s.batch}, keywords<S::scale>);
  }
  f.at(157);
  s.embedded = self.method(S::embed, s.h);
  f.at(160);
  Ref context_parts = call_spread(context.attr(S::make_range), range_arguments, Py_None);
  f.at(161);
  Ref entries = list({});
  for_each(f, 161, self.attr(S::entry_indices), [&](Obj k) { append(entries, context_parts.item(k)); });

  f.at(163);
  s.parts = entries;
  f.at(164);
  if (!self.attr(S::entry_limit).is_none()) {
    // Each part cut by its own limit, then widened to the batch.
    f.at(165);
    s.parts = list({});
    Ref counter = Ref::borrow(int_constant<0>.get());
    for_each(f, 167, entries, [&](Obj entry) {
      f.at(168);
      Ref limit = self.attr(S::entry_limit).item(counter);
      f.at(169);
      Ref limited = limit(entry);
      f.at(170);
      Ref part_width = limited.attr(S::extent).item(-1);
      f.at(171);
      Ref fitted = limited.method(S::expand, s.batch, int_constant<-1>, part_width);
      f.at(172);
      append(s.parts, fitted);
      f.at(173);
      counter = add_int(counter, 1);
    });
  }

  // The text tokens have no positions of their own: zeros after the image's.
  f.at(176);
  Ref text_tokens = s.parts.item(-1).attr(S::extent).item(1);
  text_tokens = text_tokens + s.parts.item(-2).attr(S::extent).item(1);
  text_tokens = text_tokens + s.parts.item(0).attr(S::extent).item(1);
  Obj ids_of_image = assigned(image_ids, S::image_ids);
  Ref create = steparray_function(S::create);
  Ref text_ids = call_kw(
      create, {s.batch, text_tokens, int_constant<3>, ids_of_image.attr(S::kind), ids_of_image.attr(S::placement)},
      keywords<S::kind, S::placement>);
  f.at(180);
  Ref combine = steparray_function(S::combine);
  Ref ids = call_kw(combine, {tuple({ids_of_image, text_ids}), int_constant<1>}, keywords<S::axis_flag>);
  f.at(181);
  s.positions = self.method(S::finish_inputs, ids);
  s.image_ids = image_ids;
}

// Lines 184-213: every cache block's record is updated from its rows of the
// measured tensor; the result says whether the blocks must run.
bool refresh(Frame& f, Obj self, Obj scope, Step& s) {
  f.at(184);
  Obj measured = s.config.contains(S::measure_vector) ? Obj(s.modulation) : Obj(s.embedded);
  Ref pieces = measured.method(S::partition, s.split_arg);
  f.at(185);
  if (!hasattr(self, S::cache_state)) {
    f.at(187);
    Ref table = new_cache_table();
    f.at(186);
    self.set_attr(S::cache_state, table);
  }
  f.at(191);
  Ref update_cache_state = make_function(update_def, {.scope = scope});
  f.at(205);
  Ref rows = number(static_cast<double>(length(s.embedded)));
  Ref quotient = rows / number(static_cast<double>(length(s.block_list)));
  s.piece_len = int_of(quotient);
  for_each_indexed(f, 207, s.block_list, [&](Obj block_index, Obj block_key) {
    f.at(208);
    Ref record = self.attr(S::cache_state).item(block_key);
    update_cache_state(record, pieces.item(block_rows(block_index, s.piece_len)));
  });

  f.at(210);
  if (!truth(s.check_flags)) return true;
  f.at(211);
  Ref any_active = boolean(false);
  for_each(f, 212, s.block_list, [&](Obj block_key) {
    f.at(213);
    if (!truth(any_active)) any_active = self.attr(S::cache_state).item(block_key).item(S::should_compute);
  });
  f.at(216);
  if (truth(any_active)) return true;
  // A step that failed after the records were updated leaves them asking
  // for reuse with no residual stored: such a step computes.
  return for_each(f, 216, s.block_list, [&](Obj block_key) {
    return self.attr(S::cache_state).item(block_key).item(S::stored_residual).is_none() ? Loop::stop : Loop::go_on;
  });
}

// Lines 217-219: no block runs; each cache block's rows get the residual
// its blocks added at the last computed step.
void reuse(Frame& f, Obj self, Step& s) {
  for_each_indexed(f, 217, s.block_list, [&](Obj block_index, Obj block_key) {
    f.at(218);
    Ref rows = block_rows(block_index, s.piece_len);
    f.at(219);
    Ref part = s.h.item(rows);
    Ref residual = self.attr(S::cache_state).item(block_key).item(S::stored_residual);
    part += residual;
    s.h.set_item(rows, part);
  });
}

// Lines 222-266: the blocks run over the image and text tokens (each one
// directly, or through its replacement when the options name one), and
// each cache block's record keeps what they added to its rows.
void compute(Frame& f, Obj self, Obj options, Step& s) {
  f.at(222);
  Ref block_input = global(S::steparray).method(S::copy, s.h);
  f.at(223);
  Ref counter = Ref::borrow(int_constant<0>.get());
  f.at(224);
  Ref replacements = options.method(S::get, S::block_replacements);
  f.at(236);
  Ref join_parts = steparray_function(S::join);
  Ref text_stream = self.method(S::context_in, call_kw(join_parts, {s.parts, int_constant<1>}, keywords<S::join_axis>));
  f.at(240);
  Ref join = steparray_function(S::join);
  s.h = call_kw(join, {list({s.h, text_stream}), int_constant<1>}, keywords<S::join_axis>);
  f.at(241);
  Ref stream_len = s.h.attr(S::dims).item(1);
  f.at(243);
  Ref covered = text_stream.attr(S::dims).item(1);
  covered = covered + assigned(s.image_ids, S::image_ids).attr(S::dims).item(1);
  global(S::steparray).method(S::expect_length, covered, stream_len);

  f.at(249);
  for_each(f, 249, self.attr(S::blocks), [&](Obj block) {
    f.at(250);
    global(S::interrupts).method(S::check_interrupted);
    f.at(251);
    Ref key = tuple({S::block_kind, counter});
    Ref update;
    if (!replacements.is_none() && replacements.contains(key)) {
      f.at(253);
      Ref inputs = dict();
      inputs.set_item(S::tokens, s.h);
      inputs.set_item(S::modulation, s.modulation);
      inputs.set_item(S::positions, s.positions);
      inputs.set_item(S::text_tokens, text_stream.attr(S::dims).item(1));
      inputs.set_item(S::block_index, counter);
      Ref original = dict();
      original.set_item(S::original_block, block);
      update = replacements.item(key)(inputs, original);
    } else {
      f.at(255);
      update = block(s.h, s.modulation, s.positions);
    }
    f.at(257);
    Ref tokens = s.h.item(all_tokens);
    tokens += update;
    s.h.set_item(all_tokens, tokens);
    f.at(258);
    counter = add_int(counter, 1);
  });

  // The image tokens again (they come first), and what the blocks added.
  f.at(262);
  Ref image_len = stream_len - text_stream.attr(S::dims).item(1);
  s.h = s.h.item(tuple({everything, slice(Py_None, image_len, Py_None)}));
  f.at(263);
  Ref residual = s.h - block_input;
  f.at(264);
  if (eq_int(s.piece_len, int_constant<0>, 0)) {
    Py_ssize_t residual_rows = length(residual);
    raise_message(PyExc_ValueError, S::rows_per_block, residual_rows, length(s.block_list));
  }
  for_each_indexed(f, 265, s.block_list, [&](Obj block_index, Obj block_key) {
    f.at(266);
    Ref rows = residual.item(block_rows(block_index, s.piece_len));
    self.attr(S::cache_state).item(block_key).set_item(S::stored_residual, rows);
  });
}

Ref cached_forward_step(Frame& f, Obj self, Obj latent, Obj timestep, Obj pooled, Obj /*guidance*/, Obj context,
                        Obj concat, Obj /*reserved*/, Obj options) {
  Ref scope = forward_scope.make();
  Step s;
  read_options(f, options, Scope(scope), s);
  prepare(f, self, latent, timestep, pooled, concat, s);
  step_inputs(f, self, context, s);
  if (refresh(f, self, scope, s)) {
    compute(f, self, options, s);
  } else {
    reuse(f, self, s);
  }
  f.at(268);
  Ref out = self.method(S::final_layer, s.h, s.modulation);
  return self.method(S::to_latent, out, s.height, s.width);
}

constexpr Str locals[] = {
    S::self,        S::latent,      S::timestep,   S::pooled,        S::guidance,      S::context,
    S::concat,      S::reserved,    S::options,    S::threshold,     S::coefficients,  S::config,
    S::block_list,  S::check_flags, S::split_arg,  S::rows,          S::channels,      S::height,
    S::width,       S::h,           S::batch,      S::kind,          S::time_features, S::time_term,
    S::vector_term, S::modulation,  S::side_input, S::grid_info,     S::grid_h,        S::grid_w,
    S::grid,        S::image_ids,   S::embedded,   S::context_parts, S::entries,       S::parts,
    S::counter,     S::entry,       S::limit,      S::limited,       S::part_width,    S::fitted,
    S::text_tokens, S::text_ids,    S::ids,        S::positions,     S::pieces,        S::update_cache_state,
    S::piece_len,   S::block_index, S::block_key,  S::any_active,    S::block_input,   S::replacements,
    S::text_stream, S::stream_len,  S::block,      S::update,
};
static_assert(sizeof(locals) / sizeof(locals[0]) == 58);
}  // namespace

const FunctionDef forward_def = define<cached_forward_step>({
    .name = S::cached_forward_step,
    .qualname = S::cached_forward_step,
    .line = 112,
    .segment = Seg::cached_forward_step,
    .sig = {.nargs = 9, .nrequired = 3},
    .locals = locals,
});
}  // namespace keepstep0

// attention_forward, the replacement that attention_operator_build makes,
// and its regroup_input. The lines they stand for:
//
// 23  def attention_forward(query, key, value, head_count, mask=None, spare_argument=None, split_inputs=False,
//                           split_output=False, **kwargs):
// 25      if split_inputs:
// 26          batch_size, _, sequence_length, head_width = query.dims
//             layout = "BHSD"
//         else:
// 29          batch_size, sequence_length, head_width = query.dims
// 30          head_width //= head_count
// 31          query, key, value = map(
// 32              regroup_input,  # def regroup_input(x): return x.regroup_to(batch_size, -1, head_count, head_width)
// 33              (query, key, value))
//             layout = "BSHD"
//         if mask is not None:
// 38          if mask.axis_count == 2:
// 39              mask = mask.insert_axis(0)
// 41          if mask.axis_count == 3:
// 42              mask = mask.insert_axis(1)
// 43      attended = attention_kernel_call(query, key, value, kernel_mask=mask, kernel_flag=False,
//                                          kernel_layout=layout)
// 44      if layout == "BHSD":
// 45          if split_output: return attended
// 47          return attended.swap_axes(1, 2).reshape_to(batch_size, -1, head_count * head_width)
// 50      if split_output:
// 51          return attended.swap_axes(1, 2)
// 53      return attended.reshape_to(batch_size, -1, head_count * head_width)
#include "attention.hpp"

namespace attention {
namespace {
using namespace rt;

// query.dims unpacked into `n` values: the first is the batch size, the last
// the head width, the one before that the sequence length.
void read_dims(Obj query, Scope scope, int n, Ref* sequence_length) {
  Ref dims[4];
  unpack(query.attr(S::dims), n, dims);
  scope.set(kBatchSize, dims[0]);
  *sequence_length = dims[n - 2];
  scope.set(kHeadWidth, dims[n - 1]);
}

// attended.reshape_to(batch_size, -1, head_count * head_width): -1 is the
// size whatever is left.
Ref join_heads(Obj attended, Scope scope) {
  Ref width = scope.get(kHeadCount) * scope.get(kHeadWidth);
  return attended.method(S::reshape_to, scope.get(kBatchSize), int_constant<-1>, width);
}

// attended.swap_axes(1, 2): the heads and the sequence change places.
Ref swap_heads(Obj attended) { return attended.method(S::swap_axes, int_constant<1>, int_constant<2>); }

Ref attention_forward(Frame& f, Obj query_in, Obj key_in, Obj value_in, Obj head_count, Obj mask_in,
                      Obj /*spare_argument*/, Obj split_inputs, Obj split_output, Obj /*kwargs: dropped*/) {
  f.at(23);
  Ref scope_object = forward_scope.make();
  Scope scope(scope_object);
  scope.set(kOuter, f.scope());
  scope.set(kHeadCount, head_count);
  Ref query = Ref::borrow(query_in.get()), key = Ref::borrow(key_in.get()), value = Ref::borrow(value_in.get());
  Ref sequence_length;
  Obj layout = S::layout_for_packed_inputs;

  f.at(25);
  if (truth(split_inputs)) {
    f.at(26);
    read_dims(query, scope, 4, &sequence_length);
    layout = S::layout_for_split_inputs;
  } else {
    f.at(29);
    read_dims(query, scope, 3, &sequence_length);
    f.at(30);
    scope.set(kHeadWidth, floor_divide_inplace(scope.get(kHeadWidth), scope.get(kHeadCount)));
    f.at(32);
    Ref regroup = make_function(regroup_def, {.scope = scope_object});
    f.at(33);
    Ref inputs = tuple({query, key, value});
    f.at(31);
    Ref regrouped[3];
    unpack_map(builtin(S::map), regroup, inputs, 3, regrouped);
    query = std::move(regrouped[0]);
    key = std::move(regrouped[1]);
    value = std::move(regrouped[2]);
  }

  // A mask with two axes gets both insertions (axis 0, then axis 1), one with
  // three only the second.
  Ref mask = Ref::borrow(mask_in.get());
  if (!mask.is_none()) {
    f.at(38);
    if (eq_int(mask.attr(S::axis_count), int_constant<2>, 2)) {
      f.at(39);
      mask = mask.method(S::insert_axis, int_constant<0>);
    }
    f.at(41);
    if (eq_int(mask.attr(S::axis_count), int_constant<3>, 3)) {
      f.at(42);
      mask = mask.method(S::insert_axis, int_constant<1>);
    }
  }

  f.at(43);
  Ref kernel_call = Scope(scope.get(kOuter)).get(kKernelCall);
  Ref attended = call_kw(kernel_call, {query, key, value, mask, Py_False, layout},
                         keywords<S::kernel_mask, S::kernel_flag, S::kernel_layout>);

  f.at(44);
  if (strings_equal(layout, S::layout_for_split_inputs)) {
    f.at(45);
    if (truth(split_output)) return attended;
    f.at(47);
    return join_heads(swap_heads(attended), scope);
  }
  f.at(50);
  if (truth(split_output)) {
    f.at(51);
    return swap_heads(attended);
  }
  f.at(53);
  return join_heads(attended, scope);
}

// x.regroup_to(batch_size, -1, head_count, head_width)
Ref regroup_input(Frame& f, Obj x) {
  f.at(32);
  Scope scope(f.scope());
  Ref batch_size = scope.get(kBatchSize);
  Ref heads = scope.get(kHeadCount);
  Ref width = scope.get(kHeadWidth);
  return x.method(S::regroup_to, batch_size, int_constant<-1>, heads, width);
}

constexpr Str forward_locals[] = {S::query,           S::key,          S::value,        S::head_count, S::mask,
                                  S::spare_argument,  S::split_inputs, S::split_output, S::kwargs,     S::batch_size,
                                  S::sequence_length, S::head_width,   S::layout,       S::attended};
constexpr Str regroup_locals[] = {S::x};
}  // namespace

const FunctionDef forward_def = define<attention_forward>({
    .name = S::attention_forward,
    .qualname = S::forward_qualname,
    .line = 23,
    .segment = Seg::attention_forward,
    .sig = {.nargs = 8, .nrequired = 4, .star_kwargs = true, .ignore_unknown = true},
    .locals = forward_locals,
});

const FunctionDef regroup_def = define<regroup_input>({
    .name = S::regroup_input,
    .qualname = S::regroup_qualname,
    .line = 32,
    .segment = Seg::regroup_input,
    .sig = {.nargs = 1, .nrequired = 1},
    .locals = regroup_locals,
});

}  // namespace attention

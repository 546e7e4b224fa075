// The block adapters of cached_forward_secondary: as those of the primary
// routine, with the inputs of this routine's blocks, every one of them
// read by subscription (the block options under block_settings). The lines
// they stand for:
//
// 442  def block_adapter(inputs):                     # a paired block
// 443      result = {}
// 444      result[main_states], result[aux_states] = block(
//              main_states=inputs[main_states], aux_states=inputs[aux_states], conditioning=inputs[conditioning],
//              position_embedding=inputs[position_embedding], block_options=inputs[block_settings],
//              paired_extra_first=inputs[paired_extra_first], paired_extra_second=inputs[paired_extra_second])
//          return result
// 464  def block_adapter(inputs):                     # a single block
// 465      result = {}
// 466      result[main_states] = block(inputs[main_states], conditioning=inputs[conditioning],
//                                      position_embedding=inputs[position_embedding],
//                                      block_options=inputs[block_settings], single_extra=inputs[single_extra])
//          return result
#include "keepstep1.hpp"

namespace keepstep1 {
namespace {
using namespace rt;

Ref block_adapter_pair(Frame& f, Obj inputs) {
  f.at(443);
  Ref result = dict();
  f.at(444);
  Ref block = Scope(f.scope()).get(kBlock);
  Ref main_states = inputs.item(S::main_states);
  Ref aux_states = inputs.item(S::aux_states);
  Ref conditioning = inputs.item(S::conditioning);
  Ref position_embedding = inputs.item(S::position_embedding);
  Ref block_options = inputs.item(S::block_settings);
  Ref paired_extra_first = inputs.item(S::paired_extra_first);
  Ref paired_extra_second = inputs.item(S::paired_extra_second);
  Ref streams[2];
  unpack(call_kw(block,
                 {main_states, aux_states, conditioning, position_embedding, block_options, paired_extra_first,
                  paired_extra_second},
                 keywords<S::main_states, S::aux_states, S::conditioning, S::position_embedding, S::block_options,
                          S::paired_extra_first, S::paired_extra_second>),
         2, streams);
  result.set_item(S::main_states, streams[0]);
  result.set_item(S::aux_states, streams[1]);
  return result;
}

Ref block_adapter_single(Frame& f, Obj inputs) {
  f.at(465);
  Ref result = dict();
  f.at(466);
  Ref block = Scope(f.scope()).get(kBlock);
  Ref main_states = inputs.item(S::main_states);
  Ref conditioning = inputs.item(S::conditioning);
  Ref position_embedding = inputs.item(S::position_embedding);
  Ref block_options = inputs.item(S::block_settings);
  Ref single_extra = inputs.item(S::single_extra);
  result.set_item(S::main_states,
                  call_kw(block, {main_states, conditioning, position_embedding, block_options, single_extra},
                          keywords<S::conditioning, S::position_embedding, S::block_options, S::single_extra>));
  return result;
}
}  // namespace

const FunctionDef secondary_pair_adapter_def = define<block_adapter_pair>({
    .name = S::block_adapter,
    .qualname = S::secondary_adapter_qualname,
    .line = 442,
    .sig = {.nargs = 1, .nrequired = 1},
    .locals = block_adapter_locals,
});

const FunctionDef secondary_single_adapter_def = define<block_adapter_single>({
    .name = S::block_adapter,
    .qualname = S::secondary_adapter_qualname,
    .line = 464,
    .sig = {.nargs = 1, .nrequired = 1},
    .locals = block_adapter_locals,
});
const FunctionDef* const secondary_adapters[2] = {&secondary_pair_adapter_def, &secondary_single_adapter_def};
}  // namespace keepstep1

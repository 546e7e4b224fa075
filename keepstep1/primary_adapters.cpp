// The block adapters of cached_forward_primary (and of step_routine_844,
// whose blocks are called the same way): made for each replaced block and
// handed to its replacement under run_block, so that the replacement can
// still run the block. Each calls the block that the routine's `block`
// holds when the adapter is called. The lines they stand for:
//
// 255  def block_adapter(inputs):                     # a paired block
// 256      result = {}
// 257      result[main_states], result[aux_states] = block(main_states=inputs[main_states],
// 258                                                      aux_states=inputs[aux_states],
// 259                                                      conditioning=inputs[conditioning],
// 260                                                      position_embedding=inputs[position_embedding],
// 261                                                      block_options=inputs.get(block_options))
//          return result
// 300  def block_adapter(inputs):                     # a single block
// 301      result = {}
// 302      result[main_states] = block(inputs[main_states],
// 303                                  conditioning=inputs[conditioning],
// 304                                  position_embedding=inputs[position_embedding],
// 305                                  block_options=inputs.get(block_options))
//          return result
#include "keepstep1.hpp"

namespace keepstep1 {
using namespace rt;

// block_adapter(inputs) for a paired block: both streams, keyed.
Ref paired_block_adapter(Frame& f, const PairedAdapterLines& at, Obj inputs) {
  f.at(at.result);
  Ref result = dict();
  f.at(at.call);
  Ref block = Scope(f.scope()).get(kBlock);
  Ref main_states = inputs.item(S::main_states);
  f.at(at.aux_states);
  Ref aux_states = inputs.item(S::aux_states);
  f.at(at.conditioning);
  Ref conditioning = inputs.item(S::conditioning);
  f.at(at.position_embedding);
  Ref position_embedding = inputs.item(S::position_embedding);
  f.at(at.block_options);
  Ref block_options = inputs.method(S::get, S::block_options);
  f.at(at.call);
  Ref streams[2];
  unpack(call_kw(block, {main_states, aux_states, conditioning, position_embedding, block_options},
                 keywords<S::main_states, S::aux_states, S::conditioning, S::position_embedding, S::block_options>),
         2, streams);
  result.set_item(S::main_states, streams[0]);
  result.set_item(S::aux_states, streams[1]);
  return result;
}

// block_adapter(inputs) for a single block: the main stream, keyed.
Ref single_block_adapter(Frame& f, const SingleAdapterLines& at, Obj inputs) {
  f.at(at.result);
  Ref result = dict();
  f.at(at.call);
  Ref block = Scope(f.scope()).get(kBlock);
  Ref main_states = inputs.item(S::main_states);
  f.at(at.conditioning);
  Ref conditioning = inputs.item(S::conditioning);
  f.at(at.position_embedding);
  Ref position_embedding = inputs.item(S::position_embedding);
  f.at(at.block_options);
  Ref block_options = inputs.method(S::get, S::block_options);
  f.at(at.call);
  result.set_item(S::main_states, call_kw(block, {main_states, conditioning, position_embedding, block_options},
                                          keywords<S::conditioning, S::position_embedding, S::block_options>));
  return result;
}

namespace {
Ref primary_pair_adapter(Frame& f, Obj inputs) {
  return paired_block_adapter(f,
                              {.result = 256,
                               .call = 257,
                               .aux_states = 258,
                               .conditioning = 259,
                               .position_embedding = 260,
                               .block_options = 261},
                              inputs);
}

Ref primary_single_adapter(Frame& f, Obj inputs) {
  return single_block_adapter(
      f, {.result = 301, .call = 302, .conditioning = 303, .position_embedding = 304, .block_options = 305}, inputs);
}
}  // namespace

// One name and one tuple of local names for every block adapter.
const Str block_adapter_locals[] = {S::inputs, S::result};

const FunctionDef primary_pair_adapter_def = define<primary_pair_adapter>({
    .name = S::block_adapter,
    .qualname = S::primary_adapter_qualname,
    .line = 255,
    .sig = {.nargs = 1, .nrequired = 1},
    .locals = block_adapter_locals,
});

const FunctionDef primary_single_adapter_def = define<primary_single_adapter>({
    .name = S::block_adapter,
    .qualname = S::primary_adapter_qualname,
    .line = 300,
    .sig = {.nargs = 1, .nrequired = 1},
    .locals = block_adapter_locals,
});
const FunctionDef* const primary_adapters[2] = {&primary_pair_adapter_def, &primary_single_adapter_def};
}  // namespace keepstep1

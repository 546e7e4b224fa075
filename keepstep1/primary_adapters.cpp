// The block adapters of cached_forward_primary (and of step_routine_844,
// whose blocks are called the same way): made for each replaced block and
// handed to its replacement under run_block, so that the replacement can
// still run the block. Each calls the block that the routine's `block`
// holds when the adapter is called. Their statements stand on the lines
// after their definition line.
#include "keepstep1.hpp"

namespace keepstep1 {
using namespace rt;

// block_adapter(inputs) for a paired block: both streams, keyed.
Ref paired_block_adapter(Frame& f, Obj inputs) {
  int def = f.def->line;
  f.at(def + 1);
  Ref result = dict();
  f.at(def + 2);
  Ref block = Scope(f.scope()).get(kBlock);
  Ref main_states = inputs.item(S::main_states);
  f.at(def + 3);
  Ref aux_states = inputs.item(S::aux_states);
  f.at(def + 4);
  Ref conditioning = inputs.item(S::conditioning);
  f.at(def + 5);
  Ref position_embedding = inputs.item(S::position_embedding);
  f.at(def + 6);
  Ref block_options = inputs.method(S::get, S::block_options);
  f.at(def + 2);
  Ref streams[2];
  unpack(call_kw(block, {main_states, aux_states, conditioning, position_embedding, block_options},
                 keywords<S::main_states, S::aux_states, S::conditioning, S::position_embedding, S::block_options>),
         2, streams);
  result.set_item(S::main_states, streams[0]);
  result.set_item(S::aux_states, streams[1]);
  return result;
}

// block_adapter(inputs) for a single block: the main stream, keyed.
Ref single_block_adapter(Frame& f, Obj inputs) {
  int def = f.def->line;
  f.at(def + 1);
  Ref result = dict();
  f.at(def + 2);
  Ref block = Scope(f.scope()).get(kBlock);
  Ref main_states = inputs.item(S::main_states);
  f.at(def + 3);
  Ref conditioning = inputs.item(S::conditioning);
  f.at(def + 4);
  Ref position_embedding = inputs.item(S::position_embedding);
  f.at(def + 5);
  Ref block_options = inputs.method(S::get, S::block_options);
  f.at(def + 2);
  result.set_item(S::main_states,
                  call_kw(block, {main_states, conditioning, position_embedding, block_options}, keywords<S::conditioning, S::position_embedding, S::block_options>));
  return result;
}

// One name and one tuple of local names for every block adapter.
const Str block_adapter_locals[] = {S::inputs, S::result};

const FunctionDef primary_pair_adapter_def = define<paired_block_adapter>({
    .name = S::block_adapter,
    .qualname = S::primary_adapter_qualname,
    .line = 255,
    .sig = {.nargs = 1, .nrequired = 1},
    .locals = block_adapter_locals,
});

const FunctionDef primary_single_adapter_def = define<single_block_adapter>({
    .name = S::block_adapter,
    .qualname = S::primary_adapter_qualname,
    .line = 300,
    .sig = {.nargs = 1, .nrequired = 1},
    .locals = block_adapter_locals,
});
const FunctionDef* const primary_adapters[2] = {&primary_pair_adapter_def, &primary_single_adapter_def};
}  // namespace keepstep1

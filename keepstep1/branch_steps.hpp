// What the two branch routines (lines 637 and 736) share: the preparation of
// their main stream, the per-branch cache states with their update, the
// step of one block, the block adapter, and the per-branch residual slices.
// Each routine passes the source lines of its own copy of the statements.
#pragma once
#include "keepstep1.hpp"

namespace keepstep1 {

// slice(2, None, None): the extents after the first two.
inline const rt::ConstantSlice from_two{rt::int_constant<2>, Py_None, Py_None};

// The variables of both routines' closure scopes (the block where the block
// loop stores it).
enum BranchVar { kBranchBlock = kBlock, kExtraLength, kCacheEnabled, kScaleTable, kMaxSkipSteps, kChangeThreshold };
extern rt::ScopeType branch_637_scope, branch_736_scope;

// The main stream and the per-step values of a branch routine.
struct BranchStreams {
  rt::Ref hidden, grid_shape, step_embedding, step_modulation, context;
};

// Where the statements of the preparation stand: the input layer, the grid
// shape, the collapse, the step layer and the step encoding it is given,
// the modulation, the context layer, the test of the extra layer, its call,
// the join and the extra length.
struct StreamLines {
  int input, grid_shape, collapse, step_layer, step_encoding, modulation, context;
  int extra_test, extra_layer, join, extra_length;
};
// The hidden value through the input layer, the step embedding and
// modulation, the context joined with the extra input; sets the closure
// variable extra_length.
BranchStreams prepare_streams(rt::Frame& f, const StreamLines& at, rt::Obj self, rt::Obj hidden, rt::Obj step_input,
                              rt::Obj context, rt::Obj extra_input, const rt::Scope& cells);

// Where the presence test and the store of the branch states stand.
struct BranchStateLines {
  int test, store;
};
// A cache state per branch key 0 and 1, unless `self` has them already.
void ensure_branch_states(rt::Frame& f, const BranchStateLines& at, rt::Obj self);

// int(len(hidden) / len(branch_keys)), as floats.
rt::Ref batch_share_of(rt::Obj hidden, rt::Obj branch_keys);

// for position, key in enumerate(branch_keys): body(position, key), the
// iteration and the counter reported at `line`.
template <class Body>
void for_each_branch(rt::Frame& f, int line, rt::Obj branch_keys, Body&& body) {
  rt::for_each_indexed(f, line, branch_keys, [&](rt::Obj position, rt::Obj key) { body(position, key); });
}

// The cache state of `key` in self.branch_cache_states.
rt::Ref branch_state(rt::Obj self, rt::Obj key);

// Where the loop over the branches, the test of a stored residual and its
// addition stand.
struct ResidualAddLines {
  int loop, test, add;
};
// Each branch's stored residual added into its rows of `hidden`.
void add_stored_residuals(rt::Frame& f, const ResidualAddLines& at, rt::Obj self, rt::Obj hidden, rt::Obj branch_keys,
                          rt::Obj batch_share);

// Where the loop over the branches and the store of a residual stand.
struct ResidualStoreLines {
  int loop, store;
};
// Each branch's rows of after - before, moved to the storage location, as
// its stored residual.
void store_residuals(rt::Frame& f, const ResidualStoreLines& at, rt::Obj self, rt::Obj after, rt::Obj before,
                     rt::Obj branch_keys, rt::Obj batch_share);

// Where the statements of one block stand: the replacement's (the
// membership test, the adapter, the item read and call, and its extras),
// the read of its output, and the direct call.
struct BranchBlockLines {
  ReplacementLines replacement;
  int output, direct;
};
// A routine's block loop: where its statements stand, the adapter it makes
// for a replaced block, and what every block is given besides the running
// value.
struct BranchBlocks {
  BranchBlockLines at;
  const rt::FunctionDef& adapter;
  rt::Obj scope, context, aux_input, step_modulation, replacement_mapping;
  const rt::Obj* options;  // in the replacement's extras (line 637 only)
};

// The block at `block_index` run on `value` through its replacement, or
// directly; the value it gives back.
rt::Ref run_branch_block(rt::Frame& f, const BranchBlocks& loop, rt::Obj block, rt::Obj block_index, rt::Obj value);

// Where an adapter's statements stand: the result dict, and the block call
// with the reads of its inputs.
struct BranchAdapterLines {
  int result, call;
};
// The body of the nested adapters, run by their definitions below.
rt::Ref adapt_branch_block(rt::Frame& f, const BranchAdapterLines& at, rt::Obj block_inputs);

extern const rt::FunctionDef update_637_def, adapter_637_def, update_736_def, adapter_736_def;
// What each routine makes, for the module body's code records.
extern const rt::FunctionDef* const nested_637[2];
extern const rt::FunctionDef* const nested_736[2];

}  // namespace keepstep1

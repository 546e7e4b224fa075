// What the two branch routines (lines 637 and 736) share: the preparation of
// their main stream, the per-branch cache states with their update, the
// step of one block, the block adapter, and the per-branch residual slices. Each routine passes
// the source lines of its own copy of a statement.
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

// Lines `line` to `line + 17` (656-673, 757-774): the hidden value through
// the input layer, the step embedding and modulation, the context joined
// with the extra input; sets the closure variable extra_length.
BranchStreams prepare_streams(rt::Frame& f, int line, rt::Obj self, rt::Obj hidden, rt::Obj step_input,
                              rt::Obj context, rt::Obj extra_input, const rt::Scope& cells);

// Lines `line` and `line + 1` (678-681, 786-789): a cache state per branch
// key 0 and 1, unless `self` has them already.
void ensure_branch_states(rt::Frame& f, int line, rt::Obj self);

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

// Lines `line` to `line + 2` (711-713, 814-816): each branch's stored
// residual added into its rows of `hidden`.
void add_stored_residuals(rt::Frame& f, int line, rt::Obj self, rt::Obj hidden, rt::Obj branch_keys,
                          rt::Obj batch_share);

// Lines `line` and `line + 1` (726-727, 835-836): each branch's rows of
// after - before, moved to the storage location, as its stored residual.
void store_residuals(rt::Frame& f, int line, rt::Obj self, rt::Obj after, rt::Obj before, rt::Obj branch_keys,
                     rt::Obj batch_share);

// A routine's block loop (716, 818): where it stands, the adapter it makes
// for a replaced block, and what every block is given besides the running
// value.
struct BranchBlocks {
  int line;
  const rt::FunctionDef& adapter;
  rt::Obj scope, context, aux_input, step_modulation, replacement_mapping;
  const rt::Obj* options;  // in the replacement's extras (line 637 only)
};

// Lines `line + 1` to `line + 9` of the loop (717-725, 819-827): the block
// at `block_index` run on `value` through its replacement, or directly; the
// value it gives back.
rt::Ref run_branch_block(rt::Frame& f, const BranchBlocks& loop, rt::Obj block, rt::Obj block_index, rt::Obj value);

// The body of the nested adapters, run by their definitions below from
// the definition line of their own copy (718, 820).
rt::Ref adapt_branch_block(rt::Frame& f, int def_line, rt::Obj block_inputs);

extern const rt::FunctionDef update_637_def, adapter_637_def, update_736_def, adapter_736_def;
// What each routine makes, for the module body's code records.
extern const rt::FunctionDef* const nested_637[2];
extern const rt::FunctionDef* const nested_736[2];

}  // namespace keepstep1

// The multi-variant step cache: the set-up class, its per-step function and
// the cached forward routines, one per family of model kinds.
#pragma once
#include <span>
#include <utility>
#include <vector>

#include "keepstep1_strings.h"
#include "runtime/runtime.hpp"

namespace keepstep1 {

// The constants that several of the module's files use (each of the others
// lives in the one file that uses it).
// 1.0: every factor row starts with it, and a computed step resets
// step_scale to it.
inline const rt::Constant leading_factor{1.0};
// 0.0: where a per-variant change starts from.
inline const rt::Constant deviation_start{0.0};
// slice(None, None, None): all of an axis.
inline const rt::ConstantSlice full_slice{Py_None, Py_None, Py_None};
// The width the value encoder encodes a step value at.
inline constexpr auto encoding_size = rt::int_constant<8>;
// -1: a reshape's free extent; also the marker of prefix positions.
inline constexpr auto leading_extent = rt::int_constant<-1>;

// A top-level routine as the module body defines it: its definition, where
// its options default is made, the None defaults around that dict, its
// annotations (null when it has none) and the functions it makes when it
// runs (their code records are made with the module body's).
//
// Adding a routine: its own source unit defines one `const Routine`, which
// is declared here and listed in `routines` of module.cpp.
struct Routine {
  const rt::FunctionDef& def;
  int options_line;
  int nones_before;
  int nones_after;
  void (*annotate)(rt::Obj annotations);
  std::span<const rt::FunctionDef* const> nested;
};

// The routines of the module, each in its own source unit.
extern const Routine primary_routine, secondary_routine, routine_497, routine_637, routine_736, routine_844,
    routine_981;

// The set-up method and the function it installs.
extern const rt::FunctionDef setup_def, step_function_def;
// The block adapters the forward routines make for replaced blocks.
extern const rt::FunctionDef primary_pair_adapter_def, primary_single_adapter_def;
extern const rt::FunctionDef secondary_pair_adapter_def, secondary_single_adapter_def;
extern const rt::FunctionDef* const primary_adapters[2];
extern const rt::FunctionDef* const secondary_adapters[2];
// Their one tuple of local names (the parameter and the result dict).
extern const rt::Str block_adapter_locals[2];
// The one tuple of local names of the nested cache-state updates (the
// state, the step position and the factor read for it).
extern const rt::Str update_state_locals[3];
// The bodies of the primary's adapters, which step_routine_844 makes too
// (its blocks are called the same way), with the lines of each copy: the
// result dict, the block call (with the read of the block and of the main
// stream), and the reads of the other inputs.
struct PairedAdapterLines {
  int result, call, aux_states, conditioning, position_embedding, block_options;
};
struct SingleAdapterLines {
  int result, call, conditioning, position_embedding, block_options;
};
rt::Ref paired_block_adapter(rt::Frame& f, const PairedAdapterLines& at, rt::Obj inputs);
rt::Ref single_block_adapter(rt::Frame& f, const SingleAdapterLines& at, rt::Obj inputs);

// Variables of closure scopes, one scope type per routine that makes
// functions.
enum SetupVar { kOverride, kComponent, kModelKind };
enum SetupFlag { kUsesKeyedState };
enum ForwardVar { kBlock };
extern rt::ScopeType setup_scope, primary_scope, secondary_scope;

// What the primary and the secondary routine read alike:
// value_encoder(value, encoding_size).convert_to(like.element_type), and
// vector_input[:, :self.settings.vector_width].
rt::Ref encoded_like(rt::Obj value, rt::Obj like);
rt::Ref leading_vector(rt::Obj self, rt::Obj vector_input);

// Where the check of the two streams' rank stands: the test and the raise.
struct RankLines {
  int test, raise;
};
// Both streams are (rows, tokens, features): otherwise ValueError with the
// module's message.
void check_ranks(rt::Frame& f, const RankLines& at, rt::Obj main_states, rt::Obj aux_states);

// The option values of the cache decision, as a routine read them.
struct CacheOptions {
  rt::Obj change_threshold, max_consecutive_skips, step_factors, cache_enabled, step_number;
};
// Where a routine's statements of the decision stand.
struct DecisionLines {
  int presence;                                     // hasattr(self, accumulated_change)
  int create_change, create_scale, create_counter;  // the three creating stores
  int gate;                                         // cache_enabled and step_number != 0
  int factor, scale, counter, change, accumulate;   // the five updates
  int decision;                                     // the two comparisons
  int residual;                                     // the reuse path's read of cached_residual
  int reset_change, reset_counter, reset_scale;     // the three resets
  bool closed_at_eleven = false;                    // the gate is closed at step 11 as well as at 0
  // The change: magnitude of array_lib looked up before step_scale is read
  // for its argument, or after.
  bool measure_before_argument = false;
};
// Whether this step reuses the stored residual: the state is made on the
// first call, each decision multiplies in the step's factor, and a step that
// is computed starts the state afresh. Reuse needs a residual stored before.
bool reuse_step(rt::Frame& f, const DecisionLines& at, rt::Obj self, const CacheOptions& options);
// The nested update_cache_state of the routines of lines 637, 736 and 981:
// the cache decision of one branch or variant, whose state is a mapping.
// Each step's factor multiplies into step_scale, the deviation of that from
// 1 adds to accumulated_change; within both bounds the step is skipped,
// else the state starts afresh. What tells one routine's copy from another:
struct StateUpdate {
  int gate;                            // cache_enabled (and position != 0)
  int factor, scale, counter, change;  // the four updates
  int decision;                        // the two comparisons
  int skip, compute;                   // skip_step stored as True, or as False
  int reset_scale, reset_counter, reset_change;
  bool skips_position_zero;                                           // step position 0 leaves the state alone
  int cache_enabled, step_factors, change_threshold, max_skip_steps;  // its closure variables
  bool scalar_change;  // a reset makes the change a scalar of tensor_lib, else the int 0
};
rt::Ref update_cache_state(rt::Frame& f, const StateUpdate& update, rt::Obj state, rt::Obj position);
// Where the statements of a block's addition stand: the get of its
// sequence, the length test and the item read.
struct AdditionLines {
  int get, test, item;
};
// The addition of one block: the item of the sequence under `key` of the
// block additions at the block's index, or None.
rt::Ref addition_for(rt::Frame& f, const AdditionLines& at, rt::Obj block_additions, rt::Str key, rt::Obj block_index);

// target[index] += value: the item read, added to in place, stored back.
void add_to_item(rt::Obj target, rt::Obj index, rt::Obj value);

// Where a block loop's replacement statements stand: the membership test,
// the adapter's definition, the item read and call, and the adapter dict.
struct ReplacementLines {
  int test, adapter, call, extras;
};
// The entries of a replacement's input dict, in their order.
using BlockInputs = std::initializer_list<std::pair<rt::Str, rt::Obj>>;
// if (kind, block_index) in replacements: a new adapter made over `scope`,
// and replacements[(kind, block_index)](inputs, {run_block: adapter}) (with
// `options` under its own key after the adapter, when given), whose result
// is returned. Empty when the block has no replacement.
rt::Ref replaced_block(rt::Frame& f, const ReplacementLines& at, rt::Obj replacements, rt::Str kind,
                       rt::Obj block_index, const rt::FunctionDef& adapter_def, rt::Obj scope, BlockInputs inputs,
                       const rt::Obj* options = nullptr);

// for block in owner.<blocks>: body(block, index). Each block is stored in
// the routine's closure variable `block` before anything else is done with
// it; the index counts from 0. The read of the list and the walk are
// reported at `line`.
template <class Body>
void for_each_block(rt::Frame& f, int line, rt::Obj owner, rt::Str blocks, rt::Obj scope, Body&& body) {
  f.at(line);
  rt::Ref items = owner.attr(blocks);
  rt::for_each_indexed(f, line, items, [&](rt::Obj index, rt::Obj block) {
    rt::Scope(scope).set(kBlock, block);
    body(block, index);
  });
}

// Every annotation of these routines is the name of tensor_type.
void annotate_tensors(rt::Obj annotations, std::initializer_list<rt::Str> names, bool with_return);

}  // namespace keepstep1

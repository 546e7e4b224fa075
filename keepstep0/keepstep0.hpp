// The single-variant step cache: the set-up class with its per-step model
// wrapper, the step score, and the cached forward step with its cache state
// update.
#pragma once
#include "keepstep0_strings.h"
#include "runtime/runtime.hpp"

namespace keepstep0 {

// Made once at start-up by the module body.
struct Constants {
  PyObject* zero;
  PyObject* one;
  PyObject* three;               // INT_B: channels of a position id, a curve end value
  PyObject* two;                 // INT_D: the id channel of the column
  PyObject* keep_axis;           // INT_E: the size that expand() keeps as it is
  PyObject* low_level;           // 20.0 and 100.0: the level breakpoints
  PyObject* high_level;
  PyObject* start_share;         // 0.2: the second curve at level 0
  PyObject* coefficients[4][5];  // the rows of COEFFICIENT_TABLE
  PyObject* flow_threshold;      // PRESET_A0
  PyObject* flow_second;         // PRESET_A1
  PyObject* lite_threshold;      // PRESET_C0
  PyObject* lite_third;          // PRESET_C2
  PyObject* exit_arguments;      // (None, None, None)
  PyObject* active_lookup;       // (cache_active, True): the key and its default
  PyObject* row_index;           // (..., 1)
  PyObject* everything;          // slice(None)
  PyObject* as_column;           // (:, None)
  PyObject* column_index;        // (..., 2)
  PyObject* as_row;              // (None, :)
  PyObject* range_arguments;     // (1, 0): every part from the first
  PyObject* all_tokens;          // (:, :)
  PyObject* kw_join_axis;        // keyword names of the calls
  PyObject* kw_kind;
  PyObject* kw_scale;
  PyObject* kw_kind_placement;
  PyObject* kw_axis_flag;
};
extern Constants K;

// Variables shared with nested functions, one scope type per defining routine.
enum ConfigureVar { kSecondValue, kThirdValue, kHolderResult, kCacheHost };
enum ConfigureFlag { kCacheEnabled };
enum ForwardVar { kThreshold, kCoefficients };
extern rt::ScopeType configure_scope, forward_scope;

// A cache-state table as a new run starts it: the records of blocks 0 and 1.
rt::Ref new_cache_table();

extern const rt::FunctionDef configure_def, wrapper_def, score_def, forward_def, update_def;

}  // namespace keepstep0

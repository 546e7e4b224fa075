// The attention operator: a class whose patch method installs a replacement
// attention function in a host option table when the kernel package loads.
#pragma once
#include "attention_strings.h"
#include "runtime/runtime.hpp"

namespace attention {

// Made once at start-up by the module body.
struct Constants {
  PyObject* int_const_1;           // insert_axis for a 2-axis mask
  PyObject* int_const_2;           // the size "whatever is left" of regroup_to / reshape_to
  PyObject* int_const_3;           // insert_axis for a 3-axis mask; swap_axes
  PyObject* two;
  PyObject* three;
  PyObject* kernel_call_defaults;  // (False, None, layout_for_packed_inputs)
  PyObject* forward_defaults;      // (None, None, False, False)
  PyObject* forward_keywords;      // the keywords attention_forward passes
  PyObject* kernel_keywords;       // the keywords attention_kernel receives
};
extern Constants K;

// Variables shared with nested functions, one scope type per defining routine.
enum PatchVar { kBuiltForward };
enum BuildVar { kKernelCall, kKernel };
enum ForwardVar { kOuter, kBatchSize, kHeadWidth, kHeadCount };
extern rt::ScopeType patch_scope, build_scope, forward_scope;

extern const rt::FunctionDef patch_def, wrapper_def, build_def, kernel_call_def, forward_def, regroup_def;

}  // namespace attention

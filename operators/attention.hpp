// The attention operator: a class whose patch method installs a replacement
// attention function in a host option table when the kernel package loads.
#pragma once
#include "attention_strings.h"
#include "runtime/runtime.hpp"

namespace attention {

// Variables shared with nested functions, one scope type per defining routine.
enum PatchVar { kBuiltForward };
enum BuildVar { kKernelCall, kKernel };
enum ForwardVar { kOuter, kBatchSize, kHeadWidth, kHeadCount };
extern rt::ScopeType patch_scope, build_scope, forward_scope;

extern const rt::FunctionDef patch_def, wrapper_def, build_def, kernel_call_def, forward_def, regroup_def;

}  // namespace attention

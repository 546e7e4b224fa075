// The single-variant step cache: the set-up class with its per-step model
// wrapper, the step score, and the cached forward step with its cache state
// update.
#pragma once
#include "keepstep0_strings.h"
#include "runtime/runtime.hpp"

namespace keepstep0 {

// Variables shared with nested functions, one scope type per defining routine.
enum ConfigureVar { kSecondValue, kThirdValue, kHolderResult, kCacheHost };
enum ConfigureFlag { kCacheEnabled };
enum ForwardVar { kThreshold, kCoefficients };
extern rt::ScopeType configure_scope, forward_scope;

// A cache-state table as a new run starts it: the records of blocks 0 and 1.
rt::Ref new_cache_table();

extern const rt::FunctionDef configure_def, wrapper_def, score_def, forward_def, update_def;

}  // namespace keepstep0

// Everything module code uses of the runtime, in reading order. Module code
// includes this header alone; runtime/detail/ holds the internals.
#pragma once
#include "runtime/object.hpp"     // values and references: Str, Obj, Ref, Error
#include "runtime/errors.hpp"     // raising, assertions, checks of locals
#include "runtime/calls.hpp"      // calls by keyword, with *args and **kwargs
#include "runtime/access.hpp"     // attributes and items: reads with a default, deletion
#include "runtime/numbers.hpp"    // arithmetic, in-place forms, conversions, comparisons
#include "runtime/constants.hpp"  // constants declared where they are used
#include "runtime/loops.hpp"      // for loops, any/all, unpacking
#include "runtime/control.hpp"    // try/except, with, try/finally
#include "runtime/function.hpp"   // function definitions, frames, the call boundary
#include "runtime/scope.hpp"      // closure scopes
#include "runtime/defaults.hpp"   // defaults made when the definition runs
#include "runtime/module.hpp"     // module body: start-up, globals, imports, classes
#include "runtime/coroutine.hpp"  // coroutine functions and await

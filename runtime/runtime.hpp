// Everything module code uses of the runtime, in reading order. Module code
// includes this header alone; runtime/detail/ holds the internals.
#pragma once
#include "runtime/access.hpp"     // attributes and items: reads with a default, deletion
#include "runtime/calls.hpp"      // calls by keyword, with *args and **kwargs
#include "runtime/constants.hpp"  // constants declared where they are used
#include "runtime/control.hpp"    // try/except, with, try/finally
#include "runtime/coroutine.hpp"  // coroutine functions and await
#include "runtime/defaults.hpp"   // defaults made when the definition runs
#include "runtime/errors.hpp"     // raising, assertions, checks of locals
#include "runtime/function.hpp"   // function definitions, frames, the call boundary
#include "runtime/loops.hpp"      // for loops, any/all, unpacking
#include "runtime/module.hpp"     // module body: start-up, globals, imports, classes
#include "runtime/numbers.hpp"    // arithmetic, in-place forms, conversions, comparisons
#include "runtime/object.hpp"     // values and references: Str, Obj, Ref, Error
#include "runtime/scope.hpp"      // closure scopes

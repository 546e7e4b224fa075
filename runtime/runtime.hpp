// Everything module code uses of the runtime.
#pragma once
#include "runtime/object.hpp"
#include "runtime/errors.hpp"
#include "runtime/calls.hpp"
#include "runtime/access.hpp"
#include "runtime/numbers.hpp"
#include "runtime/loops.hpp"
#include "runtime/control.hpp"
#include "runtime/function.hpp"
#include "runtime/scope.hpp"
#include "runtime/defaults.hpp"
#include "runtime/module.hpp"
#include "runtime/coroutine.hpp"

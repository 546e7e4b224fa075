// Everything module code uses of the runtime.
#pragma once
#include "runtime/function.hpp"
#include "runtime/module.hpp"
#include "runtime/object.hpp"
#include "runtime/scope.hpp"
#include "runtime/control.hpp"
#include "runtime/expressions.hpp"
#include "runtime/defaults.hpp"
#include "runtime/errors.hpp"
#include "runtime/numbers.hpp"
#include "runtime/iteration.hpp"
#include "runtime/coroutine.hpp"

// The record module: one class on an imported base, with one method.
#pragma once
#include "keepslot_strings.h"
#include "runtime/runtime.hpp"

namespace keepslot {
extern const rt::FunctionDef dispatch_def;
}

// The assert statement of module code.
#pragma once
#include "runtime/object.hpp"

namespace rt {

// False when the interpreter runs with assertions disabled (python -O), in
// which case an assert statement evaluates nothing.
bool assertions_enabled();

// raise AssertionError(message)
[[noreturn]] void raise_assertion(Obj message);

}  // namespace rt

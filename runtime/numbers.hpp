// Number conversions of module code.
#pragma once
#include "runtime/object.hpp"

namespace rt {

// int(o): an exact int as it is, anything else through the number protocol
// (a float is truncated toward zero).
Ref int_of(Obj o);

}  // namespace rt

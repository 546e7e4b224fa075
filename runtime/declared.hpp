// Locals that module code declares with a type: what may be assigned to them.
#pragma once
#include "runtime/object.hpp"

namespace rt {

// A value assigned to a local declared as a list: exactly a list or None (a
// subclass of list does not pass), returned unchanged; otherwise TypeError
// naming the value's type.
Ref declared_list(Ref value);

}  // namespace rt

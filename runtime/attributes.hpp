// Attribute statements of module code that object.hpp does not spell.
#pragma once
#include "runtime/object.hpp"

namespace rt {

// del o.name
void delattr(Obj o, Obj name);

// function.bind_to, read from the function object as any attribute is:
// called with one object, it gives the function bound to that object, whose
// calls pass the object as the first positional argument.
Ref binder_of(Obj function);

}  // namespace rt

// Attribute statements of module code that object.hpp does not spell.
#pragma once
#include "runtime/object.hpp"

namespace rt {

// del o.name
void delattr(Obj o, Obj name);

// function.bind_to(target): the function bound to `target`, which a call of
// the result passes as the first positional argument. The attribute is read
// from the function object, as for any other object.
Ref bind_to(Obj function, Obj target);

}  // namespace rt

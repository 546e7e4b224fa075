// Defaults that are made when the defining statement runs (a fresh dict,
// say) and then shared by every call that omits the argument.
#pragma once
#include <initializer_list>
#include <span>

#include "runtime/object.hpp"

namespace rt {

// The holder keeps such a made default: a module-private object with one
// field, made by calling its type with no arguments.
Ref new_defaults_holder();
void hold_default(Obj holder, Obj value);

// The defaults getter: the tuple that calls bind from, the constant defaults
// `leading` first and the held value last.
Ref defaults_from(Obj holder, std::initializer_list<Obj> leading);
// The same with constant defaults after the held value as well.
Ref defaults_from(Obj holder, std::span<const Obj> leading, std::span<const Obj> trailing);

}  // namespace rt

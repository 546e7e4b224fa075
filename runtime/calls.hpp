// Calls of module code by keyword and with *args and **kwargs (object.hpp
// has the positional calls of Obj).
// Functions of this system are entered directly; anything else through the
// interpreter's vectorcall protocol.
#pragma once
#include <initializer_list>

#include "runtime/object.hpp"

namespace rt {

// A call whose last len(kwnames) arguments are passed by keyword.
Ref call_kw(Obj callable, std::initializer_list<Obj> args, Obj kwnames);
Ref method_kw(Obj self, Obj name, std::initializer_list<Obj> args, Obj kwnames);
// callable(*args, **kwargs) for an argument tuple; kwargs may be null or
// None (no keywords). The keywords are copied (see call_star).
Ref call_spread(Obj callable, Obj args, Obj kwargs);
// callable(a, b, ..., **mapping): an exact dict is copied, another object
// with keys() is converted by dict(mapping); anything else (None included)
// is a TypeError before the call. The caller's mapping is never changed.
Ref call_star(Obj callable, std::initializer_list<Obj> args, Obj mapping);

}  // namespace rt

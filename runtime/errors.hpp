// Errors that module code raises itself, with texts of its own table.
#pragma once
#include "runtime/object.hpp"

namespace rt {

// A local variable that may be unbound on the path taken: the value, or
// UnboundLocalError naming `name` when nothing was assigned to it.
Obj assigned(const Ref& local, Str name);

// raise <type>(<message>), the message formatted from a text of the
// module's table by the interpreter's format rules (PyErr_Format).
[[noreturn]] void raise_message(PyObject* type, Str format, ...);
// The text of the module's table formatted by the same rules.
Ref formatted(Str format, ...);

}  // namespace rt
